// read_image alone as a program, for a build with another size type than the
// viewer's (a 32-bit one): reads the file named by the argument and exits 0
// when the read succeeds, 1 when it fails.

#include <cstdio>
#include <cstdlib>

#include "ppm_reader.hpp"

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fputs("usage: read_image FILE\n", stderr);
        return 2;
    }
    std::FILE *pfile = std::fopen(argv[1], "rb");
    if (pfile == nullptr) {
        std::perror("fopen");
        return 1;
    }
    ppm_image image;
    const bool ok = read_image(pfile, image);
    std::free(image.data);
    std::fclose(pfile);
    return ok ? 0 : 1;
}
