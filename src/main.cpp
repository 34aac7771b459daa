#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ppm_reader.hpp"
#include "viewer.hpp"

// argv is only read, but main's parameters are the ones the language gives.
// cppcheck-suppress constParameter
int main(int argc, char *argv[])
{
    if (argc <= 1) {
        std::fputs("Argumentos invalidos\n", stderr);
        return 1;
    }
    // Only the first argument is used; any others are ignored.
    char *fname = strdup(argv[1]);
    if (fname == nullptr) {
        std::perror("strdup");
        return 1;
    }
    std::FILE *pfile = std::fopen(fname, "rb");
    if (pfile == nullptr) {
        std::perror("fopen");
        std::free(fname);
        return 1;
    }

    ppm_image image;
    bool ok = read_image(pfile, image);
    if (ok) {
        // Get the report out before the window opens: stdout may be a pipe
        // that someone reads while the image is on screen. A report that
        // cannot be written (a full disk, a closed stdout) fails the run
        // here, before any window, as a file that cannot be read does: the
        // user asked for both. A reader that closed its pipe ends the viewer
        // by SIGPIPE, as it ends any other program that writes to it.
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            std::perror("fflush");
            ok = false;
        } else {
            ok = show_image(image);
        }
    }

    // Released in reverse order of acquisition; SDL is already down, and a
    // failed read leaves no buffer behind.
    std::free(image.data);
    std::fclose(pfile);
    std::free(fname);
    return ok ? 0 : 1;
}
