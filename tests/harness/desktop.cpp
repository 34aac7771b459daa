#include "desktop.hpp"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <pwd.h>
#include <sstream>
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
    case desktop_kind::mutter:
        return "mutter";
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

desktop::desktop(desktop_kind kind_, client_display via_) : kind(kind_), via(via_)
{
    if (kind == desktop_kind::sway) {
        start_sway();
    } else {
        start_on_host();
    }
}

desktop::~desktop()
{
    if (keyboard.pid > 0) {
        kill(keyboard.pid, SIGTERM);
        wait_for(keyboard, 10);
    }
    if (process.pid > 0) {
        kill(process.pid, SIGTERM);
        wait_for(process, 20);
    }
    if (bus.pid > 0) {
        kill(bus.pid, SIGTERM);
        wait_for(bus, 10);
    }
}

void desktop::start_sway()
{
    version = version_of("sway");
    // sway will not run as root: the tests' root runs it as nobody, which
    // must reach its folders; everything it writes is in them.
    std::optional<std::pair<uid_t, gid_t>> user;
    if (geteuid() == 0) {
        const passwd *nobody = getpwnam("nobody");
        if (nobody == nullptr) {
            failure = "there is no user nobody to run sway as";
            return;
        }
        user = std::make_pair(nobody->pw_uid, nobody->pw_gid);
    }
    const passwd *me = getpwuid(geteuid());
    const std::string home = dir.path + "/home";
    const std::string runtime = dir.path + "/runtime";
    fs::create_directory(home);
    fs::create_directory(runtime);
    fs::permissions(dir.path,
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    if (user
        && (chown(home.c_str(), user->first, user->second) != 0
            || chown(runtime.c_str(), user->first, user->second) != 0)) {
        failure = "cannot hand sway its folders: " + std::string(std::strerror(errno));
        return;
    }
    // Xwayland's socket goes in the folder that every X server shares,
    // which it would otherwise make as the unprivileged user.
    if (!fs::exists("/tmp/.X11-unix")) {
        fs::create_directory("/tmp/.X11-unix");
        fs::permissions("/tmp/.X11-unix", fs::perms::all | fs::perms::sticky_bit);
    }
    // Xwayland at once rather than on the first X client, and this
    // program's user let in to it; sway says where it listens once both
    // are ready.
    const std::string config = home + "/config";
    write_file(config, "xwayland force\n"
                       "output * bg #204060 solid_color\n"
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
    command daemon("dbus-daemon",
                   {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus_path},
                   env);
    daemon.output = capture::merged;
    daemon.death_signal = SIGTERM;
    bus = start(daemon);
    if (!wait_until([&] { return has_ended(bus) || fs::exists(bus_path); }, tool_s)
        || has_ended(bus)) {
        failure =
            "no D-Bus session (is the dbus-daemon package installed?): "
            + (bus.pid > 0 ? read_file(bus.out_path) : std::string(std::strerror(bus.exec_error)));
        return;
    }
    env = with(env, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus_path);

    const std::string socket = "visor-desktop";
    std::string program;
    std::vector<std::string> args;
    switch (kind) {
    case desktop_kind::mutter:
        program = "mutter";
        args = nested ? std::vector<std::string>{"--nested", "--wayland", "--no-x11",
                                                 "--wayland-display", socket}
                      : std::vector<std::string>{"--x11", "--replace", "--sm-disable"};
        env = with(env, "MUTTER_DEBUG_DUMMY_MODE_SPECS",
                   std::to_string(output_width) + "x" + std::to_string(output_height));
        break;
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
    // window manager has said it runs.
    const bool ready = wait_until(
        [&] {
            return has_ended(process)
                   || (nested ? fs::exists(wayland_display) && has_mapped_child(host->display)
                              : window_manager_running(host->display));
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
    return {capture_rgb(host->display, DefaultRootWindow(host->display), 0, 0, output_width,
                        output_height),
            output_width, output_height};
}

bool desktop::reports_windows() const
{
    return !(kind == desktop_kind::mutter && via == client_display::wayland);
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
    if (!reports_windows()) {
        why = std::string(name_of(kind)) + " reports no window of a Wayland client";
        return std::nullopt;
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
    Display *display = host->display;
    if (via == client_display::wayland) {
        // mutter's own key for closing a window.
        point_into_nested_window();
        key(display, "Alt_L", true);
        press_key(display, "F4");
        key(display, "Alt_L", false);
        return "";
    }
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
