#pragma once

#include <functional>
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
// user's tools ask it. Each desktop family is a recipe (desktop_recipes()):
// how it is hosted and started, when it is ready, how it reports a window,
// takes a screenshot, presses a key and closes a window, which displays and
// scales it serves, its Debian packages and the releases that ship it. The
// tests go through the interface below and never ask which desktop they
// have.

// How the viewer meets the desktop: natively on Wayland; on X (the
// desktop's Xwayland, or the X server it manages); or as in a user's
// session of a Wayland desktop, with both DISPLAY and WAYLAND_DISPLAY set
// and SDL left to choose.
enum class client_display { wayland, x11, chosen_by_sdl };
const char *name_of(client_display via);

// How a desktop's session tells its X clients the scale of its screen:
// the desktop's own settings daemon or tool, as its session runs it.
enum class x_scale_source {
    none,
    // GNOME's settings daemon (gsd-xsettings): XSETTINGS, and Xft.dpi in
    // the X resources.
    gnome_settings_daemon,
    // Plasma's session: xrdb with Xft.dpi, and Gdk/WindowScalingFactor
    // through xsettingsd, as its GTK settings module writes it.
    plasma_session,
    // Xfce's settings daemon (xfsettingsd), from xfconf's window scaling:
    // XSETTINGS alone.
    xfce_settings_daemon,
    // Xft.dpi alone, in the X resources that the session's xrdb loads.
    x_resources,
};

// A client's window as the desktop reports it.
struct desktop_window {
    // Of the client's own area, without the desktop's frame, in the
    // desktop's units: on a scaled output, screen pixels over the scale;
    // on X, where clients draw at the whole scale the desktop publishes,
    // screen pixels over that.
    int width = 0;
    int height = 0;
    // On X, where the desktop put the client's own area and the window's
    // frame (the client's, where it has none), in screen pixels.
    int x = 0;
    int y = 0;
    int frame_x = 0;
    int frame_y = 0;
    bool fixed_size = false;  // the desktop lets no one resize it
    bool focused = false;     // it has the keyboard focus
    // How the client speaks to the desktop ("wayland", "x11"), where the
    // desktop tells.
    std::string protocol;
    std::string how;  // what the desktop said, for messages
    std::string title;
};

// A running desktop. What every desktop has (its folder, its D-Bus session,
// its own process, the X server it is hosted on) is here; each recipe adds
// what its own kind needs.
struct desktop {
    desktop(const desktop &) = delete;
    desktop &operator=(const desktop &) = delete;
    // Ends the desktop gracefully first, then what is left of it (stop()).
    virtual ~desktop();

    client_display via;
    double scale;
    std::string version;       // as the desktop gives it
    std::string failure;       // why it could not be had; empty once it runs
    double ready_after_s = 0;  // from its start to ready (or to its failure)
    // Set when the desktop hung while starting through a fault of its own
    // that a second start does not meet (GNOME Shell 43's, see desktop_gnome.cpp):
    // it may be started again.
    bool hung_at_start = false;
    // Its own process, while it runs.
    pid_t pid() const
    {
        return process.pid;
    }

    // How a viewer is started on it.
    virtual session viewer_session() const;
    // How long the desktop itself took to be ready, and where its clients
    // go (X's display, Wayland's socket), for messages.
    std::string displays() const;
    // The desktop's whole output, in screen pixels.
    virtual screen_shot screenshot() const = 0;
    // pid's window, or nothing while it has none (and the reason in why).
    virtual std::optional<desktop_window> window_of(pid_t pid, std::string &why) const = 0;
    // Escape to the window with the keyboard focus; the desktop's own close
    // of pid's window. Empty, or why it could not be done.
    virtual std::string press_escape() const = 0;
    virtual std::string close(pid_t pid) const = 0;
    // The desktop's scale told to its X clients as source tells it, where
    // the viewer meets it on X at a scale other than 1; empty, or why it
    // could not be. What was published, for messages, goes in published.
    std::string publish_x_scale(x_scale_source source, std::string &published);

  protected:
    desktop(client_display via, double scale);

    // Starts cmd into child and waits up to timeout_s until ready() holds
    // or the child has ended. On failure sets failure: which of the two,
    // hint (the packages it needs), and what the child said.
    bool launch(child_process &child, const command &cmd, const std::string &name,
                const std::function<bool()> &ready, double timeout_s, const std::string &hint);
    // The home and runtime folders (home(), runtime()), owned by user when
    // the desktop runs as one (sway and GNOME Shell refuse root, or run a
    // user's session): nobody, when this process is root.
    bool make_user_folders(bool as_user);
    std::string home() const;
    std::string runtime() const;
    // What the desktop and the services it starts see of a user's session:
    // the home and runtime folders, and the folders for configuration,
    // cache and data in the home.
    environment user_env() const;
    // A D-Bus daemon with args, as the desktop's user, listening on socket.
    bool start_bus(child_process &daemon, std::vector<std::string> args, const std::string &socket,
                   const environment &env);
    // A session bus at runtime()/bus, and env with its address.
    bool start_session_bus(environment &env);
    // A method of dest's on that bus, called as the desktop's user, as a
    // user's tools call it (dbus-send).
    run_result bus_call(const std::string &dest, const std::string &object,
                        const std::string &method, const std::vector<std::string> &args) const;
    // A private Xvfb of width x height to host the desktop.
    bool start_host(int width, int height);

    temp_dir dir;
    std::unique_ptr<xserver> host;  // the X screen it manages or nests in
    child_process bus;              // its D-Bus session
    child_process system_bus;       // and a system bus, where it needs one
    child_process process;          // the desktop itself
    // A further service of its own (a keyboard), stopped before the
    // desktop, in the order they were added; the buses go after it.
    child_process &add_helper();
    std::vector<std::unique_ptr<child_process>> helpers;
    environment x_client_environment() const;
    std::string wayland_display;  // an absolute socket path
    std::string x_display;        // where X clients go
    std::string xauthority;       // and their authority file, where it needs one
    std::optional<std::pair<uid_t, gid_t>> user;
};

// One way a recipe meets its clients: the display, the output's scales for
// it, and the smallest image whose window it frames exactly on it.
struct desktop_way {
    client_display via;
    std::vector<double> scales;
    int smallest_w = 4;
    int smallest_h = 3;
};

// Debian's releases as the tests tell them apart: 12, 13, and 14 for
// testing (anything newer than 13).
int debian_release();

struct desktop_recipe {
    std::string name;    // the rows' names: "sway", "marco"
    std::string serves;  // the desktops that run it, for messages
    std::vector<desktop_way> ways;
    // Its Debian packages, with what it needs at run time that a desktop
    // session of it always has; scripts/packages installs the same.
    std::vector<std::string> packages;
    // The releases that ship it (debian_release()).
    int first_release = 12;
    int last_release = 14;
    std::function<std::unique_ptr<desktop>(client_display via, double scale)> start;
    // How its session tells X clients the screen's scale.
    x_scale_source x_scale = x_scale_source::none;
    // Whether, as an X window manager, it keeps a window where SDL asks for
    // it: SDL 2 asks once, as it makes the window, and the window manager
    // puts the frame's corner there; SDL 3 (under sdl2-compat) moves the
    // window again once it is framed, by the frame's extents, which only
    // some window managers take as SDL 3 means (the client's own area at
    // the point first asked for).
    bool keeps_sdl2_position = false;
    bool keeps_sdl3_position = false;
    // Whether, on Wayland, it places a new window at the middle of its
    // output's width (its title bar shifts it down).
    bool centres_wayland_windows = false;
};

// Every desktop the viewer is tested on, in one table.
const std::vector<desktop_recipe> &desktop_recipes();

// Two wlroots compositors outside the table, which tell a user's tools
// nothing of a window (its size, focus or title): a viewer there is seen by
// its picture and its endings alone. Each serves Wayland clients alone.
// cage, a kiosk, shows its newest window over the whole output, and leaves
// decorations to its clients unless started with -d (client_side_decorations
// false); it closes no windows, and cage 0.1 (Debian 12) takes no virtual
// keyboard.
std::unique_ptr<desktop> start_cage(bool client_side_decorations);
// labwc, with its own defaults (it draws title bars itself), or set to
// leave them to its clients; its output at a whole scale, as wlr-randr sets
// it (labwc has no setting of its own for it).
std::unique_ptr<desktop> start_labwc(bool client_side_decorations, double scale);

// The X displays whose lock files in /tmp name pid as their server.
std::vector<int> x_displays_of(pid_t pid);
