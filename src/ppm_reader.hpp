#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// One image as read from a raw PPM file: 3 bytes (red, green, blue) per
// pixel, rows top to bottom, each row left to right, no padding.
struct ppm_image {
    std::int32_t w = 0;
    std::int32_t h = 0;
    std::int32_t s = 0;  // maximum colour value, reported only
    std::size_t pixel_count = 0;
    unsigned char *data = nullptr;  // 3 * pixel_count bytes, owned; release with std::free
};

// Reads the image from the current position of pfile, printing the report
// lines on stdout. On failure prints one message on stderr, releases what it
// obtained and returns false; the stream is never closed here.
[[nodiscard]] bool read_image(std::FILE *pfile, ppm_image &image);
