// The viewer on real display servers, checked as a user sees it: on a
// private Xvfb the window's pixels, size, position and title; on weston the
// picture and its title bar; on both, what ends the run and what does not.

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "desktop.hpp"
#include "images.hpp"
#include "proc.hpp"
#include "process.hpp"
#include "session.hpp"
#include "viewer_run.hpp"
#include "weston.hpp"
#include "x_scale.hpp"
#include "xserver.hpp"

namespace {

const std::string title = "Visor de imagenes";

// A random raster whose last pixel is 12 34 56, a colour found nowhere else
// on the screen: nothing is drawn at the last pixel before the first frame
// is presented, and it is the colour the viewer clears with, which a window
// larger than the image would show beside the picture.
std::string marked_raster(int w, int h)
{
    std::string raster = random_raster(w, h);
    raster.replace(raster.size() - 3, 3, "\x12\x34\x56");
    return raster;
}

// The desktops, each started when a test of this program first needs it and
// ended when the program ends. The X screen is large enough to show a
// 3840x2160 window whole.
xserver &x_desktop()
{
    static xserver server(3840, 2160);
    return server;
}

weston &wayland_desktop()
{
    static weston compositor(800, 600);
    return compositor;
}

// A test on the X desktop: an image file of its own, and the viewer on it.
class OnX : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // No display server means the test cannot run: that is a failure.
        ASSERT_EQ(x_desktop().failure, "");
    }

    std::string write_image(const std::string &bytes) const
    {
        const std::string path = dir.path + "/image.ppm";
        write_file(path, bytes);
        return path;
    }

    // The viewer on the image file bytes, shown once its window is want.
    viewer show_viewer(const std::string &bytes, const picture &want,
                       const session &s = x11_session(x_desktop()),
                       capture output = capture::separate, double timeout_s = 20) const
    {
        return show(x_desktop(), viewer_command(s, {write_image(bytes)}, output), want, timeout_s);
    }

    temp_dir dir;
};

const request every_request[] = {request::escape, request::close, request::sigterm};

// Pictures x renderers: every pixel of the window, its size, its centred
// position, its title and its fixed size, with SDL's default renderer and
// with its software renderer named as the README suggests for machines
// without a GPU (the viewer asks SDL to batch its commands there too).

struct picture_case {
    const char *name;
    std::string file;
    int w;
    int h;
    std::string pixels;  // what the window must show, 3 bytes per pixel
};

using namespace std::string_literals;

// Written as one std::string literal: the colours hold NUL bytes.
const std::string twelve_colours = "\xff\x00\x00"
                                   "\x00\xff\x00"
                                   "\x00\x00\xff"
                                   "\xff\xff\x00"
                                   "\xff\x00\xff"
                                   "\x00\xff\xff"
                                   "\xff\xff\xff"
                                   "\x00\x00\x00"
                                   "\x80\x40\x20"
                                   "\x20\x80\x40"
                                   "\x40\x20\x80"
                                   "\x01\x02\x03"s;
const std::string small_image = "P6\n4 3\n255\n" + twelve_colours;
const picture small_picture{twelve_colours, 4, 3};
const std::string random_257x129 = random_raster(257, 129);
const std::string shifted = "ABCDEFGHIJKL";

const std::vector<picture_case> pictures = {
    {"twelve_colours_4x3", small_image, 4, 3, twelve_colours},
    {"one_pixel", std::string("P6 1 1 255\n") + "\x12\x34\x56", 1, 1, "\x12\x34\x56"},
    {"random_257x129", ppm(257, 129, random_257x129), 257, 129, random_257x129},
    // The LF of a CRLF header end is the first red sample; the last byte is
    // never shown.
    {"crlf_header_shift_2x2", "P6\r\n2 2\r\n255\r\n" + shifted, 2, 2, "\nABCDEFGHIJK"},
};

std::ostream &operator<<(std::ostream &os, const picture_case &c)
{
    return os << c.name;
}

struct renderer_case {
    const char *name;
    std::optional<std::string> render_driver;  // SDL_RENDER_DRIVER
};

std::ostream &operator<<(std::ostream &os, const renderer_case &c)
{
    return os << c.name;
}

const std::vector<renderer_case> renderers = {
    {"default_renderer", std::nullopt},
    {"software_renderer", "software"},
};

class Picture : public OnX,
                public ::testing::WithParamInterface<std::tuple<picture_case, renderer_case>> {};

TEST_P(Picture, ShowsTheImageCentredAndEndsOnEscape)
{
    const auto &[c, renderer] = GetParam();
    session s = x11_session(x_desktop());
    s.render_driver = renderer.render_driver;
    viewer v = show_viewer(c.file, {c.pixels, c.w, c.h}, s);
    ASSERT_EQ(v.failure, "");

    Display *display = x_desktop().display;
    const Window window = v.window;
    const geometry g = window_geometry(display, window);
    EXPECT_EQ(g.width, c.w);
    EXPECT_EQ(g.height, c.h);
    EXPECT_EQ(g.x, (x_desktop().width - c.w) / 2);
    EXPECT_EQ(g.y, (x_desktop().height - c.h) / 2);
    EXPECT_EQ(window_utf8_title(display, window), title);
    EXPECT_EQ(window_title(display, window), title);
    // Not resizable: the window manager may give it no other size.
    const size_bounds bounds = window_size_bounds(display, window);
    EXPECT_EQ(bounds.min_width, c.w);
    EXPECT_EQ(bounds.min_height, c.h);
    EXPECT_EQ(bounds.max_width, c.w);
    EXPECT_EQ(bounds.max_height, c.h);

    ASSERT_EQ(end(v, request::escape), "");
    EXPECT_EQ(ended_cleanly(finish(v), report(c.w, c.h)), "");
}

INSTANTIATE_TEST_SUITE_P(Images, Picture,
                         ::testing::Combine(::testing::ValuesIn(pictures),
                                            ::testing::ValuesIn(renderers)),
                         [](const auto &row) {
                             return std::string(std::get<0>(row.param).name) + "_"
                                    + std::get<1>(row.param).name;
                         });

// Scales x how an X desktop publishes them: on a screen of 2560x1440 screen
// pixels, the window has the image's size at the desktop's whole scale,
// centred, of that size only, each pixel an exact block; with no whole
// scale published, 1:1 as ever. The first source that is set decides, a
// user's own setting before the session's.

struct x_scale_case {
    const char *name;
    std::string resources;  // merged with xrdb
    std::string xsettings;  // published by xsettingsd
    std::optional<std::string> gdk_scale;
    std::optional<std::string> x11_scaling_factor;
    int scale;  // the one the window must have
};

std::ostream &operator<<(std::ostream &os, const x_scale_case &c)
{
    return os << c.name;
}

const std::vector<x_scale_case> x_scales = {
    {"nothing_published", "", "", {}, {}, 1},
    {"xft_dpi_192", "Xft.dpi: 192", "", {}, {}, 2},
    {"xft_dpi_144_fractional", "Xft.dpi: 144", "", {}, {}, 1},
    // Among strings and other numbers, as the settings daemons publish it.
    {"xsettings_window_scaling_factor_2",
     "",
     "Net/ThemeName \"Adwaita\"\nGtk/CursorThemeSize 24\nGdk/WindowScalingFactor 2",
     {},
     {},
     2},
    {"xsettings_xft_dpi_2", "", "Xft/DPI 196608", {}, {}, 2},
    // As Xfce 4.20 publishes its window scaling: the fonts' own DPI beside
    // it.
    {"xsettings_factor_2_over_xft_dpi_96",
     "Xft.dpi: 96",
     "Xft/DPI 98304\nGdk/WindowScalingFactor 2",
     {},
     {},
     2},
    {"xft_dpi_192_over_xsettings_xft_dpi_96", "Xft.dpi: 192", "Xft/DPI 98304", {}, {}, 2},
    {"xsettings_factor_1_over_xft_dpi_192", "Xft.dpi: 192", "Gdk/WindowScalingFactor 1", {}, {}, 1},
    {"gdk_scale_2", "", "", "2", {}, 2},
    {"gdk_scale_1_over_xft_dpi_192", "Xft.dpi: 192", "", "1", {}, 1},
    {"sdl_factor_3_over_gdk_scale_2", "", "", "2", "3", 3},
    {"sdl_factor_2_5", "", "", {}, "2.5", 2},
};

class XScale : public ::testing::TestWithParam<x_scale_case> {};

TEST_P(XScale, TheWindowHasTheImagesSizeInTheDesktopsUnits)
{
    const x_scale_case &c = GetParam();
    const xserver server(2560, 1440);
    ASSERT_EQ(server.failure, "");
    temp_dir dir;
    const environment env = x_client_env(server.name);
    if (!c.resources.empty()) {
        ASSERT_EQ(merge_x_resources(env, c.resources, dir.path), "");
    }
    child_process xsettingsd;
    if (!c.xsettings.empty()) {
        ASSERT_EQ(start_xsettingsd(xsettingsd, env, c.xsettings, dir.path), "");
    }

    constexpr int w = 64;
    constexpr int h = 48;
    const std::string raster = marked_raster(w, h);
    write_file(dir.path + "/image.ppm", ppm(w, h, raster));
    session s = x11_session(server);
    s.gdk_scale = c.gdk_scale;
    s.x11_scaling_factor = c.x11_scaling_factor;
    const int ws = w * c.scale;
    const int hs = h * c.scale;
    viewer v = show(server, viewer_command(s, {dir.path + "/image.ppm"}),
                    {scaled_raster(raster, w, h, c.scale), ws, hs});
    ASSERT_EQ(v.failure, "") << published_scale(env);

    const geometry g = window_geometry(server.display, v.window);
    EXPECT_EQ(g.width, ws);
    EXPECT_EQ(g.height, hs);
    EXPECT_EQ(g.x, (server.width - ws) / 2);
    EXPECT_EQ(g.y, (server.height - hs) / 2);
    const size_bounds bounds = window_size_bounds(server.display, v.window);
    EXPECT_EQ(bounds.min_width, ws);
    EXPECT_EQ(bounds.min_height, hs);
    EXPECT_EQ(bounds.max_width, ws);
    EXPECT_EQ(bounds.max_height, hs);

    ASSERT_EQ(end(v, request::escape), "");
    EXPECT_EQ(ended_cleanly(finish(v), report(w, h)), "");
}

INSTANTIATE_TEST_SUITE_P(Published, XScale, ::testing::ValuesIn(x_scales),
                         ::testing::PrintToStringParamName());

// Requests x displays: each request a user can make ends the run on X and
// on Wayland, with status 0, the report, and nothing on stderr.

enum class desktop { x11, wayland };

const char *name_of(desktop d)
{
    return d == desktop::x11 ? "x11" : "wayland";
}

std::ostream &operator<<(std::ostream &os, desktop d)
{
    return os << name_of(d);
}

// Wide enough for the three buttons of libdecor's title bar on Wayland.
constexpr int ending_w = 160;
constexpr int ending_h = 90;
const std::string ending_raster = marked_raster(ending_w, ending_h);

class Ending : public ::testing::TestWithParam<std::tuple<desktop, request>> {
  protected:
    temp_dir dir;
};

TEST_P(Ending, EndsTheRun)
{
    const auto [where, r] = GetParam();
    const std::string image = dir.path + "/image.ppm";
    write_file(image, ppm(ending_w, ending_h, ending_raster));
    const picture want{ending_raster, ending_w, ending_h};
    viewer v;
    if (where == desktop::x11) {
        ASSERT_EQ(x_desktop().failure, "");
        v = show(x_desktop(), viewer_command(x11_session(x_desktop()), {image}), want);
    } else {
        ASSERT_EQ(wayland_desktop().failure, "");
        v = show(wayland_desktop(), viewer_command(wayland_session(wayland_desktop()), {image}),
                 want);
    }
    ASSERT_EQ(v.failure, "");
    ASSERT_EQ(end(v, r), "");
    EXPECT_EQ(ended_cleanly(finish(v), report(ending_w, ending_h)), "");
}

INSTANTIATE_TEST_SUITE_P(Requests, Ending,
                         ::testing::Combine(::testing::Values(desktop::x11, desktop::wayland),
                                            ::testing::ValuesIn(every_request)),
                         [](const auto &row) {
                             return std::string(name_of(std::get<0>(row.param))) + "_"
                                    + name_of(std::get<1>(row.param));
                         });

// SIGTERM and SIGINT (Ctrl+C in a terminal). While the window is shown each
// is a quit request, which ends the run as Escape does; before that, while
// the file is still being read (a slow pipe) or while SDL makes the window,
// each ends the viewer at once by the signal itself. The harness
// starts the viewer with every signal at its default, as a terminal does (a
// shell script's background job would begin with SIGINT ignored, which SDL
// leaves so).
class Signal : public OnX, public ::testing::WithParamInterface<int> {};

TEST_P(Signal, WhileTheWindowIsShownEndsTheRunCleanly)
{
    const picture want{ending_raster, ending_w, ending_h};
    viewer v = show_viewer(ppm(ending_w, ending_h, ending_raster), want);
    ASSERT_EQ(v.failure, "");
    kill(v.process.pid, GetParam());
    EXPECT_EQ(ended_cleanly(finish(v), report(ending_w, ending_h)), "");
}

TEST_P(Signal, WhileTheFileIsReadEndsTheViewerBySignal)
{
    // A pipe that holds the start of a header and whose writer stays: the
    // viewer reads what is there and waits for the rest.
    const std::string fifo = dir.path + "/image.ppm";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string start_of_header = "P6\n4 3 ";
    ASSERT_EQ(write(writer, start_of_header.data(), start_of_header.size()),
              static_cast<ssize_t>(start_of_header.size()));
    child_process viewer = start(viewer_command(x11_session(x_desktop()), {fifo}));
    int unread = -1;
    const bool read_all =
        wait_until([&] { return ioctl(writer, FIONREAD, &unread) == 0 && unread == 0; }, 20);
    EXPECT_TRUE(read_all) << unread << " bytes of the header left unread " << within(20);
    EXPECT_EQ(find_window(x_desktop().display, viewer.pid, 0), 0U);
    kill(viewer.pid, GetParam());
    const run_result r = wait_for(viewer, 20);
    close(writer);
    EXPECT_EQ(r.end, (ending{ending::kind::signalled, GetParam()}));
    EXPECT_EQ(r.err, "");
}

TEST_P(Signal, WhileSdlSetsUpEndsTheViewerBySignal)
{
    // A compositor that takes the connection and never answers: SDL waits
    // in its set-up for good, where the display is alive, the user asked
    // for Wayland, and no guard of the viewer's ends the wait.
    silent_compositor silent;
    ASSERT_EQ(silent.failure, "");
    session on_silent = no_display_session();
    on_silent.shows_on = session::display::wayland;
    on_silent.name = silent.name;
    on_silent.video_driver = "wayland";
    child_process viewer =
        start(viewer_command(on_silent, {write_image(ppm(ending_w, ending_h, ending_raster))}));

    // Once the viewer has asked the compositor for its globals, SDL waits
    // for the answer (SDL 2.26 connects twice, the first time to see
    // whether it can).
    const bool asked = wait_until([&] { return silent.asked(); }, 20);
    EXPECT_TRUE(asked) << "the viewer sent the compositor nothing " << within(20);
    kill(viewer.pid, GetParam());
    const run_result r = wait_for(viewer, 20);
    EXPECT_EQ(r.end, (ending{ending::kind::signalled, GetParam()}));
    EXPECT_EQ(r.out, report(ending_w, ending_h));
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Signals, Signal, ::testing::Values(SIGTERM, SIGINT), [](const auto &row) {
    return std::string(row.param == SIGTERM ? "SIGTERM" : "SIGINT");
});

// Inputs that must not end the run, each given to a viewer of its own.
// After the input, two _NET_WM_PING round trips: the first answer comes
// from the read of the display's events that took in the input (events are
// read in the order the server sent them), before the frame loop looked at
// it; the second comes only when the viewer, having looked at it, reads the
// display again, so a viewer that ends on the input, however late its
// window goes, does not answer it. Then Escape must still end the run.

struct input_case {
    const char *name;
    void (*give)(Display *display, Window window);
};

std::ostream &operator<<(std::ostream &os, const input_case &c)
{
    return os << c.name;
}

const std::vector<input_case> inputs = {
    {"key_a", [](Display *d, Window) { press_key(d, "a"); }},
    {"key_q", [](Display *d, Window) { press_key(d, "q"); }},
    {"key_return", [](Display *d, Window) { press_key(d, "Return"); }},
    {"key_space", [](Display *d, Window) { press_key(d, "space"); }},
    {"key_backspace", [](Display *d, Window) { press_key(d, "BackSpace"); }},
    {"key_f1", [](Display *d, Window) { press_key(d, "F1"); }},
    {"escape_release_alone", [](Display *d, Window) { key(d, "Escape", false); }},
    {"left_click", [](Display *d, Window w) { click(d, w, 1, 1, 1); }},
    {"middle_click", [](Display *d, Window w) { click(d, w, 1, 1, 2); }},
    {"right_click", [](Display *d, Window w) { click(d, w, 1, 1, 3); }},
    {"wheel", [](Display *d, Window w) { click(d, w, 1, 1, 4); }},
};

class NotEnding : public OnX, public ::testing::WithParamInterface<input_case> {};

TEST_P(NotEnding, InputLeavesItOpen)
{
    Display *display = x_desktop().display;
    const std::unique_ptr<Display, int (*)(Display *)> listener(
        open_ping_listener(x_desktop().name), XCloseDisplay);
    ASSERT_NE(listener, nullptr);
    viewer v = show_viewer(small_image, small_picture);
    ASSERT_EQ(v.failure, "");
    const Window window = v.window;

    focus(display, window);
    GetParam().give(display, window);
    EXPECT_TRUE(ping_round_trip(display, listener.get(), window, 1, 20))
        << "the viewer did not read the display after the input";
    EXPECT_TRUE(ping_round_trip(display, listener.get(), window, 2, 20))
        << "the viewer stopped reading the display after it looked at the input";
    EXPECT_TRUE(window_exists(display, window));

    ASSERT_EQ(end(v, request::escape), "");
    EXPECT_EQ(ended_cleanly(finish(v), report(4, 3)), "");
}

INSTANTIATE_TEST_SUITE_P(Inputs, NotEnding, ::testing::ValuesIn(inputs),
                         [](const auto &row) { return std::string(row.param.name); });

TEST_F(OnX, ReportIsReadableOnAPipeWhileTheWindowIsOpen)
{
    viewer v =
        show_viewer(small_image, small_picture, x11_session(x_desktop()), capture::stdout_pipe);
    ASSERT_EQ(v.failure, "");
    const std::string want = report(4, 3);
    EXPECT_EQ(read_pipe(v.process, want.size(), 10), want);
    EXPECT_TRUE(window_exists(x_desktop().display, v.window));

    ASSERT_EQ(end(v, request::escape), "");
    EXPECT_EQ(ended_cleanly(finish(v), ""), "");  // nothing after the report
}

TEST_F(OnX, WindowTooLargeForSdl)
{
    const run_result r =
        run(viewer_command(x11_session(x_desktop()),
                           {write_image("P6 16385 1 255\n" + std::string(16385 * 3, '\x40'))}));
    EXPECT_EQ(r.end, exited(1));
    EXPECT_EQ(r.out, report(16385, 1));
    EXPECT_EQ(r.err, "INFO: SLD_WINDOW: Window is too large.\n");
}

// In a Wayland session whose compositor cannot take the window, the viewer
// left to choose (DISPLAY set too, SDL_VIDEODRIVER not) shows on X, as SDL
// 2 alone would: where no compositor is at the socket that WAYLAND_DISPLAY
// names, and where one takes the connection and never answers, which holds
// SDL's own set-up for ever (the viewer gives it a few seconds).
TEST_F(OnX, AWaylandSessionWithoutAnAnsweringCompositorShowsOnX)
{
    silent_compositor silent;
    ASSERT_EQ(silent.failure, "");
    for (const std::string &compositor : {std::string("visor-no-such-compositor"), silent.name}) {
        session both = x11_session(x_desktop());
        both.shows_on = session::display::x11_and_wayland;
        both.wayland_name = compositor;
        viewer v = show_viewer(small_image, small_picture, both);
        ASSERT_EQ(v.failure, "") << compositor;
        ASSERT_EQ(end(v, request::escape), "");
        EXPECT_EQ(ended_cleanly(finish(v), report(4, 3)), "") << compositor;
    }
    EXPECT_TRUE(silent.asked()) << "the viewer never asked the silent compositor";
}

// The renderer waits for the display's refresh: a small image is not redrawn
// as fast as the machine can, so the viewer stays far below one busy core.
TEST_F(OnX, FramesArePacedNotSpinning)
{
    viewer v = show_viewer(small_image, small_picture);
    ASSERT_EQ(v.failure, "");
    const double before = cpu_seconds(v.process.pid);
    sleep_for(3);
    const double used = cpu_seconds(v.process.pid) - before;
    EXPECT_LT(used, 0.75) << "CPU seconds used in 3 s of showing a 4x3 image";

    ASSERT_EQ(end(v, request::escape), "");
    EXPECT_EQ(ended_cleanly(finish(v), report(4, 3)), "");
}

#ifdef VISOR_VALGRIND
// A whole run ended by Escape under memcheck: no definite leak and no memory
// error in the viewer. What lies inside SDL, Mesa, libdbus and ld.so is
// suppressed by the committed file, entry by entry. The whole run takes 25 to
// 55 s on CI's machines, and longer with another process on a core: the
// deadlines only catch a hang.
TEST_F(OnX, FullRunUnderValgrindLeaksNothing)
{
    const std::string log = dir.path + "/memcheck.log";
    viewer v = show(x_desktop(),
                    through(viewer_command(x11_session(x_desktop()), {write_image(small_image)}),
                            VISOR_VALGRIND,
                            {"--leak-check=full", "--show-leak-kinds=definite",
                             "--errors-for-leak-kinds=definite", "--error-exitcode=99",
                             // No gdb server: its pipes in TMPDIR would outlive a
                             // killed run.
                             "--vgdb=no",
                             // Mesa's driver is unloaded before the leak check: keep
                             // its names so the suppressions can match them.
                             "--keep-debuginfo=yes", "--suppressions=" VALGRIND_SUPPRESSIONS,
                             "--log-file=" + log}),
                    small_picture, 300);
    ASSERT_EQ(v.failure, "") << read_file(log);

    ASSERT_EQ(end(v, request::escape), "");
    EXPECT_EQ(ended_cleanly(finish(v, 300), report(4, 3)), "") << read_file(log);
}
#endif

#ifdef FRAME_LOG
// The frame in which the user's request arrives is still drawn and
// presented in full. A library loaded into the viewer (FRAME_LOG) notes on
// its descriptor 3 each request that SDL_PollEvent hands over, each present
// with the points drawn since the one before, and the renderer's end: after
// the first request, one whole frame of 12 points and nothing more.
TEST_F(OnX, DrawsOneMoreWholeFrameAfterEachRequest)
{
    for (const request r : every_request) {
        const std::string log = dir.path + "/frames.log";
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        session s = x11_session(x_desktop());
        s.preload = FRAME_LOG;
        command cmd = viewer_command(s, {write_image(small_image)});
        cmd.fd3 = fd;
        viewer v = show(x_desktop(), cmd, small_picture);
        close(fd);
        ASSERT_EQ(v.failure, "") << name_of(r);
        ASSERT_EQ(end(v, r), "") << name_of(r);
        EXPECT_EQ(ended_cleanly(finish(v), report(4, 3)), "") << name_of(r);

        const std::string frames = read_file(log);
        const std::size_t first_request = frames.find("request\n");
        ASSERT_NE(first_request, std::string::npos) << name_of(r) << ": " << frames;
        EXPECT_EQ(frames.substr(first_request), "request\npresent 12\ndestroy\n") << name_of(r);
    }
}
#endif

// The viewer asks SDL to batch the commands of a renderer that the user
// named: SDL then keeps a queue of points (a batch, about 150 bytes a
// point) where it would otherwise draw each at once, which shows in the
// viewer's peak memory beside the same run with SDL_RENDER_BATCHING=0, the
// user's own refusal, which SDL puts first. That setting also reaches the
// renderer through which SDL draws the software renderer's window surface
// (several MiB on its own), so both runs draw that surface without one
// (SDL_FRAMEBUFFER_ACCELERATION=0), and only the viewer's renderer differs.
// The bound is 2 MiB; without the request the two are the same.
TEST_F(OnX, AsksSdlToBatchANamedRenderer)
{
    constexpr int w = 640;
    constexpr int h = 480;
    const std::string raster = random_raster(w, h);
    auto peak_kib = [&](std::optional<std::string> batching) {
        session s = x11_session(x_desktop());
        s.render_driver = "software";
        s.framebuffer_acceleration = "0";
        s.render_batching = std::move(batching);
        viewer v = show_viewer(ppm(w, h, raster), {raster, w, h}, s);
        EXPECT_EQ(v.failure, "");
        const long peak = peak_rss_kib(v.process.pid);
        EXPECT_EQ(end(v, request::escape), "");
        EXPECT_EQ(ended_cleanly(finish(v), report(w, h)), "");
        return peak;
    };
    const long requested = peak_kib(std::nullopt);
    const long refused = peak_kib("0");
    ASSERT_GT(requested, 0);
    ASSERT_GT(refused, 0);
    EXPECT_GE(requested - refused, 2048)
        << "peak resident set in KiB with the request, " << requested
        << ", and with SDL_RENDER_BATCHING=0, " << refused;
}

constexpr int large_w = 3840;
constexpr int large_h = 2160;
const std::string &large_raster()
{
    static const std::string raster = marked_raster(large_w, large_h);
    return raster;
}

// A 3840x2160 image takes seconds a frame on a display without a GPU: 12 to
// 30 s on Mesa's software OpenGL on CI's machines (sanitized build), and a
// show may wait for two. The deadlines only catch a hang, and hold while
// another process takes a core for the whole run.
constexpr double large_image_s = 300;
class LargeImage : public OnX {
  protected:
    viewer show_large_viewer(double timeout_s) const
    {
        return show_viewer(ppm(large_w, large_h, large_raster()),
                           {large_raster(), large_w, large_h}, x11_session(x_desktop()),
                           capture::separate, timeout_s);
    }

    // Whether window already shows the image's last pixel: nothing is drawn
    // there before the first frame is presented.
    static bool first_frame_shown(Window window)
    {
        const std::string &raster = large_raster();
        return capture_rgb(x_desktop().display, window, large_w - 1, large_h - 1, 1, 1)
               == raster.substr(raster.size() - 3);
    }
};

// Memory while showing grows with the image by the raster and the window's
// buffers, not by a queue of every point drawn: peak resident sets of the
// viewer showing a 640x480 image and a 3840x2160 one, each ended by one of
// the requests a user can make; the picture is exact every time. (The
// renderer's fixed costs are already there at 640x480.)
TEST_F(LargeImage, ShownInBoundedMemoryAndEndedByEachRequest)
{
    constexpr int ref_w = 640;
    constexpr int ref_h = 480;
    const std::string ref_raster = random_raster(ref_w, ref_h);
    viewer ref = show_viewer(ppm(ref_w, ref_h, ref_raster), {ref_raster, ref_w, ref_h},
                             x11_session(x_desktop()), capture::separate, 60);
    ASSERT_EQ(ref.failure, "");
    const long ref_peak_kib = peak_rss_kib(ref.process.pid);
    ASSERT_GT(ref_peak_kib, 0);
    ASSERT_EQ(end(ref, request::escape), "");
    ASSERT_EQ(ended_cleanly(finish(ref, 60), report(ref_w, ref_h)), "");

    // 3 bytes of raster and five window buffers of 4 bytes for each pixel.
    constexpr long bytes_per_added_pixel = 3 + 5 * 4;
    constexpr long added_pixels = long{large_w} * large_h - long{ref_w} * ref_h;
    const long bound_kib = ref_peak_kib + bytes_per_added_pixel * added_pixels / 1024;

    for (const request r : every_request) {
        viewer v = show_large_viewer(large_image_s);
        ASSERT_EQ(v.failure, "") << name_of(r);
        const long peak_kib = peak_rss_kib(v.process.pid);

        ASSERT_EQ(end(v, r), "") << name_of(r);
        EXPECT_EQ(ended_cleanly(finish(v, large_image_s), report(large_w, large_h)), "")
            << name_of(r);
        EXPECT_GT(peak_kib, 0) << name_of(r);
        EXPECT_LE(peak_kib, bound_kib)
            << name_of(r) << ": peak resident set in KiB; the 640x480 image's was " << ref_peak_kib;
    }
}

// While a long frame draws, the viewer still reads what the display sends: a
// window manager's pings are answered during the first frame, not only
// between frames. Each ping waits for its answer, the first frame or the
// window's end (SDL may replace its first window while it sets up), within
// the one deadline of the whole wait.
TEST_F(LargeImage, AnswersTheWindowManagerWhileAFrameDraws)
{
    Display *display = x_desktop().display;
    const std::unique_ptr<Display, int (*)(Display *)> listener(
        open_ping_listener(x_desktop().name), XCloseDisplay);
    ASSERT_NE(listener, nullptr);
    viewer v;
    v.server = &x_desktop();
    v.process = start(viewer_command(x11_session(x_desktop()),
                                     {write_image(ppm(large_w, large_h, large_raster()))}));

    const deadline until = deadline_in(large_image_s);
    std::map<Window, int> answers;
    long stamp = 0;
    const bool shown = wait_until(
        [&] {
            v.window = find_window(display, v.process.pid, 0);
            if (v.window == 0 || first_frame_shown(v.window)) {
                return v.window != 0;
            }
            send_ping(display, v.window, ++stamp);
            bool answered = false;
            wait_until(
                [&] {
                    answered = ping_answered(listener.get(), stamp);
                    return answered || first_frame_shown(v.window)
                           || !window_exists(display, v.window);
                },
                until);
            answers[v.window] += answered ? 1 : 0;
            return false;
        },
        until);
    ASSERT_TRUE(shown) << "the first frame did not show " << within(large_image_s);
    EXPECT_GE(answers[v.window], 3)
        << "pings answered while the first frame drew, of " << stamp << " sent in all";

    ASSERT_EQ(end(v, request::sigterm), "");
    EXPECT_EQ(ended_cleanly(finish(v, large_image_s), report(large_w, large_h)), "");
}

// A display server lost under the viewer, as a crash loses it (SIGKILL):
// the X server, weston, and sway natively and through its Xwayland. While
// the window shows the picture, and while the viewer is still making it:
// the server stops answering, then dies, once the viewer has begun its
// window (on weston, asked for it: weston traces its clients' requests).
// The run did not end as the user asked: status 1, the report as it was,
// one message, and the viewer gone, neither hung nor crashed. The Wayland
// desktops of the recipes' table (sway, GNOME Shell, KWin) are lost only
// while the window is shown: there the moment the viewer asks for its
// window cannot be seen from outside, and a compositor lost before SDL has
// its globals leaves libdecor's plugin to say so in words of its own.

const std::string display_lost = "Se perdio la conexion con el servidor grafico\n";

enum class lost_server { x_server, weston, sway_wayland, sway_x11, gnome_wayland, kwin_wayland };
enum class lost_while { shown, being_made };

const char *name_of(lost_server l)
{
    switch (l) {
    case lost_server::x_server:
        return "x_server";
    case lost_server::weston:
        return "weston";
    case lost_server::sway_wayland:
        return "sway_wayland";
    case lost_server::sway_x11:
        return "sway_x11";
    case lost_server::gnome_wayland:
        return "gnome_wayland";
    case lost_server::kwin_wayland:
        return "kwin_wayland";
    }
    return "?";
}

std::ostream &operator<<(std::ostream &os, lost_server l)
{
    return os << name_of(l);
}

std::ostream &operator<<(std::ostream &os, lost_while w)
{
    return os << (w == lost_while::shown ? "shown" : "being_made");
}

// One display server of its own for each case, since the case ends it.
struct doomed_server {
    any_display display;

    explicit doomed_server(lost_server kind)
    {
        switch (kind) {
        case lost_server::x_server:
            display.x = std::make_unique<xserver>(1280, 720);
            break;
        case lost_server::weston:
            display.compositor = std::make_unique<weston>(800, 600, true);
            break;
        case lost_server::sway_wayland:
            start_desktop("sway", client_display::wayland);
            break;
        case lost_server::sway_x11:
            start_desktop("sway", client_display::x11);
            break;
        case lost_server::gnome_wayland:
            start_desktop("gnome", client_display::wayland);
            break;
        case lost_server::kwin_wayland:
            start_desktop("kwin", client_display::wayland);
            break;
        }
    }

    // Started again where it hung at its start through a fault of its own
    // (GNOME Shell 43's, see desktop.hpp), three times at most.
    void start_desktop(const std::string &name, client_display via)
    {
        std::unique_ptr<::desktop> &on = display.on_desktop;
        for (const desktop_recipe &recipe : desktop_recipes()) {
            if (recipe.name == name) {
                on = recipe.start(via, 1);
                for (int retry = 0; retry < 3 && on->hung_at_start; ++retry) {
                    on.reset();
                    on = recipe.start(via, 1);
                }
            }
        }
    }

    std::string failure() const
    {
        return display.failure();
    }

    session viewer_session() const
    {
        return lost_display_session(display.viewer_session());
    }

    viewer show(const command &cmd, const picture &want) const
    {
        return display.show(cmd, want);
    }

    // Whether pid has begun to make its window here: a window of its on X
    // (_NET_WM_PID), or its request for one on weston.
    bool window_begun(pid_t pid) const
    {
        if (display.x) {
            return find_window(display.x->display, pid, 0) != 0;
        }
        if (display.compositor) {
            return read_file(display.compositor->process.err_path).find("get_xdg_surface")
                   != std::string::npos;
        }
        std::string why;
        return display.on_desktop->window_of(pid, why).has_value();
    }

    // The server dies as in a crash; with hang_first, it stops answering
    // for a moment before. This process's own connection to an X server
    // goes first, while the server still answers.
    void crash(bool hang_first)
    {
        xserver *x = display.x.get();
        if (x != nullptr && x->display != nullptr) {
            XCloseDisplay(x->display);
            x->display = nullptr;
        }
        const pid_t pid = x                    ? x->process.pid
                          : display.compositor ? display.compositor->process.pid
                                               : display.on_desktop->pid();
        if (hang_first) {
            kill(pid, SIGSTOP);
            sleep_for(0.5);
        }
        kill(pid, SIGKILL);
    }
};

class LostDisplay : public ::testing::TestWithParam<std::tuple<lost_server, lost_while>> {
  protected:
    temp_dir dir;
};

TEST_P(LostDisplay, EndsTheRunWithItsMessage)
{
    const auto [kind, when] = GetParam();
    doomed_server server(kind);
    ASSERT_EQ(server.failure(), "");
    const std::string image = dir.path + "/image.ppm";
    write_file(image, ppm(ending_w, ending_h, ending_raster));
    const std::string want_out = report(ending_w, ending_h);

    viewer v;
    std::string out;
    if (when == lost_while::shown) {
        v = server.show(viewer_command(server.viewer_session(), {image}),
                        {ending_raster, ending_w, ending_h});
        ASSERT_EQ(v.failure, "");
    } else {
        // The report is out just before the viewer starts on the display.
        v.process = start(viewer_command(server.viewer_session(), {image}, capture::stdout_pipe));
        out = read_pipe(v.process, want_out.size(), 20);
        ASSERT_EQ(out, want_out) << "the report did not come " << within(20);
        ASSERT_TRUE(wait_until([&] { return server.window_begun(v.process.pid); }, 20))
            << "the viewer did not begin its window " << within(20);
    }
    server.crash(when == lost_while::being_made);

    const run_result r = finish(v, 30);
    EXPECT_EQ(r.end, exited(1));
    EXPECT_EQ(out + r.out, want_out);
    EXPECT_EQ(r.err, display_lost);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, LostDisplay,
    ::testing::Values(std::make_tuple(lost_server::x_server, lost_while::shown),
                      std::make_tuple(lost_server::x_server, lost_while::being_made),
                      std::make_tuple(lost_server::weston, lost_while::shown),
                      std::make_tuple(lost_server::weston, lost_while::being_made),
                      std::make_tuple(lost_server::sway_wayland, lost_while::shown),
                      std::make_tuple(lost_server::sway_x11, lost_while::shown),
                      std::make_tuple(lost_server::sway_x11, lost_while::being_made),
                      std::make_tuple(lost_server::gnome_wayland, lost_while::shown),
                      std::make_tuple(lost_server::kwin_wayland, lost_while::shown)),
    [](const auto &row) {
        return std::string(name_of(std::get<0>(row.param)))
               + (std::get<1>(row.param) == lost_while::shown ? "_while_shown"
                                                              : "_while_being_made");
    });

// A user who asks for the offscreen driver still gets it: the viewer runs
// until SDL turns SIGTERM into a quit request, then exits 0.
TEST(Offscreen, DriverWhenAskedFor)
{
    const temp_dir dir;
    const std::string image = dir.path + "/image.ppm";
    write_file(image, small_image);
    session offscreen = no_display_session();
    offscreen.video_driver = "offscreen";
    offscreen.leak_check = false;
    child_process child = start(viewer_command(offscreen, {image}));

    // SDL installs its SIGTERM handler during set-up; wait for it rather
    // than for a fixed time.
    ASSERT_TRUE(wait_until([&] { return catches_signal(child.pid, SIGTERM); }, 20));
    kill(child.pid, SIGTERM);
    EXPECT_EQ(ended_cleanly(wait_for(child, 20), report(4, 3)), "");
}

// A viewer of the w x h picture, written as an image in dir, shown on weston.
viewer show_on_weston(const weston &compositor, const temp_dir &dir, const std::string &picture,
                      int w, int h)
{
    const std::string image = dir.path + "/image.ppm";
    write_file(image, ppm(w, h, picture));
    return show(compositor, viewer_command(wayland_session(compositor), {image}), {picture, w, h});
}

// On weston the window is a native Wayland window: pixel-exact, of the
// image's own size, with a title bar from libdecor's plugin above it (for
// an image at least as wide as the title bar's buttons: see ClickedOnWayland).
TEST(OnWayland, ShowsTheImageDecorated)
{
    const weston &compositor = wayland_desktop();
    ASSERT_EQ(compositor.failure, "");
    constexpr int w = 157;
    constexpr int h = 61;
    const std::string picture = marked_raster(w, h);
    const temp_dir dir;
    viewer v = show_on_weston(compositor, dir, picture, w, h);
    ASSERT_EQ(v.failure, "");
    // Decorations: the picture is not at the output's top edge, and the row
    // above it is the title bar's, not the desktop's. libdecor may map the
    // title bar a little after the content.
    auto desktop_above = [&](const std::string &shot, int x, int y) {
        int desktop = 0;
        for (int i = 0; i < w && y > 0; ++i) {
            desktop += compositor.pixel(shot, x + i, y - 1) == weston::background ? 1 : 0;
        }
        return desktop;
    };
    const int x = v.x;
    const int y = v.y;
    ASSERT_GT(y, 0) << "the picture is at the output's top edge: no title bar";
    std::string shot;
    constexpr double decorated_s = 10;
    EXPECT_TRUE(wait_until(
        [&] {
            shot = compositor.screenshot();
            return desktop_above(shot, x, y) == 0;
        },
        decorated_s))
        << desktop_above(shot, x, y)
        << " pixels of the desktop right above the picture: no title bar " << within(decorated_s);

    // Nothing of the clear colour beside or below the picture: the window's
    // content is the image's size.
    const std::string clear = picture.substr(picture.size() - 3);
    const int output_w = compositor.width;
    const int output_h = compositor.height;
    int cleared = 0;
    for (int i = 0; i <= h && x + w < output_w; ++i) {
        cleared += compositor.pixel(shot, x + w, y + i) == clear ? 1 : 0;
    }
    for (int i = 0; i <= w && y + h < output_h; ++i) {
        cleared += compositor.pixel(shot, x + i, y + h) == clear ? 1 : 0;
    }
    EXPECT_EQ(cleared, 0) << "pixels of the clear colour right of and below the picture";

    ASSERT_EQ(end(v, request::escape), "");
    EXPECT_EQ(ended_cleanly(finish(v), report(w, h)), "");
}

// A click does nothing, on the picture or on libdecor's title bar: the
// picture stays as it was, and Escape still ends the run. For a window wide
// enough for the title bar's buttons, and for one narrower and one lower
// than libdecor 0.1's title bar asks for itself (128x56 with its cairo
// plugin): on Debian 12 such a window has no title bar.
class ClickedOnWayland : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(ClickedOnWayland, ClicksLeaveItShown)
{
    const weston &compositor = wayland_desktop();
    ASSERT_EQ(compositor.failure, "");
    const auto [w, h] = GetParam();
    const std::string picture = marked_raster(w, h);
    const temp_dir dir;
    viewer v = show_on_weston(compositor, dir, picture, w, h);
    ASSERT_EQ(v.failure, "");

    // Each click on the picture is read: the picture shows whole again,
    // drawn after it, once the pointer has left it (weston 14 and later
    // draw the pointer into their output).
    for (const unsigned int button : {1U, 3U}) {
        compositor.click(v.x + w / 2, v.y + h / 2, button);
        move_pointer(compositor.x.display, 0, 0);
        int x = 0;
        int y = 0;
        EXPECT_TRUE(wait_until(
            [&] {
                return compositor.find_picture(compositor.screenshot(), picture, w, h, x, y)
                       || has_ended(v.process);
            },
            10))
            << "the picture is not shown whole after a click on it with button " << button;
        ASSERT_FALSE(has_ended(v.process)) << "the viewer ended at a click on the picture";
    }

    // The title bar, where the window has one: libdecor takes a press there
    // for a move of the window, which weston may begin after the release and
    // hold until the next one, with its cursor over the picture; so the
    // viewer answers Escape after these, by the report and status 0.
    int above = v.y - 8;
    const bool decorated =
        above >= 0
        && wait_until(
            [&] {
                return compositor.pixel(compositor.screenshot(), v.x + w / 3, above)
                       != weston::background;
            },
            10);
    EXPECT_EQ(decorated, debian_release() > 12 || (w >= 128 && h >= 56))
        << "a title bar above a picture of " << w << "x" << h;
    if (decorated) {
        compositor.click(v.x + w / 3, above, 3);
        compositor.click(v.x + w / 3, above, 1);
        compositor.click(v.x + w / 3, above, 1);
        compositor.click(v.x + w / 3, above, 1);
    }
    ASSERT_EQ(end(v, request::escape), "");
    EXPECT_EQ(ended_cleanly(finish(v), report(w, h)), "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, ClickedOnWayland,
                         ::testing::Values(std::make_pair(200, 100), std::make_pair(97, 61),
                                           std::make_pair(320, 40)),
                         [](const auto &row) {
                             return std::to_string(row.param.first) + "x"
                                    + std::to_string(row.param.second);
                         });

}  // namespace
