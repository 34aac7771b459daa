// The built viewer run as a user runs it: exact stdout and stderr bytes and
// the exit status, for good files, every refused file and SDL set-up failure.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "images.hpp"
#include "process.hpp"
#include "session.hpp"

namespace {

const std::string size_line = "El sizeof de header es: 8\n";
const std::string bad_header = "Error leyendo las caracteristicas de la imagen.\n";
const std::string bad_dimensions = "Dimensiones de imagen invalidas\n";
const std::string short_raster = "Error leyendo datos del archivo\n";
const bool on_sdl3 = sdl2_runs_on_sdl3();

// A good file run in the dummy session gets as far as the renderer. SDL 2
// gives its reason; sdl2-compat replaces it with the complaint of a call it
// makes on the renderer that was not made.
const std::string no_renderer =
    std::string("INFO: No se pudo crear el renderizador: ")
    + (on_sdl3 ? "Parameter 'renderer' is invalid" : "Couldn't find matching render driver") + "\n";

// SDL_Init's failure for an unknown video driver, on SDL 2 and SDL 3 alike:
// the viewer clears errno before the call and SDL leaves it so (with no
// session bus, whose probe would leave its own).
const std::string unknown_driver = "SLD_Init: Success\nINFO: SLD_Init: nonexistent not available\n";

// The dummy session with SDL's video driver set to driver.
session driver_session(const std::string &driver)
{
    session s = dummy_session();
    s.video_driver = driver;
    return s;
}

// A header of w x h pixels with only `readed` of them behind it. The viewer
// sizes the raster, reads and finds it short; where size_t is 32 bits wide
// (armhf, i386) a raster of more bytes than it counts (3 a pixel) is refused
// before the read instead.
bool raster_fits_size_t(long long w, long long h)
{
    return static_cast<unsigned long long>(w * h) <= SIZE_MAX / 3;
}

std::string short_read_out(long long w, long long h, long long readed)
{
    return header_lines("P6", w, h, 255)
           + (raster_fits_size_t(w, h) ? count_line(readed, w * h) : "");
}

std::string short_read_err(long long w, long long h)
{
    return raster_fits_size_t(w, h) ? short_raster : bad_dimensions;
}

const std::string raster6 = "\x10\x20\x30\x40\x50\x60";
const std::string p6_2x1 = "P6\n2 1\n255\n";

struct cli_case {
    const char *name;
    std::optional<std::string> file;  // written to image.ppm; "@" in args stands for its path
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    const char *driver = "dummy";  // SDL_VIDEODRIVER
};

std::ostream &operator<<(std::ostream &os, const cli_case &c)
{
    return os << c.name;
}

const std::vector<cli_case> cli_cases = {
    {"no_argument", std::nullopt, {}, "", "Argumentos invalidos\n", 1},
    {"missing_file", std::nullopt, {"missing.ppm"}, "", "fopen: No such file or directory\n", 1},
    {"extra_arguments_are_ignored",
     p6_2x1 + raster6,
     {"@", "missing.ppm", "-h"},
     report("P6", 2, 1, 255),
     no_renderer,
     1},
    {"only_the_first_argument_is_opened",
     p6_2x1 + raster6,
     {"missing.ppm", "@"},
     "",
     "fopen: No such file or directory\n",
     1},
    {"directory", std::nullopt, {"."}, size_line, "fread: Is a directory\n", 1},
    {"empty_file", "", {"@"}, size_line, "fread: No data available\n", 1},
    {"one_byte_file", "P", {"@"}, size_line, "fread: No data available\n", 1},

    {"exact_2x1", p6_2x1 + raster6, {"@"}, report("P6", 2, 1, 255), no_renderer, 1},
    {"extra_bytes_are_ignored",
     p6_2x1 + raster6 + "trailing",
     {"@"},
     report("P6", 2, 1, 255),
     no_renderer,
     1},
    {"short_by_one_byte",
     p6_2x1 + raster6.substr(0, 5),
     {"@"},
     header_lines("P6", 2, 1, 255) + count_line(1, 2),
     short_raster,
     1},
    {"no_raster", p6_2x1, {"@"}, header_lines("P6", 2, 1, 255) + count_line(0, 2), short_raster, 1},
    {"no_separator_nor_raster",
     "P6\n2 1\n255",
     {"@"},
     header_lines("P6", 2, 1, 255) + count_line(0, 2),
     short_raster,
     1},
    {"p3_magic_is_read_as_raw",
     "P3\n2 1\n255\n" + raster6,
     {"@"},
     report("P3", 2, 1, 255),
     no_renderer,
     1},
    {"arbitrary_magic", "XY 2 1 255\n" + raster6, {"@"}, report("XY", 2, 1, 255), no_renderer, 1},
    {"whitespace_of_every_kind",
     "P6 \t\n\v\f\r2 \t\n\v\f\r1\t\n\v\f\r 255\n" + raster6,
     {"@"},
     report("P6", 2, 1, 255),
     no_renderer,
     1},
    {"no_whitespace_after_magic",
     "P62 1 255\n" + raster6,
     {"@"},
     report("P6", 2, 1, 255),
     no_renderer,
     1},
    {"plus_signs", "P6 +2 +1 +255\n" + raster6, {"@"}, report("P6", 2, 1, 255), no_renderer, 1},
    {"any_separator_byte", "P6 2 1 255X" + raster6, {"@"}, report("P6", 2, 1, 255), no_renderer, 1},
    {"maxval_65535_keeps_one_byte_samples",
     "P6\n2 1\n65535\n" + raster6,
     {"@"},
     report("P6", 2, 1, 65535),
     no_renderer,
     1},
    {"crlf_line_ends",
     "P6\r\n2 1\r\n255\r\n" + raster6,
     {"@"},
     report("P6", 2, 1, 255),
     no_renderer,
     1},

    {"comment_is_refused",
     "P6\n# made by hand\n2 1\n255\n" + raster6,
     {"@"},
     size_line,
     bad_header,
     1},
    {"cut_header", "P6\n2 1", {"@"}, size_line, bad_header, 1},
    {"header_of_whitespace_only", "P6\n\n", {"@"}, size_line, bad_header, 1},
    {"letter_for_a_number", "P6 2 x 255\n" + raster6, {"@"}, size_line, bad_header, 1},
    {"sign_without_digits", "P6 2 - 1 255\n" + raster6, {"@"}, size_line, bad_header, 1},

    // Header numbers must fit a 32-bit signed integer.
    {"width_beyond_32_bits", "P6 99999999999 1 255\n", {"@"}, size_line, bad_header, 1},
    {"height_of_2_to_the_32", "P6 1 4294967296 255\n", {"@"}, size_line, bad_header, 1},
    {"maxval_one_past_int_max", "P6 2 1 2147483648\n" + raster6, {"@"}, size_line, bad_header, 1},
    {"width_one_below_int_min", "P6 -2147483649 1 255\n", {"@"}, size_line, bad_header, 1},
    {"maxval_int_max_is_accepted",
     "P6 2 1 2147483647\n" + raster6,
     {"@"},
     report("P6", 2, 1, 2147483647),
     no_renderer,
     1},
    {"leading_zeros_do_not_overflow",
     "P6 000000000000002 1 255\n" + raster6,
     {"@"},
     report("P6", 2, 1, 255),
     no_renderer,
     1},

    // Dimensions must be positive with a product that fits 32 bits.
    {"zero_width", "P6 0 1 255\n", {"@"}, header_lines("P6", 0, 1, 255), bad_dimensions, 1},
    {"zero_height", "P6 1 0 255\n", {"@"}, header_lines("P6", 1, 0, 255), bad_dimensions, 1},
    {"negative_width",
     "P6 -2 1 255\n" + raster6,
     {"@"},
     header_lines("P6", -2, 1, 255),
     bad_dimensions,
     1},
    {"negative_both",
     "P6 -2 -1 255\n" + raster6,
     {"@"},
     header_lines("P6", -2, -1, 255),
     bad_dimensions,
     1},
    {"width_int_min",
     "P6 -2147483648 1 255\n",
     {"@"},
     header_lines("P6", -2147483648LL, 1, 255),
     bad_dimensions,
     1},
    {"product_of_2_to_the_31",
     "P6 65536 32768 255\n",
     {"@"},
     header_lines("P6", 65536, 32768, 255),
     bad_dimensions,
     1},
    {"product_just_over",
     "P6 46341 46341 255\n",
     {"@"},
     header_lines("P6", 46341, 46341, 255),
     bad_dimensions,
     1},
    {"largest_product_reaches_the_raster_read",
     "P6 2147483647 1 255\n" + raster6,
     {"@"},
     short_read_out(2147483647, 1, 2),
     short_read_err(2147483647, 1),
     1},
    {"raster_over_4_gib",
     "P6 40000 40000 255\n",
     {"@"},
     short_read_out(40000, 40000, 0),
     short_read_err(40000, 40000),
     1},

    // SDL set-up failures after a good read.
    {"unknown_video_driver",
     p6_2x1 + raster6,
     {"@"},
     report("P6", 2, 1, 255),
     unknown_driver,
     1,
     "nonexistent"},
    // No window wider or taller than 16384 on any SDL: the window would not
    // have the image's size, or would show it cropped.
    {"window_too_large",
     "P6 16385 1 255\n" + std::string(16385 * 3, '\x7f'),
     {"@"},
     report("P6", 16385, 1, 255),
     "INFO: SLD_WINDOW: Window is too large.\n",
     1},
    {"window_too_tall",
     "P6 1 16385 255\n" + std::string(16385 * 3, '\x7f'),
     {"@"},
     report("P6", 1, 16385, 255),
     "INFO: SLD_WINDOW: Window is too large.\n",
     1},
    {"window_16384_wide_is_made",
     "P6 16384 1 255\n" + std::string(16384 * 3, '\x7f'),
     {"@"},
     report("P6", 16384, 1, 255),
     no_renderer,
     1},
    {"window_16384_tall_is_made",
     "P6 1 16384 255\n" + std::string(16384 * 3, '\x7f'),
     {"@"},
     report("P6", 1, 16384, 255),
     no_renderer,
     1},
};

class Cli : public ::testing::TestWithParam<cli_case> {
  protected:
    temp_dir dir;
};

// The row's command: the viewer in the row's session, inside the fixture
// directory so that relative names stay local, with the row's file written
// as image.ppm.
command row_command(const cli_case &c, const std::string &dir, capture output = capture::separate)
{
    const std::string image = dir + "/image.ppm";
    if (c.file) {
        write_file(image, *c.file);
    }
    std::vector<std::string> args;
    for (const auto &arg : c.args) {
        args.push_back(arg == "@" ? image : arg);
    }
    command cmd = viewer_command(driver_session(c.driver), args, output);
    cmd.cwd = dir;
    return cmd;
}

TEST_P(Cli, PrintsExactlyAndExits)
{
    const cli_case &c = GetParam();
    const run_result r = run(row_command(c, dir.path));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.end, exited(c.status));
}

// stdout is a file here, so it is block-buffered: with both channels in one
// file, every line of the report must still come before the message that
// follows it.
TEST_P(Cli, ReportComesBeforeTheMessageOnOneChannel)
{
    const cli_case &c = GetParam();
    const run_result r = run(row_command(c, dir.path, capture::merged));
    EXPECT_EQ(r.out, c.out + c.err);
    EXPECT_EQ(r.end, exited(c.status));
}

#ifdef VISOR_VALGRIND
// Every row again under memcheck: the same bytes and status, and no memory
// error or definite leak on any path (memcheck would exit 99). What lies
// inside SDL and the libraries under it is suppressed by the committed file.
TEST_P(Cli, SameUnderMemcheck)
{
    const cli_case &c = GetParam();
    const std::string log = dir.path + "/memcheck.log";
    const run_result r =
        run(through(row_command(c, dir.path), VISOR_VALGRIND,
                    {"--leak-check=full", "--show-leak-kinds=definite",
                     "--errors-for-leak-kinds=definite", "--error-exitcode=99", "--vgdb=no",
                     "--suppressions=" VALGRIND_SUPPRESSIONS, "--log-file=" + log}));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.end, exited(c.status)) << read_file(log);
}
#endif

INSTANTIATE_TEST_SUITE_P(Table, Cli, ::testing::ValuesIn(cli_cases),
                         [](const auto &row) { return std::string(row.param.name); });

class CliRun : public ::testing::Test {
  protected:
    temp_dir dir;
};

// An image followed by 2 GiB of nothing (a sparse file), which a 32-bit
// program opens only with 64-bit file offsets.
std::string file_over_2_gib(const std::string &dir)
{
    const std::string image = dir + "/image.ppm";
    write_file(image, p6_2x1 + raster6);
    std::filesystem::resize_file(image, (std::uintmax_t{1} << 31U) + 6);
    return image;
}

// The 32-bit reader is the plain build's (the sanitizers have no 32-bit
// runtime here).
#if defined(READ_IMAGE_32) || defined(NO_32_BIT_BUILD)
// The reader built with a 32-bit size type (READ_IMAGE_32), as on Debian's
// 32-bit architectures, run natively where the kernel runs 32-bit programs
// and under qemu-user where it does not. Empty, with why set, where it
// cannot run at all.
std::optional<command> thirty_two_bit_reader(std::string &why)
{
#ifndef READ_IMAGE_32
    why = "this machine cannot build 32-bit code (" NO_32_BIT_BUILD " fails)";
    return std::nullopt;
#else
    const command reader(READ_IMAGE_32);
    const ending probe = run(reader).end;
    if (probe != ending{ending::kind::not_started, ENOEXEC}) {
        return reader;
    }
    if (access(QEMU_I386, X_OK) == 0) {
        return through(reader, QEMU_I386, {});
    }
    why = "this kernel cannot run 32-bit programs, and qemu-i386 (qemu-user) is not installed";
    return std::nullopt;
#endif
}

// Where the 32-bit reader cannot run, its tests say why and are skipped,
// except in CI, where they fail.
class ThirtyTwoBitReader : public CliRun {
  protected:
    void SetUp() override
    {
        std::string why;
        reader = thirty_two_bit_reader(why);
        if (!reader) {
            if (std::getenv("CI") != nullptr) {
                FAIL() << why;
            }
            GTEST_SKIP() << why;
        }
    }

    run_result read(const std::string &image) const
    {
        command cmd = *reader;
        cmd.args.push_back(image);
        return run(cmd);
    }

    std::optional<command> reader;
};

// A raster of more bytes than a 32-bit size_t holds (3 bytes a pixel,
// beyond 1431655765 pixels) is refused as such, not wrapped to a smaller
// buffer and then reported short; one pixel less is still read (and found
// short here). A 64-bit viewer reads both (the table above).
TEST_F(ThirtyTwoBitReader, RefusesARasterItCannotSize)
{
    const std::string image = dir.path + "/image.ppm";
    struct row {
        std::string header;
        std::string out;
        std::string err;
    };
    const std::vector<row> rows = {
        {"P6 1431655766 1 255\n", header_lines("P6", 1431655766, 1, 255), bad_dimensions},
        {"P6 1 1431655766 255\n", header_lines("P6", 1, 1431655766, 255), bad_dimensions},
        {"P6 2147483647 1 255\n", header_lines("P6", 2147483647, 1, 255), bad_dimensions},
        {"P6 1431655765 1 255\n",
         header_lines("P6", 1431655765, 1, 255) + count_line(0, 1431655765), short_raster},
    };
    for (const row &r : rows) {
        write_file(image, r.header);
        const run_result got = read(image);
        EXPECT_EQ(got.out, r.out) << r.header;
        EXPECT_EQ(got.err, r.err) << r.header;
        EXPECT_EQ(got.end, exited(1)) << r.header;
    }
}

TEST_F(ThirtyTwoBitReader, OpensAFileOver2GiB)
{
    const run_result got = read(file_over_2_gib(dir.path));
    EXPECT_EQ(got.out, report("P6", 2, 1, 255));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.end, exited(0));
}
#endif

// The viewer opens a file over 2 GiB and reads the image at its start, on
// 32-bit systems as on 64-bit ones.
TEST_F(CliRun, OpensAFileOver2GiB)
{
    const run_result got = run(viewer_command(dummy_session(), {file_over_2_gib(dir.path)}));
    EXPECT_EQ(got.out, report("P6", 2, 1, 255));
    EXPECT_EQ(got.err, no_renderer);
    EXPECT_EQ(got.end, exited(1));
}

// The reader reads forward only, so a named pipe or /dev/stdin given as the
// path reads like the file itself, also past a pipe's 64 KiB buffer, and a
// header that promises more than a pipe delivers is a short raster.
TEST_F(CliRun, PipesReadLikeFiles)
{
    const session dummy = dummy_session();
    const std::string image = dir.path + "/image.ppm";
    const std::string fifo = dir.path + "/fifo.ppm";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    struct input {
        std::string bytes;
        std::string out;
        std::string err;
    };
    const std::vector<input> inputs = {
        {"P6 200 150 255\n" + std::string(3 * 200 * 150, 'x'), report("P6", 200, 150, 255),
         no_renderer},
        {"P6 2147483647 1 255\n" + raster6, short_read_out(2147483647, 1, 2),
         short_read_err(2147483647, 1)},
    };
    for (const input &in : inputs) {
        write_file(image, in.bytes);

        child_process child = start(viewer_command(dummy, {fifo}));
        EXPECT_TRUE(write_fifo(fifo, in.bytes, 20))
            << "the viewer did not read the whole named pipe " << within(20);
        const run_result from_fifo = wait_for(child);
        const command from_stdin = viewer_command(dummy, {"/dev/stdin"});
        const run_result from_pipe = run(through(
            from_stdin, "/bin/sh", {"-c", "f=$1; shift; cat \"$f\" | exec \"$@\"", "sh", image}));
        const run_result from_redirect = run(through(
            from_stdin, "/bin/sh", {"-c", "f=$1; shift; exec \"$@\" < \"$f\"", "sh", image}));

        for (const run_result &r : {from_fifo, from_pipe, from_redirect}) {
            EXPECT_EQ(r.out, in.out);
            EXPECT_EQ(r.err, in.err);
            EXPECT_EQ(r.end, exited(1));
        }
    }
}

// A report that cannot be written fails the run before any window, with
// the failed operation named: a full disk, a closed stdout. A reader that
// closed its pipe ends the viewer by SIGPIPE, as it ends cat. Good files in
// the dummy session: a viewer that went on would say that it has no
// renderer.
TEST_F(CliRun, ALostReportIsAFailure)
{
    const std::string image = dir.path + "/image.ppm";
    write_file(image, p6_2x1 + raster6);
    // A pipe whose reader has already gone, as the viewer's descriptor 3.
    int broken[2];
    ASSERT_EQ(pipe2(broken, O_CLOEXEC), 0);
    close(broken[0]);
    struct row {
        const char *name;
        const char *redirect;  // of the viewer's stdout
        std::string err;
        ending end;
    };
    const std::vector<row> rows = {
        {"a full disk", ">/dev/full", "fflush: No space left on device\n", exited(1)},
        {"stdout closed", ">&-", "fflush: Bad file descriptor\n", exited(1)},
        {"a reader that has gone", ">&3 3>&-", "", {ending::kind::signalled, SIGPIPE}},
    };
    for (const row &r : rows) {
        command cmd = through(viewer_command(dummy_session(), {image}), "/bin/sh",
                              {"-c", std::string("exec \"$@\" ") + r.redirect, "sh"});
        cmd.fd3 = broken[1];
        const run_result got = run(cmd);
        EXPECT_EQ(got.out, "") << r.name;
        EXPECT_EQ(got.err, r.err) << r.name;
        EXPECT_EQ(got.end, r.end) << r.name;
    }
    close(broken[1]);
}

// Without any display SDL 2 would fall back to its invisible offscreen
// driver; the viewer must refuse that instead of running unseen (SDL 3 has no
// such fallback and refuses by itself). SDL tries its KMSDRM
// driver first, and on a machine with a DRM device that driver may well start
// on the console (a real display, not the case here): where /dev/dri exists,
// the viewer runs in a mount namespace of its own with an empty /dev/dri (a
// user namespace too for a user other than root). If that cannot be set up,
// unshare's message makes the test fail.
// SDL_VIDEODRIVER set but empty is no request for the offscreen driver
// either. SDL 2 then probes its drivers as if it were unset; SDL 3 takes the
// empty name as a driver it does not have, and refuses by itself.
TEST_F(CliRun, NoDisplayIsRefused)
{
    const std::string image = dir.path + "/image.ppm";
    write_file(image, p6_2x1 + raster6);
    struct row {
        const char *name;
        std::optional<std::string> driver;
        std::string sdl_reason;        // the text of SDL_GetError, as SDL_Log prints it
        bool hung_compositor = false;  // WAYLAND_DISPLAY names one that never answers
    };
    // After the label, what SDL_Init left in errno: on SDL 2 the viewer's own
    // refusal of the offscreen driver; SDL 3 fails by itself, with errno as
    // its probing of the video back ends left it.
    const std::string errno_line =
        on_sdl3 ? "SLD_Init: No such file or directory\n" : "SLD_Init: No such device\n";
    // A Wayland compositor that takes the connection and never answers is
    // no display either: the viewer does not wait for it for ever.
    const std::vector<row> rows = {
        {"SDL_VIDEODRIVER unset", std::nullopt, "No available video device"},
        {"SDL_VIDEODRIVER empty", "", on_sdl3 ? " not available" : "No available video device"},
        {"a compositor that never answers", std::nullopt, "No available video device", true},
    };
    silent_compositor hung;
    ASSERT_EQ(hung.failure, "");
    // Where the machine has display cards, SDL's KMSDRM driver would open
    // one at the console: the viewer runs where it cannot, in a private
    // mount namespace with /dev/dri hidden. Inside a chroot (schroot's and
    // sbuild's builds) the kernel refuses that namespace; there it runs as
    // nobody, whom the cards refuse.
    std::vector<std::string> unshare = {"--mount", "--propagation", "private"};
    if (geteuid() != 0) {
        unshare.insert(unshare.begin(), {"--user", "--map-root-user"});
    }
    const auto with_args = [](std::vector<std::string> args,
                              std::initializer_list<std::string> more) {
        args.insert(args.end(), more);
        return args;
    };
    const bool has_cards = std::filesystem::exists("/dev/dri");
    std::optional<std::pair<uid_t, gid_t>> nobody;
    if (has_cards
        && run(command("/usr/bin/unshare", with_args(unshare, {"true"}))).end != exited(0)) {
        const passwd *user = getpwnam("nobody");
        ASSERT_TRUE(geteuid() == 0 && user != nullptr)
            << "/dev/dri is there, and neither a mount namespace nor another user can hide it";
        nobody = std::make_pair(user->pw_uid, user->pw_gid);
        command cards("/bin/sh",
                      {"-c", "for card in /dev/dri/*; do [ ! -w \"$card\" ] || exit 1; done"});
        cards.run_as = nobody;
        ASSERT_EQ(run(cards).end, exited(0)) << "nobody may open a display card in /dev/dri";
        std::filesystem::permissions(dir.path, std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
    }
    for (const row &r : rows) {
        session s = no_display_session();
        s.video_driver = r.driver;
        if (r.hung_compositor) {
            s.shows_on = session::display::wayland;
            s.name = hung.name;
        }
        command cmd = viewer_command(s, {image});
        if (nobody) {
            cmd.run_as = nobody;
        } else if (has_cards) {
            cmd = through(
                cmd, "/usr/bin/unshare",
                with_args(unshare, {"/bin/sh", "-c",
                                    "mount -t tmpfs tmpfs /dev/dri && exec \"$0\" \"$@\""}));
        }
        const run_result got = run(cmd);
        EXPECT_EQ(got.out, report("P6", 2, 1, 255)) << r.name;
        EXPECT_EQ(got.err, errno_line + "INFO: SLD_Init: " + r.sdl_reason + "\n") << r.name;
        EXPECT_EQ(got.end, exited(1)) << r.name;
    }
}

// A header that promises a raster larger than the memory the viewer may
// have, 20000x20000 pixels (1.2 GB): behind it a sparse file of the whole
// size, read in one allocation, and the same bytes through a pipe, for which
// the buffer grows until it cannot. Either way the report is malloc's, with
// the system's reason, and not a short raster. The limit is a shell's
// ulimit -v of 256 MiB; in the sanitized build, whose runtime reserves far
// more address space than that, it is the sanitizer's own documented limit
// on one allocation, 200 MiB, and its allocator returns null as the system's
// does. That allocator leaves errno alone where posix_memalign fails, as
// POSIX allows, while glibc's failed mmap leaves ENOMEM in it.
TEST(MemoryLimit, ARasterBeyondItIsMallocsFailure)
{
    const temp_dir dir;
    const std::string image = dir.path + "/image.ppm";
    const std::string header = "P6 20000 20000 255\n";
    write_file(image, header);
    std::filesystem::resize_file(image, header.size() + std::uintmax_t{3} * 20000 * 20000);
    command viewer = viewer_command(dummy_session(), {image});
    command from_stdin = viewer_command(dummy_session(), {"/dev/stdin"});
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's warning that it returned null goes to its own log.
    for (command *cmd : {&viewer, &from_stdin}) {
        cmd->env.emplace_back("ASAN_OPTIONS",
                              "allocator_may_return_null=1:max_allocation_size_mb=200:log_path="
                                  + dir.path + "/asan");
    }
    const std::string limit;
#else
    const std::string limit = "ulimit -v 262144 && ";
#endif
    struct row {
        const char *name;
        command cmd;
    };
    const std::vector<row> rows = {
        {"file", through(viewer, "/bin/sh", {"-c", limit + "exec \"$@\"", "sh"})},
        {"pipe", through(from_stdin, "/bin/sh",
                         {"-c", limit + "f=$1; shift; cat \"$f\" | exec \"$@\"", "sh", image})},
    };
    for (const row &r : rows) {
        const run_result got = run(r.cmd, 60);
        EXPECT_EQ(got.out, header_lines("P6", 20000, 20000, 255)) << r.name;
        EXPECT_EQ(got.err, "malloc: Cannot allocate memory\n") << r.name;
        EXPECT_EQ(got.end, exited(1)) << r.name;
    }
}

}  // namespace
