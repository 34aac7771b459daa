#pragma once

// The arithmetic of a window that shows an image exactly on a scaled
// screen: sizes in, sizes out, no SDL. Each image pixel is a block of
// n x n screen pixels, n the whole part of the screen's scale (at least
// 1): 1:1 at 1.25, 1.5 and 1.75, 2x2 at 2 and 2.5.

// A screen's scale S as p/q in lowest terms.
struct screen_scale {
    int p = 1;
    int q = 1;
};

// The scale of a screen that is pixels wide in its own pixels and units
// wide in the desktop's units. Compositors tell a fractional scale in
// 120ths, and SDL 2.26, which works it out from the output's size in
// units, gets 1.7502 for 1.75: the ratio is rounded to 120ths. 1 for a
// screen no larger in pixels than in units, or of no width.
[[nodiscard]] screen_scale scale_of_screen(int pixels, int units);

// A window's size in the desktop's units.
struct window_size {
    int w = 0;
    int h = 0;
};

// The window for a w x h image on a screen of scale s, where each of the
// desktop's units is x_scale pixels of the window's own (on X, the whole
// scale the desktop publishes; natively on Wayland 1). Each side is the
// smallest multiple L of q units that holds the picture in whole pixels,
// L * S >= side * n: a multiple of q spans exactly L * S pixels, where any
// other size lands on a fraction of a pixel and the compositor rounds it by
// where the window is, leaving a seam or a doubled column. At 1.5 a
// 320x240 image takes 214x160 units, 321x240 pixels; at 1.25, 256x192
// units, exactly 320x240 pixels; at a whole scale, the image's size; then
// times x_scale. Worked in 64 bits: armhf's long is 32.
[[nodiscard]] window_size window_for(int w, int h, screen_scale s, int x_scale);

// The renderer's scale on one side: each image pixel drawn as a block of
// the drawable's pixels as large as the whole part of one of the desktop's
// units, x_scale times as many drawable pixels as the drawable is larger
// than the window (at least 1); window above 0.
[[nodiscard]] int renderer_scale(int drawable, int window, int x_scale);
