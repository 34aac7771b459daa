// The viewer on the desktops users run, each started here on its own: sway,
// GNOME Shell, KDE's KWin and Xfce's xfwm4, natively on Wayland and on X.
// What a user sees is checked through the desktop: the picture, exact and
// whole, in its output; the window of the image's size that the desktop will
// not resize, and its title, as the desktop reports them; and each way a
// user ends the run (Escape, the desktop's close, SIGTERM) ending it with
// status 0 and the exact report.

#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop.hpp"
#include "images.hpp"
#include "process.hpp"
#include "session.hpp"
#include "viewer_run.hpp"

namespace {

const std::string title = "Visor de imagenes";
// The colour the viewer clears with is its last pixel's; this one is found
// nowhere else, so a window larger than the image shows it beside the
// picture.
const std::string last_colour = "\x12\x34\x56";

struct row {
    desktop_kind kind;
    client_display via;
    // The smallest image tried: on X, sway makes no floating window smaller
    // than 75x50 (its floating_minimum_size) and KWin none shorter than its
    // title bar (a 4x3 image's window is 4x41 there); elsewhere a 4x3
    // window is framed exactly.
    int smallest_w;
    int smallest_h;
    // The output's scale: at 2 (a HiDPI screen) the window keeps the image's
    // size in the desktop's units, and each pixel of the image shows as an
    // exact block of 2x2 screen pixels.
    int scale = 1;
};

std::ostream &operator<<(std::ostream &os, const row &r)
{
    os << name_of(r.kind) << "_" << name_of(r.via);
    return r.scale == 1 ? os : os << "_scale" << r.scale;
}

// The raster of a w x h image as a screen at scale shows it: each pixel a
// block of scale x scale.
std::string scaled_raster(const std::string &raster, int w, int h, int scale)
{
    std::string out;
    out.reserve(raster.size() * static_cast<std::size_t>(scale * scale));
    std::size_t pixel = 0;
    for (int y = 0; y < h; ++y) {
        std::string line;
        for (int x = 0; x < w; ++x, pixel += 3) {
            for (int i = 0; i < scale; ++i) {
                line.append(raster, pixel, 3);
            }
        }
        for (int i = 0; i < scale; ++i) {
            out += line;
        }
    }
    return out;
}

// One image for each way of ending the run, the desktop's smallest among
// them.
struct run_case {
    request ending;
    int w;
    int h;
};

class Desktop : public ::testing::TestWithParam<row> {};

TEST_P(Desktop, KeepsTheImagesSizeShowsItExactlyAndEndsCleanly)
{
    const int scale = GetParam().scale;
    // A start that hung (GNOME Shell 43's own fault, see desktop.hpp) is
    // tried again, three times at most.
    auto started = std::make_unique<desktop>(GetParam().kind, GetParam().via, scale);
    for (int retry = 0; retry < 3 && started->hung_at_start; ++retry) {
        std::cout << "desktop " << GetParam() << " hung while starting: started again" << std::endl;
        const pid_t hung = started->pid();
        started.reset();
        EXPECT_EQ(x_displays_of(hung), std::vector<int>{})
            << "the desktop that hung left its X displays taken";
        started = std::make_unique<desktop>(GetParam().kind, GetParam().via, scale);
    }
    desktop &d = *started;
    // A desktop that cannot start here is a failure, not a skip.
    ASSERT_EQ(d.failure, "");
    std::cout << "desktop " << GetParam() << ": " << d.version << std::endl;
    RecordProperty("desktop_version", d.version);
    temp_dir dir;
    // Escape last: on headless sway each key comes from a virtual keyboard
    // of its own, and once it has gone sway tells the next new client of no
    // keymap, on which SDL 2.26 crashes (see desktop.cpp).
    const run_case runs[] = {
        {request::close, GetParam().smallest_w, GetParam().smallest_h},
        {request::sigterm, 257, 129},
        {request::escape, 320, 240},
    };
    for (const run_case &c : runs) {
        SCOPED_TRACE(std::string(name_of(c.ending)) + " on a " + std::to_string(c.w) + "x"
                     + std::to_string(c.h) + " image");
        std::string raster = random_raster(c.w, c.h, static_cast<unsigned>(c.w));
        raster.replace(raster.size() - 3, 3, last_colour);
        const std::string path = dir.path + "/image.ppm";
        write_file(path, ppm(c.w, c.h, raster));
        child_process viewer = start(viewer_command(d.viewer_session(), {path}));

        // The window as the desktop reports it, once it has framed and
        // focused it: a report made while the desktop is still at it may
        // show the frame's size, or no focus yet.
        std::optional<desktop_window> window;
        std::string why;
        constexpr double report_s = 20;
        wait_until(
            [&] {
                window = d.window_of(viewer.pid, why);
                return window && window->title == title && window->width == c.w
                       && window->height == c.h && window->fixed_size
                       && window->focused.value_or(true);
            },
            report_s);
        ASSERT_TRUE(window.has_value()) << why;
        std::cout << "  " << c.w << "x" << c.h << ": " << window->how << std::endl;
        EXPECT_EQ(window->width, c.w) << window->how;
        EXPECT_EQ(window->height, c.h) << window->how;
        EXPECT_TRUE(window->fixed_size) << window->how;
        EXPECT_EQ(window->title, title);
        EXPECT_TRUE(window->focused.value_or(true)) << window->how;

        // The picture, whole and exact, in what the desktop shows.
        const std::string shown_raster = scaled_raster(raster, c.w, c.h, scale);
        const int shown_w = c.w * scale;
        const int shown_h = c.h * scale;
        screen_shot shot;
        int x = 0;
        int y = 0;
        constexpr double shown_s = 30;
        const bool shown = wait_until(
            [&] {
                shot = d.screenshot();
                return has_ended(viewer)
                       || find_picture(shot, shown_raster, shown_w, shown_h, x, y);
            },
            shown_s);
        ASSERT_TRUE(shown && !has_ended(viewer))
            << "the picture did not appear whole in the desktop's output " << within(shown_s)
            << "; the viewer said: " << read_file(viewer.err_path);
        // Nothing of the window beside or below it: a window larger than the
        // image is cleared there with the last pixel's colour.
        if (x + shown_w < shot.width) {
            EXPECT_NE(shot.pixel(x + shown_w, y + shown_h - 1), last_colour)
                << "the window is wider than the image";
        }
        if (y + shown_h < shot.height) {
            EXPECT_NE(shot.pixel(x + shown_w - 1, y + shown_h), last_colour)
                << "the window is taller than the image";
        }

        std::string problem;
        if (c.ending == request::escape) {
            problem = d.press_escape();
        } else if (c.ending == request::close) {
            problem = d.close(viewer.pid);
        } else {
            kill(viewer.pid, SIGTERM);
        }
        ASSERT_EQ(problem, "");
        EXPECT_EQ(ended_cleanly(wait_for(viewer, 20), report(c.w, c.h)), "");
    }
}

// GNOME Shell on Xorg, as the X window manager, where the installed GNOME
// Shell still runs on X (GNOME 50, on Debian testing, does not); where there
// is no gnome-shell at all, the row is in the table and fails for it.
bool gnome_runs_on_xorg()
{
    static const bool runs = [] {
        command help_command("gnome-shell", {"--help"});
        help_command.output = capture::merged;
        const std::string help = run(help_command, 20).out;
        return help.empty() || help.find("  --x11 ") != std::string::npos;
    }();
    return runs;
}

// Each desktop as its users meet it: natively on Wayland where it is a
// Wayland compositor, and on X (its Xwayland, or the X server that the
// window manager runs on).
std::vector<row> desktop_rows()
{
    std::vector<row> rows = {{desktop_kind::sway, client_display::wayland, 4, 3},
                             {desktop_kind::sway, client_display::wayland, 4, 3, 2},
                             {desktop_kind::sway, client_display::x11, 75, 50},
                             {desktop_kind::gnome, client_display::wayland, 4, 3},
                             {desktop_kind::gnome, client_display::wayland, 4, 3, 2},
                             {desktop_kind::gnome, client_display::x11, 4, 3}};
    if (gnome_runs_on_xorg()) {
        rows.push_back({desktop_kind::gnome_xorg, client_display::x11, 4, 3});
    }
    rows.push_back({desktop_kind::kwin, client_display::wayland, 4, 3});
    rows.push_back({desktop_kind::kwin, client_display::x11, 75, 50});
    rows.push_back({desktop_kind::xfwm4, client_display::x11, 4, 3});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Desktops, Desktop, ::testing::ValuesIn(desktop_rows()),
                         ::testing::PrintToStringParamName());

}  // namespace
