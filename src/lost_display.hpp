#pragma once

#include <SDL.h>

// Tells the user once that the display server went away under the viewer, wherever it
// meets the loss; SDL 2 shows it only as Xlib's exit, a quit request, a crash or a hang.

struct wl_display;

// Writes the message once; later calls do nothing.
void report_lost_display() noexcept;

// From the display stage's start: a lost X server is reported where Xlib
// meets it, and a write to it no longer ends the viewer by SIGPIPE.
void watch_for_lost_display();

// Around SDL's set-up: arm before SDL_Init, narrow to the chosen display
// once SDL_Init has chosen one, and once the window and renderer exist
// keep it over the shown window (on Wayland; elsewhere it is disarmed);
// disarm it where the run goes no further, and at the end.
void arm_setup_guard();
void watch_only_the_chosen_display();
void disarm_guard();

// A set-up step that failed because its display server went away says so
// in place of its own message; true once it has.
[[nodiscard]] bool told_lost_display() noexcept;

// A shown window's connection, as far as the viewer watches it itself.
struct display_connection {
    wl_display *wayland = nullptr;  // none on X, where Xlib tells
};

[[nodiscard]] display_connection connection_of(SDL_Window *window);
void guard_the_shown_window(display_connection connection);

// True once the compositor has closed the connection (see lost_display.cpp).
[[nodiscard]] bool connection_lost(display_connection connection);
