#pragma once

// The scale that an X desktop publishes to its clients, read as the toolkits
// read it. SDL 2 does not tell it at all, and SDL 3 reads it in another order.

// The desktop's scale on the X display that DISPLAY names, on a connection
// of its own; 1 where nothing is published or the display cannot be opened.
[[nodiscard]] double x11_desktop_scale();
