#pragma once

#include <cstddef>

#include <SDL.h>

#include "ppm_reader.hpp"

// Opens a centred window of the image's size and redraws the image every
// frame until the user presses Escape or closes the window. Returns false,
// after one message, when SDL cannot be set up. Never frees image.data.
[[nodiscard]] bool show_image(const ppm_image &image);

// Draws the w x h raster at rdata point by point, one draw colour and one
// point per pixel. Every so many points it hands SDL's queue to the renderer
// and lets SDL read the display's events, which stay queued for the caller.
void render_image(SDL_Renderer *ref_renderer, const unsigned char *rdata, std::size_t w,
                  std::size_t h);
