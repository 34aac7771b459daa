#pragma once

#include <string>

#include "process.hpp"
#include "xserver.hpp"

// weston, a Wayland compositor, on its X11 backend nested in a private Xvfb
// a little wider than its output, with its pixman renderer (no GPU) and its
// socket in the runtime directory that every viewer of this program gets.
// Started by the constructor and ready once its output shows the desktop;
// the destructor ends it. When it cannot be had, failure says why.
//
// The compositor places windows itself, so a picture is looked for in a
// screenshot of its output. Keys (press_key on x.display) and clicks go
// through XTEST to weston's X window, which weston passes to the window
// under its pointer or with its keyboard focus.
struct weston {
    // With trace_protocol, weston notes on its stderr (err_path) each
    // request its clients make (WAYLAND_DEBUG=server).
    weston(int width, int height, bool trace_protocol = false);
    weston(const weston &) = delete;
    weston &operator=(const weston &) = delete;
    ~weston();

    // The desktop's colour, set in weston.ini: no panel, no background image.
    static constexpr const char *background = "\x20\x40\x60";
    static constexpr const char *socket = "visor-test";

    int width;  // of weston's output, at the top left of the X screen
    int height;
    xserver x;
    temp_dir config_dir;
    std::string failure;
    child_process process;

    // The whole output, 3 bytes (red, green, blue) per pixel.
    std::string screenshot() const;
    std::string pixel(const std::string &shot, int px, int py) const;
    // Where shot shows the w x h picture whole, if it does.
    bool find_picture(const std::string &shot, const std::string &picture, int w, int h, int &px,
                      int &py) const;
    // A click of the mouse button number (1: the left one) at px, py.
    void click(int px, int py, unsigned int number = 1) const;
};
