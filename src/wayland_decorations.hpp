#pragma once

// Asks the Wayland compositor, before SDL makes the window, who draws a
// window's title bar, and whether libdecor's would fit it: SDL 2 finds out
// only from the shown window, too late.

// The compositor's first answer about a toplevel's decorations, asked as
// SDL asks as it makes a window, on a connection of its own with a toplevel
// that is never shown.
enum class decorations_answer {
    compositor_draws,  // sway, KWin, labwc; or the compositor cannot be asked
    client_draws,      // cage; labwc set to client-side decorations
    not_offered,       // no xdg-decoration: SDL takes libdecor's (weston, GNOME)
};

// For the compositor that WAYLAND_DISPLAY names.
[[nodiscard]] decorations_answer compositor_decorations();

// Whether libdecor's title bar can frame a window of w x h: libdecor 0.1
// (Debian 12) asks a window's content to be at least 128x56, room for its
// title bar and its buttons, and frees its plugin while the window still
// uses it where a fixed window is smaller (see viewer.cpp). True with
// libdecor 0.2 and later, and where there is no libdecor.
[[nodiscard]] bool libdecor_title_bar_fits(int w, int h);
