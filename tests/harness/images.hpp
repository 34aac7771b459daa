#pragma once

#include <cstddef>
#include <string>

// The image files the tests and the bench write, and the report the viewer
// prints for them.

// A raw PPM file of w x h pixels with maximum value 255 and raster behind it.
std::string ppm(int w, int h, const std::string &raster);

// count bytes of a fixed pseudo-random sequence.
std::string random_bytes(std::size_t count, unsigned seed);
// A w x h raster of such bytes, 3 a pixel.
std::string random_raster(int w, int h, unsigned seed = 20261216);

// The report's lines: the first three (up to the dimensions), the count
// line, and all four of a file whose raster is read whole.
std::string header_lines(const std::string &magic, long long w, long long h, long long s);
std::string count_line(long long readed, long long total);
std::string report(const std::string &magic, long long w, long long h, long long s);
// The report for a P6 file of w x h pixels with maximum value 255.
std::string report(long long w, long long h);

// The raster of a w x h image as a scaled screen shows it: each pixel a
// block of scale x scale.
std::string scaled_raster(const std::string &raster, int w, int h, int scale);

// A screenshot: 3 bytes (red, green, blue) a pixel, rows top to bottom.
struct screen_shot {
    std::string pixels;
    int width = 0;
    int height = 0;
    std::string pixel(int x, int y) const;
};
// Where shot shows the w x h picture whole (its top-left corner), if it does.
bool find_picture(const screen_shot &shot, const std::string &picture, int w, int h, int &x,
                  int &y);
