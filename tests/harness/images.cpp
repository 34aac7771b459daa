/*
 * Makes PPM images, the text the viewer is expected to print for them, and the means to find a
 * picture in a screenshot. Rasters are strings of 3 bytes a pixel, row after row with no padding,
 * so a raster made here can go into ppm, through scaled_raster, or to find_picture. The functions
 * share no state.
 */
#include "images.hpp"

#include <random>
#include <sstream>

std::string ppm(int w, int h, const std::string &raster)
{
    return "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + raster;
}

std::string random_bytes(std::size_t count, unsigned seed)
{
    std::mt19937 bits(seed);
    std::string bytes(count, '\0');
    for (auto &byte : bytes) {
        // The standard fixes the sequence of mt19937, so a seed gives the same bytes with every
        // library.
        byte = static_cast<char>(bits() & 0xffU);
    }
    return bytes;
}

std::string random_raster(int w, int h, unsigned seed)
{
    // Cast before multiplying, so that the product is not formed in int.
    return random_bytes(3 * static_cast<std::size_t>(w) * static_cast<std::size_t>(h), seed);
}

std::string header_lines(const std::string &magic, long long w, long long h, long long s)
{
    std::ostringstream out;
    out << "El sizeof de header es: 8\nHeader readed: " << magic << "\n"
        << "Las dimensiones son " << w << "x" << h << " pixeles y una escala maxima de color de "
        << s << "\n";
    return out.str();
}

std::string count_line(long long readed, long long total)
{
    return std::to_string(readed) + " pixeles leidos de " + std::to_string(total) + "\n";
}

std::string report(const std::string &magic, long long w, long long h, long long s)
{
    return header_lines(magic, w, h, s) + count_line(w * h, w * h);
}

std::string report(long long w, long long h)
{
    return report("P6", w, h, 255);
}

std::string screen_shot::pixel(int x, int y) const
{
    // With width 10, pixel (2, 1) starts at byte 3 * (1 * 10 + 2) = 36. Keep x below width: a
    // larger x reads from a later row.
    return pixels.substr(3
                             * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width)
                                + static_cast<std::size_t>(x)),
                         3);
}

bool find_picture(const screen_shot &shot, const std::string &picture, int w, int h, int &x, int &y)
{
    const auto row_bytes = static_cast<std::size_t>(3 * w);
    const auto shot_row = static_cast<std::size_t>(3 * shot.width);
    // The size must match, as the offsets below rely on it.
    if (shot.pixels.size() != shot_row * static_cast<std::size_t>(shot.height)) {
        return false;
    }
    for (y = 0; y + h <= shot.height; ++y) {
        // A 4-wide picture in a 10-wide shot is tried at x = 0 to 6. On a match x and y stay at
        // the corner.
        for (x = 0; x + w <= shot.width; ++x) {
            bool whole = true;
            for (int row = 0; row < h && whole; ++row) {
                whole = shot.pixels.compare(static_cast<std::size_t>(y + row) * shot_row
                                                + 3 * static_cast<std::size_t>(x),
                                            row_bytes, picture,
                                            static_cast<std::size_t>(row) * row_bytes, row_bytes)
                        == 0;
            }
            if (whole) {
                return true;
            }
        }
    }
    return false;
}

std::string scaled_raster(const std::string &raster, int w, int h, int scale)
{
    std::string out;
    out.reserve(raster.size() * static_cast<std::size_t>(scale * scale));
    // Runs on through all rows and is not reset for each.
    std::size_t pixel = 0;
    for (int y = 0; y < h; ++y) {
        std::string line;
        for (int x = 0; x < w; ++x, pixel += 3) {
            for (int i = 0; i < scale; ++i) {
                line.append(raster, pixel, 3);
            }
        }
        // A 2x1 raster at scale 2 gives a 12-byte line, added twice: 24 bytes.
        for (int i = 0; i < scale; ++i) {
            out += line;
        }
    }
    return out;
}
