#pragma once

#include <string>

#include "images.hpp"

// The first output of the wlroots compositor at the socket wayland_display,
// as the compositor's own buffer holds it: one pixel of the shot for each
// of the output's pixels, through the compositor's screencopy protocol, and
// nothing scaled on the way. (grim, asked the same, resamples it at a
// fractional scale: at 1.5 its shot shows the picture exact neither 1:1 nor
// in 2x2 blocks.) An empty shot, and the reason in why, where it could not
// be had.
screen_shot output_buffer(const std::string &wayland_display, std::string &why);
