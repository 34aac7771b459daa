#include "desktop.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <X11/Xatom.h>

#include "desktop_recipes.hpp"
#include "display_space.hpp"
#include "screencopy.hpp"
#include "x_scale.hpp"

namespace fs = std::filesystem;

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

std::string version_of(const std::string &program, const environment &env,
                       const std::string &option)
{
    const run_result r = run(command(program, {option}, env), desktop_tool_s);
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

screen_shot wlroots_screenshot(const std::string &wayland_display)
{
    std::string why;
    screen_shot shot = output_buffer(wayland_display, why);
    if (!why.empty()) {
        std::cout << "no screenshot: " << why << std::endl;
    }
    return shot;
}

command wtype_command(const std::string &wayland_display, std::vector<std::string> args)
{
    command cmd("wtype", std::move(args),
                with(base_environment(), "WAYLAND_DISPLAY", wayland_display));
    cmd.output = capture::merged;
    return cmd;
}

std::string wtype_keys(const std::string &wayland_display, std::vector<std::string> keys)
{
    const run_result r = run(wtype_command(wayland_display, std::move(keys)), desktop_tool_s);
    return r.end == exited(0) ? "" : "wtype failed: " + outcome(r);
}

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

const char *name_of(client_display via)
{
    switch (via) {
    case client_display::wayland:
        return "wayland";
    case client_display::x11:
        return "x11";
    case client_display::chosen_by_sdl:
        return "default";
    }
    return "?";
}

int debian_release()
{
    static const int release = [] {
        // "12.11", "13.2", or "forky/sid" on testing
        const std::string version = read_file("/etc/debian_version");
        return !version.empty() && std::isdigit(static_cast<unsigned char>(version[0])) != 0
                   ? std::stoi(version)
                   : 14;
    }();
    return release;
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

desktop::desktop(client_display via_, double scale_) : via(via_), scale(scale_)
{
}

desktop::~desktop()
{
    const pid_t compositor = process.pid;
    // The helpers first (a keyboard that the desktop would otherwise see
    // go), then the desktop, then its bus, each gracefully: the services
    // that a bus started on demand (dconf, the accessibility bus, GNOME
    // Shell's notifications) are in its group and go with it.
    for (auto &helper : helpers) {
        stop(*helper);
    }
    stop(process);
    stop(bus);
    stop(system_bus);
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

child_process &desktop::add_helper()
{
    helpers.push_back(std::make_unique<child_process>());
    return *helpers.back();
}

bool desktop::launch(child_process &child, const command &cmd, const std::string &name,
                     const std::function<bool()> &ready, double timeout_s, const std::string &hint)
{
    const auto began = std::chrono::steady_clock::now();
    child = start(cmd);
    const bool started =
        wait_until([&] { return has_ended(child) || ready(); }, timeout_s) && !has_ended(child);
    if (&child == &process) {
        ready_after_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
    if (started) {
        return true;
    }
    failure = name
              + (has_ended(child) ? std::string(" ended while starting")
                                  : " was not ready " + within(timeout_s))
              + (hint.empty() ? "" : " (" + hint + ")") + "; it said: "
              + (child.pid > 0 ? read_file(child.out_path)
                               : std::string(std::strerror(child.exec_error)));
    return false;
}

std::string desktop::home() const
{
    return dir.path + "/home";
}

std::string desktop::runtime() const
{
    return dir.path + "/runtime";
}

// The tests' root runs the desktop as nobody, which must reach its folders;
// everything it writes is in them. X servers' sockets go in /tmp/.X11-unix
// (the display space's own, display_space.hpp), which must be root's and
// open to all (mutter refuses it otherwise).
bool desktop::make_user_folders(bool as_user)
{
    failure = own_display_space();
    if (!failure.empty()) {
        return false;
    }
    if (as_user && geteuid() == 0) {
        const passwd *nobody = getpwnam("nobody");
        if (nobody == nullptr) {
            failure = "there is no user nobody to run the desktop as";
            return false;
        }
        user = std::make_pair(nobody->pw_uid, nobody->pw_gid);
    }
    fs::create_directory(home());
    fs::create_directory(runtime());
    fs::permissions(dir.path,
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
    if (user
        && (chown(home().c_str(), user->first, user->second) != 0
            || chown(runtime().c_str(), user->first, user->second) != 0)) {
        failure = "cannot hand the desktop its folders: " + std::string(std::strerror(errno));
        return false;
    }
    if (!fs::exists("/tmp/.X11-unix")) {
        fs::create_directory("/tmp/.X11-unix");
        fs::permissions("/tmp/.X11-unix", fs::perms::all | fs::perms::sticky_bit);
    }
    return true;
}

environment desktop::user_env() const
{
    environment env;
    for (const auto &entry : base_environment()) {
        if (entry.first == "PATH" || entry.first == "TMPDIR") {
            env.push_back(entry);
        }
    }
    env.emplace_back("HOME", home());
    env.emplace_back("XDG_CONFIG_HOME", home() + "/.config");
    env.emplace_back("XDG_CACHE_HOME", home() + "/.cache");
    env.emplace_back("XDG_DATA_HOME", home() + "/.local/share");
    env.emplace_back("XDG_RUNTIME_DIR", runtime());
    return env;
}

bool desktop::start_bus(child_process &daemon, std::vector<std::string> args,
                        const std::string &socket, const environment &env)
{
    args.insert(args.end(), {"--nofork", "--nopidfile"});
    command cmd("dbus-daemon", std::move(args), env);
    cmd.output = capture::merged;
    cmd.death_signal = SIGTERM;
    cmd.run_as = user;
    return launch(
        daemon, cmd, "dbus-daemon", [&] { return fs::exists(socket); }, desktop_tool_s,
        "is the dbus-daemon package installed?");
}

bool desktop::start_session_bus(environment &env)
{
    const std::string path = runtime() + "/bus";
    if (!start_bus(bus, {"--session", "--address=unix:path=" + path}, path, env)) {
        return false;
    }
    env = with(env, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
    return true;
}

run_result desktop::bus_call(const std::string &dest, const std::string &object,
                             const std::string &method, const std::vector<std::string> &args) const
{
    std::vector<std::string> all{"--session", "--print-reply", "--dest=" + dest, object, method};
    all.insert(all.end(), args.begin(), args.end());
    command call(
        "dbus-send", all,
        with(base_environment(), "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime() + "/bus"));
    call.run_as = user;
    return run(call, desktop_tool_s);
}

bool desktop::start_host(int width, int height)
{
    host = std::make_unique<xserver>(width, height);
    failure = host->failure;
    return failure.empty();
}

environment desktop::x_client_environment() const
{
    environment env = with(user_env(), "DISPLAY", x_display);
    if (!xauthority.empty()) {
        env = with(env, "XAUTHORITY", xauthority);
    }
    if (bus.pid > 0) {
        env = with(env, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime() + "/bus");
    }
    return env;
}

std::string desktop::publish_x_scale(x_scale_source source, std::string &published)
{
    if (scale == 1 || source == x_scale_source::none) {
        return "";
    }
    const environment env = x_client_environment();
    const std::string whole = std::to_string(static_cast<int>(scale));
    const std::string dpi = "Xft.dpi: " + std::to_string(static_cast<int>(96 * scale));
    // A settings daemon of the desktop's, ready once X clients see what it
    // publishes.
    auto daemon = [&](command cmd, const std::string &name, const std::function<bool()> &shown) {
        cmd.output = capture::merged;
        cmd.death_signal = SIGTERM;
        child_process &helper = add_helper();
        if (launch(helper, cmd, name, shown, desktop_tool_s,
                   "are the packages of its recipe installed?")) {
            return std::string();
        }
        std::string why = failure;
        failure.clear();
        return why;
    };
    std::string failed;
    switch (source) {
    case x_scale_source::none:
        break;
    case x_scale_source::x_resources:
        failed = merge_x_resources(env, dpi, dir.path);
        break;
    case x_scale_source::plasma_session:
        failed = merge_x_resources(env, dpi, dir.path);
        if (failed.empty()) {
            failed =
                start_xsettingsd(add_helper(), env, "Gdk/WindowScalingFactor " + whole, dir.path);
        }
        break;
    case x_scale_source::xfce_settings_daemon: {
        // As Xfce's display settings set it, in xfconf's xsettings channel.
        const run_result set = run(command("xfconf-query",
                                           {"-c", "xsettings", "-p", "/Gdk/WindowScalingFactor",
                                            "-n", "-t", "int", "-s", whole},
                                           env),
                                   desktop_tool_s);
        if (set.end != exited(0)) {
            failed = "xfconf-query could not set Xfce's window scaling: " + outcome(set);
            break;
        }
        failed = daemon(command("xfsettingsd", {"--no-daemon", "--replace"}, env), "xfsettingsd",
                        [&] { return xsettings_list(env, "Gdk/WindowScalingFactor"); });
        break;
    }
    case x_scale_source::gnome_settings_daemon: {
        // As GNOME's session starts it once there is an X display.
        command gsd("/usr/libexec/gsd-xsettings", {}, env);
        gsd.run_as = user;
        failed = daemon(gsd, "gsd-xsettings", [&] {
            return xsettings_list(env, "Gdk/WindowScalingFactor")
                   && x_resources_hold(env, "Xft.dpi");
        });
        break;
    }
    }
    published = published_scale(env);
    return failed;
}

session desktop::viewer_session() const
{
    session s;
    s.leak_check = false;
    s.name = x_display;
    s.xauthority = xauthority;
    switch (via) {
    case client_display::wayland:
        s.shows_on = session::display::wayland;
        s.name = wayland_display;
        s.video_driver = "wayland";
        s.mesa_log_to_file = true;
        break;
    case client_display::x11:
        s.shows_on = session::display::x11;
        break;
    case client_display::chosen_by_sdl:
        s.shows_on = session::display::x11_and_wayland;
        s.wayland_name = wayland_display;
        s.mesa_log_to_file = true;
        break;
    }
    return s;
}

std::string desktop::displays() const
{
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << "ready after " << ready_after_s << " s; X on "
         << (x_display.empty() ? "none" : x_display) << ", Wayland on "
         << (wayland_display.empty() ? "none" : wayland_display);
    return text.str();
}

namespace {

std::vector<unsigned long> longs(const std::string &items)
{
    std::vector<unsigned long> values(items.size() / sizeof(unsigned long));
    if (!values.empty()) {
        std::memcpy(values.data(), items.data(), values.size() * sizeof(unsigned long));
    }
    return values;
}

std::string atom_name(Display *display, Atom atom)
{
    char *name = XGetAtomName(display, atom);
    if (name == nullptr) {
        return {};
    }
    std::string text = name;
    XFree(name);
    return text;
}

// Whether the window manager lists hint among the EWMH hints it supports.
bool supports(Display *display, const char *hint)
{
    const Atom wanted = XInternAtom(display, hint, False);
    for (const unsigned long atom : longs(read_property(display, DefaultRootWindow(display),
                                                        "_NET_SUPPORTED", XA_ATOM, 32, 4096))) {
        if (atom == wanted) {
            return true;
        }
    }
    return false;
}

// The client windows that the X window manager lists as managed.
std::vector<unsigned long> client_list(Display *display)
{
    return longs(read_property(display, DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW,
                               32, 1024));
}

// The client window of pid that the X window manager manages.
Window managed_window(Display *display, pid_t pid)
{
    for (const unsigned long window : client_list(display)) {
        if (window_pid_is(display, window, pid)) {
            return window;
        }
    }
    return 0;
}

bool listed(Display *display, Window window)
{
    const std::vector<unsigned long> clients = client_list(display);
    return std::find(clients.begin(), clients.end(), window) != clients.end();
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

// An X window manager, as a user's session starts it. The rest
// (how it is asked about windows: EWMH) is the same for every one.
struct x_window_manager {
    x_window_manager(std::string program_, std::vector<std::string> args_,
                     std::string config_option_ = "", std::string (*config_)() = nullptr)
        : program(std::move(program_)), args(std::move(args_)),
          config_option(std::move(config_option_)), config(config_)
    {
    }

    std::string program;
    std::vector<std::string> args;
    // Its configuration, where a user's differs from what it does without
    // one: written to a file whose path follows config_option.
    std::string config_option;
    std::string (*config)() = nullptr;
    environment env;  // set besides the session's own
    // Ready only once it composites too: KWin says it runs before its
    // compositor has started, and a window mapped in between may show
    // nothing for as long as 30 s on a busy machine.
    bool composites = false;
};

// The X window managers' part of a desktop, asked about a client's window
// as pagers and wmctrl ask: _NET_CLIENT_LIST lists it, _NET_ACTIVE_WINDOW
// names the focused one, _NET_WM_ALLOWED_ACTIONS says whether it may be
// resized, _NET_CLOSE_WINDOW closes it.
std::optional<desktop_window> ewmh_window_of(Display *display, const std::string &wm, pid_t pid,
                                             int units, std::string &why)
{
    const Window window = managed_window(display, pid);
    XWindowAttributes attributes;
    if (window == 0 || XGetWindowAttributes(display, window, &attributes) == 0) {
        why = wm + " lists no window of the viewer in _NET_CLIENT_LIST";
        return std::nullopt;
    }
    desktop_window w;
    // X clients draw at the desktop's whole scale: a size that is not a
    // whole number of units is no size in units (-1).
    w.width = attributes.width % units == 0 ? attributes.width / units : -1;
    w.height = attributes.height % units == 0 ? attributes.height / units : -1;
    w.title = window_utf8_title(display, window);
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &w.x, &w.y, &child);
    // The frame's extents as the window manager gives them: left, right,
    // top, bottom.
    std::vector<unsigned long> extents =
        longs(read_property(display, window, "_NET_FRAME_EXTENTS", XA_CARDINAL, 32, 4));
    if (extents.size() != 4) {
        extents.assign(4, 0);  // no frame
    }
    w.frame_x = w.x - static_cast<int>(extents[0]);
    w.frame_y = w.y - static_cast<int>(extents[2]);
    std::ostringstream how;
    how << wm << ": " << attributes.width << "x" << attributes.height << " at " << w.x << "," << w.y
        << " in a frame at " << w.frame_x << "," << w.frame_y;
    if (supports(display, "_NET_WM_ALLOWED_ACTIONS")) {
        w.fixed_size = true;
        how << ", allowed actions:";
        for (const unsigned long atom :
             longs(read_property(display, window, "_NET_WM_ALLOWED_ACTIONS", XA_ATOM, 32, 64))) {
            const std::string action = atom_name(display, atom);
            how << " " << action;
            if (action == "_NET_WM_ACTION_RESIZE" || action == "_NET_WM_ACTION_MAXIMIZE_HORZ"
                || action == "_NET_WM_ACTION_MAXIMIZE_VERT") {
                w.fixed_size = false;
            }
        }
    } else {
        // A window manager that names no allowed actions (i3) keeps a window
        // at its size when the window asks for one size only, as a tiling
        // one floats it then.
        const size_bounds bounds = window_size_bounds(display, window);
        w.fixed_size = bounds.min_width == w.width && bounds.max_width == w.width
                       && bounds.min_height == w.height && bounds.max_height == w.height;
        how << ", no allowed actions named; size hints " << bounds.min_width << "x"
            << bounds.min_height << " to " << bounds.max_width << "x" << bounds.max_height;
    }
    const std::string active =
        read_property(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW, 32, 1);
    w.focused = !longs(active).empty() && longs(active)[0] == window;
    how << (w.focused ? ", active" : ", not active");
    w.how = how.str();
    return w;
}

std::string ewmh_close(Display *display, pid_t pid)
{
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

// An X window manager on a private Xvfb of its own, as the window manager
// of a user's X session.
struct x_desktop : desktop {
    x_desktop(const x_window_manager &wm, client_display via_, double scale_)
        : desktop(via_, scale_), name(wm.program)
    {
        // A scaled screen's pixels: the desktop's output, in its units, at
        // the scale.
        if (!make_user_folders(false)
            || !start_host(static_cast<int>(output_width * scale),
                           static_cast<int>(output_height * scale))) {
            return;
        }
        // An X session, as a display manager starts one (muffin 6 refuses
        // to run without XDG_SESSION_TYPE), with a D-Bus session of its own,
        // which the desktop needs and a user's session has. The services it
        // starts on demand (dconf, xfconf, the accessibility bus) get its
        // environment: they write in the test's home too.
        environment env = with(with(user_env(), "DISPLAY", host->name), "XDG_SESSION_TYPE", "x11");
        if (!start_session_bus(env)) {
            return;
        }
        for (const auto &[variable, value] : wm.env) {
            env = with(env, variable, value);
        }
        version = version_of(wm.program, env);
        std::vector<std::string> args = wm.args;
        if (wm.config != nullptr) {
            const std::string config = home() + "/" + wm.program + ".config";
            write_file(config, wm.config());
            args.insert(args.end(), {wm.config_option, config});
        }
        command cmd(wm.program, args, env);
        cmd.cwd = home();
        cmd.output = capture::merged;
        cmd.death_signal = SIGTERM;
        x_display = host->name;
        // Ready once it manages a window, the first one of a session's
        // clients: openbox says it runs a moment before it takes the
        // windows mapped after it, which it then leaves unframed.
        Display *display = host->display;
        const Window probe =
            XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 64, 0, 0, 0);
        XMapWindow(display, probe);
        XFlush(display);
        auto manages_probe = [&] { return listed(display, probe); };
        const bool ready = launch(
            process, cmd, wm.program,
            [&] {
                return window_manager_running(display) && (!wm.composites || compositing(display))
                       && manages_probe();
            },
            desktop_start_s, "are the packages of its recipe installed?");
        XDestroyWindow(display, probe);
        XFlush(display);
        if (ready && !wait_until([&] { return !manages_probe(); }, desktop_tool_s)) {
            failure = wm.program + " still lists a window that is gone " + within(desktop_tool_s);
        }
    }

    screen_shot screenshot() const override
    {
        return {capture_rgb(host->display, DefaultRootWindow(host->display), 0, 0, host->width,
                            host->height),
                host->width, host->height};
    }

    std::optional<desktop_window> window_of(pid_t pid, std::string &why) const override
    {
        return ewmh_window_of(host->display, name, pid, static_cast<int>(scale), why);
    }

    std::string press_escape() const override
    {
        press_key(host->display, "Escape");
        return "";
    }

    std::string close(pid_t pid) const override
    {
        return ewmh_close(host->display, pid);
    }

    std::string name;
};

std::unique_ptr<desktop> start_x_window_manager(const x_window_manager &wm, client_display via,
                                                double scale)
{
    return std::make_unique<x_desktop>(wm, via, scale);
}

// Debian's i3 configuration as a user has it once i3-config-wizard has
// written theirs: without the line that starts the wizard, which would
// otherwise hold the keyboard on a first start.
std::string i3_config()
{
    std::istringstream lines(read_file("/etc/i3/config"));
    std::string config;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("i3-config-wizard") == std::string::npos) {
            config += line + "\n";
        }
    }
    return config;
}

// An X window manager that speaks EWMH, on an X server of its own: one
// table entry each.
desktop_recipe ewmh(std::string name, std::string serves, x_window_manager wm,
                    std::vector<std::string> packages)
{
    desktop_recipe r;
    r.name = std::move(name);
    r.serves = std::move(serves);
    r.ways = {{client_display::x11, {1}}};
    r.packages = std::move(packages);
    r.keeps_sdl2_position = true;
    r.start = [wm](client_display via, double scale) {
        return start_x_window_manager(wm, via, scale);
    };
    return r;
}

}  // namespace

const std::vector<desktop_recipe> &desktop_recipes()
{
    static const std::vector<desktop_recipe> recipes = [] {
        std::vector<desktop_recipe> all;
        // sway makes no floating window of an X client smaller than 75x50
        // (its floating_minimum_size). Its Xwayland, keys (wtype), its tree
        // read with jq, and xhost to let the tests' user in to its Xwayland.
        desktop_recipe sway{"sway", "sway", {}, {}, 12, 14, start_sway};
        sway.ways = {{client_display::wayland, {1, 2, 1.25, 1.5, 1.75, 2.5}},
                     {client_display::x11, {1}, 75, 50},
                     {client_display::chosen_by_sdl, {1.5}}};
        sway.packages = {"sway", "xwayland", "wtype", "jq", "x11-xserver-utils"};
        sway.centres_wayland_windows = true;
        all.push_back(sway);
        // GNOME Shell, headless, with gjs for its keyboard helper and
        // ImageMagick to read its screenshots.
        desktop_recipe gnome{"gnome", "GNOME", {}, {}, 12, 14, [](client_display via, double s) {
                                 return start_gnome(via, s, false);
                             }};
        // At 1.5, from GNOME 48 (Debian 13) on: GNOME 43 puts a window where
        // its place in units lands on half a pixel (a 172x86 window at
        // 34,63, its picture from y = 94.5), and blends each row of the
        // picture into the next there, which no Wayland client can help:
        // the desktop alone places it.
        gnome.ways = {
            {client_display::wayland,
             debian_release() >= 13 ? std::vector<double>{1, 2, 1.5} : std::vector<double>{1, 2}},
            {client_display::x11, {1}},
            {client_display::chosen_by_sdl,
             debian_release() >= 13 ? std::vector<double>{2, 1.25, 1.5} : std::vector<double>{2}}};
        gnome.packages = {"gnome-shell", "gjs", "xwayland", "imagemagick", "gnome-settings-daemon"};
        gnome.x_scale = x_scale_source::gnome_settings_daemon;
        gnome.keeps_sdl2_position = true;
        // GNOME 43 places a first window towards the top-left instead.
        gnome.centres_wayland_windows = debian_release() >= 13;
        all.push_back(gnome);
        // GNOME Shell as the X window manager of an X session: GNOME 50
        // (Debian testing) runs on Wayland only.
        desktop_recipe gnome_xorg{
            "gnome_xorg", "GNOME on Xorg", {}, {}, 12, 13, [](client_display via, double s) {
                return start_gnome(via, s, true);
            }};
        gnome_xorg.ways = {{client_display::x11, {1, 2}}};
        gnome_xorg.packages = gnome.packages;
        gnome_xorg.x_scale = gnome.x_scale;
        gnome_xorg.keeps_sdl2_position = true;
        all.push_back(gnome_xorg);
        // KDE Plasma's KWin: nested on Wayland, and as the X window manager
        // with its Breeze decorations. Its X windows are never shorter than
        // its title bar (a 4x3 image's window is 4x41 there).
        desktop_recipe kwin{"kwin", "KDE Plasma", {}, {}, 12, 14, [](client_display via, double s) {
                                if (via != client_display::x11) {
                                    return start_kwin_wayland(via, s);
                                }
                                x_window_manager wm{"kwin_x11", {"--replace"}};
                                wm.env = {{"QT_QPA_PLATFORM", "xcb"}};
                                wm.composites = true;
                                return start_x_window_manager(wm, via, s);
                            }};
        kwin.ways = {{client_display::wayland, {1, 2, 1.5}},
                     {client_display::x11, {1, 2}, 75, 50},
                     {client_display::chosen_by_sdl, {1.25, 1.5}}};
        kwin.x_scale = x_scale_source::plasma_session;
        kwin.keeps_sdl2_position = true;
        kwin.centres_wayland_windows = true;
        // KDE's display settings, which read and set the output's scale.
        kwin.packages = {"kwin-wayland", "kwin-x11", "kwin-style-breeze", "jq", "xsettingsd"};
        if (debian_release() == 12) {
            kwin.packages.insert(kwin.packages.end(), {"libkf5screen-bin", "qtwayland5"});
        } else {
            kwin.packages.insert(kwin.packages.end(), {"libkscreen-bin", "qt6-wayland"});
        }
        all.push_back(kwin);
        // The X window managers of Debian's other desktops, and i3. Debian's
        // lxqt takes xfwm4 as its window manager. marco and muffin stop at
        // once without their desktops' settings schemas.
        desktop_recipe xfwm4 = ewmh("xfwm4", "Xfce, LXQt", {"xfwm4", {"--replace"}},
                                    {"xfwm4", "xfce4-settings", "xfconf"});
        xfwm4.ways = {{client_display::x11, {1, 2}}};
        xfwm4.x_scale = x_scale_source::xfce_settings_daemon;
        xfwm4.keeps_sdl3_position = true;
        all.push_back(xfwm4);
        all.push_back(ewmh("marco", "MATE", {"marco", {"--replace"}},
                           {"marco", "mate-settings-daemon-common"}));
        desktop_recipe muffin = ewmh("muffin", "Cinnamon", {"muffin", {"--replace"}},
                                     {"muffin", "cinnamon-settings-daemon"});
        muffin.keeps_sdl3_position = true;
        all.push_back(muffin);
        all.push_back(
            ewmh("metacity", "GNOME Flashback", {"metacity", {"--replace"}}, {"metacity"}));
        // LXDE publishes no scale of its own: a user's Xft.dpi, in the X
        // resources.
        desktop_recipe openbox = ewmh("openbox", "LXDE", {"openbox", {"--replace"}}, {"openbox"});
        openbox.ways = {{client_display::x11, {1, 2}}};
        openbox.x_scale = x_scale_source::x_resources;
        all.push_back(openbox);
        // i3's users set a fractional Xft.dpi as often as a whole one.
        desktop_recipe i3 = ewmh("i3", "i3", {"i3", {}, "-c", i3_config}, {"i3-wm"});
        i3.ways = {{client_display::x11, {1, 1.5}}};
        i3.x_scale = x_scale_source::x_resources;
        all.push_back(i3);
        return all;
    }();
    return recipes;
}
