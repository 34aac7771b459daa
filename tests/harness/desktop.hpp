#pragma once

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "images.hpp"
#include "process.hpp"
#include "session.hpp"
#include "xserver.hpp"

// The desktops that users run, each started here without a screen as its
// own developers start it for their tests, and asked about a window as a
// user's tools ask it:
//   sway     headless (wlroots' headless backend, pixman), run as an
//            unprivileged user since it refuses root; its IPC (swaymsg
//            -t get_tree) reports windows, grim takes screenshots, wtype
//            types, "swaymsg kill" closes. Its Xwayland serves X clients.
//   mutter   GNOME's window manager: nested in a private Xvfb on Wayland,
//            or as the X window manager of one. Without gnome-shell it
//            reports nothing of a Wayland client's window: there the
//            screenshot alone tells its size. Alt+F4 closes.
//   kwin     KDE's: kwin_wayland nested in a private Xvfb, or kwin_x11 on
//            one. Its scripting interface (over its D-Bus session) reports
//            a Wayland client's window and closes it.
//   xfwm4    Xfce's, on a private Xvfb.
// An X window manager reports its windows in _NET_CLIENT_LIST, whether it
// lets them be resized in _NET_WM_ALLOWED_ACTIONS, and closes one on
// _NET_CLOSE_WINDOW, as pagers and wmctrl ask it to.
enum class desktop_kind { sway, mutter, kwin, xfwm4 };
// How the viewer meets the desktop: natively on Wayland, or on X (the
// desktop's Xwayland, or the X server it manages).
enum class client_display { wayland, x11 };

// A client's window as the desktop reports it.
struct desktop_window {
    int width = 0;  // of the client's own area, without the desktop's frame
    int height = 0;
    bool fixed_size = false;  // the desktop lets no one resize it
    std::string how;          // what the desktop said, for messages
    std::string title;
};

struct desktop {
    desktop(desktop_kind kind, client_display via);
    desktop(const desktop &) = delete;
    desktop &operator=(const desktop &) = delete;
    ~desktop();

    desktop_kind kind;
    client_display via;
    std::string version;  // as the desktop gives it
    std::string failure;  // why it could not be had; empty once it runs

    // How a viewer is started on it.
    session viewer_session() const;
    // The desktop's whole output.
    screen_shot screenshot() const;
    // Whether it reports a client's window at all, and then pid's window, or
    // nothing while it has none (or the reason in why).
    bool reports_windows() const;
    std::optional<desktop_window> window_of(pid_t pid, std::string &why) const;
    // Escape to the window with the keyboard focus; the desktop's own close
    // of pid's window. Empty, or why it could not be done.
    std::string press_escape() const;
    std::string close(pid_t pid) const;

  private:
    temp_dir dir;
    std::unique_ptr<xserver> host;  // the X screen it manages or nests in
    child_process bus;              // its D-Bus session
    child_process process;
    child_process keyboard;       // sway's, plugged in for the whole session
    std::string wayland_display;  // an absolute socket path
    std::string x_display;        // where X clients go
    std::string swaysock;
    mutable int scripts = 0;

    void start_sway();
    void start_on_host();
    void point_into_nested_window() const;
    std::string kwin_script(pid_t pid, const std::string &action, std::string &reply) const;
};

const char *name_of(desktop_kind kind);
const char *name_of(client_display via);
