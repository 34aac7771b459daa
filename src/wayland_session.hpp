#pragma once

#include <string>

// Whether a Wayland session's compositor can take the viewer's window, asked
// before SDL starts: SDL 2 (Debian 12's 2.26, 13's 2.32) takes X first
// wherever DISPLAY is set, as a Wayland session sets it for its Xwayland,
// and then meets a fractional scale through Xwayland, which scales an X
// window itself; and where SDL takes Wayland, a compositor that takes the
// connection and never answers holds SDL's set-up for ever.

enum class session_compositor {
    // No Wayland session: WAYLAND_DISPLAY unset or empty and
    // XDG_SESSION_TYPE not "wayland"; or the session's compositor handed
    // over as a descriptor (WAYLAND_SOCKET), which only SDL may take; or no
    // compositor at the session's socket, where SDL fails to connect and
    // goes on to the next driver by itself.
    none,
    // It answered with what SDL's Wayland driver needs for a window
    // (wl_compositor, xdg_wm_base), and a keyboard SDL can take.
    answers,
    // It took the connection and did not answer within a few seconds, or
    // answered and then dropped it.
    silent,
    // It answered without wl_compositor or xdg_wm_base.
    lacking,
    // Its seat offers a keyboard without a keymap (sway 1.7 after a virtual
    // keyboard came and went), with whose first modifiers SDL before 2.30.1
    // (Debian 12's 2.26) crashes; see viewer.cpp.
    keyboard_without_keymap,
};

// For the session that WAYLAND_DISPLAY, XDG_RUNTIME_DIR and
// XDG_SESSION_TYPE name, on a connection of its own, closed again.
[[nodiscard]] session_compositor ask_session_compositor();

// The session's compositor socket (the path that WAYLAND_DISPLAY names, or
// wayland-0 in XDG_RUNTIME_DIR), or empty.
[[nodiscard]] std::string session_compositor_socket();
