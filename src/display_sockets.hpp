#pragma once

#include <string>

// The local sockets of the display servers that DISPLAY and WAYLAND_DISPLAY
// name, as libX11 and libwayland find them; text in, paths out.

// The compositor's socket for WAYLAND_DISPLAY wayland_display (wayland-0
// where unset or empty): itself where it is a path, else a name in the
// XDG_RUNTIME_DIR runtime_dir; empty where there is no such folder.
[[nodiscard]] std::string compositor_socket(const char *wayland_display, const char *runtime_dir);

// The local X server's socket for DISPLAY ":N", ":N.S" or "unix:N"; empty
// for a server reached over the network, or for no display number.
[[nodiscard]] std::string x_server_socket(const char *display);
