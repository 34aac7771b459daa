#include "ppm_reader.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>

namespace {

// stdout is block-buffered on a pipe or file: flush it before every message on
// stderr so that a log shows the report lines and the message in the order
// they happened. fflush may touch errno, so perror gets the saved value.
void report_perror(const char *label)
{
    const int saved = errno;
    std::fflush(stdout);
    errno = saved;
    std::perror(label);
}

void report_error(const char *message)
{
    std::fflush(stdout);
    std::fputs(message, stderr);
}

// Reads one header number by the rules of scanf's " %d": any run of
// whitespace, an optional sign, then decimal digits; the byte after the last
// digit is left in the stream. Unlike %d it refuses a number that does not
// fit in 32 bits instead of giving an undefined result.
bool read_header_number(std::FILE *pfile, std::int32_t &value)
{
    int c = std::fgetc(pfile);
    while (c != EOF && std::isspace(c)) {
        c = std::fgetc(pfile);
    }
    const bool negative = c == '-';
    if (c == '-' || c == '+') {
        c = std::fgetc(pfile);
    }
    if (c == EOF || !std::isdigit(c)) {
        return false;
    }
    // Accumulate towards the negative side, which holds one more value.
    std::int64_t magnitude = 0;
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT32_MIN) : INT32_MAX;
    while (c != EOF && std::isdigit(c)) {
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > limit) {
            return false;
        }
        c = std::fgetc(pfile);
    }
    if (c != EOF) {
        std::ungetc(c, pfile);
    }
    value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    return true;
}

// Bytes that a regular file still holds past the current position, or 0 when
// the stream cannot tell (a pipe, a terminal, a memory stream).
std::size_t bytes_left(std::FILE *pfile)
{
    struct stat st = {};
    const int fd = fileno(pfile);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return 0;
    }
    const off_t position = ftello(pfile);
    if (position < 0 || position >= st.st_size) {
        return 0;
    }
    // A file can hold more than a 32-bit size_t counts.
    const auto left = static_cast<std::uint64_t>(st.st_size - position);
    return static_cast<std::size_t>(std::min<std::uint64_t>(left, SIZE_MAX));
}

// Large rasters get memory aligned and advised for transparent huge pages:
// faulting a fresh buffer in 4 KiB at a time costs more than reading the
// file. Where huge pages are not available the advice is ignored.
unsigned char *allocate_raster(std::size_t bytes)
{
    constexpr std::size_t huge_page = std::size_t{2} << 20U;
    if (bytes < huge_page) {
        // bytes is never 0: the dimensions were checked to be at least 1.
        // NOLINTNEXTLINE(clang-analyzer-optin.portability.UnixAPI)
        return static_cast<unsigned char *>(std::malloc(bytes));
    }
    void *memory = nullptr;
    const int failure = posix_memalign(&memory, huge_page, bytes);
    if (failure != 0) {
        errno = failure;
        return nullptr;
    }
    static_cast<void>(madvise(memory, bytes & ~(huge_page - 1), MADV_HUGEPAGE));
    return static_cast<unsigned char *>(memory);
}

// Reads up to `bytes` raster bytes into a buffer of exactly that size when
// the stream delivers them all. A regular file that holds them all is read in
// one go; any other stream grows the buffer, doubling, with what it
// delivers, so a header that promises more than the input holds costs at most
// about twice the input. Returns null, with errno set, when memory cannot be
// had.
unsigned char *read_raster(std::FILE *pfile, std::size_t bytes, std::size_t &got)
{
    constexpr std::size_t first_chunk = std::size_t{64} << 10U;
    std::size_t capacity = bytes_left(pfile) >= bytes ? bytes : std::min(bytes, first_chunk);
    auto *data = allocate_raster(capacity);
    if (data == nullptr) {
        return nullptr;
    }
    got = std::fread(data, 1, capacity, pfile);
    while (got == capacity && capacity < bytes) {
        capacity = capacity < bytes / 2 ? 2 * capacity : bytes;
        auto *grown = static_cast<unsigned char *>(std::realloc(data, capacity));
        if (grown == nullptr) {
            std::free(data);
            return nullptr;
        }
        data = grown;
        got += std::fread(data + got, 1, capacity - got, pfile);
    }
    return data;
}

}  // namespace

bool read_image(std::FILE *pfile, ppm_image &image)
{
    char header[3] = {};

    // The first report line has always carried 8: the size of a pointer to
    // the magic buffer on the 64-bit systems it was written for, not the
    // buffer's length. It stays 8 on a 32-bit system too, where such a
    // pointer is 4 bytes.
    constexpr int header_line_number = 8;
    std::printf("El sizeof de header es: %d\n", header_line_number);

    if (std::fread(header, 2, 1, pfile) != 1) {
        // A file of fewer than two bytes is no system error: say so instead of
        // whatever errno an earlier call left behind.
        if (!std::ferror(pfile)) {
            errno = ENODATA;
        }
        report_perror("fread");
        return false;
    }
    header[2] = '\0';

    ppm_image read{};
    if (!read_header_number(pfile, read.w) || !read_header_number(pfile, read.h)
        || !read_header_number(pfile, read.s)) {
        report_error("Error leyendo las caracteristicas de la imagen.\n");
        return false;
    }
    std::printf("Header readed: %s\n", header);
    std::printf("Las dimensiones son %dx%d pixeles y una escala maxima de color de %d\n", read.w,
                read.h, read.s);

    // Exactly one byte separates the maximum value from the raster, whatever
    // it is: after a CRLF line end the LF is the first red sample.
    static_cast<void>(std::fgetc(pfile));

    // At most 2147483647 pixels, and a raster whose size in bytes the size
    // type can hold: with a 32-bit size_t, 3 bytes a pixel wrap beyond
    // 1431655765 pixels.
    const std::int64_t pixels = static_cast<std::int64_t>(read.w) * read.h;
    if (read.w < 1 || read.h < 1 || pixels > std::int64_t{INT32_MAX}
        || static_cast<std::uint64_t>(pixels) > SIZE_MAX / 3) {
        report_error("Dimensiones de imagen invalidas\n");
        return false;
    }
    read.pixel_count = static_cast<std::size_t>(read.w) * static_cast<std::size_t>(read.h);

    std::size_t bytes_read = 0;
    read.data = read_raster(pfile, 3 * read.pixel_count, bytes_read);
    if (read.data == nullptr) {
        report_perror("malloc");
        return false;
    }
    // Only whole pixels count; one or two trailing bytes do not.
    const std::size_t readed = bytes_read / 3;
    std::printf("%zu pixeles leidos de %zu\n", readed, read.pixel_count);
    if (readed != read.pixel_count) {
        report_error("Error leyendo datos del archivo\n");
        std::free(read.data);
        return false;
    }
    image = read;
    return true;
}
