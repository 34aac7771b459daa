// KDE's KWin on Wayland: kwin_wayland nested in a private Xvfb, as KDE's
// own tests run it on a developer's X desktop. Its scripting interface
// (over its D-Bus session) reports a client's window and closes it; keys
// and the screenshot come from the X server it is nested in. (KWin as the X
// window manager, kwin_x11, is an EWMH recipe of desktop.cpp.)

#include <csignal>
#include <filesystem>
#include <sstream>

#include "desktop_recipes.hpp"

namespace fs = std::filesystem;

namespace {

// The nested compositor's X screen is a little wider than its window, so
// that the pointer can leave the window and come back (see weston.cpp).
constexpr int pointer_margin = 32;

// Whether the root window of display has a child that is viewable: the
// nested compositor's own window.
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

struct kwin_desktop : desktop {
    kwin_desktop(client_display via_, double scale_) : desktop(via_, scale_)
    {
        const int shown_w = static_cast<int>(output_width * scale);
        const int shown_h = static_cast<int>(output_height * scale);
        if (!make_user_folders(false) || !start_host(shown_w + pointer_margin, shown_h)) {
            return;
        }
        environment env = with(user_env(), "DISPLAY", host->name);
        if (!start_session_bus(env)) {
            return;
        }
        // The packaged kwin_wayland carries a file capability
        // (cap_sys_resource) that a container's bounding set may lack, and
        // exec then fails; a copy, which carries none, runs.
        const std::string program = dir.path + "/kwin_wayland";
        std::error_code error;
        fs::copy_file("/usr/bin/kwin_wayland", program, error);
        if (error) {
            failure = "no kwin_wayland to run (is the kwin-wayland package installed?): "
                      + error.message();
            return;
        }
        std::ostringstream scale_text;
        scale_text << scale;
        // Its output is width x height in its own units, scale times that
        // in the X window it draws into.
        command kwin(program,
                     {"--x11-display", host->name, "--width", std::to_string(output_width),
                      "--height", std::to_string(output_height), "--scale", scale_text.str(),
                      "--socket", "visor-desktop"},
                     env);
        kwin.cwd = home();
        kwin.output = capture::merged;
        kwin.death_signal = SIGTERM;
        version = version_of(program, env);
        wayland_display = runtime() + "/visor-desktop";
        if (!launch(
                process, kwin, "kwin_wayland",
                [&] { return fs::exists(wayland_display) && has_mapped_child(host->display); },
                desktop_start_s, "is the kwin-wayland package installed?")) {
            return;
        }
        x_display = host->name;
        settings_env =
            with(with(env, "WAYLAND_DISPLAY", wayland_display), "QT_QPA_PLATFORM", "wayland");
        // KWin 5 scales its output by --scale; KWin 6 keeps the scale that its
        // output configuration gives, 1 for a nested output. Either way the
        // scale is the output's own, as KDE's display settings read and set
        // it (kscreen-doctor goes through the same library).
        std::string output;
        if (output_scale(output) != scale_text.str()) {
            const run_result set =
                run(command("kscreen-doctor", {"output." + output + ".scale." + scale_text.str()},
                            settings_env),
                    desktop_tool_s);
            std::string now;
            if (set.end != exited(0)
                || !wait_until([&] { return (now = output_scale(output)) == scale_text.str(); },
                               desktop_tool_s)) {
                failure = "KWin's output " + output + " is at scale " + now + ", not "
                          + scale_text.str() + ": " + outcome(set);
            }
        }
        version += "; its output " + output + " at scale " + scale_text.str();
    }

    // The scale of KWin's enabled output, as its settings tell it, and the
    // output's name; empty when they tell nothing.
    std::string output_scale(std::string &name) const
    {
        const run_result r = run(command("sh",
                                         {"-c", "kscreen-doctor -j | jq -r '.outputs[] | "
                                                "select(.enabled) | .name, .scale'"},
                                         settings_env),
                                 desktop_tool_s);
        std::istringstream lines(r.out);
        std::string scale_now;
        std::getline(lines, name);
        std::getline(lines, scale_now);
        return scale_now;
    }

    screen_shot screenshot() const override
    {
        const int w = host->width - pointer_margin;
        return {capture_rgb(host->display, DefaultRootWindow(host->display), 0, 0, w, host->height),
                w, host->height};
    }

    std::optional<desktop_window> window_of(pid_t pid, std::string &why) const override
    {
        std::string reply;
        why = script(pid, "", reply);
        std::istringstream fields(reply);
        desktop_window w;
        std::string resizeable;
        std::string maximizable;
        std::string active;
        if (!why.empty()
            || !(fields >> w.width >> w.height >> resizeable >> maximizable >> active)) {
            why = why.empty() ? "KWin has no window of the viewer" : why;
            return std::nullopt;
        }
        fields.get();
        std::getline(fields, w.title);
        w.fixed_size = resizeable == "false" && maximizable == "false";
        w.focused = active == "true";
        // Nested here, KWin runs no Xwayland (its X clients' DISPLAY is the
        // X server it draws into): every window it lists is a Wayland
        // client's.
        w.protocol = "wayland";
        w.how = "KWin: " + std::to_string(w.width) + "x" + std::to_string(w.height)
                + ", resizeable " + resizeable + ", maximizable " + maximizable + ", active "
                + active;
        return w;
    }

    // The nested compositor's X window gets the keyboard once the pointer
    // has entered it; its bottom-right corner is away from every window.
    std::string press_escape() const override
    {
        const int right = host->width - pointer_margin;
        move_pointer(host->display, right + pointer_margin / 2, host->height - 1);
        move_pointer(host->display, right - 1, host->height - 1);
        press_key(host->display, "Escape");
        return "";
    }

    std::string close(pid_t pid) const override
    {
        std::string reply;
        return script(pid, "window.closeWindow();", reply);
    }

    // Runs a script in KWin that finds pid's window, prints its size,
    // whether it may be resized or maximised, whether it is active and its
    // caption, then does action to it.
    std::string script(pid_t pid, const std::string &action, std::string &reply) const
    {
        const int id = ++scripts;
        const std::string tag = "visor-" + std::to_string(id);
        const std::string path = dir.path + "/" + tag + ".js";
        // KWin 5 lists its windows in clientList and names the active one
        // activeClient, KWin 6 windowList and activeWindow.
        write_file(path, "var windows = workspace.windowList ? workspace.windowList()"
                         " : workspace.clientList();\n"
                         "var active = workspace.activeWindow !== undefined"
                         " ? workspace.activeWindow : workspace.activeClient;\n"
                         "for (var i = 0; i < windows.length; ++i) {\n"
                         "    var window = windows[i];\n"
                         "    if (window.pid == "
                             + std::to_string(pid)
                             + ") {\n"
                               "        print('"
                             + tag
                             + "-window', window.bufferGeometry.width,"
                               " window.bufferGeometry.height, window.resizeable,"
                               " window.maximizable, window == active, window.caption);\n"
                               "        "
                             + action
                             + "\n"
                               "    }\n"
                               "}\n"
                               "print('"
                             + tag + "-done');\n");
        auto call = [&](const std::string &object, const std::string &method,
                        const std::vector<std::string> &args) {
            return bus_call("org.kde.KWin", object, method, args);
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
                              desktop_tool_s);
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

    mutable int scripts = 0;
    environment settings_env;  // KDE's display settings' own, on KWin's display
};

}  // namespace

std::unique_ptr<desktop> start_kwin_wayland(client_display via, double scale)
{
    return std::make_unique<kwin_desktop>(via, scale);
}
