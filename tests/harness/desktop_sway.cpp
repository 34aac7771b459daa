// sway, headless (wlroots' headless backend, pixman), run as an unprivileged
// user since it refuses root: its IPC (swaymsg -t get_tree) reports windows,
// its output's buffer is the screenshot (screencopy.hpp), wtype types,
// "swaymsg kill" closes. Its Xwayland serves X clients.

#include <csignal>
#include <filesystem>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

#include "desktop_recipes.hpp"

namespace fs = std::filesystem;

namespace {

struct sway_desktop : desktop {
    sway_desktop(client_display via_, double scale_) : desktop(via_, scale_)
    {
        version = version_of("sway");
        if (!make_user_folders(true)) {
            return;
        }
        // Xwayland at once rather than on the first X client, and this
        // program's user let in to it; sway says where it listens once both
        // are ready.
        const passwd *me = getpwuid(geteuid());
        std::ostringstream scale_text;
        scale_text << scale;
        const std::string config = home() + "/config";
        write_file(config, "xwayland force\n"
                           "output * bg #204060 solid_color scale "
                               + scale_text.str()
                               + "\n"
                                 "exec sh -c 'xhost +si:localuser:"
                               + std::string(me != nullptr ? me->pw_name : "root")
                               + " >/dev/null && printf \"%s\\n%s\\n%s\\n\" \"$WAYLAND_DISPLAY\" "
                                 "\"$DISPLAY\" \"$SWAYSOCK\" > ready.tmp && mv ready.tmp ready'\n");
        environment env = user_env();
        env = with(env, "WLR_BACKENDS", "headless");
        env = with(env, "WLR_RENDERER", "pixman");
        env = with(env, "WLR_LIBINPUT_NO_DEVICES", "1");
        command sway("sway", {"-c", config}, env);
        sway.cwd = home();
        sway.output = capture::merged;
        sway.death_signal = SIGTERM;  // sway ends its Xwayland and removes its sockets
        sway.run_as = user;
        const std::string ready = home() + "/ready";
        if (!launch(
                process, sway, "sway", [&] { return fs::exists(ready); }, desktop_start_s,
                "are the sway, xwayland and x11-xserver-utils packages installed?")) {
            return;
        }
        std::istringstream lines(read_file(ready));
        std::string socket;
        std::getline(lines, socket);
        std::getline(lines, x_display);
        std::getline(lines, swaysock);
        wayland_display = runtime() + "/" + socket;

        // Headless, sway's seat has no keyboard until a virtual one comes
        // (each wtype makes one), and a client binds the keyboard only when
        // the seat has one: a key that wtype sends at once may reach a
        // viewer that has not bound it yet. As on a real desktop, a keyboard
        // stays plugged in for the whole session: a wtype that waits an
        // hour. Like every real keyboard it has a keymap, which wtype makes
        // of the keys it is given (SDL 2.26 crashes on a keyboard without
        // one): the Escape after the wait is never pressed, since the
        // session ends long before. Each Escape comes from a wtype of its
        // own, whose keyboard becomes the seat's; once it has gone, sway
        // gives a client that binds the keyboard afterwards no keymap. No
        // viewer starts after an Escape, since each run has a sway of its
        // own.
        std::string inputs;
        launch(
            add_helper(), wtype_command(wayland_display, {"-s", "3600000", "-k", "Escape"}),
            "wtype's keyboard",
            [&] {
                const run_result r = swaymsg_sh(
                    "swaymsg -r -t get_inputs | jq -e 'any(.[]; .type == \"keyboard\")'");
                inputs = outcome(r);
                return r.end == exited(0);
            },
            desktop_tool_s, "sway's seat lists no keyboard");
        if (!failure.empty()) {
            failure += "; its inputs: " + inputs;
        }
    }

    run_result swaymsg_sh(const std::string &script) const
    {
        return run(command("sh", {"-c", script}, with(base_environment(), "SWAYSOCK", swaysock)),
                   desktop_tool_s);
    }

    screen_shot screenshot() const override
    {
        return wlroots_screenshot(wayland_display);
    }

    std::optional<desktop_window> window_of(pid_t pid, std::string &why) const override
    {
        const run_result r =
            swaymsg_sh("swaymsg -r -t get_tree | jq -r --argjson pid " + std::to_string(pid)
                       + " '.. | objects | select(.pid? == $pid) | [.type, .focused, .shell, "
                         ".window_rect.width, .window_rect.height, .name] | @tsv'");
        std::istringstream fields(r.out);
        desktop_window w;
        std::string type;
        std::string focused;
        std::string shell;  // xdg_shell, or xwayland
        if (!std::getline(fields, type, '\t') || !std::getline(fields, focused, '\t')
            || !std::getline(fields, shell, '\t') || !(fields >> w.width >> w.height)) {
            why = "sway's tree has no window of the viewer: " + outcome(r);
            return std::nullopt;
        }
        fields.get();
        std::getline(fields, w.title);
        w.fixed_size = type == "floating_con";
        w.focused = focused == "true";
        w.protocol = shell == "xwayland" ? "x11" : "wayland";
        w.how = "sway's tree: " + type + " " + shell + " " + std::to_string(w.width) + "x"
                + std::to_string(w.height) + ", focused " + focused;
        return w;
    }

    std::string press_escape() const override
    {
        return wtype_keys(wayland_display, {"-k", "Escape"});
    }

    std::string close(pid_t pid) const override
    {
        const run_result r = run(command("swaymsg", {"[pid=" + std::to_string(pid) + "] kill"},
                                         with(base_environment(), "SWAYSOCK", swaysock)),
                                 desktop_tool_s);
        return r.end == exited(0) ? "" : "swaymsg kill failed: " + outcome(r);
    }

    std::string swaysock;
};

}  // namespace

std::unique_ptr<desktop> start_sway(client_display via, double scale)
{
    return std::make_unique<sway_desktop>(via, scale);
}
