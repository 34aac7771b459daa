// GNOME Shell: headless (--headless --virtual-monitor) on Wayland, or as the
// X window manager of a private Xvfb (--x11), run as an unprivileged user
// with a session bus and a system bus of its own. Headless, its Xwayland
// serves X clients. In unsafe mode it answers any caller of
// org.gnome.Shell.Eval, which reports windows and closes them, and of
// org.gnome.Shell.Screenshot; headless, keys come through mutter's remote
// desktop (org.gnome.Mutter.RemoteDesktop) from a gjs helper that keeps its
// session open, and on Xorg through XTEST.

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop_recipes.hpp"
#include "proc.hpp"

namespace fs = std::filesystem;

namespace {

// GNOME Shell's keyboard for a headless session: a remote desktop session
// of mutter's, kept open as long as this helper's D-Bus connection lives,
// presses each keysym (a number) written to the named pipe, a line each.
// Its virtual keyboard appears with its first key, which is a harmless one.
const char *const gnome_keys_script = R"(const {Gio, GLib} = imports.gi;
function call(path, iface, method, args, type) {
    return Gio.DBus.session.call_sync('org.gnome.Mutter.RemoteDesktop', path, iface, method,
        args, type ? new GLib.VariantType(type) : null, Gio.DBusCallFlags.NONE, -1, null);
}
const [session] = call('/org/gnome/Mutter/RemoteDesktop', 'org.gnome.Mutter.RemoteDesktop',
    'CreateSession', null, '(o)').deepUnpack();
const iface = 'org.gnome.Mutter.RemoteDesktop.Session';
call(session, iface, 'Start', null, null);
function press(keysym) {
    call(session, iface, 'NotifyKeyboardKeysym', new GLib.Variant('(ub)', [keysym, true]), null);
    call(session, iface, 'NotifyKeyboardKeysym', new GLib.Variant('(ub)', [keysym, false]), null);
}
press(0xffe1);  // Shift_L
print('ready');
for (;;) {
    const keys = new Gio.DataInputStream({base_stream: Gio.File.new_for_path(ARGV[0]).read(null)});
    for (let line; (line = keys.read_line_utf8(null)[0]) !== null;) {
        press(parseInt(line));
    }
}
)";

// The scale of GNOME's one monitor set to the one that its display settings
// offer nearest to ARGV[0], through mutter's DisplayConfig as the settings
// panel sets it (for this session only); prints the scale set.
const char *const gnome_scale_script = R"(const {Gio, GLib} = imports.gi;
function call(method, args, type) {
    return Gio.DBus.session.call_sync('org.gnome.Mutter.DisplayConfig',
        '/org/gnome/Mutter/DisplayConfig', 'org.gnome.Mutter.DisplayConfig', method, args,
        type ? new GLib.VariantType(type) : null, Gio.DBusCallFlags.NONE, -1, null);
}
const [serial, monitors] = call('GetCurrentState', null,
    '(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})').deepUnpack();
const [[connector], modes] = monitors[0];
const mode = modes.find(m => m[6]['is-current'] && m[6]['is-current'].deepUnpack());
const wanted = parseFloat(ARGV[0]);
const scale = mode[5].reduce((a, b) => Math.abs(b - wanted) < Math.abs(a - wanted) ? b : a);
call('ApplyMonitorsConfig', new GLib.Variant('(uua(iiduba(ssa{sv}))a{sv})',
    [serial, 1, [[0, 0, scale, 0, true, [[connector, mode[0], {}]]]], {}]), null);
print(scale);
)";

// A system bus of the session's own, which GNOME Shell's panel needs.
const char *const system_bus_config = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=@PATH@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// GNOME Shell 43 now and then hangs for good while it starts: it spawns
// ibus-daemon with a child-setup function written in JavaScript, and the
// forked child never gets as far as the program. Such a child is still a
// gnome-shell, and stays one.
std::vector<pid_t> unexecuted_children(pid_t shell)
{
    std::vector<pid_t> found;
    const std::string program = program_of(shell);
    for (const pid_t child : children_of(shell)) {
        if (!program.empty() && program_of(child) == program) {
            found.push_back(child);
        }
    }
    return found;
}

struct gnome_desktop : desktop {
    gnome_desktop(client_display via_, double scale_, bool on_xorg_)
        : desktop(via_, scale_), on_xorg(on_xorg_)
    {
        if (!make_user_folders(true)) {
            return;
        }
        environment env = user_env();
        version = version_of("gnome-shell", env);

        // Its session bus and its system bus, as its user.
        const std::string system_path = runtime() + "/system_bus";
        std::string config = system_bus_config;
        config.replace(config.find("@PATH@"), 6, system_path);
        write_file(dir.path + "/system-bus.conf", config);
        if (!start_session_bus(env)
            || !start_bus(system_bus, {"--config-file=" + dir.path + "/system-bus.conf"},
                          system_path, env)) {
            return;
        }
        env = with(env, "DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + system_path);
        // At a fractional scale GNOME's screen has its pixels, and the
        // monitor's scale is set once the shell runs (set_monitor_scale).
        const bool fractional = std::floor(scale) != scale;
        const int whole_scale = fractional ? 1 : static_cast<int>(scale);
        const int screen_w = static_cast<int>(output_width * scale);
        const int screen_h = static_cast<int>(output_height * scale);
        if (fractional) {
            // Fractional scaling, as a user turns it on for GNOME's display
            // settings to offer it.
            command setting("gsettings",
                            {"set", "org.gnome.mutter", "experimental-features",
                             "['scale-monitor-framebuffer']"},
                            env);
            setting.run_as = user;
            const run_result set = run(setting, desktop_tool_s);
            if (set.end != exited(0)) {
                failure = "cannot turn on GNOME's fractional scaling: " + outcome(set);
                return;
            }
        }
        if (whole_scale != 1) {
            // A HiDPI screen, as a user scales it in GNOME's settings.
            command setting("gsettings",
                            {"set", "org.gnome.desktop.interface", "scaling-factor",
                             std::to_string(whole_scale)},
                            env);
            setting.run_as = user;
            const run_result set = run(setting, desktop_tool_s);
            if (set.end != exited(0)) {
                failure =
                    "cannot scale GNOME's screen (is libglib2.0-bin installed?): " + outcome(set);
                return;
            }
        }

        // Unsafe mode opens Eval and Screenshot to any caller; a user's
        // session keeps them to GNOME's own tools.
        std::vector<std::string> args{"--unsafe-mode"};
        if (on_xorg) {
            if (!start_host(screen_w, screen_h)) {
                return;
            }
            env = with(env, "DISPLAY", host->name);
            args.insert(args.end(), {"--x11", "--replace", "--sm-disable"});
            x_display = host->name;
        } else {
            const std::string size = std::to_string(screen_w) + "x" + std::to_string(screen_h);
            args.insert(args.end(), {"--headless", "--wayland", "--virtual-monitor", size,
                                     "--wayland-display", "visor-desktop"});
            wayland_display = runtime() + "/visor-desktop";
        }
        command shell("gnome-shell", args, env);
        shell.cwd = home();
        shell.output = capture::merged;
        shell.death_signal = SIGTERM;  // it ends its Xwayland and removes its sockets
        shell.run_as = user;

        // Ready once it has started up; headless, its Xwayland says where X
        // clients go, and lets in those that hold its authority file. A
        // slow start on a busy machine may leave a question unanswered for
        // a while, which is no hang.
        const std::string public_display = "Using public X11 display ";
        std::string started;
        std::string asked;
        const bool ready = launch(
            process, shell, "gnome-shell",
            [&] {
                if (!on_xorg && x_display.empty()) {
                    const std::string log = read_file(process.out_path);
                    const auto at = log.find(public_display);
                    if (at == std::string::npos) {
                        return false;
                    }
                    const auto from = at + public_display.size();
                    x_display = log.substr(from, log.find_first_of(",\n", from) - from);
                }
                const std::vector<pid_t> before = unexecuted_children(process.pid);
                bool no_answer = false;
                asked = shell_eval("Main.layoutManager._startingUp", started, &no_answer);
                if (no_answer) {
                    for (const pid_t child : unexecuted_children(process.pid)) {
                        hung_at_start =
                            hung_at_start
                            || std::find(before.begin(), before.end(), child) != before.end();
                    }
                }
                return hung_at_start || (asked.empty() && started == "false");
            },
            desktop_start_s, "are the gnome-shell, gjs and xwayland packages installed?");
        if (hung_at_start) {
            failure = "gnome-shell hung while starting: a child it forked never ran its program";
            return;
        }
        if (!ready) {
            failure += "; starting up: " + started + asked;
            return;
        }
        if (!on_xorg && !start_keyboard(env)) {
            return;
        }
        if (fractional && !set_monitor_scale(env)) {
            return;
        }
        leave_overview();
    }

    bool set_monitor_scale(const environment &env)
    {
        write_file(dir.path + "/scale.js", gnome_scale_script);
        std::ostringstream wanted;
        wanted << scale;
        command setter("gjs", {dir.path + "/scale.js", wanted.str()}, env);
        setter.run_as = user;
        const run_result set = run(setter, desktop_tool_s);
        std::string now = set.out.substr(0, set.out.find('\n'));
        if (set.end != exited(0) || now != wanted.str()) {
            failure = "GNOME's display settings did not set the monitor's scale to " + wanted.str()
                      + ": " + outcome(set);
            return false;
        }
        version += "; its monitor at scale " + now;
        return true;
    }

    bool start_keyboard(const environment &env)
    {
        for (const auto &entry : fs::directory_iterator(runtime())) {
            if (entry.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0) {
                xauthority = entry.path();
            }
        }
        if (xauthority.empty()) {
            failure = "GNOME Shell's Xwayland left no authority file in " + runtime();
            return false;
        }
        keys_fifo = dir.path + "/keys";
        write_file(dir.path + "/keys.js", gnome_keys_script);
        if (mkfifo(keys_fifo.c_str(), 0600) != 0
            || (user && chown(keys_fifo.c_str(), user->first, user->second) != 0)) {
            failure = "cannot make the keys' pipe: " + std::string(std::strerror(errno));
            return false;
        }
        command helper("gjs", {dir.path + "/keys.js", keys_fifo}, env);
        helper.output = capture::merged;
        helper.run_as = user;
        keyboard = &add_helper();
        return launch(
            *keyboard, helper, "mutter's remote desktop keyboard (gjs)",
            [&] { return read_file(keyboard->out_path).find("ready") != std::string::npos; },
            desktop_tool_s, "is the gjs package installed?");
    }

    // GNOME starts in its overview, which a user leaves with Escape.
    void leave_overview()
    {
        std::string shown;
        const std::string question = "Main.overview.visible || Main.overview.animationInProgress";
        const std::string asked = shell_eval(question, shown);
        if (!asked.empty()) {
            failure = asked;
            return;
        }
        if (shown == "false") {
            return;
        }
        const std::string pressed = press_escape();
        if (!pressed.empty()) {
            failure = "cannot leave GNOME's overview: " + pressed;
        } else if (!wait_until(
                       [&] { return shell_eval(question, shown).empty() && shown == "false"; },
                       desktop_tool_s)) {
            failure = "GNOME's overview did not close on Escape " + within(desktop_tool_s);
        }
    }

    run_result shell_call(const std::string &object, const std::string &method,
                          const std::vector<std::string> &args) const
    {
        return bus_call("org.gnome.Shell", object, method, args);
    }

    // Runs script in GNOME Shell and gives its value as text: a string's
    // own characters, anything else as JSON. Empty, or why it could not.
    // no_answer: set when GNOME Shell did not answer at all.
    std::string shell_eval(const std::string &script, std::string &result,
                           bool *no_answer = nullptr) const
    {
        const run_result r =
            shell_call("/org/gnome/Shell", "org.gnome.Shell.Eval", {"string:" + script});
        if (no_answer != nullptr) {
            *no_answer = r.end.how == ending::kind::timed_out;
        }
        const auto value = r.out.find("string \"");
        if (r.end != exited(0) || r.out.find("boolean true") == std::string::npos
            || value == std::string::npos) {
            return "GNOME Shell's Eval failed: " + outcome(r);
        }
        const auto from = value + 8;
        result = r.out.substr(from, r.out.rfind('"') - from);
        if (result.size() >= 2 && result.front() == '"' && result.back() == '"') {
            result = result.substr(1, result.size() - 2);
        }
        return "";
    }

    screen_shot screenshot() const override
    {
        // GNOME Shell writes a PNG, which ImageMagick turns into a PPM.
        const std::string png = runtime() + "/screenshot.png";
        const run_result taken =
            shell_call("/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot.Screenshot",
                       {"boolean:false", "boolean:false", "string:" + png});
        if (taken.end != exited(0)) {
            return {};
        }
        return from_ppm(run(command("convert", {png, "-depth", "8", "ppm:-"}), desktop_tool_s).out);
    }

    std::optional<desktop_window> window_of(pid_t pid, std::string &why) const override
    {
        // The newest window of pid (SDL may make one twice), and the
        // client's own area in it: a Wayland client's surface, around which
        // libdecor draws its title bar in surfaces of its own (inside the
        // window's frame on GNOME 48), or an X client's window inside
        // GNOME's frame.
        const std::string script =
            "(() => { const w = global.display.list_all_windows().filter(w => w.get_pid() == "
            + std::to_string(pid)
            + ").pop(); if (!w) return ''; const f = w.get_frame_rect(); const r = "
              "w.get_client_type() == 0 ? w.get_buffer_rect() : "
              "w.frame_rect_to_client_rect(f); return [r.width, r.height, w.resizeable, "
              "w.has_focus(), w.get_client_type() == 0 ? 'wayland' : 'x11', r.x, r.y, "
              "f.x, f.y, f.width, f.height, "
              "global.display.get_monitor_geometry(w.get_monitor()).width, w.title].join(' '); "
              "})()";
        std::string reply;
        why = shell_eval(script, reply);
        std::istringstream fields(reply);
        desktop_window w;
        std::string resizeable;
        std::string focused;
        std::string frame_w;
        std::string frame_h;
        int monitor_width = 0;
        if (!why.empty()
            || !(fields >> w.width >> w.height >> resizeable >> focused >> w.protocol >> w.x >> w.y
                 >> w.frame_x >> w.frame_y >> frame_w >> frame_h >> monitor_width)
            || monitor_width < output_width || monitor_width % output_width != 0) {
            why = why.empty() ? "GNOME Shell has no window of the viewer: " + reply : why;
            return std::nullopt;
        }
        fields.get();
        std::getline(fields, w.title);
        w.fixed_size = resizeable == "false";
        w.focused = focused == "true";
        w.how = "GNOME Shell: " + w.protocol + " client " + std::to_string(w.width) + "x"
                + std::to_string(w.height) + " at " + std::to_string(w.x) + ","
                + std::to_string(w.y) + " in a frame of " + frame_w + "x" + frame_h + " at "
                + std::to_string(w.frame_x) + "," + std::to_string(w.frame_y) + ", resizeable "
                + resizeable + ", focused " + focused + ", on a monitor "
                + std::to_string(monitor_width) + " wide";
        // GNOME 43 and 48 lay a scaled screen out in its pixels (the monitor
        // is output_width x scale wide), GNOME 50 in the desktop's units.
        const int layout_scale = monitor_width / output_width;
        w.width /= layout_scale;
        w.height /= layout_scale;
        return w;
    }

    std::string press_escape() const override
    {
        if (on_xorg) {
            press_key(host->display, "Escape");
            return "";
        }
        return write_fifo(keys_fifo, "65307\n", desktop_tool_s)  // XK_Escape
                   ? ""
                   : "GNOME's keyboard helper took no key: " + read_file(keyboard->out_path);
    }

    std::string close(pid_t pid) const override
    {
        // What the window's close button does.
        std::string reply;
        return shell_eval("global.display.list_all_windows().filter(w => w.get_pid() == "
                              + std::to_string(pid)
                              + ").forEach(w => w.delete(global.get_current_time()))",
                          reply);
    }

    bool on_xorg;
    child_process *keyboard = nullptr;
    std::string keys_fifo;  // the helper presses the keysyms written here
};

}  // namespace

std::unique_ptr<desktop> start_gnome(client_display via, double scale, bool on_xorg)
{
    return std::make_unique<gnome_desktop>(via, scale, on_xorg);
}
