#include "wayland_decorations.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <link.h>
#include <wayland-client.h>

#include "xdg-decoration-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace {

struct decoration_probe {
    wl_compositor *compositor = nullptr;
    xdg_wm_base *wm_base = nullptr;
    zxdg_decoration_manager_v1 *decoration_manager = nullptr;
    std::uint32_t mode = 0;  // the compositor's answer; 0 until it comes
    bool configured = false;
};

void on_global(void *data, wl_registry *registry, std::uint32_t name, const char *interface,
               std::uint32_t /*version*/)
{
    auto *probe = static_cast<decoration_probe *>(data);
    if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
        probe->compositor = static_cast<wl_compositor *>(
            wl_registry_bind(registry, name, &wl_compositor_interface, 1));
    } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
        probe->wm_base =
            static_cast<xdg_wm_base *>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    } else if (std::strcmp(interface, zxdg_decoration_manager_v1_interface.name) == 0) {
        probe->decoration_manager = static_cast<zxdg_decoration_manager_v1 *>(
            wl_registry_bind(registry, name, &zxdg_decoration_manager_v1_interface, 1));
    }
}

void on_global_remove(void * /*data*/, wl_registry * /*registry*/, std::uint32_t /*name*/)
{
}

const wl_registry_listener registry_listener = {on_global, on_global_remove};

void on_ping(void * /*data*/, xdg_wm_base *wm_base, std::uint32_t serial)
{
    xdg_wm_base_pong(wm_base, serial);
}

const xdg_wm_base_listener wm_base_listener = {on_ping};

void on_surface_configure(void *data, xdg_surface * /*surface*/, std::uint32_t /*serial*/)
{
    static_cast<decoration_probe *>(data)->configured = true;
}

const xdg_surface_listener surface_listener = {on_surface_configure};

void on_decoration_configure(void *data, zxdg_toplevel_decoration_v1 * /*decoration*/,
                             std::uint32_t mode)
{
    static_cast<decoration_probe *>(data)->mode = mode;
}

const zxdg_toplevel_decoration_v1_listener decoration_listener = {on_decoration_configure};

// The compositor answers a toplevel's first commit with its first
// configure, the decoration's mode before it. wlroots sends it once its
// event loop is idle, after the reply to the round trip that carried the
// commit: a second round trip has it. A compositor that sends none by the
// fourth is taken as drawing its decorations itself, as SDL then finds.
constexpr int configure_round_trips = 4;

// Asks as SDL does as it makes the window: the toplevel's first commit
// carries a decoration object with no mode of its own, and the compositor's
// first answer is its own preference (labwc set to client-side decorations
// answers a request for server-side ones with server-side ones, but SDL's
// window, which makes that request only later, with client-side ones).
std::uint32_t decoration_mode(wl_display *display, decoration_probe &probe)
{
    wl_surface *surface = wl_compositor_create_surface(probe.compositor);
    xdg_surface *shell_surface = xdg_wm_base_get_xdg_surface(probe.wm_base, surface);
    xdg_surface_add_listener(shell_surface, &surface_listener, &probe);
    xdg_toplevel *toplevel = xdg_surface_get_toplevel(shell_surface);
    zxdg_toplevel_decoration_v1 *decoration =
        zxdg_decoration_manager_v1_get_toplevel_decoration(probe.decoration_manager, toplevel);
    zxdg_toplevel_decoration_v1_add_listener(decoration, &decoration_listener, &probe);
    wl_surface_commit(surface);
    for (int trip = 0; trip < configure_round_trips && !probe.configured; ++trip) {
        if (wl_display_roundtrip(display) < 0) {
            break;
        }
    }
    zxdg_toplevel_decoration_v1_destroy(decoration);
    xdg_toplevel_destroy(toplevel);
    xdg_surface_destroy(shell_surface);
    wl_surface_destroy(surface);
    return probe.configured ? probe.mode : 0;
}

}  // namespace

decorations_answer compositor_decorations()
{
    wl_display *display = wl_display_connect(nullptr);
    if (display == nullptr) {
        return decorations_answer::compositor_draws;
    }
    decoration_probe probe;
    wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &probe);
    decorations_answer answer = decorations_answer::compositor_draws;
    if (wl_display_roundtrip(display) >= 0 && probe.compositor != nullptr
        && probe.wm_base != nullptr) {
        if (probe.decoration_manager == nullptr) {
            answer = decorations_answer::not_offered;
        } else {
            xdg_wm_base_add_listener(probe.wm_base, &wm_base_listener, &probe);
            if (decoration_mode(display, probe) == ZXDG_TOPLEVEL_DECORATION_V1_MODE_CLIENT_SIDE) {
                answer = decorations_answer::client_draws;
            }
        }
    }
    if (probe.decoration_manager != nullptr) {
        zxdg_decoration_manager_v1_destroy(probe.decoration_manager);
    }
    if (probe.wm_base != nullptr) {
        xdg_wm_base_destroy(probe.wm_base);
    }
    if (probe.compositor != nullptr) {
        wl_compositor_destroy(probe.compositor);
    }
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return answer;
}

namespace {

// The libdecor that SDL loads, found as SDL finds it: its file is named
// libdecor-0.so.0.<100 x minor>.<micro> (0.1.1: libdecor-0.so.0.100.1).
bool libdecor_0_1()
{
    void *library = dlopen("libdecor-0.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) {
        return false;
    }
    std::string file;
    link_map *map = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, static_cast<void *>(&map)) == 0 && map != nullptr
        && map->l_name != nullptr) {
        if (char *path = realpath(map->l_name, nullptr); path != nullptr) {
            file = path;
            std::free(path);
        }
    }
    dlclose(library);
    const std::string stem = "libdecor-0.so.0.";
    const std::size_t at = file.rfind(stem);
    if (at == std::string::npos) {
        return false;
    }
    const long minor = std::strtol(file.c_str() + at + stem.size(), nullptr, 10);
    return minor >= 100 && minor < 200;
}

// libdecor 0.1's cairo plugin: four buttons of 32 pixels, and 56 pixels.
constexpr int libdecor_0_1_min_w = 128;
constexpr int libdecor_0_1_min_h = 56;

}  // namespace

bool libdecor_title_bar_fits(int w, int h)
{
    return (w >= libdecor_0_1_min_w && h >= libdecor_0_1_min_h) || !libdecor_0_1();
}
