// The viewer from outside, as a user meets it on the bench's X server, and
// natively on sway at scales 1, 1.5 and 2: from its start to its first
// presented frame, its peak memory while it shows the image, and on X how
// soon it answers the window manager while a long frame draws.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <memory>
#include <string>

#include "bench.hpp"
#include "desktop_recipes.hpp"
#include "images.hpp"
#include "proc.hpp"
#include "process.hpp"
#include "session.hpp"
#include "viewer_run.hpp"
#include "xserver.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The end of one iteration: the shown viewer's peak resident set, read
// while it runs (after its first frame, and any pings' frames), then its end
// by SIGTERM with its report, and the time from began to its first frame.
// False, with the row failed, where it did not show, answer every ping or
// end as it should.
bool end_iteration(benchmark::State &state, viewer &v, clock_type::time_point began,
                   std::pair<int, int> size, bool answered, long &peak_kib)
{
    const bool shown = v.failure.empty();
    const long peak = peak_rss_kib(v.process.pid);
    const std::string ending = end(v, request::sigterm);
    const std::string outcome = ended_cleanly(finish(v, 120), report(size.first, size.second));
    if (!shown || !answered || !ending.empty() || !outcome.empty() || peak < 0) {
        state.SkipWithError((!shown      ? "the viewer did not show its first frame: " + v.failure
                             : !answered ? std::string("a ping was not answered")
                                         : "the viewer failed: " + ending + outcome)
                                .c_str());
        return false;
    }
    state.SetIterationTime(std::chrono::duration<double>(v.first_frame - began).count());
    peak_kib = std::max(peak_kib, peak);
    return true;
}

// From starting the viewer to its first presented frame: the moment the
// window's last pixel shows the image's last pixel (nothing is drawn there
// before the first frame is presented). s is the session, with SDL's
// settings as a user sets them (none: the default renderer), and scale the
// desktop's scale that it tells the viewer. Counters: the viewer's peak
// resident set, and with pings > 0 the slowest answer to that many
// _NET_WM_PING messages sent while later frames draw, spread over the
// frame.
void startup(benchmark::State &state, const xserver &server, const std::string &image,
             const std::string &raster, std::pair<int, int> size, int pings, const session &s,
             int scale = 1)
{
    const command cmd = viewer_command(s, {image});
    const picture want{scale == 1 ? raster : scaled_raster(raster, size.first, size.second, scale),
                       size.first * scale, size.second * scale};
    Display *display = server.display;
    const std::unique_ptr<Display, int (*)(Display *)> listener(open_ping_listener(server.name),
                                                                XCloseDisplay);
    long peak_kib = 0;
    double slowest_ping = 0;
    long stamp = 0;
    for (auto _ : state) {
        const auto began = clock_type::now();
        viewer v = show(server, cmd, want, 120);
        bool answered = true;
        for (int ping = 0; v.failure.empty() && answered && ping < pings; ++ping) {
            sleep_for(0.137 * (ping + 1));
            const auto sent = clock_type::now();
            answered = ping_round_trip(display, listener.get(), v.window, ++stamp, 60);
            slowest_ping = std::max(slowest_ping, seconds_since(sent));
        }
        if (!end_iteration(state, v, began, size, answered, peak_kib)) {
            return;
        }
    }
    state.counters[counter::peak_rss_mib] = static_cast<double>(peak_kib) / 1024.0;
    state.counters[counter::slowest_ping_ms] = 1e3 * slowest_ping;
}

// From starting the viewer to its first frame whole in the output's buffer,
// natively on a sway of its own at scale, and the viewer's peak resident
// set: each pixel a block of the scale's whole part, 1:1 at 1.5 and 2x2 at 2.
void startup_on_sway(benchmark::State &state, double scale, const std::string &image,
                     const std::string &raster, std::pair<int, int> size)
{
    const std::unique_ptr<desktop> sway = start_sway(client_display::wayland, scale);
    if (!sway->failure.empty()) {
        state.SkipWithError(("cannot start sway: " + sway->failure).c_str());
        return;
    }
    const auto [w, h] = size;
    const int n = static_cast<int>(std::floor(scale));
    const picture want{n == 1 ? raster : scaled_raster(raster, w, h, n), w * n, h * n};
    const command cmd = viewer_command(sway->viewer_session(), {image});
    long peak_kib = 0;
    for (auto _ : state) {
        const auto began = clock_type::now();
        viewer v = show(*sway, cmd, want, 120);
        if (!end_iteration(state, v, began, size, true, peak_kib)) {
            return;
        }
    }
    state.counters[counter::peak_rss_mib] = static_cast<double>(peak_kib) / 1024.0;
}

}  // namespace

startup_rows make_startup_rows(const xserver &server, const bench_files &files)
{
    // The viewer asks SDL to batch a named driver's commands;
    // SDL_RENDER_BATCHING=0 gives what SDL alone would.
    session by_default = x11_session(server);
    session software = by_default;
    software.render_driver = "software";
    session software_unbatched = software;
    software_unbatched.render_batching = "0";
    // The desktop's scale as a user of any X desktop can set it for GTK's
    // clients and the viewer alike; the window and the picture are the same
    // whichever way the desktop publishes it.
    session scaled = by_default;
    scaled.gdk_scale = "2";
    auto row = [&](const std::string &name, std::pair<int, int> size, int pings, const session &s,
                   int scale = 1) {
        const std::string &image = files.startup.at(size);
        const std::string *raster = &files.startup_raster.at(size);
        const xserver *on = &server;
        return bench_row{name + "/" + size_name(size),
                         [on, image, raster, size, pings, s, scale](benchmark::State &state) {
                             startup(state, *on, image, *raster, size, pings, s, scale);
                         }};
    };
    startup_rows rows;
    rows.scale2 = row("startup/default_scale2", {1920, 1080}, 0, scaled, 2);
    auto sway_row = [&](const std::string &name, double scale) {
        const std::string &image = files.startup.at(sway_size);
        const std::string *raster = &files.startup_raster.at(sway_size);
        return bench_row{name + "/" + size_name(sway_size),
                         [image, raster, scale](benchmark::State &state) {
                             startup_on_sway(state, scale, image, *raster, sway_size);
                         }};
    };
    rows.sway_scale1 = sway_row("startup/sway", 1);
    rows.sway_scale1_5 = sway_row("startup/sway_scale1_5", 1.5);
    rows.sway_scale2 = sway_row("startup/sway_scale2", 2);
    for (const auto &size : sizes) {
        startup_rows::at_size at{
            size, row("startup/default", size, size.first == 3840 ? 10 : 0, by_default), {}, {}};
        if (size.first != 4) {
            at.software = row("startup/software", size, 0, software);
            at.software_unbatched = row("startup/software_unbatched", size, 0, software_unbatched);
        }
        rows.sizes.push_back(at);
    }
    return rows;
}

std::vector<figure> startup_figures(const startup_rows &rows, const bench_results &results)
{
    auto find = [&](int w) {
        return *std::find_if(rows.sizes.begin(), rows.sizes.end(),
                             [w](const auto &at) { return at.size.first == w; });
    };
    const auto &small = find(4);
    const auto &full_hd = find(1920);
    const auto &uhd = find(3840);
    auto ms = [&](const bench_row &r) { return quantity{results.at(r).ms, "ms"}; };
    auto rss = [&](const bench_row &r) {
        return quantity{results.at(r).counter(counter::peak_rss_mib), "MiB", 1};
    };
    std::vector<figure> figures;
    figures.push_back({"start-up to first presented frame, 1920x1080, default renderer",
                       ms(full_hd.default_renderer), "the same for 4x3",
                       ms(small.default_renderer)});
    for (const auto &at : rows.sizes) {
        figures.push_back(
            {"peak RSS of `visor` showing " + size_name(at.size) + ", default renderer",
             rss(at.default_renderer), "the same for 4x3", rss(small.default_renderer),
             at.size.first == 3840 ? bounds{value_at_most(320), value_at_most(320)} : reference});
    }
    constexpr double added_pixels = 3840.0 * 2160 - 1920.0 * 1080;
    const double growth = (rss(uhd.default_renderer).amount - rss(full_hd.default_renderer).amount)
                          * 1024 * 1024 / added_pixels;
    figures.push_back({"growth of peak RSS per added pixel, 1920x1080 -> 3840x2160",
                       {growth, "B", 1},
                       "the raster's own 3 B",
                       {3, "B", 0},
                       {value_at_most(24), value_at_most(24)}});
    // The viewer's own request for batching, seen from outside. With it, SDL
    // keeps a queue of points for the software renderer: the peak is a few
    // per cent higher than with SDL_RENDER_BATCHING=0, on SDL 2 and SDL 3
    // alike, to within 0.01 from run to run; without the request the two are
    // the same (1.00). At 3840x2160 the queue is too small a share to tell.
    const bounds asks_for_batching{bound{bound::of::ratio, 1.20, 1.03},
                                   bound{bound::of::ratio, 1.20, 1.03}};
    for (const auto &at : rows.sizes) {
        if (at.software) {
            figures.push_back({"peak RSS of `visor` showing " + size_name(at.size)
                                   + ", `SDL_RENDER_DRIVER=software`",
                               rss(*at.software), "the same with `SDL_RENDER_BATCHING=0`",
                               rss(*at.software_unbatched),
                               at.size.first == 3840 ? reference : asks_for_batching});
        }
    }
    // And what it gains: the first frame with the software renderer sooner
    // than with batching refused. On SDL 2 it takes 0.5 to 0.85 of the time
    // (1.00 without the request); on SDL 3 its first frames vary from run to
    // run by more than batching changes them (0.71 to 0.92 with the request,
    // 0.73 without), so there it is a reference.
    figures.push_back({"start-up to first presented frame, 3840x2160, `SDL_RENDER_DRIVER=software`",
                       ms(*uhd.software),
                       "the same with `SDL_RENDER_BATCHING=0`",
                       ms(*uhd.software_unbatched),
                       {ratio_at_most(0.9), std::nullopt}});
    // On a scaled X desktop every point is drawn as a block of 2x2, in a
    // window of four times the pixels.
    figures.push_back({"start-up to first presented frame, 1920x1080 at scale 2 on X "
                       "(`GDK_SCALE=2`), default renderer",
                       ms(rows.scale2), "the same at scale 1", ms(full_hd.default_renderer)});
    figures.push_back({"peak RSS of `visor` showing 1920x1080 at scale 2 on X, default renderer",
                       rss(rows.scale2), "the same at scale 1", rss(full_hd.default_renderer)});
    // Natively on sway: at 1.5 the picture is drawn 1:1 into a window of
    // whole pixels, one column more than the image; at 2, in 2x2 blocks.
    const std::string on_sway = size_name(sway_size) + " natively on sway";
    for (const auto *scaled_row : {&rows.sway_scale1_5, &rows.sway_scale2}) {
        const std::string scale = scaled_row == &rows.sway_scale2 ? "2" : "1.5";
        figures.push_back({"start-up to first frame, " + on_sway + " at scale " + scale,
                           ms(*scaled_row), "the same at scale 1", ms(rows.sway_scale1)});
        figures.push_back({"peak RSS of `visor` showing " + on_sway + " at scale " + scale,
                           rss(*scaled_row), "the same at scale 1", rss(rows.sway_scale1)});
    }
    // The window answers within a batch of points, not a frame: a bound on
    // the share of the frame, the same on slow machines and fast ones.
    figures.push_back({"`_NET_WM_PING` answer while a 3840x2160 frame draws, slowest of 10",
                       {results.at(uhd.default_renderer).counter(counter::slowest_ping_ms), "ms"},
                       "start-up to first frame, 3840x2160 (1.0.0 answered between frames)",
                       ms(uhd.default_renderer),
                       {ratio_at_most(0.05), ratio_at_most(0.05)}});
    return figures;
}
