#pragma once

#include <optional>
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
// A viewer's environment is made from the session alone, with nothing else
// of this process's (base_environment aside): a contributor's own SDL_*,
// MESA_*, LIBGL_* or ASAN_OPTIONS never reach it. Every viewer gets the same
// private runtime directory (XDG_RUNTIME_DIR: libraries look there for their
// sockets, and say so on stderr when there is none), a private cache folder
// beside it (XDG_CACHE_HOME, where Mesa keeps its shader cache rather than
// in the home folder) and no session bus
// (libdbus would flush stdout as it forks dbus-launch, hiding a missing flush
// of the viewer's own, and leave its errno behind).
//
// The settings are fields with defaults, so that a caller changes one and
// keeps the rest; an empty optional leaves the variable unset, which is not
// the same as set and empty.
struct session {
    // x11_and_wayland: both, as in a user's session of a Wayland desktop,
    // where SDL chooses between them.
    enum class display { none, x11, wayland, x11_and_wayland };
    display shows_on = display::none;
    std::string name;          // the X display (":3") or the Wayland socket
    std::string wayland_name;  // the Wayland socket, beside the X display
    // The X server's authority file (XAUTHORITY), where it wants one.
    std::string xauthority;

    std::optional<std::string> video_driver;     // SDL_VIDEODRIVER
    std::optional<std::string> render_driver;    // SDL_RENDER_DRIVER
    std::optional<std::string> render_batching;  // SDL_RENDER_BATCHING
    // SDL_FRAMEBUFFER_ACCELERATION: whether SDL draws a window surface (the
    // software renderer's) through a renderer of its own.
    std::optional<std::string> framebuffer_acceleration;
    // Mesa without a GPU on a Wayland compositor says on stderr how it
    // looked for one, in words that change from release to release: as a
    // user would, EGL's log level to fatal (EGL_LOG_LEVEL) and Mesa's log to
    // a file of the runtime directory (MESA_LOG_FILE).
    bool mesa_log_to_file = false;
    // SDL's own log (SDL_LOGGING, read by SDL 3 only), as a user quiets a
    // category of it: SDL 3 says on its own when a Wayland compositor goes
    // away, in words of its own ("video=quiet").
    std::optional<std::string> sdl_logging;
    // A user's own scale for X clients: GTK's (GDK_SCALE) and SDL's
    // (SDL_VIDEO_X11_SCALING_FACTOR).
    std::optional<std::string> gdk_scale;
    std::optional<std::string> x11_scaling_factor;
    // A library loaded into the viewer before all others (LD_PRELOAD).
    std::string preload;
    // In the sanitized build, whether LeakSanitizer looks at the viewer's
    // end: Mesa's driver is unloaded before it does, so its leaks cannot be
    // told from the viewer's, and leaks on the display path are memcheck's.
    bool leak_check = true;
};

// On a private X server.
session x11_session(const xserver &server);
// On weston, natively (SDL_VIDEODRIVER=wayland), with Mesa's log in a file
// (Mesa 25 and later would otherwise write on stderr how they found no GPU).
session wayland_session(const weston &compositor);
// Without any display.
session no_display_session();
// SDL's dummy video driver, asked for SDL's OpenGL renderer, which that
// driver cannot give on any SDL: a good file gets as far as the renderer
// and no further, with no display needed.
session dummy_session();

// A Wayland compositor that has hung: a socket in the private runtime
// directory that takes connections and never answers, closed with the
// record. failure says why it could not be made.
struct silent_compositor {
    silent_compositor();
    silent_compositor(const silent_compositor &) = delete;
    silent_compositor &operator=(const silent_compositor &) = delete;
    ~silent_compositor();

    // Takes the connections that wait; true once a client has sent it
    // something on one of them.
    bool asked();

    std::string name;  // WAYLAND_DISPLAY, in the private runtime directory
    std::string failure;

  private:
    std::string path;
    int listener = -1;
    std::vector<int> clients;
};

const std::string &private_runtime_dir();
environment session_env(const session &s);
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
