/*
 * Runs programs in process groups of their own and collects what they print. spawn_program forks
 * and returns a child_process that owns the process, its capture folder and any pipe; wait_program
 * reaps it and gathers the output, and run_program does both in turn. If wait_program is not
 * reached, the child's destructor kills and reaps instead, and a pid of -1 marks that nothing is
 * left to do. The waits poll without blocking, through wait_until.
 */
#include "process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <time.h>
#include <unistd.h>
#include <utility>

#include <SDL.h>

std::string read_file(const std::string &path)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream failed through the write, so this check covers both.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string make_temp_dir()
{
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr ? base : "/tmp") + "/visor-test.XXXXXX";
    // mkdtemp replaces the X's in place, so templ holds the real path afterwards.
    if (mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return templ;
}

temp_dir::temp_dir(temp_dir &&other) noexcept : path(std::move(other.path))
{
    // A moved-from string may keep its text; clearing it keeps the old guard from deleting the
    // directory it gave away.
    other.path.clear();
}

temp_dir::~temp_dir()
{
    if (!path.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

std::string make_runtime_dir(const std::string &parent)
{
    const std::string path = parent + "/runtime";
    std::filesystem::create_directory(path);
    // Sets mode 0700 whatever the umask left.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    return path;
}

// sdl2-compat loads libSDL3 as soon as it is loaded itself; asking SDL for
// its version makes sure that libSDL2 is linked and loaded.
bool sdl2_runs_on_sdl3()
{
    SDL_version version;
    SDL_GetVersion(&version);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("/libSDL3.so") != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool sleep_poll(double seconds)
{
    timespec ts{};
    // Splits whole seconds from the rest: 1.25 gives 1 s and 250000000 ns. A signal can cut the
    // sleep short, which wait_until tolerates because it watches the clock.
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    return nanosleep(&ts, nullptr) == 0;
}

child_process::child_process(child_process &&other) noexcept
    : pid(other.pid), dir(std::move(other.dir)), out_path(std::move(other.out_path)),
      err_path(std::move(other.err_path)), out_fd(other.out_fd)
{
    // Only one record may own the process and the descriptor, or the old one's destructor would
    // kill the child.
    other.pid = -1;
    other.out_fd = -1;
}

child_process::~child_process()
{
    if (pid > 0) {
        // The negative pid addresses the whole group. This body runs before the members are
        // destroyed, so the child is dead and reaped before its folder is removed.
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (out_fd >= 0) {
        close(out_fd);
    }
}

child_process spawn_program(const std::string &program, const std::vector<std::string> &args,
                            const env_change &env, capture output)
{
    child_process child;
    child.out_path = child.dir.path + "/stdout";
    child.err_path = output == capture::merged ? child.out_path : child.dir.path + "/stderr";
    int pipe_fds[2] = {-1, -1};
    if (output == capture::stdout_pipe && pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }

    // argv points into these strings, so the vector must not change once the pointers are taken.
    std::vector<std::string> argv_storage{program};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &arg : argv_storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    child.pid = fork();
    if (child.pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child.pid == 0) {
        setpgid(0, 0);
        // Removals come first, so a name in both lists ends up set.
        for (const auto &name : env.unset) {
            unsetenv(name.c_str());
        }
        for (const auto &[name, value] : env.set) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        const int in = open("/dev/null", O_RDONLY);
        const int out = output == capture::stdout_pipe
                            ? pipe_fds[1]
                            : open(child.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // When merged, both streams share one open file and its offset, so neither overwrites the
        // other.
        const int err = output == capture::merged
                            ? out
                            : open(child.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // dup2's copies do not inherit close-on-exec, so they survive execv while the pipe's
        // original ends close.
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0
            || dup2(err, 2) < 0) {
            _exit(127);
        }
        execv(program.c_str(), argv.data());
        // _exit skips the exit handlers and buffered output copied from the parent. A program that
        // cannot be run thus shows as status 127.
        _exit(127);
    }
    // Set on both sides, so the group exists before either goes on.
    setpgid(child.pid, child.pid);
    if (output == capture::stdout_pipe) {
        // With the parent's write end open, the pipe would never reach its end.
        close(pipe_fds[1]);
        child.out_fd = pipe_fds[0];
    }
    return child;
}

std::string read_pipe(const child_process &child, std::size_t want, double timeout_s)
{
    std::string got;
    wait_until(
        [&] {
            pollfd pfd{child.out_fd, POLLIN, 0};
            // The result can exceed want, since a read takes up to 4096 bytes: 9 bytes held with
            // want 10 may become 4105.
            while (got.size() < want && poll(&pfd, 1, 0) == 1) {
                char buf[4096];
                const ssize_t n = read(child.out_fd, buf, sizeof buf);
                if (n <= 0) {
                    return true;  // end of the pipe: nothing more will come
                }
                got.append(buf, static_cast<std::size_t>(n));
            }
            return got.size() >= want;
        },
        timeout_s);
    return got;
}

run_result wait_program(child_process &child, double timeout_s)
{
    run_result result;
    int wstatus = 0;
    // WNOHANG returns 0 while the child runs, so only its own pid means that it ended and was
    // reaped.
    const bool ended =
        wait_until([&] { return waitpid(child.pid, &wstatus, WNOHANG) == child.pid; }, timeout_s);
    // After a timeout, as after death by a signal, status keeps its -1.
    if (!ended) {
        kill(-child.pid, SIGKILL);
        waitpid(child.pid, &wstatus, 0);
    } else if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    }
    // The number may be reused once reaped; -1 keeps the destructor from killing a stranger.
    child.pid = -1;
    if (child.out_fd >= 0) {
        // With no time to wait, this takes what the pipe still holds. A child that writes more
        // than a pipe can hold has to be read while it runs, or it blocks until the timeout.
        result.out = read_pipe(child, SIZE_MAX, 0);
    } else {
        result.out = read_file(child.out_path);
    }
    if (child.err_path != child.out_path) {
        result.err = read_file(child.err_path);
    }
    return result;
}

long peak_rss_kib_now(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // stol skips the blanks after the 6-character label and stops before the unit: "VmHWM:
            // 5120 kB" gives 5120.
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

run_result run_program(const std::string &program, const std::vector<std::string> &args,
                       const env_change &env, capture output)
{
    child_process child = spawn_program(program, args, env, output);
    return wait_program(child);
}
