/*
 * Builds socket paths from text alone; neither function looks whether the socket exists.
 */
#include "display_sockets.hpp"

std::string compositor_socket(const char *wayland_display, const char *runtime_dir)
{
    const char *name = wayland_display;
    if (name == nullptr || name[0] == '\0') {
        name = "wayland-0";
    }
    if (name[0] == '/') {
        return name;
    }
    return runtime_dir == nullptr || runtime_dir[0] == '\0' ? ""
                                                            : std::string(runtime_dir) + "/" + name;
}

std::string x_server_socket(const char *display)
{
    if (display == nullptr) {
        return "";
    }
    std::string name = display;
    if (name.rfind("unix:", 0) == 0) {
        // The colon stays, so "unix:1" becomes ":1" and passes the check below.
        name.erase(0, 4);
    }
    if (name.size() < 2 || name[0] != ':') {
        return "";
    }
    const std::size_t digits = name.find_first_not_of("0123456789", 1);
    if (digits == 1 || (digits != std::string::npos && name[digits] != '.')) {
        return "";
    }
    // For ":10.2" digits is 3, so two characters are taken; for ":0" it is npos, and substr stops
    // at the string's end.
    return "/tmp/.X11-unix/X" + name.substr(1, digits - 1);
}
