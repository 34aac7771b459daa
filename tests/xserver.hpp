#pragma once

#include <string>
#include <sys/types.h>

#include <X11/Xlib.h>

// A private Xvfb for the tests, and what they do on it as a user would: find
// the viewer's window, read its geometry, title and pixels, press keys and
// click through the XTEST extension.

struct xserver {
    pid_t pid = -1;
    std::string name;  // ":N", for DISPLAY
    Display *display = nullptr;
    int width = 0;
    int height = 0;
};

// Starts Xvfb on a free display number; on failure returns false and says why.
bool start_xserver(xserver &server, int width, int height, std::string &why);
void stop_xserver(xserver &server);

// The viewable top-level window whose _NET_WM_PID is pid, or 0 after timeout_s.
Window find_window(Display *display, pid_t pid, double timeout_s);
bool window_exists(Display *display, Window window);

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

void focus(Display *display, Window window);
void key(Display *display, const char *keysym_name, bool press);
void click(Display *display, Window window, int x, int y, unsigned int button);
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
