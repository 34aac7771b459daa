#pragma once

#include <string>
#include <sys/types.h>

#include <X11/Xlib.h>

#include "process.hpp"

// A private Xvfb, and what a user and a window manager do on it: find a
// window, read its geometry, title and pixels, press keys and click through
// the XTEST extension, ask the window to close, ping it.

// Xvfb on a free display number from :100 up with one screen of width x
// height, started by the constructor in this process's own display space
// (display_space.hpp), with a connection of this process's; the destructor
// ends both. When it cannot be had, failure says why.
struct xserver {
    xserver(int width, int height);
    xserver(const xserver &) = delete;
    xserver &operator=(const xserver &) = delete;
    ~xserver();

    int width;
    int height;
    std::string name;  // ":N", for DISPLAY
    Display *display = nullptr;
    std::string failure;
    child_process process;
};

// Reads the display number that an X server started with -displayfd writes
// on fd once it is ready, until the line ends, the pipe does (the server
// has died) or timeout_s passes; true once the line is whole.
bool read_display_number(int fd, std::string &number, double timeout_s);
// Whether an X server holds display number: its lock file, its socket's
// path, or a listener on its abstract socket (another root's server, whose
// files this root does not see).
bool x_display_held(int number);

// The viewable top-level window whose _NET_WM_PID is pid, or 0 after timeout_s.
Window find_window(Display *display, pid_t pid, double timeout_s);
bool window_exists(Display *display, Window window);
// A window property's items as Xlib hands them over (items of format 32 as
// longs), or nothing when it is missing or of another type or format.
std::string read_property(Display *display, Window window, const char *name, Atom type, int format,
                          long max_items);
// Whether the window's _NET_WM_PID is pid.
bool window_pid_is(Display *display, Window window, pid_t pid);

struct geometry {
    int x = 0;  // of the drawable area, relative to the screen
    int y = 0;
    int width = 0;
    int height = 0;
};
geometry window_geometry(Display *display, Window window);

// The smallest and largest sizes the window lets the window manager give it
// (WM_NORMAL_HINTS); 0 where it sets no bound.
struct size_bounds {
    int min_width = 0;
    int min_height = 0;
    int max_width = 0;
    int max_height = 0;
};
size_bounds window_size_bounds(Display *display, Window window);

// The UTF-8 _NET_WM_NAME and the plain WM_NAME.
std::string window_utf8_title(Display *display, Window window);
std::string window_title(Display *display, Window window);

// The window's drawable area, or the given rectangle of it, as 3 bytes (red,
// green, blue) per pixel, rows top to bottom.
std::string capture_rgb(Display *display, Window window);
std::string capture_rgb(Display *display, Window window, int x, int y, int width, int height);

// Three bytes as rrggbb.
std::string hex_colour(const std::string &rgb);
// Names the first pixel where got differs from want (3 bytes a pixel, w
// pixels a row), for a readable failure.
std::string first_difference(const std::string &want, const std::string &got, int w);

void focus(Display *display, Window window);
void key(Display *display, const char *keysym_name, bool press);
// Presses and releases the key.
void press_key(Display *display, const char *keysym_name);
// Presses and releases a pointer button where the pointer is.
void button(Display *display, unsigned int number);
// At x, y of the window.
void click(Display *display, Window window, int x, int y, unsigned int number);
// To x, y on the screen.
void move_pointer(Display *display, int x, int y);
// What a window manager sends when the user closes the window.
void request_close(Display *display, Window window);

// A window manager's _NET_WM_PING, with stamp as its timestamp: a client
// that reads its events answers by sending it back to the root window.
void send_ping(Display *display, Window window, long stamp);
// A connection of its own that sees those answers, so that the events it
// collects do not mix with the caller's.
Display *open_ping_listener(const std::string &name);
// Reads what the listener has received without waiting; true once the
// answer to stamp is among it.
bool ping_answered(Display *listener, long stamp);
// Pings window with stamp and waits up to timeout_s for the answer; false
// when none came, or the window went first.
bool ping_round_trip(Display *display, Display *listener, Window window, long stamp,
                     double timeout_s);
