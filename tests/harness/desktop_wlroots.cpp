// cage (a kiosk: one window over the whole output) and labwc (a stacking
// compositor in openbox's way), headless (wlroots' headless backend,
// pixman), run as an unprivileged user as their users run them. Neither
// tells a user's tools about its windows: a viewer there is seen in its
// output's buffer alone (screencopy.hpp). wtype types; labwc closes the
// focused window on Alt+F4, its default binding; wlr-randr scales labwc's
// output.

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <wayland-client.h>

#include "desktop_recipes.hpp"

namespace fs = std::filesystem;

namespace {

// Whether the seat of the compositor at socket offers a keyboard, as a
// client that binds the seat sees it.
bool seat_has_keyboard(const std::string &socket)
{
    wl_display *display = wl_display_connect(socket.c_str());
    if (display == nullptr) {
        return false;
    }
    struct seat_state {
        wl_seat *seat = nullptr;
        std::uint32_t capabilities = 0;
    } state;
    static const wl_seat_listener seat_listener = {
        [](void *data, wl_seat *, std::uint32_t capabilities) {
            static_cast<seat_state *>(data)->capabilities = capabilities;
        },
        [](void *, wl_seat *, const char *) {}};
    static const wl_registry_listener registry_listener = {
        [](void *data, wl_registry *registry, std::uint32_t name, const char *interface,
           std::uint32_t) {
            auto *s = static_cast<seat_state *>(data);
            if (s->seat == nullptr && std::strcmp(interface, wl_seat_interface.name) == 0) {
                s->seat =
                    static_cast<wl_seat *>(wl_registry_bind(registry, name, &wl_seat_interface, 2));
                wl_seat_add_listener(s->seat, &seat_listener, s);
            }
        },
        [](void *, wl_registry *, std::uint32_t) {}};
    wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &state);
    wl_display_roundtrip(display);
    wl_display_roundtrip(display);
    if (state.seat != nullptr) {
        wl_seat_destroy(state.seat);
    }
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return (state.capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
}

struct wlroots_desktop : desktop {
    // For cage, client_side_decorations false is its -d: it asks its
    // clients to leave their decorations to it, where they can.
    wlroots_desktop(const std::string &program, bool client_side_decorations, double scale_)
        : desktop(client_display::wayland, scale_), kiosk(program == "cage")
    {
        // cage says its version to -v, and takes --version for an option
        // it does not know, or for the program to run.
        version = version_of(program, base_environment(), kiosk ? "-v" : "--version");
        if (!make_user_folders(true)) {
            return;
        }
        // Each runs a program of the session's as it starts, one that says
        // where the compositor listens. cage ends with its program, which
        // says its pid and stays; labwc starts its own detached, and one
        // that stayed would outlast it.
        const std::string ready = home() + "/ready";
        const std::string session_program =
            "printf \"%s\\n%s\\n\" \"$WAYLAND_DISPLAY\" $$ > ready.tmp && mv ready.tmp ready"
            + std::string(kiosk ? " && exec sleep 3600" : "");
        std::vector<std::string> args;
        if (kiosk) {
            args = {"--", "sh", "-c", session_program};
            if (!client_side_decorations) {
                args.insert(args.begin(), "-d");
            }
        } else {
            // labwc's own defaults, but for the decorations where asked.
            fs::create_directory(home() + "/labwc");
            write_file(home() + "/labwc/rc.xml",
                       client_side_decorations
                           ? "<?xml version=\"1.0\"?>\n<labwc_config>\n  "
                             "<core><decoration>client</decoration></core>\n</labwc_config>\n"
                           : "<?xml version=\"1.0\"?>\n<labwc_config>\n</labwc_config>\n");
            // labwc splits the command into words as a shell would, and
            // expands nothing itself.
            args = {"-C", home() + "/labwc", "-s", "sh -c '" + session_program + "'"};
        }
        environment env = user_env();
        env = with(env, "WLR_BACKENDS", "headless");
        env = with(env, "WLR_RENDERER", "pixman");
        env = with(env, "WLR_LIBINPUT_NO_DEVICES", "1");
        command compositor(program, args, env);
        compositor.cwd = home();
        compositor.output = capture::merged;
        compositor.death_signal = SIGTERM;
        compositor.run_as = user;
        if (!launch(
                process, compositor, program, [&] { return fs::exists(ready); }, desktop_start_s,
                "are the " + program + " and wtype packages installed?")) {
            return;
        }
        std::istringstream lines(read_file(ready));
        std::string socket;
        std::getline(lines, socket);
        lines >> session_program_pid;
        wayland_display = runtime() + "/" + socket;
        if (scale != 1) {
            std::ostringstream scale_text;
            scale_text << scale;
            const run_result r =
                run(command("wlr-randr", {"--output", "HEADLESS-1", "--scale", scale_text.str()},
                            with(base_environment(), "WAYLAND_DISPLAY", wayland_display)),
                    desktop_tool_s);
            if (r.end != exited(0)) {
                failure = "wlr-randr could not set the output's scale (is the wlr-randr package "
                          "installed?): "
                          + outcome(r);
                return;
            }
        }

        // A keyboard plugged in for the whole session, before any viewer,
        // as in sway's recipe (desktop_sway.cpp), where the compositor takes
        // virtual keyboards: cage 0.1 does not.
        child_process &keyboard = add_helper();
        keyboard = start(wtype_command(wayland_display, {"-s", "3600000", "-k", "Escape"}));
        if (wait_until([&] { return has_ended(keyboard) || seat_has_keyboard(wayland_display); },
                       desktop_tool_s)
            && !has_ended(keyboard)) {
            has_keyboard = true;
        } else if (!has_ended(keyboard)) {
            failure = program + "'s seat has no keyboard " + within(desktop_tool_s)
                      + " after wtype plugged one in";
        }
    }

    // cage ends once its program has ended, and waits for it when asked
    // to end first.
    ~wlroots_desktop() override
    {
        if (kiosk && session_program_pid > 0) {
            kill(session_program_pid, SIGTERM);
        }
    }

    screen_shot screenshot() const override
    {
        return wlroots_screenshot(wayland_display);
    }

    std::optional<desktop_window> window_of(pid_t /*pid*/, std::string &why) const override
    {
        why = "cage and labwc tell no tools of their windows";
        return std::nullopt;
    }

    std::string type(const std::vector<std::string> &keys) const
    {
        if (!has_keyboard) {
            return version + " takes no virtual keyboard";
        }
        return wtype_keys(wayland_display, keys);
    }

    std::string press_escape() const override
    {
        return type({"-k", "Escape"});
    }

    std::string close(pid_t /*pid*/) const override
    {
        if (kiosk) {
            return "cage closes no windows";
        }
        return type({"-M", "alt", "-k", "F4", "-m", "alt"});
    }

    bool kiosk;
    bool has_keyboard = false;
    pid_t session_program_pid = 0;
};

}  // namespace

std::unique_ptr<desktop> start_cage(bool client_side_decorations)
{
    return std::make_unique<wlroots_desktop>("cage", client_side_decorations, 1);
}

std::unique_ptr<desktop> start_labwc(bool client_side_decorations, double scale)
{
    return std::make_unique<wlroots_desktop>("labwc", client_side_decorations, scale);
}
