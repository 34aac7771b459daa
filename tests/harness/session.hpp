#pragma once

#include <string>
#include <utility>
#include <vector>

#include "process.hpp"

struct xserver;
struct weston;

// How a viewer is started: on which display, and with which settings of SDL
// and of the libraries under it, as a user's desktop session starts it.
// Every test and the bench start viewers only through a session.
//
// Every viewer that this program starts gets the same private runtime
// directory (XDG_RUNTIME_DIR: libraries look there for their sockets, and
// say so on stderr when there is none) and no session bus (libdbus would
// flush stdout as it forks dbus-launch, hiding a missing flush of the
// viewer's own, and leave its errno behind). What else of this process's
// environment decides where and how the viewer shows (DISPLAY,
// WAYLAND_DISPLAY, SDL's variables) comes only from the session.
// Variables as a user sets them: SDL's own (SDL_VIDEODRIVER, ...) and those
// of the libraries under it.
using settings = std::vector<std::pair<std::string, std::string>>;

struct session {
    enum class display { none, x11, wayland };
    display shows_on = display::none;
    std::string name;  // the X display (":3") or the Wayland socket
    settings sdl;
    // In the sanitized build, whether LeakSanitizer looks at the viewer's
    // end: Mesa's driver is unloaded before it does, so its leaks cannot be
    // told from the viewer's, and leaks on the display path are memcheck's.
    bool leak_check = true;
};

// On a private X server.
session x11_session(const xserver &server);
// On weston, natively (SDL_VIDEODRIVER=wayland). Without a render device on
// the compositor, Mesa 25 and later say on stderr how they looked for a GPU
// before they settle on their software rasteriser, in words that change
// from release to release: as a user would, the session sets Mesa's own
// documented settings, EGL's log level to fatal (EGL_LOG_LEVEL) and Mesa's
// log to a file of the runtime directory (MESA_LOG_FILE), so that stderr is
// the viewer's alone.
session wayland_session(const weston &compositor);
// Without any display.
session no_display_session();
// SDL's dummy video driver, asked for SDL's OpenGL renderer, which that
// driver cannot give on any SDL: a good file gets as far as the renderer
// and no further, with no display needed.
session dummy_session();

const std::string &private_runtime_dir();
env_change session_env(const session &s);
// Puts s's environment into this process itself, for SDL used in-process;
// call it before any thread starts.
void enter_session(const session &s);

const std::string &visor_binary();
// The viewer with args, in s.
command viewer_command(const session &s, std::vector<std::string> args,
                       capture output = capture::separate);
// cmd run by program with args_before, which gets cmd's program and
// arguments after them: a shell, valgrind, unshare.
command through(command cmd, std::string program, std::vector<std::string> args_before);

// Whether SDL 2's API is served here by SDL 3 through sdl2-compat (Debian
// testing's libsdl2), as it is for the viewer built on this machine. Where
// SDL's own texts or errno differ between the two, the tests expect each.
bool sdl2_runs_on_sdl3();
