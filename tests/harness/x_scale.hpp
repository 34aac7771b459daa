#pragma once

#include <string>

#include "process.hpp"

// The scale of a screen as a desktop's session tells it to X clients, with
// the tools a session and a user use for it: xrdb for the X resources
// (Xft.dpi), xsettingsd and its dump_xsettings for XSETTINGS
// (Gdk/WindowScalingFactor, Xft/DPI).

// An X client's environment on display, with its authority file where it
// wants one.
environment x_client_env(const std::string &display, const std::string &xauthority = "");

// Merges resources (lines such as "Xft.dpi: 192") into the display's X
// resources, as a session's xrdb does; the file is written in dir. Empty,
// or why it could not.
std::string merge_x_resources(const environment &env, const std::string &resources,
                              const std::string &dir);

// XSETTINGS as xsettingsd publishes them from config (its lines, such as
// "Gdk/WindowScalingFactor 2"), written in dir, in daemon: ready once
// dump_xsettings lists every setting of config. Empty, or why it is not.
std::string start_xsettingsd(child_process &daemon, const environment &env,
                             const std::string &config, const std::string &dir);

// Whether the display's XSETTINGS list the setting, and its X resources the
// resource, as dump_xsettings and xrdb -query show them.
bool xsettings_list(const environment &env, const std::string &setting);
bool x_resources_hold(const environment &env, const std::string &resource);

// What the display publishes of its scale, for messages: the X resources'
// Xft.dpi, the XSETTINGS' Gdk/WindowScalingFactor and Xft/DPI.
std::string published_scale(const environment &env);
