// The sockets that the viewer watches while SDL sets up, from DISPLAY and
// WAYLAND_DISPLAY as a user's session sets them. A wrong path is a server
// that is never watched: a lost display then hangs the set-up.

#include <string>

#include <gtest/gtest.h>

#include "display_sockets.hpp"

namespace {

struct x_row {
    const char *display;
    std::string socket;
};

TEST(DisplaySockets, XServerOfEachDisplay)
{
    const x_row rows[] = {
        {":0", "/tmp/.X11-unix/X0"},
        {":1.0", "/tmp/.X11-unix/X1"},
        {":12.3", "/tmp/.X11-unix/X12"},
        {"unix:2", "/tmp/.X11-unix/X2"},
        {"unix:2.1", "/tmp/.X11-unix/X2"},
        // Over the network, or no display number: nothing on this machine.
        {"host:0", ""},
        {"localhost:10.0", ""},
        {":", ""},
        {":.0", ""},
        {":1x", ""},
        {"", ""},
        {nullptr, ""},
    };
    for (const x_row &row : rows) {
        EXPECT_EQ(x_server_socket(row.display), row.socket)
            << "DISPLAY=" << (row.display == nullptr ? "(unset)" : row.display);
    }
}

struct wayland_row {
    const char *wayland_display;
    const char *runtime_dir;
    std::string socket;
};

TEST(DisplaySockets, CompositorOfEachWaylandDisplay)
{
    const wayland_row rows[] = {
        {"wayland-1", "/run/user/1000", "/run/user/1000/wayland-1"},
        {nullptr, "/run/user/1000", "/run/user/1000/wayland-0"},
        {"", "/run/user/1000", "/run/user/1000/wayland-0"},
        {"/tmp/kiosk/wayland-5", nullptr, "/tmp/kiosk/wayland-5"},
        {"/tmp/kiosk/wayland-5", "/run/user/1000", "/tmp/kiosk/wayland-5"},
        // A name with nowhere to look for it.
        {"wayland-1", nullptr, ""},
        {"wayland-1", "", ""},
    };
    for (const wayland_row &row : rows) {
        EXPECT_EQ(compositor_socket(row.wayland_display, row.runtime_dir), row.socket)
            << "WAYLAND_DISPLAY=" << (row.wayland_display ? row.wayland_display : "(unset)")
            << " XDG_RUNTIME_DIR=" << (row.runtime_dir ? row.runtime_dir : "(unset)");
    }
}

}  // namespace
