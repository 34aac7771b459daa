/*
 * Publishes scale settings to the clients of an X display and reads them back, in two places: the
 * X resource database, through xrdb, and XSETTINGS, through an xsettingsd daemon. The work is done
 * by command-line tools run in an environment that names the display, such as x_client_env builds.
 * Checks compare the starts of the lines those tools print.
 */
#include "x_scale.hpp"

#include <csignal>
#include <sstream>
#include <vector>

namespace {

// Seconds allowed for one run of a tool, and also for the daemon to publish its settings.
constexpr double tool_s = 20;

// The lines of what a tool printed that start with one of the names.
std::string lines_naming(const std::string &text, const std::vector<std::string> &names)
{
    std::istringstream lines(text);
    std::string found;
    for (std::string line; std::getline(lines, line);) {
        for (const std::string &name : names) {
            // rfind from position 0 can match only at the start of the line, which makes it a
            // prefix test.
            if (line.rfind(name, 0) == 0) {
                found += (found.empty() ? "" : "; ") + line;
            }
        }
    }
    return found;
}

std::string xsettings_of(const environment &env)
{
    // Only stdout is kept and the exit status is ignored, so a tool that fails without printing
    // looks the same as a display with no settings.
    return run(command("dump_xsettings", {}, env), tool_s).out;
}

std::string x_resources_of(const environment &env)
{
    return run(command("xrdb", {"-query"}, env), tool_s).out;
}

}  // namespace

environment x_client_env(const std::string &display, const std::string &xauthority)
{
    environment env = base_environment();
    env.emplace_back("DISPLAY", display);
    if (!xauthority.empty()) {
        env.emplace_back("XAUTHORITY", xauthority);
    }
    return env;
}

std::string merge_x_resources(const environment &env, const std::string &resources,
                              const std::string &dir)
{
    const std::string file = dir + "/resources";
    // Merging keeps the resources already in the database and replaces those of the same name.
    write_file(file, resources + "\n");
    // Without the C preprocessor, as Plasma's session runs it: xrdb's
    // default needs cpp, which a desktop does not always have.
    const run_result merged = run(command("xrdb", {"-nocpp", "-merge", file}, env), tool_s);
    if (merged.end != exited(0)) {
        std::ostringstream why;
        why << "xrdb could not merge the X resources (is x11-xserver-utils installed?): "
            << merged.end << ": " << merged.err;
        return why.str();
    }
    return "";
}

std::string start_xsettingsd(child_process &daemon, const environment &env,
                             const std::string &config, const std::string &dir)
{
    const std::string file = dir + "/xsettingsd.conf";
    write_file(file, config + "\n");
    command cmd("xsettingsd", {"--config", file}, env);
    // Merged, so that the failure message below can quote the daemon's errors from the one output
    // file.
    cmd.output = capture::merged;
    cmd.death_signal = SIGTERM;
    daemon = start(cmd);
    std::vector<std::string> names;
    std::istringstream lines(config);
    for (std::string line; std::getline(lines, line);) {
        // "Xft/DPI 98304" gives the name "Xft/DPI". Each config line must therefore be a setting:
        // a blank line or a comment would give a name that is never listed, and the wait would
        // time out.
        names.push_back(line.substr(0, line.find(' ')));
    }
    const bool ready = wait_until(
        [&] {
            // Ends the wait early when the daemon dies; the check after the wait tells this from
            // being ready.
            if (has_ended(daemon)) {
                return true;
            }
            const std::string listed = xsettings_of(env);
            for (const std::string &name : names) {
                if (lines_naming(listed, {name + " "}).empty()) {
                    return false;
                }
            }
            return true;
        },
        tool_s);
    if (!ready || has_ended(daemon)) {
        return "xsettingsd did not publish its settings " + within(tool_s)
               + " (is the xsettingsd package installed?): " + read_file(daemon.out_path);
    }
    return "";
}

bool xsettings_list(const environment &env, const std::string &setting)
{
    // The space ends the name, so that asking for "Xft/Hint" does not match a line for
    // "Xft/HintStyle".
    return !lines_naming(xsettings_of(env), {setting + " "}).empty();
}

bool x_resources_hold(const environment &env, const std::string &resource)
{
    return !lines_naming(x_resources_of(env), {resource + ":"}).empty();
}

std::string published_scale(const environment &env)
{
    std::string resources = lines_naming(x_resources_of(env), {"Xft.dpi:"});
    std::string settings =
        lines_naming(xsettings_of(env), {"Gdk/WindowScalingFactor ", "Xft/DPI "});
    // Gives, for example, "X resources: no Xft.dpi; XSETTINGS: Gdk/WindowScalingFactor 2".
    return "X resources: " + (resources.empty() ? "no Xft.dpi" : resources)
           + "; XSETTINGS: " + (settings.empty() ? "no scale" : settings);
}
