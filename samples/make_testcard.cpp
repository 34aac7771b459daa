// Writes the bundled test card, a 320x240 raw PPM image, to the path given:
// eight colour bars, a grey ramp, a hue sweep, a checkerboard and a one-pixel
// white frame whose corners show whether the image is cut or shifted.

#include <array>
#include <cstdio>
#include <vector>

namespace {

constexpr int width = 320;
constexpr int height = 240;

using rgb = std::array<unsigned char, 3>;

rgb hue(int x)
{
    // Six segments of the colour wheel across the width.
    const int segment = x * 6 / width;
    const auto rise = static_cast<unsigned char>((x * 6 % width) * 255 / width);
    const auto fall = static_cast<unsigned char>(255 - rise);
    switch (segment) {
    case 0:
        return {255, rise, 0};
    case 1:
        return {fall, 255, 0};
    case 2:
        return {0, 255, rise};
    case 3:
        return {0, fall, 255};
    case 4:
        return {rise, 0, 255};
    default:
        return {255, 0, fall};
    }
}

rgb pixel(int x, int y)
{
    static const std::array<rgb, 8> bars = {{{255, 255, 255},
                                             {255, 255, 0},
                                             {0, 255, 255},
                                             {0, 255, 0},
                                             {255, 0, 255},
                                             {255, 0, 0},
                                             {0, 0, 255},
                                             {0, 0, 0}}};
    if (x == 0 || y == 0 || x == width - 1 || y == height - 1) {
        return {255, 255, 255};
    }
    if (y < 140) {
        return bars[static_cast<std::size_t>(x * 8 / width)];
    }
    if (y < 170) {
        const auto grey = static_cast<unsigned char>(x * 255 / (width - 1));
        return {grey, grey, grey};
    }
    if (y < 200) {
        return hue(x);
    }
    const bool dark = ((x / 10) + (y / 10)) % 2 == 0;
    return dark ? rgb{32, 32, 32} : rgb{224, 224, 224};
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fputs("usage: make_testcard OUTPUT.ppm\n", stderr);
        return 2;
    }
    std::vector<unsigned char> raster;
    raster.reserve(3 * width * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const rgb p = pixel(x, y);
            raster.insert(raster.end(), p.begin(), p.end());
        }
    }
    std::FILE *out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "P6\n%d %d\n255\n", width, height);
    const bool written = std::fwrite(raster.data(), 1, raster.size(), out) == raster.size();
    if (std::fclose(out) != 0 || !written) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
