#include "wayland_session.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <wayland-client.h>

#include "display_sockets.hpp"
#include "xdg-shell-client-protocol.h"

namespace {

// A compositor answers a round trip at once, and a busy machine may hold it
// up for a moment; one that has not answered all of the questions below in
// this time would hold SDL's set-up for ever.
constexpr std::chrono::seconds answer_time{5};
using clock_type = std::chrono::steady_clock;

struct session_probe {
    bool compositor = false;
    bool wm_base = false;
    wl_seat *seat = nullptr;
    wl_keyboard *keyboard = nullptr;
    bool keymap = false;  // an XKB keymap for the keyboard came
};

void on_global(void *data, wl_registry *registry, std::uint32_t name, const char *interface,
               std::uint32_t version)
{
    auto *probe = static_cast<session_probe *>(data);
    if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
        probe->compositor = true;
    } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
        probe->wm_base = true;
    } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && probe->seat == nullptr) {
        probe->seat = static_cast<wl_seat *>(
            wl_registry_bind(registry, name, &wl_seat_interface, version < 4 ? version : 4));
    }
}

void on_global_remove(void * /*data*/, wl_registry * /*registry*/, std::uint32_t /*name*/)
{
}

const wl_registry_listener registry_listener = {on_global, on_global_remove};

void on_keymap(void *data, wl_keyboard * /*keyboard*/, std::uint32_t format, int fd,
               std::uint32_t /*size*/)
{
    close(fd);
    static_cast<session_probe *>(data)->keymap = format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1;
}

void on_enter(void * /*data*/, wl_keyboard * /*keyboard*/, std::uint32_t /*serial*/,
              wl_surface * /*surface*/, wl_array * /*keys*/)
{
}

void on_leave(void * /*data*/, wl_keyboard * /*keyboard*/, std::uint32_t /*serial*/,
              wl_surface * /*surface*/)
{
}

void on_key(void * /*data*/, wl_keyboard * /*keyboard*/, std::uint32_t /*serial*/,
            std::uint32_t /*time*/, std::uint32_t /*key*/, std::uint32_t /*state*/)
{
}

void on_modifiers(void * /*data*/, wl_keyboard * /*keyboard*/, std::uint32_t /*serial*/,
                  std::uint32_t /*depressed*/, std::uint32_t /*latched*/, std::uint32_t /*locked*/,
                  std::uint32_t /*group*/)
{
}

void on_repeat_info(void * /*data*/, wl_keyboard * /*keyboard*/, std::int32_t /*rate*/,
                    std::int32_t /*delay*/)
{
}

const wl_keyboard_listener keyboard_listener = {on_keymap, on_enter,     on_leave,
                                                on_key,    on_modifiers, on_repeat_info};

void on_capabilities(void *data, wl_seat *seat, std::uint32_t capabilities)
{
    auto *probe = static_cast<session_probe *>(data);
    if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && probe->keyboard == nullptr) {
        probe->keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(probe->keyboard, &keyboard_listener, probe);
    }
}

void on_seat_name(void * /*data*/, wl_seat * /*seat*/, const char * /*name*/)
{
}

const wl_seat_listener seat_listener = {on_capabilities, on_seat_name};

void on_done(void *data, wl_callback *callback, std::uint32_t /*serial*/)
{
    *static_cast<bool *>(data) = true;
    wl_callback_destroy(callback);
}

const wl_callback_listener done_listener = {on_done};

// One round trip, as wl_display_roundtrip makes it, but given up at the
// deadline: true once the compositor has answered everything asked before.
bool round_trip(wl_display *display, clock_type::time_point deadline)
{
    bool done = false;
    wl_callback *callback = wl_display_sync(display);
    wl_callback_add_listener(callback, &done_listener, &done);
    while (!done) {
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd connection{wl_display_get_fd(display), POLLIN, 0};
        const int ready = poll(&connection, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Readable, so that the read in dispatch does not wait.
        if (ready <= 0 || wl_display_dispatch(display) < 0) {
            break;
        }
    }
    if (!done) {
        wl_callback_destroy(callback);
    }
    return done;
}

session_compositor ask(wl_display *display)
{
    const auto deadline = clock_type::now() + answer_time;
    session_probe probe;
    wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &probe);
    // The globals; then the seat's capabilities, where the keyboard is asked
    // for; then the keyboard's keymap, which a compositor sends at once.
    bool answered = round_trip(display, deadline);
    if (answered && probe.seat != nullptr) {
        wl_seat_add_listener(probe.seat, &seat_listener, &probe);
        answered = round_trip(display, deadline) && round_trip(display, deadline);
    }
    session_compositor found = !answered                             ? session_compositor::silent
                               : !probe.compositor || !probe.wm_base ? session_compositor::lacking
                               : probe.keyboard != nullptr && !probe.keymap
                                   ? session_compositor::keyboard_without_keymap
                                   : session_compositor::answers;
    if (probe.keyboard != nullptr) {
        wl_keyboard_destroy(probe.keyboard);
    }
    if (probe.seat != nullptr) {
        wl_seat_destroy(probe.seat);
    }
    wl_registry_destroy(registry);
    return found;
}

}  // namespace

std::string session_compositor_socket()
{
    return compositor_socket(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_RUNTIME_DIR"));
}

session_compositor ask_session_compositor()
{
    const char *name = std::getenv("WAYLAND_DISPLAY");
    const char *type = std::getenv("XDG_SESSION_TYPE");
    const bool wayland_session = (name != nullptr && name[0] != '\0')
                                 || (type != nullptr && std::strcmp(type, "wayland") == 0);
    // Only the socket that libwayland would find: without one (no runtime
    // folder for a name) libwayland would say so on stderr itself.
    const std::string socket = session_compositor_socket();
    struct stat st;
    if (!wayland_session || std::getenv("WAYLAND_SOCKET") != nullptr || socket.empty()
        || stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return session_compositor::none;
    }
    wl_display *display = wl_display_connect(nullptr);
    if (display == nullptr) {
        return session_compositor::none;
    }
    const session_compositor found = ask(display);
    wl_display_disconnect(display);
    return found;
}
