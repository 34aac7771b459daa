// read_image on real streams: what lands in the record, and what is left in
// the stream, where the program's output alone cannot show it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ppm_reader.hpp"

namespace {

struct stream {
    explicit stream(const std::string &bytes) : file(std::tmpfile())
    {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::rewind(file);
    }
    ~stream()
    {
        std::fclose(file);
    }
    stream(const stream &) = delete;
    stream &operator=(const stream &) = delete;
    std::FILE *file;
};

std::string pixels(const ppm_image &image)
{
    return {reinterpret_cast<const char *>(image.data), 3 * image.pixel_count};
}

TEST(ReadImage, FillsTheRecordRowByRow)
{
    // 3x2: row 0 then row 1, each left to right, no padding.
    const std::string raster = "\x01\x02\x03\x04\x05\x06\x07\x08\x09"
                               "\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12";
    stream in("P6\n3 2\n200\n" + raster);
    ppm_image image;
    ASSERT_TRUE(read_image(in.file, image));
    EXPECT_EQ(image.w, 3);
    EXPECT_EQ(image.h, 2);
    EXPECT_EQ(image.s, 200);
    EXPECT_EQ(image.pixel_count, 6U);
    EXPECT_EQ(pixels(image), raster);
    std::free(image.data);
}

// The separator is exactly one byte: after a CRLF line end the LF becomes the
// first red sample, every sample shifts by one, and the last byte is unread.
TEST(ReadImage, CrlfHeaderShiftsTheRaster)
{
    stream in(std::string("P6\r\n2 1\r\n255\r\n") + "ABCDEF");
    ppm_image image;
    ASSERT_TRUE(read_image(in.file, image));
    EXPECT_EQ(pixels(image), "\nABCDE");
    EXPECT_EQ(std::fgetc(in.file), 'F');
    std::free(image.data);
}

// Samples stay one byte wide whatever the maximum value says, and nothing
// past the raster is read.
TEST(ReadImage, ReadsOneBytePerSampleAndStopsAtTheRaster)
{
    stream in(std::string("P6 1 1 65535\n") + "rgbREST");
    ppm_image image;
    ASSERT_TRUE(read_image(in.file, image));
    EXPECT_EQ(image.s, 65535);
    EXPECT_EQ(pixels(image), "rgb");
    EXPECT_EQ(std::fgetc(in.file), 'R');
    std::free(image.data);
}

// A stream that cannot tell its size (a pipe, a memory stream) is read into
// a buffer that grows with what arrives; the bytes must come out whole and in
// order, past several growth steps.
TEST(ReadImage, StreamOfUnknownSizeReadsWhole)
{
    std::string raster(3 * 300 * 300, '\0');
    for (std::size_t i = 0; i < raster.size(); ++i) {
        raster[i] = static_cast<char>((i * 7919U) >> 3U);
    }
    std::string bytes = "P6 300 300 255\n" + raster + "tail";
    std::FILE *in = fmemopen(bytes.data(), bytes.size(), "rb");
    ASSERT_NE(in, nullptr);
    ppm_image image;
    ASSERT_TRUE(read_image(in, image));
    EXPECT_EQ(image.pixel_count, 300U * 300U);
    EXPECT_TRUE(pixels(image) == raster);
    EXPECT_EQ(std::fgetc(in), 't');
    std::free(image.data);
    std::fclose(in);
}

// A regular file with a raster of 2 MiB or more is read in one go into a
// buffer aligned for huge pages; the bytes come out whole, and the buffer is
// released with free like any other. So is one over 2 GiB (sparse here),
// whose size a 32-bit build can only tell with 64-bit file offsets: without
// them it would grow a buffer as for a pipe.
TEST(ReadImage, LargeRasterFromAFileReadsWholeIntoAnAlignedBuffer)
{
    std::string raster(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < raster.size(); ++i) {
        raster[i] = static_cast<char>((i * 7919U) >> 5U);
    }
    for (const bool over_2_gib : {false, true}) {
        stream in("P6 1024 1024 255\n" + raster + "tail");
        if (over_2_gib) {
            ASSERT_EQ(ftruncate64(fileno(in.file), off64_t{5} << 29U), 0);
        }
        ppm_image image;
        ASSERT_TRUE(read_image(in.file, image)) << over_2_gib;
        EXPECT_EQ(image.pixel_count, 1024U * 1024U);
        EXPECT_TRUE(pixels(image) == raster) << over_2_gib;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(image.data) % (std::uintptr_t{2} << 20U), 0U)
            << over_2_gib;
        EXPECT_EQ(std::fgetc(in.file), 't') << over_2_gib;
        std::free(image.data);
    }
}

// A refused file leaves the caller's record untouched, with nothing to free.
TEST(ReadImage, FailureLeavesTheRecordEmpty)
{
    for (const std::string bytes : {"", "P6 2 1", "P6 0 1 255\n", "P6 2 1 255\nabcde",
                                    "P6 99999999999 1 255\n", "P6 2147483647 1 255\nabc"}) {
        stream in(bytes);
        ppm_image image;
        EXPECT_FALSE(read_image(in.file, image)) << bytes;
        EXPECT_EQ(image.data, nullptr) << bytes;
        EXPECT_EQ(image.pixel_count, 0U) << bytes;
    }
}

}  // namespace
