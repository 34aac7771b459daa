/*
 * Describes the display that a program under test runs on, and turns the description into a full
 * set of environment variables. The session makers fill in a session, session_env translates it,
 * and then either viewer_command gives the result to a new command or enter_session puts it on
 * this process, so both get the same settings. One private runtime directory, made on first use,
 * serves the environments, the Mesa log and the socket of silent_compositor. That type accepts
 * connections but sends nothing, and reports whether a client has sent it anything.
 */
#include "session.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <SDL.h>

#include "proc.hpp"
#include "weston.hpp"
#include "xserver.hpp"

// Sets no driver, so that choice stays at the session's defaults. Turning leak_check off ends up
// as detect_leaks=0 in ASAN_OPTIONS.
session x11_session(const xserver &server)
{
    session s;
    s.shows_on = session::display::x11;
    s.name = server.name;
    s.leak_check = false;
    return s;
}

session wayland_session(const weston &compositor)
{
    session s;
    s.shows_on = session::display::wayland;
    s.name = compositor.socket;
    s.video_driver = "wayland";
    s.mesa_log_to_file = true;
    s.leak_check = false;
    return s;
}

session no_display_session()
{
    return {};
}

// Picks SDL's dummy video driver and leaves shows_on at its default.
session dummy_session()
{
    session s;
    s.video_driver = "dummy";
    s.render_driver = "opengl";
    return s;
}

// Both statics are set up once, in this order, as path is built from dir. The subdirectory leaves
// room beside it for the shader cache that session_env places at "/../cache".
const std::string &private_runtime_dir()
{
    static const temp_dir dir;
    static const std::string path = [] {
        const std::string runtime = dir.path + "/runtime";
        std::filesystem::create_directory(runtime);
        // Replacing the permissions gives exactly 0700 whatever the umask is, as a runtime
        // directory must be open to its owner alone.
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        return runtime;
    }();
    return path;
}

// path is built from name, so name has to be declared before it in the class.
silent_compositor::silent_compositor()
    : name("visor-silent-" + std::to_string(getpid())), path(private_runtime_dir() + "/" + name)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs a terminating zero within sun_path: with Linux's 108 bytes, 107 characters
    // still fit. The copy below writes no zero itself but relies on the address being zeroed.
    if (path.size() >= sizeof address.sun_path) {
        failure = "the runtime directory's path is too long for a socket: " + path;
        return;
    }
    path.copy(address.sun_path, path.size());
    // Non-blocking, so that the accept loop in asked ends when no client is waiting instead of
    // hanging.
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0
        || bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
        || listen(listener, 16) != 0) {
        failure = "cannot listen on " + path + ": " + std::strerror(errno);
    }
}

silent_compositor::~silent_compositor()
{
    for (const int fd : clients) {
        close(fd);
    }
    if (listener >= 0) {
        close(listener);
        // Closing a Unix socket leaves its file in place, so that is removed by name.
        unlink(path.c_str());
    }
}

// Takes in all waiting clients, then looks for one with unread bytes; a connection alone doesn't
// count. The bytes are only counted and not read, so a later call still finds them.
bool silent_compositor::asked()
{
    for (int fd = 0; (fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        clients.push_back(fd);
    }
    int waiting = 0;
    return std::any_of(clients.begin(), clients.end(),
                       [&](int fd) { return ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0; });
}

environment session_env(const session &s)
{
    environment env = base_environment();
    env.emplace_back("XDG_RUNTIME_DIR", private_runtime_dir());
    // Mesa keeps its shader cache under XDG_CACHE_HOME (else in the home
    // folder): here it goes with the runtime directory's folder.
    env.emplace_back("XDG_CACHE_HOME", private_runtime_dir() + "/../cache");
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    if (s.shows_on == session::display::x11 || s.shows_on == session::display::x11_and_wayland) {
        env.emplace_back("DISPLAY", s.name);
        if (!s.xauthority.empty()) {
            env.emplace_back("XAUTHORITY", s.xauthority);
        }
    }
    if (s.shows_on == session::display::wayland) {
        env.emplace_back("WAYLAND_DISPLAY", s.name);
    } else if (s.shows_on == session::display::x11_and_wayland) {
        env.emplace_back("WAYLAND_DISPLAY", s.wayland_name);
    }
    // An unset option adds no variable at all, which differs from one set to an empty string.
    auto set_if = [&](const char *name, const std::optional<std::string> &value) {
        if (value) {
            env.emplace_back(name, *value);
        }
    };
    set_if("SDL_VIDEODRIVER", s.video_driver);
    set_if("SDL_RENDER_DRIVER", s.render_driver);
    set_if("SDL_RENDER_BATCHING", s.render_batching);
    set_if("SDL_FRAMEBUFFER_ACCELERATION", s.framebuffer_acceleration);
    set_if("SDL_LOGGING", s.sdl_logging);
    set_if("GDK_SCALE", s.gdk_scale);
    set_if("SDL_VIDEO_X11_SCALING_FACTOR", s.x11_scaling_factor);
    if (s.mesa_log_to_file) {
        env.emplace_back("EGL_LOG_LEVEL", "fatal");
        env.emplace_back("MESA_LOG_FILE", private_runtime_dir() + "/mesa.log");
    }
    if (!s.preload.empty()) {
        env.emplace_back("LD_PRELOAD", s.preload);
    }
    if (!s.leak_check) {
        env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    }
    return env;
}

// This process's environment becomes the session's: what else is set here
// is removed, as it would not reach a viewer either.
void enter_session(const session &s)
{
    // Made before the environment is cleared, which it takes PATH and HOME
    // from.
    const environment env = session_env(s);
    clearenv();
    for (const auto &[name, value] : env) {
        // Overwriting means that a name listed twice ends up with its last value.
        setenv(name.c_str(), value.c_str(), 1);
    }
}

const std::string &visor_binary()
{
    static const std::string path = VISOR_BINARY;
    return path;
}

// The environment is built at this moment, so later changes to the session don't reach the
// command.
command viewer_command(const session &s, std::vector<std::string> args, capture output)
{
    command cmd(visor_binary(), std::move(args), session_env(s));
    cmd.output = output;
    return cmd;
}

// Wraps a command in another program: "viewer a.png" through "tracer" with "-f" becomes "tracer -f
// viewer a.png". The old program name must be pushed before it is replaced. Environment and output
// setting stay as they were.
command through(command cmd, std::string program, std::vector<std::string> args_before)
{
    args_before.push_back(cmd.program);
    args_before.insert(args_before.end(), cmd.args.begin(), cmd.args.end());
    cmd.program = std::move(program);
    cmd.args = std::move(args_before);
    return cmd;
}

// sdl2-compat loads libSDL3 as soon as it is loaded itself; asking SDL for
// its version makes sure that libSDL2 is linked and loaded.
bool sdl2_runs_on_sdl3()
{
    SDL_version version;
    SDL_GetVersion(&version);
    return maps_file(getpid(), "/libSDL3.so");
}
