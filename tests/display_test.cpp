// The viewer on a real X server (a private Xvfb), checked as a user sees it:
// the window's pixels, size, position and title, and what ends the run.

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "process.hpp"
#include "xserver.hpp"

namespace {

const std::string visor = VISOR_BINARY;
// Large enough to show a 3840x2160 window whole.
constexpr int screen_width = 3840;
constexpr int screen_height = 2160;
const std::string title = "Visor de imagenes";

std::string report(int w, int h)
{
    std::ostringstream out;
    out << "El sizeof de header es: 8\nHeader readed: P6\nLas dimensiones son " << w << "x" << h
        << " pixeles y una escala maxima de color de 255\n"
        << w * h << " pixeles leidos de " << w * h << "\n";
    return out.str();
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

// Three bytes as rrggbb.
std::string hex_colour(const std::string &rgb)
{
    std::ostringstream colour;
    colour << std::hex;
    for (const char byte : rgb) {
        colour << static_cast<unsigned>(static_cast<unsigned char>(byte)) / 16U
               << static_cast<unsigned>(static_cast<unsigned char>(byte)) % 16U;
    }
    return colour.str();
}

// Names the first pixel that differs, for a readable failure.
std::string first_difference(const std::string &want, const std::string &got, int w)
{
    if (want.size() != got.size()) {
        return "captured " + std::to_string(got.size()) + " bytes, want "
               + std::to_string(want.size());
    }
    for (std::size_t i = 0; i < want.size(); i += 3) {
        if (want.compare(i, 3, got, i, 3) != 0) {
            const auto pixel = static_cast<int>(i / 3);
            std::ostringstream out;
            out << "pixel (" << pixel % w << ", " << pixel / w << ") is "
                << hex_colour(got.substr(i, 3)) << ", want " << hex_colour(want.substr(i, 3));
            return out.str();
        }
    }
    return "none";
}

// In the sanitized build: Mesa's driver is unloaded before LeakSanitizer
// looks, so its leaks cannot be told from ours; leaks on the display path are
// memcheck's (FullRunUnderValgrindLeaksNothing). Ignored by the plain build.
const std::pair<std::string, std::string> display_leak_check{"ASAN_OPTIONS", "detect_leaks=0"};

// With no session bus, libdbus flushes stdout as it forks dbus-launch, which
// would hide a missing flush of the viewer's own: the viewer gets no bus.
const std::pair<std::string, std::string> no_session_bus{"DBUS_SESSION_BUS_ADDRESS", "disabled:"};

class OnX : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        if (!start_xserver(server, screen_width, screen_height, server_failure)) {
            server.display = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        stop_xserver(server);
    }
    void SetUp() override
    {
        // No display server means the test cannot run: that is a failure.
        ASSERT_NE(server.display, nullptr) << server_failure;
    }

    // A desktop session's: the X display and a runtime directory of its own.
    env_change x11_env() const
    {
        return {{{"DISPLAY", server.name},
                 {"XDG_RUNTIME_DIR", runtime},
                 display_leak_check,
                 no_session_bus},
                {"WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}};
    }

    std::string write_image(const std::string &bytes) const
    {
        const std::string path = dir.path + "/image.ppm";
        write_file(path, bytes);
        return path;
    }

    child_process start_viewer(const std::string &bytes, capture output = capture::separate)
    {
        return spawn_program(visor, {write_image(bytes)}, x11_env(), output);
    }

    // The viewer's window once it shows exactly want. While it sets up the
    // renderer SDL may replace its first window with a new one, so only the
    // window that shows the picture is the one to test.
    Window shown_window(child_process &viewer, const std::string &want, int w,
                        double timeout_s = 20)
    {
        Window window = 0;
        std::string got;
        const bool shown = wait_until(
            [&] {
                window = find_window(server.display, viewer.pid, 0);
                got = window != 0 ? capture_rgb(server.display, window) : "";
                return window != 0 && got == want;
            },
            timeout_s);
        EXPECT_TRUE(shown) << (window == 0 ? "no window appeared" : first_difference(want, got, w));
        return shown ? window : 0;
    }

    static void press_escape(Window window)
    {
        focus(server.display, window);
        key(server.display, "Escape", true);
        key(server.display, "Escape", false);
    }

    // The requests a user can make to end the run: Escape, the window
    // manager's close request, and SIGTERM (which SDL turns into a quit
    // request).
    using ending = std::pair<const char *, std::function<void(pid_t, Window)>>;
    static const std::vector<ending> &endings()
    {
        static const std::vector<ending> all = {
            {"Escape", [](pid_t, Window window) { press_escape(window); }},
            {"close request", [](pid_t, Window window) { request_close(server.display, window); }},
            {"SIGTERM", [](pid_t pid, Window) { kill(pid, SIGTERM); }},
        };
        return all;
    }

    static xserver server;
    static std::string server_failure;
    temp_dir dir;
    std::string runtime = make_runtime_dir(dir.path);
};

xserver OnX::server;
std::string OnX::server_failure;

struct picture_case {
    const char *name;
    std::string file;
    int w;
    int h;
    std::string pixels;  // what the window must show, 3 bytes per pixel
};

std::ostream &operator<<(std::ostream &os, const picture_case &c)
{
    return os << c.name;
}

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
const std::string random_257x129 = random_raster(257, 129);
const std::string shifted = "ABCDEFGHIJKL";

const std::vector<picture_case> pictures = {
    {"twelve_colours_4x3", "P6\n4 3\n255\n" + twelve_colours, 4, 3, twelve_colours},
    {"one_pixel", std::string("P6 1 1 255\n") + "\x12\x34\x56", 1, 1, "\x12\x34\x56"},
    {"random_257x129", "P6\n257 129\n255\n" + random_257x129, 257, 129, random_257x129},
    // The LF of a CRLF header end is the first red sample; the last byte is
    // never shown.
    {"crlf_header_shift_2x2", "P6\r\n2 2\r\n255\r\n" + shifted, 2, 2, "\nABCDEFGHIJK"},
};

class Picture : public OnX, public ::testing::WithParamInterface<picture_case> {};

TEST_P(Picture, ShowsTheImageCentredAndEndsOnEscape)
{
    const picture_case &c = GetParam();
    child_process viewer = start_viewer(c.file);
    const Window window = shown_window(viewer, c.pixels, c.w);
    ASSERT_NE(window, 0U);

    const geometry g = window_geometry(server.display, window);
    EXPECT_EQ(g.width, c.w);
    EXPECT_EQ(g.height, c.h);
    EXPECT_EQ(g.x, (screen_width - c.w) / 2);
    EXPECT_EQ(g.y, (screen_height - c.h) / 2);
    EXPECT_EQ(window_utf8_title(server.display, window), title);
    EXPECT_EQ(window_title(server.display, window), title);
    // Not resizable: the window manager may give it no other size.
    const size_bounds bounds = window_size_bounds(server.display, window);
    EXPECT_EQ(bounds.min_width, c.w);
    EXPECT_EQ(bounds.min_height, c.h);
    EXPECT_EQ(bounds.max_width, c.w);
    EXPECT_EQ(bounds.max_height, c.h);

    press_escape(window);
    const run_result r = wait_program(viewer, 20);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, report(c.w, c.h));
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Images, Picture, ::testing::ValuesIn(pictures),
                         [](const auto &row) { return std::string(row.param.name); });

const std::string small_image = "P6\n4 3\n255\n" + twelve_colours;

// Each request a user can make ends the run with status 0 and the report.
TEST_F(OnX, EachRequestEndsTheRun)
{
    for (const auto &[name, end] : endings()) {
        child_process viewer = start_viewer(small_image);
        const Window window = shown_window(viewer, twelve_colours, 4);
        ASSERT_NE(window, 0U) << name;
        end(viewer.pid, window);
        const run_result r = wait_program(viewer, 20);
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, report(4, 3)) << name;
        EXPECT_EQ(r.err, "") << name;
    }
}

// SDL's software renderer, named as the README suggests for machines without
// a GPU (the viewer asks SDL to batch its commands there too), shows the same
// exact picture and ends the same way.
TEST_F(OnX, SoftwareRendererShowsTheSameImage)
{
    env_change env = x11_env();
    env.set.emplace_back("SDL_RENDER_DRIVER", "software");
    child_process viewer =
        spawn_program(visor, {write_image("P6\n257 129\n255\n" + random_257x129)}, env);
    const Window window = shown_window(viewer, random_257x129, 257);
    ASSERT_NE(window, 0U);
    press_escape(window);
    const run_result r = wait_program(viewer, 20);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, report(257, 129));
    EXPECT_EQ(r.err, "");
}

TEST_F(OnX, OtherKeysReleasesAndClicksLeaveItOpen)
{
    child_process viewer = start_viewer(small_image);
    const Window window = shown_window(viewer, twelve_colours, 4);
    ASSERT_NE(window, 0U);

    focus(server.display, window);
    for (const char *name : {"a", "q", "Return", "space", "BackSpace", "F1"}) {
        key(server.display, name, true);
        key(server.display, name, false);
    }
    key(server.display, "Escape", false);  // a release alone
    for (unsigned int button : {1U, 2U, 3U}) {
        click(server.display, window, 1, 1, button);
    }
    // A negative can only be shown over a bounded time: the viewer polls its
    // events every frame, so a second is many frames.
    EXPECT_FALSE(wait_until([&] { return !window_exists(server.display, window); }, 1.0))
        << "the window closed";

    press_escape(window);
    const run_result r = wait_program(viewer, 20);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST_F(OnX, ReportIsReadableOnAPipeWhileTheWindowIsOpen)
{
    child_process viewer = start_viewer(small_image, capture::stdout_pipe);
    const Window window = shown_window(viewer, twelve_colours, 4);
    ASSERT_NE(window, 0U);
    const std::string want = report(4, 3);
    EXPECT_EQ(read_pipe(viewer, want.size(), 10), want);
    EXPECT_TRUE(window_exists(server.display, window));

    press_escape(window);
    const run_result r = wait_program(viewer, 20);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");  // nothing after the report
}

TEST_F(OnX, WindowTooLargeForSdl)
{
    const std::string image = write_image("P6 16385 1 255\n" + std::string(16385 * 3, '\x40'));
    const run_result r = run_program(visor, {image}, x11_env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, report(16385, 1));
    EXPECT_EQ(r.err, "INFO: SLD_WINDOW: Window is too large.\n");
}

// CPU time, user and system, that a process has used so far.
double cpu_seconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The fields after the command name, which may hold blanks: the state is
    // field 3, utime and stime are fields 14 and 15.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string skipped;
    for (int field = 3; field < 14; ++field) {
        fields >> skipped;
    }
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The renderer waits for the display's refresh: a small image is not redrawn
// as fast as the machine can, so the viewer stays far below one busy core.
TEST_F(OnX, FramesArePacedNotSpinning)
{
    child_process viewer = start_viewer(small_image);
    const Window window = shown_window(viewer, twelve_colours, 4);
    ASSERT_NE(window, 0U);
    const double before = cpu_seconds(viewer.pid);
    sleep_poll(3);
    const double used = cpu_seconds(viewer.pid) - before;
    EXPECT_LT(used, 0.75) << "CPU seconds used in 3 s of showing a 4x3 image";

    press_escape(window);
    EXPECT_EQ(wait_program(viewer, 20).status, 0);
}

constexpr int large_w = 3840;
constexpr int large_h = 2160;

// A 3840x2160 image takes seconds a frame on a display without a GPU.
class LargeImage : public OnX {
  protected:
    static void SetUpTestSuite()
    {
        OnX::SetUpTestSuite();
        raster = marked_raster(large_w, large_h);
    }

    child_process start_large_viewer()
    {
        return start_viewer("P6\n" + std::to_string(large_w) + " " + std::to_string(large_h)
                            + "\n255\n" + raster);
    }

    // Whether window already shows the image's last pixel: nothing is drawn
    // there before the first frame is presented.
    bool first_frame_shown(Window window) const
    {
        return capture_rgb(server.display, window, large_w - 1, large_h - 1, 1, 1)
               == raster.substr(raster.size() - 3);
    }

    static std::string raster;
};

std::string LargeImage::raster;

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
    child_process ref = start_viewer("P6\n640 480\n255\n" + ref_raster);
    const Window ref_window = shown_window(ref, ref_raster, ref_w, 60);
    ASSERT_NE(ref_window, 0U);
    // Read while the viewer runs: ru_maxrss, after it ends, would also count
    // the pages it shared with this test between fork and exec.
    const long ref_peak_kib = peak_rss_kib_now(ref.pid);
    ASSERT_GT(ref_peak_kib, 0);
    press_escape(ref_window);
    const run_result ref_run = wait_program(ref, 60);
    ASSERT_EQ(ref_run.status, 0);

    // 3 bytes of raster and five window buffers of 4 bytes for each pixel.
    constexpr long bytes_per_added_pixel = 3 + 5 * 4;
    constexpr long added_pixels = long{large_w} * large_h - long{ref_w} * ref_h;
    const long bound_kib = ref_peak_kib + bytes_per_added_pixel * added_pixels / 1024;

    for (const auto &[name, end] : endings()) {
        child_process viewer = start_large_viewer();
        Window window = 0;
        ASSERT_TRUE(wait_until(
            [&] {
                window = find_window(server.display, viewer.pid, 0);
                return window != 0 && first_frame_shown(window);
            },
            120))
            << name << ": the first frame did not show";
        const std::string shown = capture_rgb(server.display, window);
        EXPECT_TRUE(shown == raster) << name << ": " << first_difference(raster, shown, large_w);
        const long peak_kib = peak_rss_kib_now(viewer.pid);

        end(viewer.pid, window);
        const run_result r = wait_program(viewer, 120);
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, report(large_w, large_h)) << name;
        EXPECT_EQ(r.err, "") << name;
        EXPECT_GT(peak_kib, 0) << name;
        EXPECT_LE(peak_kib, bound_kib)
            << name << ": peak resident set in KiB; the 640x480 image's was " << ref_peak_kib;
    }
}

// While a long frame draws, the viewer still reads what the display sends: a
// window manager's pings are answered during the first frame, not only
// between frames. Each ping waits for its answer, the first frame or the
// window's end (SDL may replace its first window while it sets up).
TEST_F(LargeImage, AnswersTheWindowManagerWhileAFrameDraws)
{
    const std::unique_ptr<Display, int (*)(Display *)> listener(open_ping_listener(server.name),
                                                                XCloseDisplay);
    ASSERT_NE(listener, nullptr);
    child_process viewer = start_large_viewer();

    std::map<Window, int> answers;
    Window window = 0;
    long stamp = 0;
    const bool shown = wait_until(
        [&] {
            window = find_window(server.display, viewer.pid, 0);
            if (window == 0 || first_frame_shown(window)) {
                return window != 0;
            }
            send_ping(server.display, window, ++stamp);
            bool answered = false;
            wait_until(
                [&] {
                    answered = ping_answered(listener.get(), stamp);
                    return answered || first_frame_shown(window)
                           || !window_exists(server.display, window);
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
    const run_result r = wait_program(viewer, 120);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, report(large_w, large_h));
}

bool handles_sigterm(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
            return (caught >> (SIGTERM - 1) & 1U) != 0;
        }
    }
    return false;
}

// A user who asks for the offscreen driver still gets it: the viewer runs
// until SDL turns SIGTERM into a quit request, then exits 0.
TEST(Offscreen, DriverWhenAskedFor)
{
    const temp_dir dir;
    const std::string image = dir.path + "/image.ppm";
    write_file(image, small_image);
    child_process child = spawn_program(visor, {image},
                                        {{{"SDL_VIDEODRIVER", "offscreen"},
                                          {"XDG_RUNTIME_DIR", make_runtime_dir(dir.path)},
                                          display_leak_check,
                                          no_session_bus},
                                         {"DISPLAY", "WAYLAND_DISPLAY"}});

    // SDL installs its SIGTERM handler during set-up; wait for it rather
    // than for a fixed time.
    ASSERT_TRUE(wait_until([&] { return handles_sigterm(child.pid); }, 20));
    kill(child.pid, SIGTERM);
    const run_result r = wait_program(child, 20);
    EXPECT_EQ(r.out, report(4, 3));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// The viewer on a Wayland compositor: weston, nested in a private Xvfb
// through its X11 backend, with its own runtime directory and socket, and
// SDL told to use Wayland. The compositor places the window itself, so the
// picture is looked for in a screenshot of weston's output.
class OnWayland : public ::testing::Test {
  protected:
    static constexpr int output_width = 800;
    static constexpr int output_height = 600;
    // The desktop's colour, set in weston.ini: no panel, no background image.
    static constexpr const char *background = "\x20\x40\x60";

    static void SetUpTestSuite()
    {
        if (!start_xserver(server, output_width, output_height, failure)) {
            return;
        }
        runtime.emplace();
        std::filesystem::permissions(runtime->path, std::filesystem::perms::owner_all);
        const std::string config = runtime->path + "/weston.ini";
        write_file(config, "[core]\nidle-time=0\n"
                           "[shell]\nbackground-image=\nbackground-color=0xff204060\n"
                           "panel-position=none\nlocking=false\nanimation=none\n"
                           "close-animation=none\nstartup-animation=none\n");
        weston.emplace(spawn_program(
            WESTON,
            {"--backend=x11-backend.so", "--use-pixman", "--socket=" + socket,
             "--width=" + std::to_string(output_width), "--height=" + std::to_string(output_height),
             "--config=" + config},
            {{{"DISPLAY", server.name}, {"XDG_RUNTIME_DIR", runtime->path}, no_session_bus},
             {"WAYLAND_DISPLAY", "WAYLAND_SOCKET"}}));
        // Ready once its socket is there and its output shows the desktop,
        // looked at away from the top-left corner: weston draws its pointer
        // there until it sees the X pointer move, which it sometimes never
        // does. The X pointer is moved, one pixel to and fro, in the
        // bottom-right corner, away from everything looked at; the keyboard
        // goes to weston's X window, which is under it.
        auto desktop_shown = [](const std::string &shot) {
            return shot.size() == 3U * output_width * output_height
                   && pixel(shot, output_width / 2, output_height / 2) == background
                   && pixel(shot, 0, output_height - 1) == background;
        };
        std::string shot;
        int moves = 0;
        if (!wait_until(
                [&] {
                    move_pointer(server.display, output_width - 1 - ++moves % 2, output_height - 1);
                    shot = screenshot();
                    return std::filesystem::exists(runtime->path + "/" + socket)
                           && desktop_shown(shot);
                },
                60)) {
            const bool captured = shot.size() == 3U * output_width * output_height;
            failure =
                "weston did not show its desktop (is the weston package installed?); "
                + (captured
                       ? "its output shows "
                             + hex_colour(pixel(shot, output_width / 2, output_height / 2))
                             + " in the middle and " + hex_colour(pixel(shot, 0, output_height - 1))
                             + " at the bottom left"
                       : std::string("its output could not be captured"))
                + "; weston said: " + read_file(weston->err_path);
        }
    }
    static void TearDownTestSuite()
    {
        if (weston) {
            kill(weston->pid, SIGTERM);
            wait_program(*weston, 20);
        }
        weston.reset();
        runtime.reset();
        stop_xserver(server);
    }
    void SetUp() override
    {
        ASSERT_TRUE(failure.empty()) << failure;
    }

    static std::string screenshot()
    {
        return capture_rgb(server.display, DefaultRootWindow(server.display), 0, 0, output_width,
                           output_height);
    }

    child_process start_viewer(const std::string &bytes)
    {
        const std::string path = dir.path + "/image.ppm";
        write_file(path, bytes);
        return spawn_program(visor, {path},
                             {{{"WAYLAND_DISPLAY", socket},
                               {"XDG_RUNTIME_DIR", runtime->path},
                               {"SDL_VIDEODRIVER", "wayland"},
                               display_leak_check,
                               no_session_bus},
                              {"DISPLAY"}});
    }

    // Where the screenshot shows the w x h picture whole, if it does.
    static bool find_picture(const std::string &shot, const std::string &picture, int w, int h,
                             int &x, int &y)
    {
        const auto row_bytes = static_cast<std::size_t>(3 * w);
        for (y = 0; y + h <= output_height; ++y) {
            for (x = 0; x + w <= output_width; ++x) {
                bool whole = true;
                for (int row = 0; row < h && whole; ++row) {
                    whole = shot.compare(3
                                             * (static_cast<std::size_t>(y + row) * output_width
                                                + static_cast<std::size_t>(x)),
                                         row_bytes, picture,
                                         static_cast<std::size_t>(row) * row_bytes, row_bytes)
                            == 0;
                }
                if (whole) {
                    return true;
                }
            }
        }
        return false;
    }

    // Mesa's EGL, on a compositor that offers its clients no render device
    // (weston's pixman renderer here, a software-only desktop for a user),
    // says on stderr how it looked for a GPU before it settles on its
    // software rasteriser: "libEGL warning: " lines, each followed by an
    // empty line, and "MESA: " lines (Mesa 25 and 26; Mesa 22 is silent). They
    // are the README's to explain; all the rest of stderr is the viewer's and
    // must be exact.
    static std::string without_mesa_lines(const std::string &err)
    {
        std::istringstream lines(err);
        std::string kept;
        std::string line;
        bool after_egl_warning = false;
        while (std::getline(lines, line)) {
            const bool egl_warning = line.rfind("libEGL warning: ", 0) == 0;
            if (!egl_warning && line.rfind("MESA: ", 0) != 0
                && !(after_egl_warning && line.empty())) {
                kept += line + "\n";
            }
            after_egl_warning = egl_warning;
        }
        return kept;
    }

    static std::string pixel(const std::string &shot, int x, int y)
    {
        return shot.substr(
            3 * (static_cast<std::size_t>(y) * output_width + static_cast<std::size_t>(x)), 3);
    }

    static xserver server;
    static std::string failure;
    static std::optional<temp_dir> runtime;
    static std::optional<child_process> weston;
    static const std::string socket;
    temp_dir dir;
};

xserver OnWayland::server;
std::string OnWayland::failure;
std::optional<temp_dir> OnWayland::runtime;
std::optional<child_process> OnWayland::weston;
const std::string OnWayland::socket = "visor-test";

// Pixel-exact, of the image's own size, with a title bar from libdecor's
// plugin above it; Escape ends the run.
TEST_F(OnWayland, ShowsTheImageDecoratedAndEndsOnEscape)
{
    constexpr int w = 97;
    constexpr int h = 61;
    const std::string picture = marked_raster(w, h);
    child_process viewer = start_viewer("P6\n97 61\n255\n" + picture);
    // Decorations: the picture is not at the output's top edge, and the row
    // above it is the title bar's, not the desktop's. libdecor may map the
    // title bar a little after the content, so the picture counts once it is
    // decorated, or at the end of the wait.
    auto desktop_above = [&](const std::string &shot, int x, int y) {
        int desktop = 0;
        for (int i = 0; i < w && y > 0; ++i) {
            desktop += pixel(shot, x + i, y - 1) == background ? 1 : 0;
        }
        return desktop;
    };
    int x = 0;
    int y = 0;
    bool found = false;
    std::string shot;
    wait_until(
        [&] {
            shot = screenshot();
            found = find_picture(shot, picture, w, h, x, y);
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
    int cleared = 0;
    for (int i = 0; i <= h && x + w < output_width; ++i) {
        cleared += pixel(shot, x + w, y + i) == clear ? 1 : 0;
    }
    for (int i = 0; i <= w && y + h < output_height; ++i) {
        cleared += pixel(shot, x + i, y + h) == clear ? 1 : 0;
    }
    EXPECT_EQ(cleared, 0) << "pixels of the clear colour right of and below the picture";

    key(server.display, "Escape", true);
    sleep_poll(0.1);
    key(server.display, "Escape", false);
    const run_result r = wait_program(viewer, 20);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, report(w, h));
    EXPECT_EQ(without_mesa_lines(r.err), "");
}

TEST_F(OnWayland, SigtermEndsTheRun)
{
    const std::string picture = marked_raster(8, 8);
    child_process viewer = start_viewer("P6 8 8 255\n" + picture);
    int x = 0;
    int y = 0;
    ASSERT_TRUE(wait_until([&] { return find_picture(screenshot(), picture, 8, 8, x, y); }, 30))
        << "the picture did not appear whole";
    kill(viewer.pid, SIGTERM);
    const run_result r = wait_program(viewer, 20);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, report(8, 8));
    EXPECT_EQ(without_mesa_lines(r.err), "");
}

#ifdef VISOR_VALGRIND
// A whole run ended by Escape under memcheck: no definite leak and no memory
// error in the viewer. What lies inside SDL, Mesa, libdbus and ld.so is
// suppressed by the committed file, entry by entry.
TEST_F(OnX, FullRunUnderValgrindLeaksNothing)
{
    const std::string log = dir.path + "/memcheck.log";
    child_process viewer =
        spawn_program(VISOR_VALGRIND,
                      {"--leak-check=full", "--show-leak-kinds=definite",
                       "--errors-for-leak-kinds=definite", "--error-exitcode=99",
                       // Mesa's driver is unloaded before the leak check: keep
                       // its names so the suppressions can match them.
                       "--keep-debuginfo=yes", "--suppressions=" VALGRIND_SUPPRESSIONS,
                       "--log-file=" + log, visor, write_image(small_image)},
                      x11_env());
    const Window window = shown_window(viewer, twelve_colours, 4, 90);
    ASSERT_NE(window, 0U) << read_file(log);

    press_escape(window);
    const run_result r = wait_program(viewer, 90);
    EXPECT_EQ(r.status, 0) << read_file(log);
    EXPECT_EQ(r.out, report(4, 3));
}

#endif

}  // namespace
