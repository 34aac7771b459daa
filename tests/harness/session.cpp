#include "session.hpp"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include <SDL.h>

#include "proc.hpp"
#include "weston.hpp"
#include "xserver.hpp"

namespace {

const std::pair<std::string, std::string> no_leak_check{"ASAN_OPTIONS", "detect_leaks=0"};

}  // namespace

session x11_session(const xserver &server)
{
    return {session::display::x11, server.name, {}, false};
}

session wayland_session(const weston &compositor)
{
    return {session::display::wayland,
            compositor.socket,
            {{"SDL_VIDEODRIVER", "wayland"},
             {"EGL_LOG_LEVEL", "fatal"},
             {"MESA_LOG_FILE", private_runtime_dir() + "/mesa.log"}},
            false};
}

session no_display_session()
{
    return {};
}

session dummy_session()
{
    return {session::display::none,
            "",
            {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_RENDER_DRIVER", "opengl"}},
            true};
}

const std::string &private_runtime_dir()
{
    static const temp_dir dir;
    static const std::string path = [] {
        const std::string runtime = dir.path + "/runtime";
        std::filesystem::create_directory(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        return runtime;
    }();
    return path;
}

env_change session_env(const session &s)
{
    env_change env{
        {{"XDG_RUNTIME_DIR", private_runtime_dir()}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}},
        {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "SDL_VIDEODRIVER", "SDL_VIDEO_DRIVER",
         "SDL_RENDER_DRIVER", "SDL_RENDER_BATCHING", "SDL_RENDER_VSYNC"}};
    if (s.shows_on == session::display::x11) {
        env.set.emplace_back("DISPLAY", s.name);
    } else if (s.shows_on == session::display::wayland) {
        env.set.emplace_back("WAYLAND_DISPLAY", s.name);
    }
    env.set.insert(env.set.end(), s.sdl.begin(), s.sdl.end());
    if (!s.leak_check) {
        env.set.push_back(no_leak_check);
    }
    return env;
}

void enter_session(const session &s)
{
    const env_change env = session_env(s);
    for (const auto &name : env.unset) {
        unsetenv(name.c_str());
    }
    for (const auto &[name, value] : env.set) {
        setenv(name.c_str(), value.c_str(), 1);
    }
}

const std::string &visor_binary()
{
    static const std::string path = VISOR_BINARY;
    return path;
}

command viewer_command(const session &s, std::vector<std::string> args, capture output)
{
    command cmd(visor_binary(), std::move(args), session_env(s));
    cmd.output = output;
    return cmd;
}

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
