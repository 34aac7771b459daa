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
