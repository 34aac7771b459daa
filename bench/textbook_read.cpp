// The baseline reader for the read benchmark: open, scan the header,
// allocate the raster with plain malloc and read it with one fread.

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    if (argc != 2) {
        return 2;
    }
    std::FILE *file = std::fopen(argv[1], "rb");
    char magic[2];
    int w = 0;
    int h = 0;
    int maxval = 0;
    if (file == nullptr || std::fread(magic, 2, 1, file) != 1
        || std::fscanf(file, " %d %d %d", &w, &h, &maxval) != 3 || w < 1 || h < 1) {
        return 2;
    }
    std::fgetc(file);
    const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    auto *data = static_cast<unsigned char *>(std::malloc(3 * pixels));
    const bool whole = data != nullptr && std::fread(data, 3, pixels, file) == pixels;
    std::free(data);
    std::fclose(file);
    return whole ? 0 : 1;
}
