#pragma once

// What the recipes of desktop.hpp share among their own files: each
// family's start, and the helpers more than one of them uses.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xlib.h>

#include "desktop.hpp"

// Every desktop's output, in its units: large enough for the pictures
// tested, small enough to capture often.
constexpr int output_width = 1280;
constexpr int output_height = 720;
// How long a desktop may take to start, and one of its tools to answer.
constexpr double desktop_start_s = 60;
constexpr double desktop_tool_s = 20;

// An X window manager, as a user's session starts it. The rest (how it is
// asked about windows: EWMH) is the same for every one.
struct x_window_manager {
    x_window_manager(std::string program_, std::vector<std::string> args_,
                     std::string config_option_ = "", std::string (*config_)() = nullptr)
        : program(std::move(program_)), args(std::move(args_)),
          config_option(std::move(config_option_)), config(config_)
    {
    }

    std::string program;
    std::vector<std::string> args;
    // Its configuration, where a user's differs from what it does without
    // one: written to a file whose path follows config_option.
    std::string config_option;
    std::string (*config)() = nullptr;
    environment env;  // set besides the session's own
    // Ready only once it composites too: KWin says it runs before its
    // compositor has started, and a window mapped in between may show
    // nothing for as long as 30 s on a busy machine.
    bool composites = false;
};

std::unique_ptr<desktop> start_x_window_manager(const x_window_manager &wm, client_display via,
                                                double scale);
std::unique_ptr<desktop> start_sway(client_display via, double scale);
std::unique_ptr<desktop> start_gnome(client_display via, double scale, bool on_xorg);
std::unique_ptr<desktop> start_kwin_wayland(client_display via, double scale);

environment with(environment env, const std::string &name, const std::string &value);
// The first line of what the program says of its version.
std::string version_of(const std::string &program, const environment &env = base_environment());
// How a tool's run ended, and what it said.
std::string outcome(const run_result &r);
// A binary PPM (P6, maximum 255), as grim writes it and ImageMagick converts.
screen_shot from_ppm(const std::string &bytes);
// Whether the root window of display has a child that is viewable.
bool has_mapped_child(Display *display);

// The X window managers' part of a desktop, asked about a client's window
// as pagers and wmctrl ask: _NET_CLIENT_LIST lists it, _NET_ACTIVE_WINDOW
// names the focused one, _NET_WM_ALLOWED_ACTIONS says whether it may be
// resized, _NET_CLOSE_WINDOW closes it.
std::optional<desktop_window> ewmh_window_of(Display *display, const std::string &wm, pid_t pid,
                                             std::string &why);
std::string ewmh_close(Display *display, pid_t pid);
