// Where visor's time goes, each figure against a baseline measured in the
// same run: reading a large image (whole processes), drawing a frame, and
// start-up to the first presented frame on a private Xvfb. Prints Google
// Benchmark's own report on stderr and one markdown table on stdout; exits
// non-zero when a figure could not be measured.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <SDL.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include "process.hpp"
#include "viewer.hpp"
#include "xserver.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int big_w = 8000;
constexpr int big_h = 4000;
constexpr int screen_w = 3840;  // shows a 3840x2160 window whole
constexpr int screen_h = 2160;
// The sizes whose start-up, memory and frames are measured.
constexpr std::pair<int, int> sizes[] = {{4, 3}, {640, 480}, {1920, 1080}, {3840, 2160}};

struct setting {
    xserver server;
    std::string dir;
    std::string big;         // 8000x4000, 92 MiB of raster
    std::string small;       // 4x3
    std::string vga;         // 640x480
    std::string full_hd;     // 1920x1080
    std::string uhd;         // 3840x2160
    std::string last_pixel;  // the last pixel of both start-up images
    std::string no_raster;   // a header the viewer refuses before reading
} bench;

std::string random_bytes(std::size_t count, unsigned seed)
{
    std::mt19937 bits(seed);
    std::string bytes(count, '\0');
    for (auto &byte : bytes) {
        byte = static_cast<char>(bits() & 0xffU);
    }
    return bytes;
}

std::string ppm(int w, int h, const std::string &raster)
{
    return "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + raster;
}

// The start-up images by size, all ending in last_pixel.
const std::string &image_of(int w)
{
    return w == 4 ? bench.small : w == 640 ? bench.vga : w == 1920 ? bench.full_hd : bench.uhd;
}

// SDL's allocations, counted to show that a frame allocates nothing.
std::size_t sdl_allocations = 0;

void *counting_malloc(std::size_t size)
{
    ++sdl_allocations;
    return std::malloc(size);
}

void *counting_calloc(std::size_t count, std::size_t size)
{
    ++sdl_allocations;
    return std::calloc(count, size);
}

void *counting_realloc(void *memory, std::size_t size)
{
    ++sdl_allocations;
    return std::realloc(memory, size);
}

// One whole process: wall time and peak resident set.
struct process_run {
    double seconds = 0;
    long peak_rss_kib = 0;
    int status = -1;
};

process_run run_process(const std::vector<std::string> &argv, bool dummy_video)
{
    std::vector<char *> args;
    std::vector<std::string> storage = argv;
    for (auto &arg : storage) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);

    process_run run;
    const auto start = clock_type::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // The dummy video driver has no OpenGL: asked for SDL's OpenGL
        // renderer, the viewer ends there after reading, on SDL 2 and SDL 3.
        if (dummy_video) {
            setenv("SDL_VIDEODRIVER", "dummy", 1);
            setenv("SDL_RENDER_DRIVER", "opengl", 1);
        }
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        dup2(quiet, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    int wstatus = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &wstatus, 0, &usage) != pid) {
        return run;
    }
    run.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    run.peak_rss_kib = usage.ru_maxrss;
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return run;
}

void read_process(benchmark::State &state, const std::vector<std::string> &argv, bool dummy_video,
                  int expected_status)
{
    long peak = 0;
    for (auto _ : state) {
        const process_run run = run_process(argv, dummy_video);
        if (run.status != expected_status) {
            state.SkipWithError(("unexpected exit status " + std::to_string(run.status)).c_str());
            return;
        }
        state.SetIterationTime(run.seconds);
        peak = std::max(peak, run.peak_rss_kib);
    }
    state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
}

struct view {
    SDL_Window *window = nullptr;
    SDL_Renderer *renderer = nullptr;
};

// A window and renderer as the viewer makes them. driver names SDL's render
// driver the way SDL_RENDER_DRIVER does, or is null for SDL's own choice.
// SDL batches its drawing commands for its own choice only: a named driver
// draws each command at once unless SDL_RENDER_BATCHING=1 asks otherwise,
// which batching does here.
view open_view(int w, int h, const char *driver, bool batching = false)
{
    if (driver != nullptr) {
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, driver);
    } else {
        SDL_ResetHint(SDL_HINT_RENDER_DRIVER);
    }
    if (batching) {
        SDL_SetHint(SDL_HINT_RENDER_BATCHING, "1");
    } else {
        SDL_ResetHint(SDL_HINT_RENDER_BATCHING);
    }
    view v;
    v.window = SDL_CreateWindow("visor bench", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h,
                                SDL_WINDOW_SHOWN);
    if (v.window != nullptr) {
        v.renderer =
            SDL_CreateRenderer(v.window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
    }
    return v;
}

void close_view(view &v)
{
    if (v.renderer != nullptr) {
        SDL_DestroyRenderer(v.renderer);
    }
    if (v.window != nullptr) {
        SDL_DestroyWindow(v.window);
    }
    v = {};
}

std::string renderer_name(SDL_Renderer *renderer)
{
    SDL_RendererInfo info{};
    return SDL_GetRendererInfo(renderer, &info) == 0 ? info.name : "?";
}

void drain_events()
{
    SDL_Event ev;
    while (SDL_PollEvent(&ev) != 0) {
    }
}

// The calls render_image makes, in a loop as bare as it gets: a colour and a
// point per pixel, and every 65,536 points a flush of the renderer's queue
// and a read of the display's events.
void bare_loop(SDL_Renderer *renderer, const unsigned char *data, int w, int h)
{
    const unsigned char *p = data;
    int batched = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x, p += 3) {
            SDL_SetRenderDrawColor(renderer, p[0], p[1], p[2], 255);
            SDL_RenderDrawPoint(renderer, x, y);
            if (++batched == 65536) {
                SDL_RenderFlush(renderer);
                SDL_PumpEvents();
                batched = 0;
            }
        }
    }
}

// How visor 1.0.0 drew: the same two calls per pixel, with every point left
// in SDL's queue until the frame is presented.
void unbatched_loop(SDL_Renderer *renderer, const unsigned char *data, int w, int h)
{
    const unsigned char *p = data;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x, p += 3) {
            SDL_SetRenderDrawColor(renderer, p[0], p[1], p[2], 255);
            SDL_RenderDrawPoint(renderer, x, y);
        }
    }
}

// The draw calls alone, as render_image makes them and as a bare loop of the
// same calls, paired in each iteration (in alternating order) so that drift
// on a shared machine hits both alike, on a renderer as the viewer gets it
// (driver as in open_view, batching on). What is left in the renderer's batch
// is flushed outside the timing. Time: render_image; counters: the bare
// loop, and SDL allocations per render_image frame.
void draw_calls(benchmark::State &state, const char *driver)
{
    constexpr int w = 1920;
    constexpr int h = 1080;
    const std::string raster = random_bytes(3 * w * h, 7);
    const auto *data = reinterpret_cast<const unsigned char *>(raster.data());
    view v = open_view(w, h, driver, true);
    if (v.renderer == nullptr) {
        state.SkipWithError(SDL_GetError());
        close_view(v);
        return;
    }
    auto timed = [&](const std::function<void()> &draw) {
        const auto start = clock_type::now();
        draw();
        const auto end = clock_type::now();
        SDL_RenderFlush(v.renderer);
        return std::chrono::duration<double>(end - start).count();
    };
    auto ours = [&] { render_image(v.renderer, data, w, h); };
    auto bare = [&] { bare_loop(v.renderer, data, w, h); };
    timed(ours);  // let the renderer grow its buffers before measuring
    double bare_seconds = 0;
    std::size_t allocations = 0;
    bool ours_first = true;
    for (auto _ : state) {
        if (!ours_first) {
            bare_seconds += timed(bare);
        }
        const std::size_t before = sdl_allocations;
        state.SetIterationTime(timed(ours));
        allocations += sdl_allocations - before;
        if (ours_first) {
            bare_seconds += timed(bare);
        }
        ours_first = !ours_first;
    }
    const auto frames = static_cast<double>(state.iterations());
    state.counters["bare_loop_ms"] = 1e3 * bare_seconds / frames;
    state.counters["sdl_allocations_per_frame"] = static_cast<double>(allocations) / frames;
    state.SetLabel(renderer_name(v.renderer));
    close_view(v);
}

// How a frame is drawn: as the viewer draws it, as the viewer draws it on a
// renderer asked to batch (SDL_RENDER_BATCHING=1), or, for reference, from
// the raster uploaded once to a texture and copied each frame.
enum class drawing { points, points_batching, texture };

// One whole frame (drain events, clear, draw, present). Where the renderer
// batches, the viewer's frame is paired in each iteration (in alternating
// order) with the same frame drawn as 1.0.0 drew it, so that drift on a
// shared machine hits both alike; where it does not (a named driver), the
// two draw exactly alike and are not paired. Time: the viewer's frame;
// counter: 1.0.0's.
void frame(benchmark::State &state, int w, int h, const char *driver, drawing how)
{
    const bool texture = how == drawing::texture;
    const bool paired = !texture && (driver == nullptr || how == drawing::points_batching);
    const std::string raster =
        random_bytes(3 * static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 11);
    const auto *data = reinterpret_cast<const unsigned char *>(raster.data());
    view v = open_view(w, h, driver, how == drawing::points_batching);
    if (v.renderer == nullptr) {
        state.SkipWithError(SDL_GetError());
        close_view(v);
        return;
    }
    SDL_Texture *uploaded = nullptr;
    if (texture) {
        uploaded =
            SDL_CreateTexture(v.renderer, SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STATIC, w, h);
        if (uploaded == nullptr || SDL_UpdateTexture(uploaded, nullptr, data, 3 * w) != 0) {
            state.SkipWithError(SDL_GetError());
            close_view(v);
            return;
        }
    }
    auto timed = [&](const std::function<void()> &draw) {
        const auto start = clock_type::now();
        drain_events();
        SDL_RenderClear(v.renderer);
        draw();
        SDL_RenderPresent(v.renderer);
        return std::chrono::duration<double>(clock_type::now() - start).count();
    };
    auto ours = [&] {
        if (texture) {
            SDL_RenderCopy(v.renderer, uploaded, nullptr, nullptr);
        } else {
            render_image(v.renderer, data, static_cast<std::size_t>(w),
                         static_cast<std::size_t>(h));
        }
    };
    auto old = [&] { unbatched_loop(v.renderer, data, w, h); };
    double old_seconds = 0;
    bool ours_first = true;
    for (auto _ : state) {
        if (paired && !ours_first) {
            old_seconds += timed(old);
        }
        state.SetIterationTime(timed(ours));
        if (paired && ours_first) {
            old_seconds += timed(old);
        }
        ours_first = !ours_first;
    }
    if (paired) {
        state.counters["unbatched_ms"] =
            1e3 * old_seconds / static_cast<double>(state.iterations());
    }
    state.SetLabel(renderer_name(v.renderer));
    if (uploaded != nullptr) {
        SDL_DestroyTexture(uploaded);
    }
    close_view(v);
}

// From starting the viewer to its first presented frame: the moment the
// window's last pixel shows the image's last pixel (nothing is drawn there
// before the first frame is presented). settings are SDL's, from the
// environment, as a user sets them (none: the default renderer). Counters:
// the viewer's peak resident set, and with pings > 0 the slowest answer to
// that many _NET_WM_PING messages sent while later frames draw, spread over
// the frame.
void startup(benchmark::State &state, int w, int h, int pings,
             const std::vector<std::pair<std::string, std::string>> &settings = {})
{
    const std::string &path = image_of(w);
    env_change env{
        {{"DISPLAY", bench.server.name}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}},
        {"WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "SDL_RENDER_DRIVER", "SDL_RENDER_BATCHING"}};
    env.set.insert(env.set.end(), settings.begin(), settings.end());
    Display *display = bench.server.display;
    const std::unique_ptr<Display, int (*)(Display *)> listener(
        open_ping_listener(bench.server.name), XCloseDisplay);
    long peak_rss_kib = 0;
    double slowest_ping = 0;
    long stamp = 0;
    for (auto _ : state) {
        const auto start = clock_type::now();
        child_process viewer = spawn_program(VISOR_BINARY, {path}, env);
        Window window = 0;
        const bool shown = wait_until(
            [&] {
                window = find_window(display, viewer.pid, 0);
                return window != 0
                       && capture_rgb(display, window, w - 1, h - 1, 1, 1) == bench.last_pixel;
            },
            120);
        const auto end = clock_type::now();
        bool answered = true;
        for (int ping = 0; shown && answered && ping < pings; ++ping) {
            sleep_poll(0.137 * (ping + 1));
            send_ping(display, window, ++stamp);
            const auto sent = clock_type::now();
            answered = wait_until([&] { return ping_answered(listener.get(), stamp); }, 60);
            slowest_ping = std::max(
                slowest_ping, std::chrono::duration<double>(clock_type::now() - sent).count());
        }
        // Read while the viewer runs, after its first frame (and the pings'
        // frames): ru_maxrss would also count the pages it shared with this
        // process between fork and exec.
        const long peak_kib = peak_rss_kib_now(viewer.pid);
        kill(viewer.pid, SIGTERM);
        const run_result ended = wait_program(viewer, 120);
        if (!shown || !answered || ended.status != 0 || peak_kib < 0) {
            state.SkipWithError(shown ? "a ping was not answered or the viewer failed"
                                      : "the viewer did not show its first frame");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        peak_rss_kib = std::max(peak_rss_kib, peak_kib);
    }
    state.counters["peak_rss_mib"] = static_cast<double>(peak_rss_kib) / 1024.0;
    state.counters["slowest_ping_ms"] = 1e3 * slowest_ping;
}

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

// Keeps the median of each benchmark's repetitions, and whether any failed.
class collecting_reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (const auto failure = run_failure(run, 0)) {
                failed.push_back(run.benchmark_name() + ": " + *failure);
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians[run.run_name.function_name] = run;
            }
        }
    }
    std::map<std::string, Run> medians;
    std::vector<std::string> failed;
};

void add(const char *name, std::function<void(benchmark::State &)> fn, bool manual_time,
         double min_time)
{
    auto *b = benchmark::RegisterBenchmark(name, fn);
    b->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
    b->MinTime(min_time);
    if (manual_time) {
        b->UseManualTime();
    } else {
        b->UseRealTime();
    }
}

std::string fixed(double value, int decimals)
{
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(decimals);
    out << value;
    return out.str();
}

bool prepare(std::string &why)
{
    if (!start_xserver(bench.server, screen_w, screen_h, why)) {
        return false;
    }
    setenv("DISPLAY", bench.server.name.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("SDL_VIDEODRIVER");

    bench.dir = make_temp_dir();
    bench.big = bench.dir + "/big.ppm";
    write_file(bench.big, ppm(big_w, big_h, random_bytes(3 * std::size_t{big_w} * big_h, 3)));
    bench.no_raster = bench.dir + "/no_raster.ppm";
    write_file(bench.no_raster, "P6 0 0 255\n");
    bench.last_pixel = "\x11\x22\x33";
    bench.small = bench.dir + "/small.ppm";
    write_file(bench.small, ppm(4, 3, std::string(33, '\x40') + bench.last_pixel));
    bench.vga = bench.dir + "/vga.ppm";
    write_file(bench.vga, ppm(640, 480, random_bytes(3 * 640 * 480 - 3, 17) + bench.last_pixel));
    bench.full_hd = bench.dir + "/full_hd.ppm";
    write_file(bench.full_hd,
               ppm(1920, 1080, random_bytes(3 * 1920 * 1080 - 3, 5) + bench.last_pixel));
    bench.uhd = bench.dir + "/uhd.ppm";
    write_file(bench.uhd,
               ppm(3840, 2160, random_bytes(3 * 3840 * 2160 - 3, 13) + bench.last_pixel));
    // Warm the page cache: the figures are about the program, not the disk.
    static_cast<void>(read_file(bench.big));

    if (SDL_SetMemoryFunctions(counting_malloc, counting_calloc, counting_realloc, std::free) != 0
        || SDL_Init(SDL_INIT_VIDEO) != 0) {
        why = SDL_GetError();
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char *argv[])
{
    benchmark::Initialize(&argc, argv);
    std::string why;
    if (!prepare(why)) {
        std::cerr << "cannot measure: " << why << "\n";
        return 1;
    }

    const std::string visor = VISOR_BINARY;
    struct entry {
        std::string name;
        std::function<void(benchmark::State &)> run;
        bool manual_time;
        double min_time;
    };
    std::vector<entry> entries = {
        {"read/visor",
         [&](auto &s) {
             read_process(s, {visor, bench.big}, true, 1);
         },
         true, 1},
        {"read/textbook",
         [](auto &s) {
             read_process(s, {TEXTBOOK_READ, bench.big}, false, 0);
         },
         true, 1},
        {"read/cat",
         [](auto &s) {
             read_process(s, {"/bin/cat", bench.big}, false, 0);
         },
         true, 1},
        {"read/visor_header_only",
         [&](auto &s) {
             read_process(s, {visor, bench.no_raster}, true, 1);
         },
         true, 1},
        // Seconds a frame on the default renderer here, and noisy: long
        // enough for several pairs in each repetition.
        {"draw/default", [](auto &s) { draw_calls(s, nullptr); }, true, 6},
        {"draw/software", [](auto &s) { draw_calls(s, "software"); }, true, 2},
    };
    // The viewer asks SDL to batch a named driver's commands;
    // SDL_RENDER_BATCHING=0 gives what SDL alone would.
    const std::vector<std::pair<std::string, std::string>> software = {
        {"SDL_RENDER_DRIVER", "software"}};
    const std::vector<std::pair<std::string, std::string>> software_unbatched = {
        {"SDL_RENDER_DRIVER", "software"}, {"SDL_RENDER_BATCHING", "0"}};
    for (const auto &[w, h] : sizes) {
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        const int pings = w == 3840 ? 10 : 0;
        entries.push_back({"startup/default/" + size,
                           [w = w, h = h, pings](auto &s) { startup(s, w, h, pings); }, true, 1});
        if (w == 4) {
            continue;
        }
        entries.push_back({"startup/software/" + size,
                           [w = w, h = h, software](auto &s) { startup(s, w, h, 0, software); },
                           true, 1});
        entries.push_back({"startup/software_unbatched/" + size,
                           [w = w, h = h, software_unbatched](auto &s) {
                               startup(s, w, h, 0, software_unbatched);
                           },
                           true, 1});
        entries.push_back({"frame/software/" + size,
                           [w = w, h = h](auto &s) { frame(s, w, h, "software", drawing::points); },
                           true, 2});
        entries.push_back(
            {"frame/software_batching/" + size,
             [w = w, h = h](auto &s) { frame(s, w, h, "software", drawing::points_batching); },
             true, 2});
        if (w == 3840) {
            continue;  // seconds a frame on the default renderer here
        }
        entries.push_back({"frame/default/" + size,
                           [w = w, h = h](auto &s) { frame(s, w, h, nullptr, drawing::points); },
                           true, 6});
        entries.push_back({"frame/texture/" + size,
                           [w = w, h = h](auto &s) { frame(s, w, h, nullptr, drawing::texture); },
                           true, 0.5});
    }
    for (const entry &e : entries) {
        add(e.name.c_str(), e.run, e.manual_time, e.min_time);
    }

    collecting_reporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    SDL_Quit();
    stop_xserver(bench.server);
    std::filesystem::remove_all(bench.dir);

    auto ms = [&](const std::string &name) {
        return reporter.medians.at(name).GetAdjustedRealTime();
    };
    auto label = [&](const std::string &name) { return reporter.medians.at(name).report_label; };
    const double raster_mib = 3.0 * big_w * big_h / (1024 * 1024);
    try {
        std::ostringstream table;
        table << "| figure | median | baseline | baseline median | ratio | target |\n"
              << "|---|---|---|---|---|---|\n";
        auto row = [&](const std::string &figure, const std::string &value, const std::string &base,
                       const std::string &base_value, double ratio, const std::string &target) {
            table << "| " << figure << " | " << value << " | " << base << " | " << base_value
                  << " | " << fixed(ratio, 2) << " | " << target << " |\n";
        };
        auto time_row = [&](const std::string &figure, const std::string &name,
                            const std::string &base, const std::string &base_name,
                            const std::string &target) {
            row(figure, fixed(ms(name), 2) + " ms", base, fixed(ms(base_name), 2) + " ms",
                ms(name) / ms(base_name), target);
        };
        // Reading: references, not targets. cat is the floor for getting the
        // bytes at all (one small buffer, reused); the textbook reader is the
        // floor for getting them into a fresh buffer of the raster's size.
        const std::string read_figure =
            "read 92 MiB image, whole `visor` process (ends at the renderer)";
        time_row(read_figure, "read/visor", "textbook reader (malloc + one fread)", "read/textbook",
                 "reference");
        time_row(read_figure, "read/visor", "`cat FILE > /dev/null`", "read/cat", "reference");
        time_row("`visor` process that refuses the header (loads SDL, reads nothing)",
                 "read/visor_header_only", "`cat FILE > /dev/null` (92 MiB)", "read/cat",
                 "reference");
        const double rss = reporter.medians.at("read/visor").counters.at("peak_rss_mib");
        row("peak RSS of that `visor` process", fixed(rss, 1) + " MiB", "raster + 16 MiB",
            fixed(raster_mib + 16, 1) + " MiB", rss / (raster_mib + 16), "<= 1");

        // The calls' own cost is held on the software renderer, whose time
        // is steady; on the default one a frame is mostly Mesa rasterising,
        // and varies by a tenth from run to run here.
        for (const std::string driver : {"software", "default"}) {
            const std::string name = "draw/" + driver;
            const auto &draw = reporter.medians.at(name);
            const double bare_ms = draw.counters.at("bare_loop_ms");
            row("`render_image` calls, 1920x1080, " + driver + " renderer (" + draw.report_label
                    + ", batching on), " + fixed(draw.counters.at("sdl_allocations_per_frame"), 0)
                    + " SDL allocations per frame",
                fixed(ms(name), 2) + " ms", "bare loop of the same calls",
                fixed(bare_ms, 2) + " ms", ms(name) / bare_ms,
                driver == "software" ? "<= 1.05" : "reference");
        }

        auto unbatched_row = [&](const std::string &figure, const std::string &name) {
            const double old_ms = reporter.medians.at(name).counters.at("unbatched_ms");
            row(figure, fixed(ms(name), 2) + " ms", "1.0.0's unbatched loop, same frame",
                fixed(old_ms, 2) + " ms", ms(name) / old_ms, "<= 1.02");
        };
        for (const std::string size : {"640x480", "1920x1080"}) {
            const std::string name = "frame/default/" + size;
            time_row("frame " + size + ", default renderer (" + label(name) + ", batching on)",
                     name, "texture uploaded once, copied per frame", "frame/texture/" + size,
                     "reference");
            unbatched_row("frame " + size + ", default renderer, `render_image`", name);
        }
        for (const std::string size : {"640x480", "1920x1080", "3840x2160"}) {
            const std::string named = "frame/software/" + size;
            const std::string batching = "frame/software_batching/" + size;
            if (size != "3840x2160") {
                time_row("frame " + size + ", `SDL_RENDER_DRIVER=software` as SDL gives it ("
                             + label(named) + ", batching off for a named driver)",
                         named, "default renderer", "frame/default/" + size, "reference");
            }
            time_row("frame " + size + ", software renderer, batching on (as visor asks)", batching,
                     "batching off (as SDL gives a named driver)", named, "reference");
            unbatched_row("frame " + size + ", software renderer, batching on, `render_image`",
                          batching);
        }

        auto rss_mib = [&](const std::string &name) {
            return reporter.medians.at(name).counters.at("peak_rss_mib");
        };
        time_row("start-up to first presented frame, 1920x1080, default renderer",
                 "startup/default/1920x1080", "the same for 4x3", "startup/default/4x3",
                 "reference");
        for (const std::string size : {"4x3", "640x480", "1920x1080", "3840x2160"}) {
            const std::string name = "startup/default/" + size;
            row("peak RSS of `visor` showing " + size + ", default renderer",
                fixed(rss_mib(name), 1) + " MiB", "the same for 4x3",
                fixed(rss_mib("startup/default/4x3"), 1) + " MiB",
                rss_mib(name) / rss_mib("startup/default/4x3"),
                size == "3840x2160" ? "<= 320 MiB" : "reference");
        }
        constexpr double added_pixels = 3840.0 * 2160 - 1920.0 * 1080;
        const double growth =
            (rss_mib("startup/default/3840x2160") - rss_mib("startup/default/1920x1080")) * 1024
            * 1024 / added_pixels;
        row("growth of peak RSS per added pixel, 1920x1080 -> 3840x2160", fixed(growth, 1) + " B",
            "the raster's own 3 B", "3 B", growth / 3, "<= 24 B");
        for (const std::string size : {"640x480", "1920x1080", "3840x2160"}) {
            const std::string named = "startup/software/" + size;
            const std::string unbatched = "startup/software_unbatched/" + size;
            row("peak RSS of `visor` showing " + size + ", `SDL_RENDER_DRIVER=software`",
                fixed(rss_mib(named), 1) + " MiB", "the same with `SDL_RENDER_BATCHING=0`",
                fixed(rss_mib(unbatched), 1) + " MiB", rss_mib(named) / rss_mib(unbatched),
                "reference");
        }
        // The viewer's own request for batching, seen from outside: its first
        // frame, software renderer, against the same with batching refused
        // (1.00 without the request; the rest of the start-up is the same).
        time_row("start-up to first presented frame, 3840x2160, `SDL_RENDER_DRIVER=software`",
                 "startup/software/3840x2160", "the same with `SDL_RENDER_BATCHING=0`",
                 "startup/software_unbatched/3840x2160", "<= 0.9");
        const double ping_ms =
            reporter.medians.at("startup/default/3840x2160").counters.at("slowest_ping_ms");
        row("`_NET_WM_PING` answer while a 3840x2160 frame draws, slowest of 10",
            fixed(ping_ms, 2) + " ms",
            "start-up to first frame, 3840x2160 (1.0.0 answered between frames)",
            fixed(ms("startup/default/3840x2160"), 2) + " ms",
            ping_ms / ms("startup/default/3840x2160"), "<= 100 ms");
        std::cout << table.str();
    } catch (const std::out_of_range &) {
        std::cerr << "cannot measure: a figure is missing\n";
        for (const auto &failure : reporter.failed) {
            std::cerr << "  " << failure << "\n";
        }
        return 1;
    }
    if (!reporter.failed.empty()) {
        for (const auto &failure : reporter.failed) {
            std::cerr << "cannot measure: " << failure << "\n";
        }
        return 1;
    }
    return 0;
}
