#pragma once

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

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
//   gnome    GNOME Shell, headless (--headless --virtual-monitor), run as an
//            unprivileged user with a session bus and a system bus of its
//            own; its Xwayland serves X clients. In unsafe mode it answers
//            any caller of org.gnome.Shell.Eval, which reports windows and
//            closes them, and of org.gnome.Shell.Screenshot; keys come
//            through mutter's remote desktop (org.gnome.Mutter.RemoteDesktop),
//            from a gjs helper that keeps its session open.
//   gnome_xorg  GNOME Shell as the X window manager of a private Xvfb
//            (--x11), asked as above; keys come through XTEST.
//   kwin     KDE's: kwin_wayland nested in a private Xvfb, or kwin_x11 on
//            one. Its scripting interface (over its D-Bus session) reports
//            a Wayland client's window and closes it.
//   xfwm4    Xfce's, on a private Xvfb.
// An X window manager reports its windows in _NET_CLIENT_LIST, whether it
// lets them be resized in _NET_WM_ALLOWED_ACTIONS, and closes one on
// _NET_CLOSE_WINDOW, as pagers and wmctrl ask it to.
enum class desktop_kind { sway, gnome, gnome_xorg, kwin, xfwm4 };
// How the viewer meets the desktop: natively on Wayland, or on X (the
// desktop's Xwayland, or the X server it manages).
enum class client_display { wayland, x11 };

// A client's window as the desktop reports it.
struct desktop_window {
    // Of the client's own area, without the desktop's frame, in the
    // desktop's units (on a scaled output, screen pixels over the scale).
    int width = 0;
    int height = 0;
    bool fixed_size = false;  // the desktop lets no one resize it
    // Whether it has the keyboard focus, where the desktop tells.
    std::optional<bool> focused;
    std::string how;  // what the desktop said, for messages
    std::string title;
};

struct desktop {
    // scale: the output's, 2 for a HiDPI screen (sway and GNOME Shell
    // headless only).
    desktop(desktop_kind kind, client_display via, int scale = 1);
    desktop(const desktop &) = delete;
    desktop &operator=(const desktop &) = delete;
    ~desktop();

    desktop_kind kind;
    client_display via;
    int scale;
    std::string version;  // as the desktop gives it
    std::string failure;  // why it could not be had; empty once it runs
    // GNOME Shell 43 now and then hangs for good while it starts: it spawns
    // ibus-daemon with a child-setup function written in JavaScript, and the
    // forked child never gets as far as the program. A desktop that hung so
    // may be started again.
    bool hung_at_start = false;
    // Its own process, while it runs.
    pid_t pid() const
    {
        return process.pid;
    }

    // How a viewer is started on it.
    session viewer_session() const;
    // The desktop's whole output.
    screen_shot screenshot() const;
    // pid's window, or nothing while it has none (or the reason in why).
    std::optional<desktop_window> window_of(pid_t pid, std::string &why) const;
    // Escape to the window with the keyboard focus; the desktop's own close
    // of pid's window. Empty, or why it could not be done.
    std::string press_escape() const;
    std::string close(pid_t pid) const;

  private:
    temp_dir dir;
    std::unique_ptr<xserver> host;  // the X screen it manages or nests in
    child_process bus;              // its D-Bus session
    child_process system_bus;       // GNOME Shell's
    child_process process;
    child_process keyboard;       // sway's, plugged in for the whole session, or GNOME's helper
    std::string wayland_display;  // an absolute socket path
    std::string x_display;        // where X clients go
    std::string xauthority;       // and their authority file, where it needs one
    std::string swaysock;
    std::string keys_fifo;  // GNOME's helper presses the keysyms written here
    // The unprivileged user that sway and GNOME Shell run as, when this
    // process is root.
    std::optional<std::pair<uid_t, gid_t>> user;
    mutable int scripts = 0;

    bool make_user_folders(const std::string &home, const std::string &runtime);
    bool start_bus(child_process &daemon, std::vector<std::string> args, const std::string &socket,
                   const environment &env);
    void start_sway();
    void start_gnome();
    void leave_overview();
    // no_answer: set when GNOME Shell did not answer at all.
    std::string shell_eval(const std::string &script, std::string &result,
                           bool *no_answer = nullptr) const;
    run_result shell_call(const std::string &object, const std::string &method,
                          const std::vector<std::string> &args) const;
    void start_on_host();
    void point_into_nested_window() const;
    std::string kwin_script(pid_t pid, const std::string &action, std::string &reply) const;
};

// The X displays whose lock files in /tmp name pid as their server.
std::vector<int> x_displays_of(pid_t pid);

const char *name_of(desktop_kind kind);
const char *name_of(client_display via);
