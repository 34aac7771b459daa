#include "weston.hpp"

#include <csignal>
#include <cstring>
#include <filesystem>

#include "images.hpp"
#include "session.hpp"

namespace {
// X screen to the right of weston's window, where the pointer can leave it.
constexpr int pointer_margin = 32;
}  // namespace

weston::weston(int width_, int height_, bool trace_protocol)
    : width(width_), height(height_), x(width + pointer_margin, height)
{
    if (!x.failure.empty()) {
        failure = x.failure;
        return;
    }
    const std::string config = config_dir.path + "/weston.ini";
    write_file(config, "[core]\nidle-time=0\n"
                       "[shell]\nbackground-image=\nbackground-color=0xff204060\n"
                       "panel-position=none\nlocking=false\nanimation=none\n"
                       "close-animation=none\nstartup-animation=none\n");
    const std::string runtime = private_runtime_dir();
    command compositor(WESTON,
                       {"--backend=x11-backend.so", "--use-pixman",
                        std::string("--socket=") + socket, "--width=" + std::to_string(width),
                        "--height=" + std::to_string(height), "--config=" + config},
                       // weston is a client of its X server, in the same
                       // session as the viewers.
                       session_env(x11_session(x)));
    if (trace_protocol) {
        compositor.env.emplace_back("WAYLAND_DEBUG", "server");
    }
    compositor.death_signal = SIGTERM;  // weston removes its socket
    process = start(compositor);
    // Ready once its socket is there and its output shows the desktop with
    // the pointer away from the top-left corner, where weston draws it until
    // it sees the X pointer. weston follows the X pointer only once it has
    // entered weston's window: a window mapped under the pointer does not
    // always hear of it, so the X screen is wider than the window and the
    // pointer goes out and back in, to the window's bottom-right corner, away
    // from everything looked at. The keyboard goes to weston's X window,
    // which is then under the pointer.
    auto desktop_shown = [&](const std::string &shot) {
        return shot.size()
                   == 3U * static_cast<std::size_t>(width) * static_cast<std::size_t>(height)
               && pixel(shot, width / 2, height / 2) == background
               && pixel(shot, 0, height - 1) == background && pixel(shot, 0, 0) == background
               && pixel(shot, 2, 4) == background;
    };
    std::string shot;
    constexpr double start_s = 60;
    if (!wait_until(
            [&] {
                if (has_ended(process)) {
                    return true;  // seen at once, and told below
                }
                move_pointer(x.display, width + pointer_margin / 2, height - 1);
                move_pointer(x.display, width - 1, height - 1);
                shot = screenshot();
                return std::filesystem::exists(runtime + "/" + socket) && desktop_shown(shot);
            },
            start_s)
        || has_ended(process)) {
        failure =
            (has_ended(process) ? std::string("weston ended while starting")
                                : "weston did not show its desktop " + within(start_s))
            + " (is the weston package installed?); "
            + (shot.empty() ? std::string("its output could not be captured")
                            : "its output shows " + hex_colour(pixel(shot, width / 2, height / 2))
                                  + " in the middle and " + hex_colour(pixel(shot, 0, height - 1))
                                  + " at the bottom left")
            + "; weston said: "
            + (process.pid > 0 ? read_file(process.err_path)
                               : std::string(std::strerror(process.exec_error)));
    }
}

weston::~weston()
{
    if (process.pid > 0) {
        kill(process.pid, SIGTERM);
        wait_for(process, 20);
    }
}

std::string weston::screenshot() const
{
    return capture_rgb(x.display, DefaultRootWindow(x.display), 0, 0, width, height);
}

std::string weston::pixel(const std::string &shot, int px, int py) const
{
    return shot.substr(3
                           * (static_cast<std::size_t>(py) * static_cast<std::size_t>(width)
                              + static_cast<std::size_t>(px)),
                       3);
}

bool weston::find_picture(const std::string &shot, const std::string &picture, int w, int h,
                          int &px, int &py) const
{
    return ::find_picture({shot, width, height}, picture, w, h, px, py);
}

void weston::click(int px, int py, unsigned int number) const
{
    move_pointer(x.display, px, py);
    button(x.display, number);
}
