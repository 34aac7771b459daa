#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// Runs the viewer as a user would, with stdout and stderr captured in files.

struct env_change {
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
};

// Where the child's stdout and stderr go.
enum class capture {
    separate,     // each to its own file
    merged,       // both to one file, keeping their relative order
    stdout_pipe,  // stdout to a pipe the test reads while the child runs, stderr to a file
};

// A fresh directory under $TMPDIR (or /tmp); the caller removes it.
std::string make_temp_dir();

// A fresh directory that goes, with what it holds, when the guard does.
struct temp_dir {
    std::string path = make_temp_dir();
    temp_dir() = default;
    temp_dir(temp_dir &&other) noexcept;
    temp_dir &operator=(temp_dir &&) = delete;
    temp_dir(const temp_dir &) = delete;
    ~temp_dir();
};

// A desktop session's runtime directory (XDG_RUNTIME_DIR), private to its
// owner, made in parent: libraries look there for their sockets and say so
// on stderr when there is none.
std::string make_runtime_dir(const std::string &parent);

// A running child and its capture folder. It owns both: however a test ends,
// a child that was not waited for is killed and reaped, and the folder goes.
// The child leads a process group of its own, and a kill reaches the whole
// group: a viewer started by a shell (cat | exec visor) goes with the shell.
struct child_process {
    pid_t pid = -1;
    temp_dir dir;
    std::string out_path;
    std::string err_path;
    int out_fd = -1;  // read end of the stdout pipe

    child_process() = default;
    child_process(child_process &&other) noexcept;
    child_process &operator=(child_process &&) = delete;
    child_process(const child_process &) = delete;
    ~child_process();
};

struct run_result {
    std::string out;
    std::string err;
    int status = -1;  // exit status; -1 when the child did not exit by itself in time
};

child_process spawn_program(const std::string &program, const std::vector<std::string> &args,
                            const env_change &env, capture output = capture::separate);

// Reads what is available on the stdout pipe within timeout_s, until it
// holds at least want bytes.
std::string read_pipe(const child_process &child, std::size_t want, double timeout_s);

// Waits up to timeout_s for the child; kills its process group when it does
// not end in time. The child is reaped; its capture folder goes with the
// record.
run_result wait_program(child_process &child, double timeout_s = 30);

// The peak resident set of a running process since it started its program
// (VmHWM), in KiB, or -1 when it cannot be read. Unlike ru_maxrss after the
// child ends, it does not count the pages that the child shared with its
// parent between fork and exec, which make the parent's own size look like
// the child's.
long peak_rss_kib_now(pid_t pid);

run_result run_program(const std::string &program, const std::vector<std::string> &args,
                       const env_change &env, capture output = capture::separate);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

bool sleep_poll(double seconds);

// Whether SDL 2's API is served here by SDL 3 through sdl2-compat (Debian
// testing's libsdl2), as it is for the viewer built on this machine. Where
// SDL's own texts or errno differ between the two, the tests expect each.
bool sdl2_runs_on_sdl3();

// Polls cond every 10 ms until timeout_s have passed on the clock, however
// long each poll takes; true once it holds.
template <typename Cond> bool wait_until(Cond cond, double timeout_s)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) {
            return true;
        }
        sleep_poll(0.01);
    }
    return cond();
}
