// The viewer on real display servers, checked as a user sees it: on a
// private Xvfb the window's pixels, size, position and title; on weston the
// picture and its title bar; on both, what ends the run and what does not.

#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "proc.hpp"
#include "process.hpp"
#include "session.hpp"
#include "weston.hpp"
#include "xserver.hpp"

namespace {

const std::string title = "Visor de imagenes";

std::string report(int w, int h)
{
    std::ostringstream out;
    out << "El sizeof de header es: 8\nHeader readed: P6\nLas dimensiones son " << w << "x" << h
        << " pixeles y una escala maxima de color de 255\n"
        << w * h << " pixeles leidos de " << w * h << "\n";
    return out.str();
}

std::string ppm(int w, int h, const std::string &raster)
{
    return "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + raster;
}

std::string random_raster(int w, int h)
{
    std::mt19937 bits(20261216);
    std::string raster(3 * static_cast<std::size_t>(w) * static_cast<std::size_t>(h), '\0');
    for (auto &byte : raster) {
        byte = static_cast<char>(bits() & 0xffU);
    }
    return raster;
}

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

// The viewer's window on the X desktop once it shows exactly want. While it
// sets up the renderer SDL may replace its first window with a new one, so
// only the window that shows the picture is the one to test.
Window shown_window(const child_process &viewer, const std::string &want, int w,
                    double timeout_s = 20)
{
    Display *display = x_desktop().display;
    Window window = 0;
    std::string got;
    const bool shown = wait_until(
        [&] {
            window = find_window(display, viewer.pid, 0);
            got = window != 0 ? capture_rgb(display, window) : "";
            return window != 0 && got == want;
        },
        timeout_s);
    EXPECT_TRUE(shown) << (window == 0 ? "no window appeared" : first_difference(want, got, w));
    return shown ? window : 0;
}

void press_escape(Window window)
{
    focus(x_desktop().display, window);
    press_key(x_desktop().display, "Escape");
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

    child_process start_viewer(const std::string &bytes, const settings &sdl = {},
                               capture output = capture::separate) const
    {
        session s = x11_session(x_desktop());
        s.sdl = sdl;
        return start(viewer_command(s, {write_image(bytes)}, output));
    }

    temp_dir dir;
};

// What a user does to end a run: Escape, closing the window (the window
// manager's or the compositor's close request), and SIGTERM (which SDL
// turns into a quit request).
enum class request { escape, close, sigterm };
const request every_request[] = {request::escape, request::close, request::sigterm};

const char *name_of(request r)
{
    return r == request::escape ? "escape" : r == request::close ? "close" : "sigterm";
}

std::ostream &operator<<(std::ostream &os, request r)
{
    return os << name_of(r);
}

void request_end_on_x(request r, pid_t pid, Window window)
{
    Display *display = x_desktop().display;
    switch (r) {
    case request::escape:
        press_escape(window);
        break;
    case request::close:
        request_close(display, window);
        break;
    case request::sigterm:
        kill(pid, SIGTERM);
        break;
    }
}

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
    settings sdl;
};

std::ostream &operator<<(std::ostream &os, const renderer_case &c)
{
    return os << c.name;
}

const std::vector<renderer_case> renderers = {
    {"default_renderer", {}},
    {"software_renderer", {{"SDL_RENDER_DRIVER", "software"}}},
};

class Picture : public OnX,
                public ::testing::WithParamInterface<std::tuple<picture_case, renderer_case>> {};

TEST_P(Picture, ShowsTheImageCentredAndEndsOnEscape)
{
    const auto &[c, renderer] = GetParam();
    child_process viewer = start_viewer(c.file, renderer.sdl);
    const Window window = shown_window(viewer, c.pixels, c.w);
    ASSERT_NE(window, 0U);

    Display *display = x_desktop().display;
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

    press_escape(window);
    const run_result r = wait_for(viewer, 20);
    EXPECT_EQ(r.end, exited(0));
    EXPECT_EQ(r.out, report(c.w, c.h));
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Images, Picture,
                         ::testing::Combine(::testing::ValuesIn(pictures),
                                            ::testing::ValuesIn(renderers)),
                         [](const auto &row) {
                             return std::string(std::get<0>(row.param).name) + "_"
                                    + std::get<1>(row.param).name;
                         });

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

// libdecor's cairo plugin (the one the package recommends): a title bar 24
// pixels high right above the window's content, whose rightmost 32 pixels
// are the close button.
constexpr int title_bar_height = 24;
constexpr int close_button_width = 32;

class Ending : public ::testing::TestWithParam<std::tuple<desktop, request>> {
  protected:
    temp_dir dir;
};

TEST_P(Ending, EndsTheRun)
{
    const auto [where, r] = GetParam();
    const std::string image = dir.path + "/image.ppm";
    write_file(image, ppm(ending_w, ending_h, ending_raster));
    if (where == desktop::x11) {
        ASSERT_EQ(x_desktop().failure, "");
        child_process viewer = start(viewer_command(x11_session(x_desktop()), {image}));
        const Window window = shown_window(viewer, ending_raster, ending_w);
        ASSERT_NE(window, 0U);
        request_end_on_x(r, viewer.pid, window);
        const run_result ended = wait_for(viewer, 20);
        EXPECT_EQ(ended.end, exited(0));
        EXPECT_EQ(ended.out, report(ending_w, ending_h));
        EXPECT_EQ(ended.err, "");
        return;
    }
    const weston &compositor = wayland_desktop();
    ASSERT_EQ(compositor.failure, "");
    child_process viewer = start(viewer_command(wayland_session(compositor), {image}));
    int x = 0;
    int y = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            return compositor.find_picture(compositor.screenshot(), ending_raster, ending_w,
                                           ending_h, x, y);
        },
        30))
        << "the picture did not appear whole";
    switch (r) {
    case request::escape:
        compositor.press_key("Escape");
        break;
    case request::close:
        // libdecor may map the title bar a little after the content.
        ASSERT_TRUE(wait_until(
            [&] {
                return compositor.pixel(compositor.screenshot(), x + ending_w - 1, y - 1)
                       != weston::background;
            },
            10))
            << "no title bar above the picture";
        compositor.click(x + ending_w - close_button_width / 2, y - title_bar_height / 2);
        break;
    case request::sigterm:
        kill(viewer.pid, SIGTERM);
        break;
    }
    const run_result ended = wait_for(viewer, 20);
    EXPECT_EQ(ended.end, exited(0));
    EXPECT_EQ(ended.out, report(ending_w, ending_h));
    EXPECT_EQ(ended.err, "");
}

INSTANTIATE_TEST_SUITE_P(Requests, Ending,
                         ::testing::Combine(::testing::Values(desktop::x11, desktop::wayland),
                                            ::testing::ValuesIn(every_request)),
                         [](const auto &row) {
                             return std::string(name_of(std::get<0>(row.param))) + "_"
                                    + name_of(std::get<1>(row.param));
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
    child_process viewer = start_viewer(small_image);
    const Window window = shown_window(viewer, twelve_colours, 4);
    ASSERT_NE(window, 0U);

    focus(display, window);
    GetParam().give(display, window);
    EXPECT_TRUE(ping_round_trip(display, listener.get(), window, 1, 20))
        << "the viewer did not read the display after the input";
    EXPECT_TRUE(ping_round_trip(display, listener.get(), window, 2, 20))
        << "the viewer stopped reading the display after it looked at the input";
    EXPECT_TRUE(window_exists(display, window));

    press_escape(window);
    const run_result r = wait_for(viewer, 20);
    EXPECT_EQ(r.end, exited(0));
    EXPECT_EQ(r.out, report(4, 3));
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Inputs, NotEnding, ::testing::ValuesIn(inputs),
                         [](const auto &row) { return std::string(row.param.name); });

TEST_F(OnX, ReportIsReadableOnAPipeWhileTheWindowIsOpen)
{
    child_process viewer = start_viewer(small_image, {}, capture::stdout_pipe);
    const Window window = shown_window(viewer, twelve_colours, 4);
    ASSERT_NE(window, 0U);
    const std::string want = report(4, 3);
    EXPECT_EQ(read_pipe(viewer, want.size(), 10), want);
    EXPECT_TRUE(window_exists(x_desktop().display, window));

    press_escape(window);
    const run_result r = wait_for(viewer, 20);
    EXPECT_EQ(r.end, exited(0));
    EXPECT_EQ(r.out, "");  // nothing after the report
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

// The renderer waits for the display's refresh: a small image is not redrawn
// as fast as the machine can, so the viewer stays far below one busy core.
TEST_F(OnX, FramesArePacedNotSpinning)
{
    child_process viewer = start_viewer(small_image);
    const Window window = shown_window(viewer, twelve_colours, 4);
    ASSERT_NE(window, 0U);
    const double before = cpu_seconds(viewer.pid);
    sleep_for(3);
    const double used = cpu_seconds(viewer.pid) - before;
    EXPECT_LT(used, 0.75) << "CPU seconds used in 3 s of showing a 4x3 image";

    press_escape(window);
    EXPECT_EQ(wait_for(viewer, 20).end, exited(0));
}

#ifdef VISOR_VALGRIND
// A whole run ended by Escape under memcheck: no definite leak and no memory
// error in the viewer. What lies inside SDL, Mesa, libdbus and ld.so is
// suppressed by the committed file, entry by entry.
TEST_F(OnX, FullRunUnderValgrindLeaksNothing)
{
    const std::string log = dir.path + "/memcheck.log";
    child_process viewer = start(through(
        viewer_command(x11_session(x_desktop()), {write_image(small_image)}), VISOR_VALGRIND,
        {"--leak-check=full", "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite",
         "--error-exitcode=99",
         // Mesa's driver is unloaded before the leak check: keep
         // its names so the suppressions can match them.
         "--keep-debuginfo=yes", "--suppressions=" VALGRIND_SUPPRESSIONS, "--log-file=" + log}));
    const Window window = shown_window(viewer, twelve_colours, 4, 90);
    ASSERT_NE(window, 0U) << read_file(log);

    press_escape(window);
    const run_result r = wait_for(viewer, 90);
    EXPECT_EQ(r.end, exited(0)) << read_file(log);
    EXPECT_EQ(r.out, report(4, 3));
}
#endif

constexpr int large_w = 3840;
constexpr int large_h = 2160;
const std::string &large_raster()
{
    static const std::string raster = marked_raster(large_w, large_h);
    return raster;
}

// A 3840x2160 image takes seconds a frame on a display without a GPU.
class LargeImage : public OnX {
  protected:
    child_process start_large_viewer() const
    {
        return start_viewer(ppm(large_w, large_h, large_raster()));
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
    child_process ref = start_viewer(ppm(ref_w, ref_h, ref_raster));
    const Window ref_window = shown_window(ref, ref_raster, ref_w, 60);
    ASSERT_NE(ref_window, 0U);
    const long ref_peak_kib = peak_rss_kib(ref.pid);
    ASSERT_GT(ref_peak_kib, 0);
    press_escape(ref_window);
    ASSERT_EQ(wait_for(ref, 60).end, exited(0));

    // 3 bytes of raster and five window buffers of 4 bytes for each pixel.
    constexpr long bytes_per_added_pixel = 3 + 5 * 4;
    constexpr long added_pixels = long{large_w} * large_h - long{ref_w} * ref_h;
    const long bound_kib = ref_peak_kib + bytes_per_added_pixel * added_pixels / 1024;

    for (const request r : every_request) {
        child_process viewer = start_large_viewer();
        Window window = 0;
        ASSERT_TRUE(wait_until(
            [&] {
                window = find_window(x_desktop().display, viewer.pid, 0);
                return window != 0 && first_frame_shown(window);
            },
            120))
            << name_of(r) << ": the first frame did not show";
        const std::string shown = capture_rgb(x_desktop().display, window);
        EXPECT_TRUE(shown == large_raster())
            << name_of(r) << ": " << first_difference(large_raster(), shown, large_w);
        const long peak_kib = peak_rss_kib(viewer.pid);

        request_end_on_x(r, viewer.pid, window);
        const run_result ended = wait_for(viewer, 120);
        EXPECT_EQ(ended.end, exited(0)) << name_of(r);
        EXPECT_EQ(ended.out, report(large_w, large_h)) << name_of(r);
        EXPECT_EQ(ended.err, "") << name_of(r);
        EXPECT_GT(peak_kib, 0) << name_of(r);
        EXPECT_LE(peak_kib, bound_kib)
            << name_of(r) << ": peak resident set in KiB; the 640x480 image's was " << ref_peak_kib;
    }
}

// While a long frame draws, the viewer still reads what the display sends: a
// window manager's pings are answered during the first frame, not only
// between frames. Each ping waits for its answer, the first frame or the
// window's end (SDL may replace its first window while it sets up).
TEST_F(LargeImage, AnswersTheWindowManagerWhileAFrameDraws)
{
    Display *display = x_desktop().display;
    const std::unique_ptr<Display, int (*)(Display *)> listener(
        open_ping_listener(x_desktop().name), XCloseDisplay);
    ASSERT_NE(listener, nullptr);
    child_process viewer = start_large_viewer();

    std::map<Window, int> answers;
    Window window = 0;
    long stamp = 0;
    const bool shown = wait_until(
        [&] {
            window = find_window(display, viewer.pid, 0);
            if (window == 0 || first_frame_shown(window)) {
                return window != 0;
            }
            send_ping(display, window, ++stamp);
            bool answered = false;
            wait_until(
                [&] {
                    answered = ping_answered(listener.get(), stamp);
                    return answered || first_frame_shown(window) || !window_exists(display, window);
                },
                120);
            answers[window] += answered ? 1 : 0;
            return false;
        },
        120);
    ASSERT_TRUE(shown) << "the first frame did not show";
    EXPECT_GE(answers[window], 3) << "pings answered while the first frame drew, of " << stamp
                                  << " sent in all";

    kill(viewer.pid, SIGTERM);
    const run_result r = wait_for(viewer, 120);
    EXPECT_EQ(r.end, exited(0));
    EXPECT_EQ(r.out, report(large_w, large_h));
}

// A user who asks for the offscreen driver still gets it: the viewer runs
// until SDL turns SIGTERM into a quit request, then exits 0.
TEST(Offscreen, DriverWhenAskedFor)
{
    const temp_dir dir;
    const std::string image = dir.path + "/image.ppm";
    write_file(image, small_image);
    session offscreen = no_display_session();
    offscreen.sdl = {{"SDL_VIDEODRIVER", "offscreen"}};
    offscreen.leak_check = false;
    child_process child = start(viewer_command(offscreen, {image}));

    // SDL installs its SIGTERM handler during set-up; wait for it rather
    // than for a fixed time.
    ASSERT_TRUE(wait_until([&] { return catches_signal(child.pid, SIGTERM); }, 20));
    kill(child.pid, SIGTERM);
    const run_result r = wait_for(child, 20);
    EXPECT_EQ(r.out, report(4, 3));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.end, exited(0));
}

// On weston the window is a native Wayland window: pixel-exact, of the
// image's own size, with a title bar from libdecor's plugin above it.
TEST(OnWayland, ShowsTheImageDecorated)
{
    const weston &compositor = wayland_desktop();
    ASSERT_EQ(compositor.failure, "");
    constexpr int w = 97;
    constexpr int h = 61;
    const std::string picture = marked_raster(w, h);
    const temp_dir dir;
    const std::string image = dir.path + "/image.ppm";
    write_file(image, ppm(w, h, picture));
    child_process viewer = start(viewer_command(wayland_session(compositor), {image}));
    // Decorations: the picture is not at the output's top edge, and the row
    // above it is the title bar's, not the desktop's. libdecor may map the
    // title bar a little after the content, so the picture counts once it is
    // decorated, or at the end of the wait.
    auto desktop_above = [&](const std::string &shot, int x, int y) {
        int desktop = 0;
        for (int i = 0; i < w && y > 0; ++i) {
            desktop += compositor.pixel(shot, x + i, y - 1) == weston::background ? 1 : 0;
        }
        return desktop;
    };
    int x = 0;
    int y = 0;
    bool found = false;
    std::string shot;
    wait_until(
        [&] {
            shot = compositor.screenshot();
            found = compositor.find_picture(shot, picture, w, h, x, y);
            return found && y > 0 && desktop_above(shot, x, y) == 0;
        },
        30);
    ASSERT_TRUE(found) << "the picture did not appear whole";
    ASSERT_GT(y, 0) << "the picture is at the output's top edge: no title bar";
    EXPECT_EQ(desktop_above(shot, x, y), 0)
        << "pixels of the desktop right above the picture: no title bar";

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

    compositor.press_key("Escape");
    const run_result r = wait_for(viewer, 20);
    EXPECT_EQ(r.end, exited(0));
    EXPECT_EQ(r.out, report(w, h));
    EXPECT_EQ(r.err, "");
}

}  // namespace
