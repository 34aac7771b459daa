#include "ppm_reader.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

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

}  // namespace

bool read_image(std::FILE *pfile, ppm_image &image)
{
    char header[3] = {};
    const char *pheader = header;

    // The report has always given the size of the pointer to the magic
    // buffer, not the buffer's length.
    std::printf("El sizeof de header es: %d\n", static_cast<int>(sizeof pheader));

    errno = 0;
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

    if (read.w < 1 || read.h < 1
        || static_cast<std::int64_t>(read.w) * read.h > std::int64_t{INT32_MAX}) {
        report_error("Dimensiones de imagen invalidas\n");
        return false;
    }
    read.pixel_count = static_cast<std::size_t>(read.w) * static_cast<std::size_t>(read.h);

    read.data = static_cast<unsigned char *>(std::malloc(3 * read.pixel_count));
    if (read.data == nullptr) {
        report_perror("malloc");
        return false;
    }
    const std::size_t readed = std::fread(read.data, 3, read.pixel_count, pfile);
    std::printf("%zu pixeles leidos de %zu\n", readed, read.pixel_count);
    if (readed != read.pixel_count) {
        report_error("Error leyendo datos del archivo\n");
        std::free(read.data);
        return false;
    }
    image = read;
    return true;
}
