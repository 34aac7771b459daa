#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iosfwd>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// Starting a program and owning it while it runs. Everything about the child
// (arguments, its whole environment, its standard streams, its directory,
// its process group) is prepared here before fork; the child only puts its
// streams in place and becomes the program, so a parent with threads (SDL's,
// Mesa's) starts children safely. A child never outlives this process: the
// kernel sends it a signal when this process ends, however it ends.

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

// A fresh directory under $TMPDIR (or /tmp) that goes, with what it holds,
// when the guard does.
struct temp_dir {
    std::string path;
    temp_dir();
    temp_dir(temp_dir &&other) noexcept;
    temp_dir &operator=(temp_dir &&other) noexcept;
    temp_dir(const temp_dir &) = delete;
    ~temp_dir();

  private:
    void remove() noexcept;
};

// A child's whole environment, NAME and value; nothing of this process's
// environment reaches a child unless it is named here.
using environment = std::vector<std::pair<std::string, std::string>>;

// What every child needs of this process's environment to find programs and
// a home and temporary folder: PATH, HOME and TMPDIR, those that are set.
environment base_environment();

// Where the child's stdout and stderr go.
enum class capture {
    separate,     // each to its own file
    merged,       // both to one file, keeping their relative order
    stdout_pipe,  // stdout to a pipe read while the child runs, stderr to a file
    discarded,    // both to /dev/null
};

struct command {
    explicit command(std::string program_, std::vector<std::string> args_ = {},
                     environment env_ = base_environment())
        : program(std::move(program_)), args(std::move(args_)), env(std::move(env_))
    {
    }

    std::string program;
    std::vector<std::string> args;
    environment env;
    std::string cwd;  // empty: this process's
    capture output = capture::separate;
    int fd3 = -1;  // handed to the child as its descriptor 3, when set
    // What the child gets when this process ends before it: a server
    // (SIGTERM) removes its sockets and lock files as it goes.
    int death_signal = SIGKILL;
    // Another user to run the program as, when this process is root: a
    // program that refuses to run as root (sway). Its output files are
    // opened before the switch.
    std::optional<std::pair<uid_t, gid_t>> run_as;
};

// How a child ended.
struct ending {
    enum class kind { exited, signalled, timed_out, not_started };
    kind how = kind::not_started;
    int code = 0;  // exit status, signal, or errno of the failed exec
};
ending exited(int status);
bool operator==(const ending &a, const ending &b);
bool operator!=(const ending &a, const ending &b);
std::ostream &operator<<(std::ostream &os, const ending &e);

// A running child and its capture folder. It owns both: however a test ends,
// a child that was not waited for is killed and reaped, and the folder goes.
// The child leads a process group of its own, and a kill reaches the whole
// group: a viewer started by a shell (cat | exec visor) goes with the shell.
// Should this process die without its destructors (SIGKILL, a time limit),
// the child gets its death_signal from the kernel.
struct child_process {
    pid_t pid = -1;
    int exec_error = 0;  // errno of an exec that failed; pid is then -1
    temp_dir dir;
    std::string out_path;
    std::string err_path;
    int out_fd = -1;  // read end of the stdout pipe
    int pid_fd = -1;  // readable once the child has ended

    child_process() = default;
    child_process(child_process &&other) noexcept;
    child_process &operator=(child_process &&other) noexcept;
    child_process(const child_process &) = delete;
    ~child_process();

  private:
    // Kills the group of a child not waited for and reaps it.
    void end() noexcept;
};

struct run_result {
    std::string out;
    std::string err;
    ending end;
    // The child's ru_maxrss: Linux counts in it what the child held between
    // fork and exec, that is this process's size at the fork. Meaningful
    // only for a child started while this process is small; for a running
    // child, peak_rss_kib of proc.hpp reads its own peak.
    long max_rss_kib = -1;
};

child_process start(const command &cmd);

// Waits up to timeout_s on the wall clock for the child to end by itself,
// then ends its whole group and reaps it. The capture folder goes with the
// record.
run_result wait_for(child_process &child, double timeout_s = 30);

run_result run(const command &cmd, double timeout_s = 30);

// Ends a service as its own init scripts end one: SIGTERM to the child
// alone, so that it ends what it started in its own way (a compositor its
// Xwayland, removing its sockets and lock files), up to timeout_s; then
// SIGTERM to what is left of its group (what it started and left behind), up
// to timeout_s again; then SIGKILL to the group, as wait_for does. The
// ended leader is reaped only at the end, so that its group keeps its id.
run_result stop(child_process &child, double timeout_s = 20);

// Whether the child has ended (it is not reaped here).
bool has_ended(const child_process &child);

// Reads what the stdout pipe delivers within timeout_s, until it holds at
// least want bytes or the pipe ends.
std::string read_pipe(const child_process &child, std::size_t want, double timeout_s);

// Writes bytes to the named pipe at path within timeout_s, once a reader has
// opened it; false, with nothing more written, when none does or it stops
// reading.
bool write_fifo(const std::string &path, const std::string &bytes, double timeout_s);

void sleep_for(double seconds);

// timeout_s times the build's deadline scale (VISOR_DEADLINE_SCALE: 1, or
// more where the tests run emulated), and the clock time that far from now.
// Every deadline of the harness is one of these; a failed wait names its
// scaled seconds.
double scaled(double timeout_s);
// "within N s", N scaled: how a failed wait names its deadline.
std::string within(double timeout_s);
using deadline = std::chrono::steady_clock::time_point;
deadline deadline_in(double timeout_s);

// Polls cond every 10 ms until it holds, or until the deadline; cond is not
// called once the deadline has passed. True once it holds.
template <typename Cond> bool wait_until(Cond cond, deadline until)
{
    for (;;) {
        if (cond()) {
            return true;
        }
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= left.zero()) {
            return false;
        }
        sleep_for(std::min(0.01, std::chrono::duration<double>(left).count()));
    }
}

template <typename Cond> bool wait_until(Cond cond, double timeout_s)
{
    return wait_until(cond, deadline_in(timeout_s));
}
