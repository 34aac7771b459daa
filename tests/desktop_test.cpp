// The viewer on the desktops users run, each started here on its own, one
// row for each desktop, display and scale of the recipes' table
// (harness/desktop.hpp) that this release ships. What a user sees is checked
// through the desktop: the picture, exact and whole, in its output; the
// window of the image's size that the desktop will not resize, its focus
// and its title, as the desktop reports them; and each way a user ends the
// run (Escape, the desktop's close, SIGTERM), a case of its own on a desktop
// of its own, ending it with status 0 and the exact report.

#include <algorithm>
#include <cmath>
#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop.hpp"
#include "display_space.hpp"
#include "images.hpp"
#include "process.hpp"
#include "session.hpp"
#include "viewer_run.hpp"
#include "xserver.hpp"

namespace {

const std::string title = "Visor de imagenes";
// The colour the viewer clears with is its last pixel's; this one is found
// nowhere else, so a window larger than the image shows it beside the
// picture.
const std::string last_colour = "\x12\x34\x56";

struct row {
    const desktop_recipe *recipe;
    desktop_way way;
    double scale;
    request ending;
};

std::string scale_name(double scale)
{
    std::ostringstream text;
    text << scale;
    std::string name = text.str();
    for (char &c : name) {
        c = c == '.' ? '_' : c;
    }
    return name;
}

std::ostream &operator<<(std::ostream &os, const row &r)
{
    os << r.recipe->name << "_" << name_of(r.way.via);
    if (r.scale != 1) {
        os << "_scale" << scale_name(r.scale);
    }
    return os << "_" << name_of(r.ending);
}

// How the viewer reaches the desktop: left to choose in a Wayland session,
// with DISPLAY set as well, it takes Wayland.
std::string path_of(client_display via)
{
    return via == client_display::chosen_by_sdl ? "wayland" : name_of(via);
}

// The desktop of a row, started again where it hung at its start through a
// fault of its own (see desktop.hpp), three times at most.
std::unique_ptr<desktop> start_desktop(const row &r)
{
    std::unique_ptr<desktop> d = r.recipe->start(r.way.via, r.scale);
    for (int retry = 0; retry < 3 && d->hung_at_start; ++retry) {
        std::cout << "desktop " << r << " hung while starting: started again" << std::endl;
        const pid_t hung = d->pid();
        d.reset();
        EXPECT_EQ(x_displays_of(hung), std::vector<int>{})
            << "the desktop that hung left its X displays taken";
        d = r.recipe->start(r.way.via, r.scale);
    }
    return d;
}

class Desktop : public ::testing::TestWithParam<row> {};

TEST_P(Desktop, KeepsTheImagesSizeShowsItExactlyAndEnds)
{
    const row &r = GetParam();
    const std::unique_ptr<desktop> started = start_desktop(r);
    desktop &d = *started;
    std::cout << "desktop " << r << " (" << r.recipe->serves << "): " << d.version << "; "
              << d.displays() << std::endl;
    // A desktop that cannot start here is a failure, not a skip.
    ASSERT_EQ(d.failure, "");
    RecordProperty("desktop_version", d.version);

    // One image for each way of ending the run, the desktop's smallest among
    // them.
    const int w = r.ending == request::close     ? r.way.smallest_w
                  : r.ending == request::sigterm ? 257
                                                 : 320;
    const int h = r.ending == request::close     ? r.way.smallest_h
                  : r.ending == request::sigterm ? 129
                                                 : 240;
    std::string raster = random_raster(w, h, static_cast<unsigned>(w));
    raster.replace(raster.size() - 3, 3, last_colour);
    temp_dir dir;
    const std::string path = dir.path + "/image.ppm";
    write_file(path, ppm(w, h, raster));

    // The desktop's scale, told to X clients as its session tells it.
    const std::string path_taken = path_of(r.way.via);
    if (path_taken == "x11") {
        std::string published;
        ASSERT_EQ(d.publish_x_scale(r.recipe->x_scale, published), "");
        if (!published.empty()) {
            std::cout << "  published to X clients: " << published << std::endl;
        }
    }

    // What the screen shows of it: each pixel as a block of n x n screen
    // pixels, n the whole part of the scale (1:1 at 1.5), on Wayland and on
    // X alike. On Wayland, where a window's size is in the desktop's units,
    // the window is the smallest size in units that is a whole number of
    // pixels and holds the picture; on X, the picture's size in pixels.
    const int n = std::max(1, static_cast<int>(std::floor(r.scale)));
    const picture shown{scaled_raster(raster, w, h, n), w * n, h * n};
    const bool in_units = path_taken == "wayland";
    const auto window_units = [&](int side) {
        int units = side;
        if (in_units) {
            units = 1;
            while (std::floor(units * r.scale) != units * r.scale || units * r.scale < side * n) {
                ++units;
            }
        }
        return units;
    };
    const int units_w = window_units(w);
    const int units_h = window_units(h);
    const int window_w = in_units ? static_cast<int>(units_w * r.scale) : w * n;
    const int window_h = in_units ? static_cast<int>(units_h * r.scale) : h * n;
    viewer v = show(d, viewer_command(d.viewer_session(), {path}), shown);
    ASSERT_EQ(v.failure, "");

    // Centred where SDL asks, which an X window manager that keeps a
    // client's position keeps: the client's own area there, or the frame,
    // as the window manager takes the client's gravity.
    const screen_shot screen = d.screenshot();
    const int centred_x = (screen.width - shown.w) / 2;
    const int centred_y = (screen.height - shown.h) / 2;
    const bool kept_centred =
        path_taken == "x11"
        && (sdl2_runs_on_sdl3() ? r.recipe->keeps_sdl3_position : r.recipe->keeps_sdl2_position);
    const auto centred = [&](const desktop_window &placed) {
        return (placed.x == centred_x && placed.y == centred_y)
               || (placed.frame_x == centred_x && placed.frame_y == centred_y);
    };
    // The window as the desktop reports it, once it has framed, focused and
    // placed it: a report made while the desktop is still at it may show the
    // frame's size, no focus yet, or (SDL 3 moves a framed window once more,
    // by its frame) the place first asked for.
    std::optional<desktop_window> window;
    std::string why;
    constexpr double report_s = 20;
    wait_until(
        [&] {
            window = d.window_of(v.process.pid, why);
            return window && window->title == title && window->fixed_size && window->focused
                   && window->width == units_w && window->height == units_h
                   && (!kept_centred || centred(*window));
        },
        report_s);
    ASSERT_TRUE(window.has_value()) << why;
    std::cout << "  " << w << "x" << h << ": " << window->how << "; the picture at " << v.x << ","
              << v.y << std::endl;
    EXPECT_EQ(window->width, units_w) << window->how;
    EXPECT_EQ(window->height, units_h) << window->how;
    EXPECT_TRUE(window->fixed_size) << window->how;
    EXPECT_TRUE(window->focused) << window->how;
    EXPECT_EQ(window->title, title);
    if (r.way.via == client_display::chosen_by_sdl) {
        EXPECT_EQ(window->protocol, path_taken) << window->how;
    }

    // The window's own pixels beside and below the picture, a strip that
    // the rounding to whole pixels leaves, are cleared with the last pixel's
    // colour from the second frame on (the first clears with SDL's black);
    // beyond them is the desktop.
    const auto other_colours = [&](const screen_shot &s) {
        int other = 0;
        for (int x = v.x + shown.w; x < v.x + window_w; ++x) {
            other += s.pixel(x, v.y + shown.h - 1) != last_colour ? 1 : 0;
        }
        for (int y = v.y + shown.h; y < v.y + window_h; ++y) {
            other += s.pixel(v.x + shown.w - 1, y) != last_colour ? 1 : 0;
        }
        return other;
    };
    // On a busy machine of two cores GNOME's screenshots and the viewer's
    // frames are slow, and the strip was seen not to settle within 5 s: the
    // deadline is the report's.
    screen_shot shot;
    int other = 0;
    wait_until(
        [&] {
            shot = d.screenshot();
            return (other = other_colours(shot)) == 0;
        },
        report_s);
    EXPECT_EQ(other, 0) << "pixels of another colour than the last pixel's in the strip of "
                        << window_w - shown.w << " columns and " << window_h - shown.h
                        << " rows beside and below the picture";
    if (v.x + window_w < shot.width) {
        EXPECT_NE(shot.pixel(v.x + window_w, v.y + shown.h - 1), last_colour)
            << "the window is wider than " << window_w << " pixels";
    }
    if (v.y + window_h < shot.height) {
        EXPECT_NE(shot.pixel(v.x + shown.w - 1, v.y + window_h), last_colour)
            << "the window is taller than " << window_h << " pixels";
    }
    if (kept_centred) {
        EXPECT_TRUE(centred(*window))
            << "not centred at " << centred_x << "," << centred_y << " on a screen of "
            << screen.width << "x" << screen.height << ": " << window->how;
    }
    // On Wayland, where the desktop places it: a window in the middle of the
    // output's width has as many pixels left as right of it, to a unit. (The
    // desktop's smallest image, the close rows', may have a frame wider than
    // itself, which is in the middle: sway's floating minimum is 75 wide.)
    if (in_units && r.recipe->centres_wayland_windows && r.ending != request::close) {
        EXPECT_LE(std::abs(2 * v.x + window_w - shot.width), 2 * r.scale)
            << "the window's " << window_w << " pixels at " << v.x
            << " are not in the middle of an output " << shot.width << " wide";
    }

    ASSERT_EQ(end(v, r.ending), "");
    EXPECT_EQ(ended_cleanly(finish(v), report(w, h)), "");
}

// Each recipe that this release ships, on each of its displays and scales,
// with each way of ending a run.
std::vector<row> desktop_rows()
{
    std::vector<row> rows;
    for (const desktop_recipe &recipe : desktop_recipes()) {
        if (debian_release() < recipe.first_release || debian_release() > recipe.last_release) {
            continue;
        }
        for (const desktop_way &way : recipe.ways) {
            for (const double scale : way.scales) {
                for (const request ending : {request::close, request::sigterm, request::escape}) {
                    rows.push_back({&recipe, way, scale, ending});
                }
            }
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Desktops, Desktop, ::testing::ValuesIn(desktop_rows()),
                         ::testing::PrintToStringParamName());

// The compositors outside the recipes' table (desktop.hpp), seen by the
// picture and the endings alone, one row for each ending that each offers.
// cage answers the viewer's request for a title bar drawn by the
// compositor with "draw your own", as labwc does where set so: the window
// must show all the same, where SDL 2 alone would never show it.
struct compositor_row {
    std::string name;
    std::function<std::unique_ptr<desktop>()> start;
    int first_release;
    request ending;
};

std::ostream &operator<<(std::ostream &os, const compositor_row &r)
{
    return os << r.name << "_" << name_of(r.ending);
}

class Compositor : public ::testing::TestWithParam<compositor_row> {};

TEST_P(Compositor, ShowsThePictureExactlyAndEnds)
{
    const compositor_row &r = GetParam();
    const std::unique_ptr<desktop> d = r.start();
    ASSERT_EQ(d->failure, "");
    std::cout << "compositor " << r << ": " << d->version << std::endl;
    RecordProperty("compositor_version", d->version);
    constexpr int w = 320;
    constexpr int h = 240;
    const std::string raster = random_raster(w, h, 49);
    temp_dir dir;
    const std::string path = dir.path + "/image.ppm";
    write_file(path, ppm(w, h, raster));
    // At a whole scale each pixel is a block of scale x scale.
    const int scale = static_cast<int>(d->scale);
    viewer v = show(*d, viewer_command(d->viewer_session(), {path}),
                    {scaled_raster(raster, w, h, scale), w * scale, h * scale});
    ASSERT_EQ(v.failure, "");
    ASSERT_EQ(end(v, r.ending), "");
    EXPECT_EQ(ended_cleanly(finish(v), report(w, h)), "");
}

std::vector<compositor_row> compositor_rows()
{
    const auto cage = [] { return start_cage(true); };
    const auto cage_d = [] { return start_cage(false); };
    const auto labwc = [] { return start_labwc(false, 1); };
    const auto labwc_scale2 = [] { return start_labwc(false, 2); };
    const auto labwc_client_side = [] { return start_labwc(true, 1); };
    const std::vector<compositor_row> all = {
        {"cage", cage, 12, request::sigterm},
        {"cage", cage, 13, request::escape},
        {"cage_d", cage_d, 12, request::sigterm},
        {"cage_d", cage_d, 13, request::escape},
        {"labwc", labwc, 13, request::escape},
        {"labwc_scale2", labwc_scale2, 13, request::escape},
        {"labwc_scale2", labwc_scale2, 13, request::sigterm},
        {"labwc_client_side_decorations", labwc_client_side, 13, request::escape},
        {"labwc_client_side_decorations", labwc_client_side, 13, request::close},
        {"labwc_client_side_decorations", labwc_client_side, 13, request::sigterm},
    };
    std::vector<compositor_row> rows;
    for (const compositor_row &r : all) {
        if (debian_release() >= r.first_release) {
            rows.push_back(r);
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Compositors, Compositor, ::testing::ValuesIn(compositor_rows()),
                         ::testing::PrintToStringParamName());

// sway at scale 1, as a user's session of it starts the viewer: DISPLAY
// and WAYLAND_DISPLAY both set, SDL left to choose.
std::unique_ptr<desktop> sway_session()
{
    for (const desktop_recipe &recipe : desktop_recipes()) {
        if (recipe.name == "sway") {
            return recipe.start(client_display::chosen_by_sdl, 1);
        }
    }
    return nullptr;
}

// The viewer's run on d in s: the picture exact, the window's protocol as
// sway tells it (empty where it need not be one), then SIGTERM, status 0
// and the report.
void shows_and_ends(const desktop &d, const session &s, const std::string &protocol)
{
    constexpr int w = 320;
    constexpr int h = 240;
    const std::string raster = random_raster(w, h, 77);
    temp_dir dir;
    const std::string path = dir.path + "/image.ppm";
    write_file(path, ppm(w, h, raster));
    viewer v = show(d, viewer_command(s, {path}), {raster, w, h});
    ASSERT_EQ(v.failure, "");
    if (!protocol.empty()) {
        std::string why;
        const std::optional<desktop_window> window = d.window_of(v.process.pid, why);
        ASSERT_TRUE(window.has_value()) << why;
        EXPECT_EQ(window->protocol, protocol) << window->how;
    }
    ASSERT_EQ(end(v, request::sigterm), "");
    EXPECT_EQ(ended_cleanly(finish(v), report(w, h)), "");
}

// A user's own SDL_VIDEODRIVER still decides: x11 in a Wayland session
// shows the window through Xwayland.
TEST(WaylandSession, AUsersVideoDriverDecides)
{
    const std::unique_ptr<desktop> d = sway_session();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->failure, "");
    session s = d->viewer_session();
    s.video_driver = "x11";
    shows_and_ends(*d, s, "x11");
}

// A virtual keyboard that came and went (an on-screen keyboard, a remote
// desktop's, wtype's) leaves sway 1.7's seat with a keyboard that has no
// keymap, and SDL 2.26 crashes on its first modifiers. The viewer started
// afterwards shows the picture and ends as ever: natively where SDL takes
// such a keyboard, through X where it cannot (Debian 12).
TEST(WaylandSession, AVirtualKeyboardThatCameAndWentCrashesNothing)
{
    const std::unique_ptr<desktop> d = sway_session();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->failure, "");
    const session s = d->viewer_session();
    command second("wtype", {"-k", "F24"},
                   {{"PATH", "/usr/bin:/bin"}, {"WAYLAND_DISPLAY", s.wayland_name}});
    second.output = capture::merged;
    const run_result came_and_went = run(second);
    ASSERT_EQ(came_and_went.end, exited(0)) << came_and_went.out;
    shows_and_ends(*d, s, "");
}

// A desktop's X numbers are its own, whatever X servers run beside it:
// with every number that wlroots' Xwayland looks at (:0 to :32) held by X
// servers that another program runs (40 of them, each on the lowest number
// it finds free, as an X server takes it), the row of sway on its Xwayland,
// run as CTest runs a row, in a process of its own, still shows the picture
// and ends. The 40 run in this test's own display space, which stands for
// the machine: the machine's own numbers stay free for everyone else.
TEST(DisplaySpace, SwayTakesAnXwaylandBesideFortyXServers)
{
    ASSERT_TRUE(display_space_has_its_own_tmp())
        << "no display space with a /tmp of its own to start 40 X servers in: "
        << own_display_space();
    // One after another: X servers started at once may each skip a number
    // that another is taking, which then ends up free.
    std::vector<child_process> servers(40);
    // Each ended as its init script ends it, so that it removes its lock
    // file and sockets, whatever the test's outcome.
    struct stopped_at_end {
        std::vector<child_process> &servers;
        ~stopped_at_end()
        {
            for (child_process &server : servers) {
                stop(server);
            }
        }
    } stopped{servers};
    std::set<int> held;
    for (child_process &server : servers) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        command xvfb("Xvfb", {"-displayfd", "3", "-screen", "0", "16x16x24", "-nolisten", "tcp"});
        xvfb.output = capture::merged;
        xvfb.fd3 = fds[1];
        xvfb.death_signal = SIGTERM;  // Xvfb removes its lock file and socket
        server = start(xvfb);
        close(fds[1]);
        std::string number;
        if (read_display_number(fds[0], number, 30)) {
            held.insert(std::stoi(number));
        }
        close(fds[0]);
    }
    ASSERT_EQ(held.size(), servers.size()) << "not every X server started";
    for (int number = 0; number <= 32; ++number) {
        ASSERT_TRUE(x_display_held(number)) << ":" << number << " is free";
    }

    const run_result row =
        run(command("/proc/self/exe",
                    {"--gtest_filter=Desktops/Desktop.KeepsTheImagesSizeShowsItExactlyAndEnds/"
                     "sway_x11_escape"}),
            300);
    EXPECT_EQ(row.end, exited(0)) << row.out << row.err;
    EXPECT_NE(row.out.find("desktop sway_x11_escape (sway)"), std::string::npos)
        << "the row did not run: " << row.out << row.err;
}

// The packages that scripts/packages installs for the desktops are exactly
// those that the recipes name.
TEST(DesktopRecipes, NameThePackagesThatTheScriptsInstall)
{
    std::set<std::string> named;
    for (const desktop_recipe &recipe : desktop_recipes()) {
        if (debian_release() >= recipe.first_release && debian_release() <= recipe.last_release) {
            named.insert(recipe.packages.begin(), recipe.packages.end());
        }
    }
    const run_result listed = run(command("bash", {"-c",
                                                   "cd \"$0\" && source scripts/packages && "
                                                   "printf '%s\\n' \"${desktop_packages[@]}\"",
                                                   VISOR_SOURCE_DIR}));
    ASSERT_EQ(listed.end, exited(0)) << listed.err;
    std::set<std::string> installed;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        installed.insert(line);
    }
    EXPECT_EQ(installed, named);
}

}  // namespace
