#pragma once

// What the recipes of desktop.hpp share among their own files: each
// family's start, and the helpers more than one of them uses.

#include <memory>
#include <string>
#include <vector>

#include "desktop.hpp"

// Every desktop's output, in its units: large enough for the pictures
// tested, small enough to capture often.
constexpr int output_width = 1280;
constexpr int output_height = 720;
// How long a desktop may take to start, and one of its tools to answer.
constexpr double desktop_start_s = 60;
constexpr double desktop_tool_s = 20;

std::unique_ptr<desktop> start_sway(client_display via, double scale);
std::unique_ptr<desktop> start_gnome(client_display via, double scale, bool on_xorg);
std::unique_ptr<desktop> start_kwin_wayland(client_display via, double scale);

environment with(environment env, const std::string &name, const std::string &value);
// The first line of what the program says of its version, asked with option.
std::string version_of(const std::string &program, const environment &env = base_environment(),
                       const std::string &option = "--version");
// How a tool's run ended, and what it said.
std::string outcome(const run_result &r);
// A binary PPM (P6, maximum 255), as ImageMagick converts it.
screen_shot from_ppm(const std::string &bytes);
// The whole output of the wlroots compositor at the socket wayland_display,
// pixel for pixel (output_buffer).
screen_shot wlroots_screenshot(const std::string &wayland_display);
// wtype with args on the compositor at the socket wayland_display, its
// output merged; and the keys typed with it: empty, or why not.
command wtype_command(const std::string &wayland_display, std::vector<std::string> args);
std::string wtype_keys(const std::string &wayland_display, std::vector<std::string> keys);
