#include "desktop.hpp"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <X11/Xatom.h>

namespace fs = std::filesystem;

namespace {

// Every desktop's output: large enough for the pictures tested, small
// enough to capture often.
constexpr int output_width = 1280;
constexpr int output_height = 720;
// A nested compositor's X screen is a little wider than its window, so that
// the pointer can leave the window and come back (see weston.cpp).
constexpr int pointer_margin = 32;
constexpr double start_s = 60;
constexpr double tool_s = 20;

environment with(environment env, const std::string &name, const std::string &value)
{
    for (auto &entry : env) {
        if (entry.first == name) {
            entry.second = value;
            return env;
        }
    }
    env.emplace_back(name, value);
    return env;
}

// The first line of what the program says of its version.
std::string version_of(const std::string &program, const environment &env = base_environment())
{
    const run_result r = run(command(program, {"--version"}, env), tool_s);
    std::istringstream lines(r.out + r.err);
    std::string line;
    while (std::getline(lines, line)) {
        const auto first = line.find_first_not_of(" \t");
        if (first != std::string::npos) {
            return line.substr(first);
        }
    }
    return program + ": no version";
}

std::string outcome(const run_result &r)
{
    std::ostringstream os;
    os << r.end << ": " << r.out << r.err;
    return os.str();
}

// Reads a binary PPM (P6, maximum 255) as grim writes it.
screen_shot from_ppm(const std::string &bytes)
{
    screen_shot shot;
    std::istringstream in(bytes);
    std::string magic;
    int maximum = 0;
    if (!(in >> magic >> shot.width >> shot.height >> maximum) || magic != "P6" || maximum != 255) {
        return {};
    }
    in.get();
    const auto offset = static_cast<std::size_t>(in.tellg());
    shot.pixels = bytes.substr(offset);
    if (shot.pixels.size()
        != 3U * static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height)) {
        return {};
    }
    return shot;
}

std::vector<unsigned long> longs(const std::string &items)
{
    std::vector<unsigned long> values(items.size() / sizeof(unsigned long));
    if (!values.empty()) {
        std::memcpy(values.data(), items.data(), values.size() * sizeof(unsigned long));
    }
    return values;
}

// The client window of pid that the X window manager lists as managed.
Window managed_window(Display *display, pid_t pid)
{
    for (const unsigned long window : longs(read_property(
             display, DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW, 32, 1024))) {
        if (window_pid_is(display, window, pid)) {
            return window;
        }
    }
    return 0;
}

bool window_manager_running(Display *display)
{
    return !read_property(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK",
                          XA_WINDOW, 32, 1)
                .empty();
}

// Whether a compositing manager runs on the display's default screen.
bool compositing(Display *display)
{
    const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    return XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False)) != None;
}

bool has_mapped_child(Display *display)
{
    Window root = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    bool mapped = false;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
        for (unsigned int i = 0; i < count && !mapped; ++i) {
            XWindowAttributes attributes;
            mapped = XGetWindowAttributes(display, children[i], &attributes) != 0
                     && attributes.map_state == IsViewable;
        }
        if (children != nullptr) {
            XFree(children);
        }
    }
    return mapped;
}

// What a desktop and the services it starts see of a user's session: a
// home, with the folders for configuration, cache and data in it, and a
// runtime folder, all of the test's own.
environment desktop_user_env(const std::string &home, const std::string &runtime)
{
    environment env;
    for (const auto &entry : base_environment()) {
        if (entry.first == "PATH" || entry.first == "TMPDIR") {
            env.push_back(entry);
        }
    }
    env.emplace_back("HOME", home);
    env.emplace_back("XDG_CONFIG_HOME", home + "/.config");
    env.emplace_back("XDG_CACHE_HOME", home + "/.cache");
    env.emplace_back("XDG_DATA_HOME", home + "/.local/share");
    env.emplace_back("XDG_RUNTIME_DIR", runtime);
    return env;
}

}  // namespace

const char *name_of(desktop_kind kind)
{
    switch (kind) {
    case desktop_kind::sway:
        return "sway";
    case desktop_kind::gnome:
        return "gnome";
    case desktop_kind::gnome_xorg:
        return "gnome_xorg";
    case desktop_kind::kwin:
        return "kwin";
    case desktop_kind::xfwm4:
        return "xfwm4";
    }
    return "?";
}

const char *name_of(client_display via)
{
    return via == client_display::wayland ? "wayland" : "x11";
}

desktop::desktop(desktop_kind kind_, client_display via_, int scale_)
    : kind(kind_), via(via_), scale(scale_)
{
    if (kind == desktop_kind::sway) {
        start_sway();
    } else if (kind == desktop_kind::gnome || kind == desktop_kind::gnome_xorg) {
        start_gnome();
    } else {
        start_on_host();
    }
}

std::vector<int> x_displays_of(pid_t pid)
{
    std::vector<int> displays;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator("/tmp", error)) {
        // .X<n>-lock, holding the server's pid as text
        const std::string name = entry.path().filename();
        const std::string suffix = "-lock";
        if (name.size() <= 2 + suffix.size() || name.compare(0, 2, ".X") != 0
            || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const std::string number = name.substr(2, name.size() - 2 - suffix.size());
        long owner = 0;
        if (number.find_first_not_of("0123456789") == std::string::npos
            && std::istringstream(read_file(entry.path())) >> owner && owner == pid) {
            displays.push_back(std::stoi(number));
        }
    }
    return displays;
}

desktop::~desktop()
{
    const pid_t compositor = process.pid;
    // Each on its own first, so that it ends what it started as it would
    // (GNOME Shell removes its Xwayland's lock files and sockets, which are
    // in /tmp whatever TMPDIR says), then with what is left in its process
    // group: the services that a bus started on demand (dconf, the
    // accessibility bus, GNOME Shell's notifications).
    for (child_process *child : {&keyboard, &process, &bus, &system_bus}) {
        if (child->pid > 0) {
            const pid_t group = child->pid;
            kill(group, SIGTERM);
            wait_for(*child, 20);
            kill(-group, SIGTERM);
            wait_until([&] { return kill(-group, 0) != 0; }, 10);
            kill(-group, SIGKILL);
        }
    }
    // GNOME Shell takes its Xwayland's displays itself, with its own pid in
    // their lock files, and gives them back as it ends: one that hung and
    // was killed leaves them taken. Their lock files and sockets go, as the
    // next X server would remove a lock whose process is gone.
    if (compositor > 0) {
        for (const int display : x_displays_of(compositor)) {
            std::error_code ignored;
            fs::remove("/tmp/.X11-unix/X" + std::to_string(display), ignored);
            fs::remove("/tmp/.X" + std::to_string(display) + "-lock", ignored);
        }
    }
}

// The home and runtime folders of a desktop that runs as an unprivileged
// user: sway will not run as root, and GNOME Shell's session is a user's.
// The tests' root runs it as nobody, which must reach its folders;
// everything it writes is in them. X servers' sockets go in the folder that
// every X server shares, which must be root's and open to all (mutter
// refuses it otherwise).
bool desktop::make_user_folders(const std::string &home, const std::string &runtime)
{
    if (geteuid() == 0) {
        const passwd *nobody = getpwnam("nobody");
        if (nobody == nullptr) {
            failure = "there is no user nobody to run the desktop as";
            return false;
        }
        user = std::make_pair(nobody->pw_uid, nobody->pw_gid);
    }
    fs::create_directory(home);
    fs::create_directory(runtime);
    fs::permissions(dir.path,
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    if (user
        && (chown(home.c_str(), user->first, user->second) != 0
            || chown(runtime.c_str(), user->first, user->second) != 0)) {
        failure = "cannot hand the desktop its folders: " + std::string(std::strerror(errno));
        return false;
    }
    if (!fs::exists("/tmp/.X11-unix")) {
        fs::create_directory("/tmp/.X11-unix");
        fs::permissions("/tmp/.X11-unix", fs::perms::all | fs::perms::sticky_bit);
    }
    return true;
}

// A D-Bus daemon with args, as the desktop's user, ready once it listens
// on socket.
bool desktop::start_bus(child_process &daemon, std::vector<std::string> args,
                        const std::string &socket, const environment &env)
{
    args.insert(args.end(), {"--nofork", "--nopidfile"});
    command cmd("dbus-daemon", std::move(args), env);
    cmd.output = capture::merged;
    cmd.death_signal = SIGTERM;
    cmd.run_as = user;
    daemon = start(cmd);
    if (!wait_until([&] { return has_ended(daemon) || fs::exists(socket); }, tool_s)
        || has_ended(daemon)) {
        failure = "no D-Bus bus (is the dbus-daemon package installed?): "
                  + (daemon.pid > 0 ? read_file(daemon.out_path)
                                    : std::string(std::strerror(daemon.exec_error)));
        return false;
    }
    return true;
}

void desktop::start_sway()
{
    version = version_of("sway");
    const passwd *me = getpwuid(geteuid());
    const std::string home = dir.path + "/home";
    const std::string runtime = dir.path + "/runtime";
    if (!make_user_folders(home, runtime)) {
        return;
    }
    // Xwayland at once rather than on the first X client, and this
    // program's user let in to it; sway says where it listens once both
    // are ready.
    const std::string config = home + "/config";
    write_file(config, "xwayland force\n"
                       "output * bg #204060 solid_color scale "
                           + std::to_string(scale)
                           + "\n"
                             "exec sh -c 'xhost +si:localuser:"
                           + std::string(me != nullptr ? me->pw_name : "root")
                           + " >/dev/null && printf \"%s\\n%s\\n%s\\n\" \"$WAYLAND_DISPLAY\" "
                             "\"$DISPLAY\" \"$SWAYSOCK\" > ready.tmp && mv ready.tmp ready'\n");
    environment env = desktop_user_env(home, runtime);
    env = with(env, "WLR_BACKENDS", "headless");
    env = with(env, "WLR_RENDERER", "pixman");
    env = with(env, "WLR_LIBINPUT_NO_DEVICES", "1");
    command sway("sway", {"-c", config}, env);
    sway.cwd = home;
    sway.output = capture::merged;
    sway.death_signal = SIGTERM;  // sway ends its Xwayland and removes its sockets
    sway.run_as = user;
    process = start(sway);
    const std::string ready = home + "/ready";
    if (!wait_until([&] { return has_ended(process) || fs::exists(ready); }, start_s)
        || has_ended(process)) {
        failure =
            std::string(has_ended(process) ? "sway ended while starting"
                                           : "sway was not ready " + within(start_s))
            + " (are the sway, xwayland and x11-xserver-utils packages installed?); sway said: "
            + (process.pid > 0 ? read_file(process.out_path)
                               : std::string(std::strerror(process.exec_error)));
        return;
    }
    std::istringstream lines(read_file(ready));
    std::string socket;
    std::getline(lines, socket);
    std::getline(lines, x_display);
    std::getline(lines, swaysock);
    wayland_display = runtime + "/" + socket;

    // Headless, sway's seat has no keyboard until a virtual one comes (each
    // wtype makes one), and a client binds the keyboard only when the seat
    // has one: a key that wtype sends at once may reach a viewer that has
    // not bound it yet. As on a real desktop, a keyboard stays plugged in
    // for the whole session: a wtype that waits an hour. Like every real
    // keyboard it has a keymap, which wtype makes of the keys it is given
    // (SDL 2.26 crashes on a keyboard without one): the Escape after the
    // wait is never pressed, since the session ends long before. Each
    // Escape comes from a wtype of its own, whose keyboard becomes the
    // seat's; once it has gone, sway gives a client that binds the keyboard
    // afterwards no keymap, so no viewer starts after an Escape.
    command plugged_in("wtype", {"-s", "3600000", "-k", "Escape"},
                       with(base_environment(), "WAYLAND_DISPLAY", wayland_display));
    plugged_in.output = capture::merged;
    keyboard = start(plugged_in);
    std::string inputs;
    const bool has_keyboard = wait_until(
        [&] {
            const run_result r =
                run(command("sh",
                            {"-c",
                             "swaymsg -r -t get_inputs | jq -e 'any(.[]; .type == \"keyboard\")'"},
                            with(base_environment(), "SWAYSOCK", swaysock)),
                    tool_s);
            inputs = outcome(r);
            return has_ended(keyboard) || r.end == exited(0);
        },
        tool_s);
    if (!has_keyboard || has_ended(keyboard)) {
        failure = "sway's seat got no keyboard from wtype " + within(tool_s) + ": " + inputs
                  + (keyboard.pid > 0 ? read_file(keyboard.out_path)
                                      : std::string(std::strerror(keyboard.exec_error)));
    }
}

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

void desktop::start_gnome()
{
    const bool on_xorg = kind == desktop_kind::gnome_xorg;
    const std::string home = dir.path + "/home";
    const std::string runtime = dir.path + "/runtime";
    if (!make_user_folders(home, runtime)) {
        return;
    }
    environment env = desktop_user_env(home, runtime);
    version = version_of("gnome-shell", env);

    // Its session bus and its system bus, as its user.
    const std::string bus_path = runtime + "/bus";
    const std::string system_path = runtime + "/system_bus";
    std::string config = system_bus_config;
    config.replace(config.find("@PATH@"), 6, system_path);
    write_file(dir.path + "/system-bus.conf", config);
    if (!start_bus(bus, {"--session", "--address=unix:path=" + bus_path}, bus_path, env)
        || !start_bus(system_bus, {"--config-file=" + dir.path + "/system-bus.conf"}, system_path,
                      env)) {
        return;
    }
    env = with(env, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus_path);
    env = with(env, "DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + system_path);
    if (scale != 1) {
        // A HiDPI screen, as a user scales it in GNOME's settings.
        command setting(
            "gsettings",
            {"set", "org.gnome.desktop.interface", "scaling-factor", std::to_string(scale)}, env);
        setting.run_as = user;
        const run_result set = run(setting, tool_s);
        if (set.end != exited(0)) {
            failure = "cannot scale GNOME's screen (is libglib2.0-bin installed?): " + outcome(set);
            return;
        }
    }

    // Unsafe mode opens Eval and Screenshot to any caller; a user's session
    // keeps them to GNOME's own tools.
    std::vector<std::string> args{"--unsafe-mode"};
    const std::string size =
        std::to_string(output_width * scale) + "x" + std::to_string(output_height * scale);
    if (on_xorg) {
        host = std::make_unique<xserver>(output_width, output_height);
        if (!host->failure.empty()) {
            failure = host->failure;
            return;
        }
        env = with(env, "DISPLAY", host->name);
        args.insert(args.end(), {"--x11", "--replace", "--sm-disable"});
        x_display = host->name;
    } else {
        args.insert(args.end(), {"--headless", "--wayland", "--virtual-monitor", size,
                                 "--wayland-display", "visor-desktop"});
        wayland_display = runtime + "/visor-desktop";
    }
    command shell("gnome-shell", args, env);
    shell.cwd = home;
    shell.output = capture::merged;
    shell.death_signal = SIGTERM;  // it ends its Xwayland and removes its sockets
    shell.run_as = user;
    process = start(shell);

    // Ready once it has started up; headless, its Xwayland says where X
    // clients go, and lets in those that hold its authority file.
    const std::string public_display = "Using public X11 display ";
    std::string started;
    std::string asked;
    const bool ready = wait_until(
        [&] {
            if (has_ended(process)) {
                return true;
            }
            if (!on_xorg && x_display.empty()) {
                const std::string log = read_file(process.out_path);
                const auto at = log.find(public_display);
                if (at == std::string::npos) {
                    return false;
                }
                const auto from = at + public_display.size();
                x_display = log.substr(from, log.find_first_of(",\n", from) - from);
            }
            asked = shell_eval("Main.layoutManager._startingUp", started, &hung_at_start);
            return hung_at_start || (asked.empty() && started == "false");
        },
        start_s);
    if (!ready || hung_at_start || has_ended(process)) {
        failure = std::string(has_ended(process) ? "gnome-shell ended while starting"
                              : hung_at_start    ? "gnome-shell stopped answering while starting"
                                                 : "gnome-shell was not ready " + within(start_s)
                                                    + " (starting up: " + started + asked + ")")
                  + " (are the gnome-shell, gjs and xwayland packages installed?); it said: "
                  + (process.pid > 0 ? read_file(process.out_path)
                                     : std::string(std::strerror(process.exec_error)));
        return;
    }
    if (!on_xorg) {
        for (const auto &entry : fs::directory_iterator(runtime)) {
            if (entry.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0) {
                xauthority = entry.path();
            }
        }
        if (xauthority.empty()) {
            failure = "GNOME Shell's Xwayland left no authority file in " + runtime;
            return;
        }

        keys_fifo = dir.path + "/keys";
        write_file(dir.path + "/keys.js", gnome_keys_script);
        if (mkfifo(keys_fifo.c_str(), 0600) != 0
            || (user && chown(keys_fifo.c_str(), user->first, user->second) != 0)) {
            failure = "cannot make the keys' pipe: " + std::string(std::strerror(errno));
            return;
        }
        command helper("gjs", {dir.path + "/keys.js", keys_fifo}, env);
        helper.output = capture::merged;
        helper.run_as = user;
        keyboard = start(helper);
        if (!wait_until(
                [&] {
                    return has_ended(keyboard)
                           || read_file(keyboard.out_path).find("ready") != std::string::npos;
                },
                tool_s)
            || has_ended(keyboard)) {
            failure = "no keyboard from mutter's remote desktop " + within(tool_s) + ": "
                      + (keyboard.pid > 0 ? read_file(keyboard.out_path)
                                          : std::string(std::strerror(keyboard.exec_error)));
            return;
        }
    }
    leave_overview();
}

// GNOME starts in its overview, which a user leaves with Escape.
void desktop::leave_overview()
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
    } else if (!wait_until([&] { return shell_eval(question, shown).empty() && shown == "false"; },
                           tool_s)) {
        failure = "GNOME's overview did not close on Escape " + within(tool_s);
    }
}

// A method of GNOME Shell's, called as its user, as a user's tools call it.
run_result desktop::shell_call(const std::string &object, const std::string &method,
                               const std::vector<std::string> &args) const
{
    std::vector<std::string> all{"--session", "--print-reply", "--dest=org.gnome.Shell", object,
                                 method};
    all.insert(all.end(), args.begin(), args.end());
    command call("dbus-send", all,
                 with(base_environment(), "DBUS_SESSION_BUS_ADDRESS",
                      "unix:path=" + dir.path + "/runtime/bus"));
    call.run_as = user;
    return run(call, tool_s);
}

// Runs script in GNOME Shell and gives its value as text: a string's own
// characters, anything else as JSON. Empty, or why it could not.
std::string desktop::shell_eval(const std::string &script, std::string &result,
                                bool *no_answer) const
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

void desktop::start_on_host()
{
    const bool nested = via == client_display::wayland;
    host = std::make_unique<xserver>(output_width + (nested ? pointer_margin : 0), output_height);
    if (!host->failure.empty()) {
        failure = host->failure;
        return;
    }
    const std::string home = dir.path + "/home";
    const std::string runtime = dir.path + "/runtime";
    fs::create_directory(home);
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);

    // A D-Bus session of its own, which the desktop needs and a user's
    // session has. The services it starts on demand (dconf, xfconf, the
    // accessibility bus) get its environment: they write in the test's
    // home too.
    const std::string bus_path = dir.path + "/bus";
    environment env = with(desktop_user_env(home, runtime), "DISPLAY", host->name);
    if (!start_bus(bus, {"--session", "--address=unix:path=" + bus_path}, bus_path, env)) {
        return;
    }
    env = with(env, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus_path);

    const std::string socket = "visor-desktop";
    std::string program;
    std::vector<std::string> args;
    switch (kind) {
    case desktop_kind::kwin:
        if (nested) {
            // The packaged kwin_wayland carries a file capability
            // (cap_sys_resource) that a container's bounding set may lack,
            // and exec then fails; a copy, which carries none, runs.
            program = dir.path + "/kwin_wayland";
            std::error_code error;
            fs::copy_file("/usr/bin/kwin_wayland", program, error);
            if (error) {
                failure = "no kwin_wayland to run (is the kwin-wayland package installed?): "
                          + error.message();
                return;
            }
            args = {"--x11-display", host->name,
                    "--width",       std::to_string(output_width),
                    "--height",      std::to_string(output_height),
                    "--socket",      socket};
        } else {
            program = "kwin_x11";
            args = {"--replace"};
            env = with(env, "QT_QPA_PLATFORM", "xcb");
        }
        break;
    case desktop_kind::xfwm4:
        program = "xfwm4";
        args = {"--replace"};
        break;
    case desktop_kind::sway:
    case desktop_kind::gnome:
    case desktop_kind::gnome_xorg:
        return;
    }
    version = version_of(program, env);
    command wm(program, args, env);
    wm.cwd = home;
    wm.output = capture::merged;
    wm.death_signal = SIGTERM;
    process = start(wm);
    if (nested) {
        wayland_display = runtime + "/" + socket;
    } else {
        x_display = host->name;
    }
    // Ready once a nested compositor listens and shows its window, or an X
    // window manager has said it runs. KWin on X says so before its
    // compositor has started, and a window mapped in between may show
    // nothing of its picture for as long as 30 s on a busy machine: it is
    // ready once it composites too.
    const bool ready = wait_until(
        [&] {
            return has_ended(process)
                   || (nested ? fs::exists(wayland_display) && has_mapped_child(host->display)
                              : window_manager_running(host->display)
                                    && (kind != desktop_kind::kwin || compositing(host->display)));
        },
        start_s);
    if (!ready || has_ended(process)) {
        failure = program
                  + (has_ended(process) ? std::string(" ended while starting")
                                        : " was not ready " + within(start_s))
                  + "; it said: "
                  + (process.pid > 0 ? read_file(process.out_path)
                                     : std::string(std::strerror(process.exec_error)));
    }
}

session desktop::viewer_session() const
{
    session s;
    s.leak_check = false;
    if (via == client_display::wayland) {
        s.shows_on = session::display::wayland;
        s.name = wayland_display;
        s.video_driver = "wayland";
        s.mesa_log_to_file = true;
    } else {
        s.shows_on = session::display::x11;
        s.name = x_display;
        s.xauthority = xauthority;
    }
    return s;
}

screen_shot desktop::screenshot() const
{
    if (kind == desktop_kind::sway) {
        const run_result r =
            run(command("grim", {"-t", "ppm", "-"},
                        with(base_environment(), "WAYLAND_DISPLAY", wayland_display)),
                tool_s);
        return from_ppm(r.out);
    }
    if (kind == desktop_kind::gnome || kind == desktop_kind::gnome_xorg) {
        // GNOME Shell writes a PNG, which ImageMagick turns into a PPM.
        const std::string png = dir.path + "/runtime/screenshot.png";
        const run_result taken =
            shell_call("/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot.Screenshot",
                       {"boolean:false", "boolean:false", "string:" + png});
        if (taken.end != exited(0)) {
            return {};
        }
        return from_ppm(run(command("convert", {png, "-depth", "8", "ppm:-"}), tool_s).out);
    }
    return {capture_rgb(host->display, DefaultRootWindow(host->display), 0, 0, output_width,
                        output_height),
            output_width, output_height};
}

std::optional<desktop_window> desktop::window_of(pid_t pid, std::string &why) const
{
    if (kind == desktop_kind::sway) {
        const std::string query = "swaymsg -r -t get_tree | jq -r --argjson pid "
                                  + std::to_string(pid)
                                  + " '.. | objects | select(.pid? == $pid) | [.type, "
                                    ".window_rect.width, .window_rect.height, .name] | @tsv'";
        const run_result r = run(
            command("sh", {"-c", query}, with(base_environment(), "SWAYSOCK", swaysock)), tool_s);
        std::istringstream fields(r.out);
        desktop_window w;
        std::string type;
        if (!std::getline(fields, type, '\t') || !(fields >> w.width >> w.height)) {
            why = "sway's tree has no window of the viewer: " + outcome(r);
            return std::nullopt;
        }
        fields.get();
        std::getline(fields, w.title);
        w.fixed_size = type == "floating_con";
        w.how =
            "sway's tree: " + type + " " + std::to_string(w.width) + "x" + std::to_string(w.height);
        return w;
    }
    if (kind == desktop_kind::kwin && via == client_display::wayland) {
        std::string reply;
        why = kwin_script(pid, "", reply);
        std::istringstream fields(reply);
        desktop_window w;
        std::string resizeable;
        std::string maximizable;
        if (!why.empty() || !(fields >> w.width >> w.height >> resizeable >> maximizable)) {
            why = why.empty() ? "KWin has no window of the viewer" : why;
            return std::nullopt;
        }
        fields.get();
        std::getline(fields, w.title);
        w.fixed_size = resizeable == "false" && maximizable == "false";
        w.how = "KWin: " + std::to_string(w.width) + "x" + std::to_string(w.height)
                + ", resizeable " + resizeable + ", maximizable " + maximizable;
        return w;
    }
    if (kind == desktop_kind::gnome || kind == desktop_kind::gnome_xorg) {
        // The newest window of pid (SDL may make one twice), and the client's
        // own area in it: a Wayland client's surface, around which libdecor
        // draws its title bar in surfaces of its own (inside the window's
        // frame on GNOME 48), or an X client's window inside GNOME's frame.
        const std::string script =
            "(() => { const w = global.display.list_all_windows().filter(w => w.get_pid() == "
            + std::to_string(pid)
            + ").pop(); if (!w) return ''; const f = w.get_frame_rect(); const r = "
              "w.get_client_type() == 0 ? w.get_buffer_rect() : "
              "w.frame_rect_to_client_rect(f); return [r.width, r.height, w.resizeable, "
              "w.has_focus(), r.x, r.y, f.width, f.height, "
              "global.display.get_monitor_geometry(w.get_monitor()).width, w.title].join(' '); "
              "})()";
        std::string reply;
        why = shell_eval(script, reply);
        std::istringstream fields(reply);
        desktop_window w;
        std::string resizeable;
        std::string focused;
        std::string x;
        std::string y;
        std::string frame_w;
        std::string frame_h;
        int monitor_width = 0;
        if (!why.empty()
            || !(fields >> w.width >> w.height >> resizeable >> focused >> x >> y >> frame_w
                 >> frame_h >> monitor_width)
            || monitor_width < output_width || monitor_width % output_width != 0) {
            why = why.empty() ? "GNOME Shell has no window of the viewer: " + reply : why;
            return std::nullopt;
        }
        fields.get();
        std::getline(fields, w.title);
        w.fixed_size = resizeable == "false";
        w.focused = focused == "true";
        w.how = "GNOME Shell: " + std::to_string(w.width) + "x" + std::to_string(w.height) + " at "
                + x + "," + y + " in a frame of " + frame_w + "x" + frame_h + ", resizeable "
                + resizeable + ", focused " + focused + ", on a monitor "
                + std::to_string(monitor_width) + " wide";
        // GNOME 43 and 48 lay a scaled screen out in its pixels (the monitor
        // is output_width x scale wide), GNOME 50 in the desktop's units.
        const int layout_scale = monitor_width / output_width;
        w.width /= layout_scale;
        w.height /= layout_scale;
        return w;
    }
    Display *display = host->display;
    const Window window = managed_window(display, pid);
    XWindowAttributes attributes;
    if (window == 0 || XGetWindowAttributes(display, window, &attributes) == 0) {
        why = std::string(name_of(kind)) + " lists no window of the viewer in _NET_CLIENT_LIST";
        return std::nullopt;
    }
    desktop_window w;
    w.width = attributes.width;
    w.height = attributes.height;
    w.title = window_utf8_title(display, window);
    std::string actions;
    w.fixed_size = true;
    for (const unsigned long atom :
         longs(read_property(display, window, "_NET_WM_ALLOWED_ACTIONS", XA_ATOM, 32, 64))) {
        char *name = XGetAtomName(display, atom);
        if (name != nullptr) {
            const std::string action = name;
            XFree(name);
            actions += " " + action;
            if (action == "_NET_WM_ACTION_RESIZE" || action == "_NET_WM_ACTION_MAXIMIZE_HORZ"
                || action == "_NET_WM_ACTION_MAXIMIZE_VERT") {
                w.fixed_size = false;
            }
        }
    }
    w.how = std::string(name_of(kind)) + ": " + std::to_string(w.width) + "x"
            + std::to_string(w.height) + ", allowed actions:" + actions;
    return w;
}

std::string desktop::press_escape() const
{
    if (kind == desktop_kind::sway) {
        const run_result r =
            run(command("wtype", {"-k", "Escape"},
                        with(base_environment(), "WAYLAND_DISPLAY", wayland_display)),
                tool_s);
        return r.end == exited(0) ? "" : "wtype failed: " + outcome(r);
    }
    if (kind == desktop_kind::gnome) {
        return write_fifo(keys_fifo, "65307\n", tool_s)  // XK_Escape
                   ? ""
                   : "GNOME's keyboard helper took no key: " + read_file(keyboard.out_path);
    }
    if (via == client_display::wayland) {
        point_into_nested_window();
    }
    press_key(host->display, "Escape");
    return "";
}

// The nested compositor's X window gets the keyboard once the pointer has
// entered it; its bottom-right corner is away from every window.
void desktop::point_into_nested_window() const
{
    move_pointer(host->display, output_width + pointer_margin / 2, output_height - 1);
    move_pointer(host->display, output_width - 1, output_height - 1);
}

std::string desktop::close(pid_t pid) const
{
    if (kind == desktop_kind::sway) {
        const run_result r = run(command("swaymsg", {"[pid=" + std::to_string(pid) + "] kill"},
                                         with(base_environment(), "SWAYSOCK", swaysock)),
                                 tool_s);
        return r.end == exited(0) ? "" : "swaymsg kill failed: " + outcome(r);
    }
    if (kind == desktop_kind::kwin && via == client_display::wayland) {
        std::string reply;
        return kwin_script(pid, "window.closeWindow();", reply);
    }
    if (kind == desktop_kind::gnome || kind == desktop_kind::gnome_xorg) {
        // What the window's close button does.
        std::string reply;
        const std::string why = shell_eval(
            "global.display.list_all_windows().filter(w => w.get_pid() == " + std::to_string(pid)
                + ").forEach(w => w.delete(global.get_current_time()))",
            reply);
        return why;
    }
    Display *display = host->display;
    const Window window = managed_window(display, pid);
    if (window == 0) {
        return "no managed window of the viewer to close";
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // from a pager, as wmctrl -c asks
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display, False);
    return "";
}

// Runs a script in KWin that finds pid's window, prints its size, whether
// it may be resized or maximised and its caption, then does action to it.
std::string desktop::kwin_script(pid_t pid, const std::string &action, std::string &reply) const
{
    const int id = ++scripts;
    const std::string tag = "visor-" + std::to_string(id);
    const std::string path = dir.path + "/" + tag + ".js";
    // KWin 5 lists its windows in clientList, KWin 6 in windowList.
    write_file(path, "var windows = workspace.windowList ? workspace.windowList()"
                     " : workspace.clientList();\n"
                     "for (var i = 0; i < windows.length; ++i) {\n"
                     "    var window = windows[i];\n"
                     "    if (window.pid == "
                         + std::to_string(pid)
                         + ") {\n"
                           "        print('"
                         + tag
                         + "-window', window.bufferGeometry.width, window.bufferGeometry.height,"
                           " window.resizeable, window.maximizable, window.caption);\n"
                           "        "
                         + action
                         + "\n"
                           "    }\n"
                           "}\n"
                           "print('"
                         + tag + "-done');\n");
    const environment env =
        with(base_environment(), "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.path + "/bus");
    auto call = [&](const std::string &object, const std::string &method,
                    std::vector<std::string> args) {
        std::vector<std::string> all{"--session", "--print-reply", "--dest=org.kde.KWin", object,
                                     method};
        all.insert(all.end(), args.begin(), args.end());
        return run(command("dbus-send", all, env), tool_s);
    };
    const run_result loaded = call("/Scripting", "org.kde.kwin.Scripting.loadScript",
                                   {"string:" + path, "string:" + tag});
    const auto at = loaded.out.find("int32 ");
    if (loaded.end != exited(0) || at == std::string::npos) {
        return "KWin did not load a script: " + outcome(loaded);
    }
    const std::string number = loaded.out.substr(at + 6, loaded.out.find('\n', at) - at - 6);
    // KWin 6 names a script's object /Scripting/ScriptN, KWin 5 /N.
    run_result ran = call("/Scripting/Script" + number, "org.kde.kwin.Script.run", {});
    if (ran.end != exited(0)) {
        ran = call("/" + number, "org.kde.kwin.Script.run", {});
    }
    std::string log;
    const bool done = ran.end == exited(0)
                      && wait_until(
                          [&] {
                              log = read_file(process.out_path);
                              return log.find(tag + "-done") != std::string::npos;
                          },
                          tool_s);
    call("/Scripting", "org.kde.kwin.Scripting.unloadScript", {"string:" + tag});
    if (!done) {
        return "KWin did not run its script: " + outcome(ran);
    }
    const auto line = log.find(tag + "-window ");
    if (line != std::string::npos) {
        const auto from = line + tag.size() + 8;
        reply = log.substr(from, log.find('\n', from) - from);
    }
    return "";
}
