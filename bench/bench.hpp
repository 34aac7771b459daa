#pragma once

// What the benchmark's parts share: a row (one thing Google Benchmark
// measures), its result, and a figure of the table (a value beside its
// baseline, measured in the same run, with the bound it must hold on each
// SDL generation). Each part (read.cpp, draw.cpp, startup.cpp) makes its
// rows, and from their results its figures; rows are objects, so a figure
// names its rows through the compiler, never by a string.

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

struct xserver;

struct bench_row {
    std::string name;  // Google Benchmark's, e.g. "read/visor"
    std::function<void(benchmark::State &)> measure;
    double min_time_s = 1;
};

// A row's result: the median of its repetitions, or its one run.
struct row_result {
    double ms = 0;
    std::map<std::string, double> counters;
    std::string label;
    double counter(const char *name) const;
};

// The results of the rows that ran, by row; at() of a row that could not
// measure throws std::out_of_range.
struct bench_results {
    std::map<std::string, row_result> by_name;
    const row_result &at(const bench_row &row) const;
};

// The names of the counters that rows set and figures read.
namespace counter {
constexpr const char *peak_rss_mib = "peak_rss_mib";
constexpr const char *slowest_ping_ms = "slowest_ping_ms";
constexpr const char *bare_loop_ms = "bare_loop_ms";
constexpr const char *unbatched_ms = "unbatched_ms";
constexpr const char *sdl_allocations_per_frame = "sdl_allocations_per_frame";
}  // namespace counter

struct quantity {
    double amount = 0;
    const char *unit = "";  // "ms", "MiB", "B"
    int decimals = 2;
};

// What a figure must hold on one SDL generation: its ratio, or its value in
// the value's unit, at most at_most and at least at_least.
struct bound {
    enum class of { ratio, value };
    of what = of::ratio;
    double at_most = std::numeric_limits<double>::infinity();
    double at_least = -std::numeric_limits<double>::infinity();
};
inline bound ratio_at_most(double limit)
{
    return {bound::of::ratio, limit};
}
inline bound value_at_most(double limit)
{
    return {bound::of::value, limit};
}

// One bound for each generation, each from figures measured there; none for
// a reference, a figure there to be read.
struct bounds {
    std::optional<bound> sdl2;
    std::optional<bound> sdl3;
};
const bounds reference{};

struct figure {
    std::string name;
    quantity value;
    std::string baseline;
    quantity baseline_value;
    bounds held = reference;

    double ratio() const;
};

// What the rows measure with: the bench's private X server (the viewer's
// session and this process's SDL show on it) and the image files.
struct bench_files {
    std::string big;         // 8000x4000, 92 MiB of raster
    std::string no_raster;   // a header the viewer refuses before reading
    std::string last_pixel;  // the last pixel of every start-up image
    // The start-up images by size, all ending in last_pixel, and their
    // rasters.
    std::map<std::pair<int, int>, std::string> startup;
    std::map<std::pair<int, int>, std::string> startup_raster;
};
constexpr int big_w = 8000;
constexpr int big_h = 4000;
// The sizes whose start-up, memory and frames are measured.
constexpr std::pair<int, int> sizes[] = {{4, 3}, {640, 480}, {1920, 1080}, {3840, 2160}};
// The size measured on sway, whose output (1280x720 pixels) shows it whole
// in blocks of 2x2.
constexpr std::pair<int, int> sway_size = {640, 360};

std::string size_name(std::pair<int, int> size);

// Reading a large image: whole processes, the viewer beside the floors.
struct read_rows {
    bench_row visor, textbook, cat, header_only;
};
read_rows make_read_rows(const bench_files &files);
std::vector<figure> read_figures(const read_rows &rows, const bench_results &results);

// Drawing, in this process on the bench's X server: render_image's calls
// beside a bare loop of them, and whole frames beside 1.0.0's loop.
struct draw_rows {
    bench_row calls_default, calls_software;
    struct at_size {
        std::pair<int, int> size;
        bench_row software, software_batching;
        std::optional<bench_row> default_renderer, texture;  // not at 3840x2160
    };
    std::vector<at_size> frames;
};
draw_rows make_draw_rows();
std::vector<figure> draw_figures(const draw_rows &rows, const bench_results &results);
// Counts SDL's allocations from here on; call before SDL_Init.
bool count_sdl_allocations();

// The viewer from outside, on the bench's X server and on sway: start-up to
// its first presented frame, its peak memory, its answers to the window
// manager.
struct startup_rows {
    struct at_size {
        std::pair<int, int> size;
        bench_row default_renderer;
        std::optional<bench_row> software, software_unbatched;  // not at 4x3
    };
    std::vector<at_size> sizes;
    // 1920x1080 on an X desktop of scale 2: a window of 3840x2160.
    bench_row scale2;
    // sway_size natively on sway, at its scales 1, 1.5 (1:1 in a window of
    // whole pixels) and 2 (2x2 blocks).
    bench_row sway_scale1, sway_scale1_5, sway_scale2;
};
startup_rows make_startup_rows(const xserver &server, const bench_files &files);
std::vector<figure> startup_figures(const startup_rows &rows, const bench_results &results);
