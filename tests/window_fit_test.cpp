// The window's arithmetic on a scaled screen, as tables: the scale read
// from a screen's sizes, the window's size in units for an image (the sizes
// that README and the man page give), and the renderer's scale. A wrong
// number here is a blurred, cropped or seamed picture.

#include <gtest/gtest.h>

#include "window_fit.hpp"

namespace {

TEST(WindowFit, ScaleOfAScreenIn120thsLowestTerms)
{
    struct row {
        int pixels;
        int units;
        int p;
        int q;
    };
    const row rows[] = {
        {1600, 1280, 5, 4},  // 1.25
        {1920, 1280, 3, 2},  // 1.5
        {2240, 1280, 7, 4},  // 1.75
        {2240, 1279, 7, 4},  // SDL 2.26's 1.7514 for 1.75
        {2560, 1280, 2, 1}, {3200, 1280, 5, 2},
        {1280, 1280, 1, 1}, {1000, 1280, 1, 1},  // smaller in pixels than in units
        {1280, 0, 1, 1},                         // no width
    };
    for (const row &r : rows) {
        const screen_scale s = scale_of_screen(r.pixels, r.units);
        EXPECT_EQ(s.p, r.p) << r.pixels << " pixels over " << r.units << " units";
        EXPECT_EQ(s.q, r.q) << r.pixels << " pixels over " << r.units << " units";
    }
}

TEST(WindowFit, WindowIsTheSmallestWholePixelSizeThatHoldsThePicture)
{
    struct row {
        int w;
        int h;
        screen_scale s;
        int x_scale;
        window_size want;
    };
    const row rows[] = {
        {320, 240, {5, 4}, 1, {256, 192}},  // exactly 320x240 pixels
        {320, 240, {3, 2}, 1, {214, 160}},  // 321x240 pixels
        {320, 240, {7, 4}, 1, {184, 140}},  // 322x245 pixels
        {320, 240, {2, 1}, 1, {320, 240}},  // 2x2 blocks
        {320, 240, {5, 2}, 1, {256, 192}},  // 2x2 blocks, 640x480 pixels
        {320, 240, {1, 1}, 1, {320, 240}},
        {320, 240, {1, 1}, 2, {640, 480}},  // through X at a published 2
        {1, 1, {1, 1}, 1, {1, 1}},
        {1, 1, {3, 2}, 1, {2, 2}},  // 3x3 pixels for the one
        {16384, 16384, {1, 1}, 1, {16384, 16384}},
        {16384, 16384, {3, 2}, 1, {10924, 10924}},
        {16384, 16384, {5, 2}, 1, {13108, 13108}},
        // Beyond what the window takes, the sums stay in range where long
        // has 32 bits (armhf): side x n would not fit an int.
        {2147483647, 1, {5, 2}, 1, {1717986918, 2}},
    };
    for (const row &r : rows) {
        const window_size got = window_for(r.w, r.h, r.s, r.x_scale);
        EXPECT_EQ(got.w, r.want.w) << r.w << "x" << r.h << " at " << r.s.p << "/" << r.s.q;
        EXPECT_EQ(got.h, r.want.h) << r.w << "x" << r.h << " at " << r.s.p << "/" << r.s.q;
    }
}

TEST(WindowFit, RendererDrawsBlocksOfTheUnitsWholePart)
{
    struct row {
        int drawable;
        int window;
        int x_scale;
        int want;
    };
    const row rows[] = {
        {640, 320, 1, 2},  // Wayland at 2
        {321, 214, 1, 1},  // Wayland at 1.5: 1:1
        {640, 256, 1, 2},  // Wayland at 2.5
        {640, 640, 2, 2},  // X at a published 2
        {100, 320, 1, 1},  // a drawable smaller than the window
    };
    for (const row &r : rows) {
        EXPECT_EQ(renderer_scale(r.drawable, r.window, r.x_scale), r.want)
            << r.drawable << " over " << r.window << " at " << r.x_scale;
    }
}

}  // namespace
