/*
 * Reduces a screen's measured scale to a fraction, then rounds window sides up to lengths that
 * fraction maps to whole pixels.
 */
#include "window_fit.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

screen_scale scale_of_screen(int pixels, int units)
{
    if (units <= 0) {
        return {};
    }
    const int in_120ths = static_cast<int>(std::lround(120.0 * pixels / units));
    if (in_120ths <= 120) {
        return {};
    }
    // 210 120ths share 30 with 120, giving 7/4.
    const int common = std::gcd(in_120ths, 120);
    return {in_120ths / common, 120 / common};
}

window_size window_for(int w, int h, screen_scale s, int x_scale)
{
    const long long n = std::max(1, s.p / s.q);
    const auto units = [&](int side) {
        // Adding p - 1 rounds up: at 5/2, side 321 gives (642 + 4) / 5 = 129, so 258 units.
        return x_scale * s.q * static_cast<int>((side * n + s.p - 1) / s.p);
    };
    return {units(w), units(h)};
}

int renderer_scale(int drawable, int window, int x_scale)
{
    // Integer division drops the fraction: 480 over 320 gives 1.
    return x_scale * std::max(1, drawable / window);
}
