#pragma once

// Asks the Wayland compositor, before SDL makes the window, who draws a
// window's title bar: SDL 2 finds out only from the shown window, too late.

// True where the compositor that WAYLAND_DISPLAY names offers xdg-decoration
// and answers a toplevel's request for server-side decorations with
// client-side ones (cage; labwc set to client-side decorations); false
// where it draws them itself, offers no xdg-decoration, or cannot be asked.
// Asked on a connection of its own, with a toplevel that is never shown.
[[nodiscard]] bool compositor_leaves_decorations_to_clients();
