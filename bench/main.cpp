// Where visor's time and memory go, each figure beside a baseline measured in
// the same run, in one markdown table on stdout (Google Benchmark's own
// report goes to stderr). Each figure with a bound for the SDL generation
// that runs here (SDL 2, or SDL 3 through sdl2-compat) must hold it; the
// program exits non-zero naming every figure that missed its bound, or that
// could not be measured.
//
// --once: every row runs once, briefly, and no figure is judged; it still
// fails when a row cannot measure.

#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <SDL.h>

#include "bench.hpp"
#include "images.hpp"
#include "process.hpp"
#include "session.hpp"
#include "xserver.hpp"

double row_result::counter(const char *name) const
{
    return counters.at(name);
}

const row_result &bench_results::at(const bench_row &row) const
{
    return by_name.at(row.name);
}

double figure::ratio() const
{
    return value.amount / baseline_value.amount;
}

std::string size_name(std::pair<int, int> size)
{
    return std::to_string(size.first) + "x" + std::to_string(size.second);
}

namespace {

// Why a run failed, if it did. Google Benchmark 1.8 renamed the fields
// (error_occurred, error_message: skipped, skip_message); the overload that
// compiles is the one for the installed release.
template <typename Run>
auto run_failure(const Run &run, int) -> decltype(run.skip_message, std::optional<std::string>())
{
    return run.skipped ? std::optional<std::string>(run.skip_message) : std::nullopt;
}
template <typename Run>
auto run_failure(const Run &run, long) -> decltype(run.error_message, std::optional<std::string>())
{
    return run.error_occurred ? std::optional<std::string>(run.error_message) : std::nullopt;
}

// Keeps each row's median (or its one run), and which rows failed.
class collecting_reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            const std::string name = run.run_name.function_name;
            if (const auto failure = run_failure(run, 0)) {
                failed.push_back(run.benchmark_name() + ": " + *failure);
            } else if (run.run_type == Run::RT_Iteration
                       || (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")) {
                row_result &result = results.by_name[name];
                result.ms = run.GetAdjustedRealTime();
                result.label = run.report_label;
                for (const auto &[counter_name, value] : run.counters) {
                    result.counters[counter_name] = value;
                }
            }
        }
    }
    bench_results results;
    std::vector<std::string> failed;
};

bench_files write_files(const std::string &dir)
{
    bench_files files;
    files.big = dir + "/big.ppm";
    write_file(files.big, ppm(big_w, big_h, random_bytes(3 * std::size_t{big_w} * big_h, 3)));
    files.no_raster = dir + "/no_raster.ppm";
    write_file(files.no_raster, "P6 0 0 255\n");
    files.last_pixel = "\x11\x22\x33";
    unsigned seed = 13;
    std::vector<std::pair<int, int>> startup_sizes(std::begin(sizes), std::end(sizes));
    startup_sizes.push_back(sway_size);
    for (const auto &size : startup_sizes) {
        const std::string path = dir + "/" + size_name(size) + ".ppm";
        const std::size_t bytes =
            3 * static_cast<std::size_t>(size.first) * static_cast<std::size_t>(size.second);
        files.startup_raster[size] = random_bytes(bytes - 3, ++seed) + files.last_pixel;
        write_file(path, ppm(size.first, size.second, files.startup_raster[size]));
        files.startup[size] = path;
    }
    // Warm the page cache: the figures are about the program, not the disk.
    static_cast<void>(read_file(files.big));
    return files;
}

std::string fixed(double value, int decimals)
{
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(decimals);
    out << value;
    return out.str();
}

std::string text(const quantity &q)
{
    return fixed(q.amount, q.decimals) + " " + q.unit;
}

std::string text(const std::optional<bound> &b, const figure &f)
{
    if (!b) {
        return "reference";
    }
    auto limit = [&](double x) {
        return b->what == bound::of::ratio ? fixed(x, 2) : fixed(x, 0) + " " + f.value.unit;
    };
    const bool low = std::isfinite(b->at_least);
    const bool high = std::isfinite(b->at_most);
    return low && high ? limit(b->at_least) + " to " + limit(b->at_most)
           : low       ? ">= " + limit(b->at_least)
                       : "<= " + limit(b->at_most);
}

bool holds(const bound &b, const figure &f)
{
    const double x = b.what == bound::of::ratio ? f.ratio() : f.value.amount;
    return b.at_least <= x && x <= b.at_most;
}

}  // namespace

int main(int argc, char *argv[])
{
    bool once = false;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--once") == 0) {
            once = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    int benchmark_argc = static_cast<int>(args.size());
    benchmark::Initialize(&benchmark_argc, args.data());

    const xserver server(3840, 2160);  // shows a 3840x2160 window whole
    if (!server.failure.empty()) {
        std::cerr << "cannot measure: " << server.failure << "\n";
        return 1;
    }
    // This process's own SDL shows on the same server, in the same session.
    enter_session(x11_session(server));
    const bool sdl3 = sdl2_runs_on_sdl3();
    const temp_dir dir;
    const bench_files files = write_files(dir.path);
    if (!count_sdl_allocations() || SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::cerr << "cannot measure: " << SDL_GetError() << "\n";
        return 1;
    }

    // Reading first, while this process is small: its size at each fork
    // counts in the read rows' peaks.
    const read_rows reading = make_read_rows(files);
    const draw_rows drawing = make_draw_rows();
    const startup_rows starting = make_startup_rows(server, files);
    std::vector<const bench_row *> all = {&reading.visor,         &reading.textbook,
                                          &reading.cat,           &reading.header_only,
                                          &drawing.calls_default, &drawing.calls_software};
    for (const auto &at : drawing.frames) {
        for (const auto *row : {&at.software, &at.software_batching}) {
            all.push_back(row);
        }
        if (at.default_renderer) {
            all.push_back(&*at.default_renderer);
            all.push_back(&*at.texture);
        }
    }
    for (const auto *row : {&starting.scale2, &starting.sway_scale1, &starting.sway_scale1_5,
                            &starting.sway_scale2}) {
        all.push_back(row);
    }
    for (const auto &at : starting.sizes) {
        all.push_back(&at.default_renderer);
        if (at.software) {
            all.push_back(&*at.software);
            all.push_back(&*at.software_unbatched);
        }
    }
    for (const bench_row *row : all) {
        auto *b = benchmark::RegisterBenchmark(row->name.c_str(), row->measure);
        b->Unit(benchmark::kMillisecond)->UseManualTime();
        if (once) {
            b->Iterations(1);
        } else {
            b->Repetitions(3)->ReportAggregatesOnly(true)->MinTime(row->min_time_s);
        }
    }

    collecting_reporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    SDL_Quit();

    std::vector<figure> figures;
    try {
        for (auto part :
             {read_figures(reading, reporter.results), draw_figures(drawing, reporter.results),
              startup_figures(starting, reporter.results)}) {
            figures.insert(figures.end(), part.begin(), part.end());
        }
    } catch (const std::out_of_range &) {
        std::cerr << "cannot measure: a row gave no result\n";
    }
    const char *generation = sdl3 ? "SDL 3 (sdl2-compat)" : "SDL 2";
    std::cout << "| figure | value | baseline | baseline value | ratio | bound on " << generation
              << " |\n|---|---|---|---|---|---|\n";
    std::vector<std::string> missed;
    for (const figure &f : figures) {
        const std::optional<bound> &b = sdl3 ? f.held.sdl3 : f.held.sdl2;
        const bool held = !b || holds(*b, f);
        std::cout << "| " << f.name << " | " << text(f.value) << " | " << f.baseline << " | "
                  << text(f.baseline_value) << " | " << fixed(f.ratio(), 2) << " | " << text(b, f)
                  << (held || once ? "" : " **missed**") << " |\n";
        if (!held) {
            missed.push_back(f.name + ": " + text(f.value) + ", ratio " + fixed(f.ratio(), 2)
                             + ", bound " + text(b, f));
        }
    }
    for (const auto &failure : reporter.failed) {
        std::cerr << "cannot measure: " << failure << "\n";
    }
    if (!once) {
        for (const auto &line : missed) {
            std::cerr << "missed its bound on " << generation << ": " << line << "\n";
        }
    }
    const bool measured = reporter.failed.empty() && !figures.empty();
    return measured && (once || missed.empty()) ? 0 : 1;
}
