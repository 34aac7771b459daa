// Reading a 92 MiB image, as whole processes: the viewer (which ends at the
// renderer in the dummy session, after reading), the textbook reader, cat,
// and the viewer refusing a header before it reads anything.

#include <algorithm>
#include <chrono>
#include <string>

#include "bench.hpp"
#include "process.hpp"
#include "session.hpp"

namespace {

// Wall time and peak resident set of each run of cmd, which must end with
// status. The processes end by themselves, so their peak is ru_maxrss, taken
// while this process is still small (these rows run first).
void whole_process(benchmark::State &state, const command &cmd, int status)
{
    long peak_kib = 0;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        const run_result r = run(cmd, 60);
        const auto ended = std::chrono::steady_clock::now();
        if (r.end != exited(status)) {
            state.SkipWithError("the process ended otherwise than expected");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(ended - began).count());
        peak_kib = std::max(peak_kib, r.max_rss_kib);
    }
    state.counters[counter::peak_rss_mib] = static_cast<double>(peak_kib) / 1024.0;
}

// What the process writes goes to /dev/null, as `cat FILE > /dev/null` does.
bench_row row(const std::string &name, command cmd, int status)
{
    cmd.output = capture::discarded;
    return {name, [cmd, status](benchmark::State &state) { whole_process(state, cmd, status); }};
}

}  // namespace

read_rows make_read_rows(const bench_files &files)
{
    const session dummy = dummy_session();
    return {row("read/visor", viewer_command(dummy, {files.big}), 1),
            row("read/textbook", command(TEXTBOOK_READ, {files.big}), 0),
            row("read/cat", command("/bin/cat", {files.big}), 0),
            row("read/visor_header_only", viewer_command(dummy, {files.no_raster}), 1)};
}

std::vector<figure> read_figures(const read_rows &rows, const bench_results &results)
{
    auto ms = [&](const bench_row &r) { return quantity{results.at(r).ms, "ms"}; };
    // References, each against a floor: cat for getting the bytes at all
    // (one small buffer, reused), the textbook reader for getting them into a
    // fresh buffer of the raster's size.
    const std::string read = "read 92 MiB image, whole `visor` process (ends at the renderer)";
    const double raster_mib = 3.0 * big_w * big_h / (1024 * 1024);
    return {
        {read, ms(rows.visor), "textbook reader (malloc + one fread)", ms(rows.textbook)},
        {read, ms(rows.visor), "`cat FILE > /dev/null`", ms(rows.cat)},
        {"`visor` process that refuses the header (loads SDL, reads nothing)", ms(rows.header_only),
         "`cat FILE > /dev/null` (92 MiB)", ms(rows.cat)},
        {"peak RSS of that `visor` process",
         {results.at(rows.visor).counter(counter::peak_rss_mib), "MiB", 1},
         "raster + 16 MiB",
         {raster_mib + 16, "MiB", 1},
         {ratio_at_most(1), ratio_at_most(1)}},
    };
}
