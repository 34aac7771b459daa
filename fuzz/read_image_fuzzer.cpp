// libFuzzer target for read_image. Each input is read twice, through a real
// FILE* over an in-memory file (a regular file: the reader sizes its buffer
// from the file) and over a memory stream (no size: the buffer grows), and
// both reads must agree with each other and with the input bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "ppm_reader.hpp"

namespace {

struct outcome {
    bool ok = false;
    ppm_image image;
    long position = 0;  // where the reader left the stream
};

outcome read_from(std::FILE *pfile)
{
    outcome o;
    o.ok = read_image(pfile, o.image);
    o.position = std::ftell(pfile);
    std::fclose(pfile);
    return o;
}

std::FILE *regular_file(const std::uint8_t *data, std::size_t size)
{
    const int fd = memfd_create("visor-fuzz", 0);
    if (fd < 0 || (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size))
        || lseek(fd, 0, SEEK_SET) != 0) {
        std::abort();
    }
    std::FILE *pfile = fdopen(fd, "rb");
    if (pfile == nullptr) {
        std::abort();
    }
    return pfile;
}

std::FILE *memory_stream(const std::uint8_t *data, std::size_t size)
{
    // fmemopen rejects a zero-sized buffer; one unused byte past the end
    // keeps the empty input valid without adding to what can be read.
    static char empty[1];
    std::FILE *pfile = size > 0 ? fmemopen(const_cast<std::uint8_t *>(data), size, "rb")
                                : fmemopen(empty, 1, "rb");
    if (pfile == nullptr) {
        std::abort();
    }
    if (size == 0) {
        std::fgetc(pfile);
    }
    return pfile;
}

// A successful read holds exactly the w x h pixels that end where the reader
// stopped.
void check(const outcome &o, const std::uint8_t *data, std::size_t size)
{
    if (!o.ok) {
        if (o.image.data != nullptr) {
            std::abort();
        }
        return;
    }
    const std::size_t bytes = 3 * o.image.pixel_count;
    if (o.image.w < 1 || o.image.h < 1
        || o.image.pixel_count
               != static_cast<std::size_t>(o.image.w) * static_cast<std::size_t>(o.image.h)
        || o.position < 0 || static_cast<std::size_t>(o.position) > size
        || static_cast<std::size_t>(o.position) < bytes
        || std::memcmp(o.image.data, data + o.position - bytes, bytes) != 0) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const outcome file = read_from(regular_file(data, size));
    const outcome stream = read_from(memory_stream(data, size));
    check(file, data, size);
    check(stream, data, size);
    if (file.ok != stream.ok || file.image.w != stream.image.w || file.image.h != stream.image.h
        || file.image.s != stream.image.s || (file.ok && file.position != stream.position)) {
        std::abort();
    }
    std::free(file.image.data);
    std::free(stream.image.data);
    return 0;
}
