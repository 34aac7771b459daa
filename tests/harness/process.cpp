/*
 * Starts a program in its own process group, captures its output and guarantees that it is ended
 * and reaped. start resolves the program, lays out plain pointers for the child, forks, and reads
 * a report pipe to learn whether exec worked; the child's side of that is become. wait_for, stop
 * and the destructor rely on one rule: the child is left as a zombie until its group has been
 * signalled, because the unreaped leader keeps the group id from being reused. Time limits go
 * through deadline_in, which applies the scale, so callers pass unscaled seconds.
 */
#include "process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <ostream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <time.h>
#include <unistd.h>

#include "proc.hpp"

// A file that cannot be opened reads as an empty string, the same as an empty file; wait_for
// depends on this for output that was discarded.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

temp_dir::temp_dir()
{
    const char *base = std::getenv("TMPDIR");
    path = std::string(base != nullptr ? base : "/tmp") + "/visor-test.XXXXXX";
    // mkdtemp replaces the six X characters in place, so path holds the real folder name
    // afterwards.
    if (mkdtemp(path.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
}

temp_dir::temp_dir(temp_dir &&other) noexcept : path(std::move(other.path))
{
    // A moved-from string may still hold text, and the destructor deletes whatever folder a
    // non-empty path names, so it is cleared explicitly.
    other.path.clear();
}

temp_dir &temp_dir::operator=(temp_dir &&other) noexcept
{
    if (this != &other) {
        remove();
        path = std::move(other.path);
        other.path.clear();
    }
    return *this;
}

temp_dir::~temp_dir()
{
    remove();
}

void temp_dir::remove() noexcept
{
    if (!path.empty()) {
        // The overload with an error code keeps a file system error from throwing out of a
        // noexcept function; what could not be deleted stays behind.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        path.clear();
    }
}

environment base_environment()
{
    environment env;
    for (const char *name : {"PATH", "HOME", "TMPDIR"}) {
        if (const char *value = std::getenv(name)) {
            env.emplace_back(name, value);
        }
    }
    return env;
}

ending exited(int status)
{
    return {ending::kind::exited, status};
}

bool operator==(const ending &a, const ending &b)
{
    return a.how == b.how && a.code == b.code;
}

bool operator!=(const ending &a, const ending &b)
{
    return !(a == b);
}

std::ostream &operator<<(std::ostream &os, const ending &e)
{
    switch (e.how) {
    case ending::kind::exited:
        return os << "exited with status " << e.code;
    case ending::kind::signalled:
        return os << "killed by signal " << e.code << " (" << strsignal(e.code) << ")";
    case ending::kind::timed_out:
        return os << "still running at the deadline";
    case ending::kind::not_started:
        return os << "not started: " << std::strerror(e.code);
    }
    return os;
}

namespace {

std::vector<std::string> environment_strings(const environment &env)
{
    std::vector<std::string> strings;
    for (const auto &[name, value] : env) {
        strings.push_back(name + "=" + value);
    }
    return strings;
}

// A program named without a slash is looked for in PATH, as a shell would.
std::string resolve_program(const std::string &program)
{
    // The search uses this process's PATH, not the one in the child's environment. With "/a::/b"
    // the candidates are in /a and /b: the empty middle entry is skipped, although a shell would
    // take it as the current folder.
    const char *path = std::getenv("PATH");
    if (program.find('/') != std::string::npos || path == nullptr) {
        return program;
    }
    std::string dirs = path;
    for (std::size_t begin = 0; begin <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', begin), dirs.size());
        const std::string candidate = dirs.substr(begin, end - begin) + "/" + program;
        if (end > begin && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        begin = end + 1;
    }
    // execve does no search of its own, so a bare name is then tried relative to the child's
    // folder, and a missing program comes back as exec_error.
    return program;
}

// The result points into the given strings, so they must outlive it and stay unchanged until the
// child has called execve.
std::vector<char *> null_terminated(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (auto &s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// What the child does between fork and exec, with everything prepared by the
// parent: only calls that are safe in the child of a process with threads.
struct exec_plan {
    const char *program;
    char *const *argv;
    char *const *envp;
    const char *out_path;  // null: stdout is out_pipe
    const char *err_path;  // null: stderr goes with stdout
    int out_pipe;
    const char *cwd;  // null: the parent's
    int fd3;
    int report_fd;  // gets errno when exec fails
    int death_signal;
    pid_t parent;
    // Says whether uid and gid count: without a requested user both are 0, which by themselves
    // would read as root.
    bool switch_user;
    uid_t uid;
    gid_t gid;
};

// Runs in the child only and reports the first failure as an errno. The order matters: output
// files are opened with the parent's rights and relative to its folder, then the user changes,
// then the folder, and a relative program path is resolved last.
[[noreturn]] void become(const exec_plan &plan)
{
    setpgid(0, 0);
    // The parent may have died before the request was made: then nobody
    // would send the signal.
    if (prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0 || getppid() != plan.parent) {
        _exit(127);
    }
    // A blocked mask and ignored signals survive exec. write_fifo, for one, makes this process
    // ignore SIGPIPE, which a child started later would otherwise inherit.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction by_default = {};
    by_default.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        sigaction(sig, &by_default, nullptr);
    }
    // dup2 clears close-on-exec on the copy, so the standard streams survive exec while the
    // descriptors they were copied from close by themselves.
    auto put = [](int fd, int target) { return fd >= 0 && dup2(fd, target) == target; };
    auto open_output = [](const char *path) {
        return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    };
    // stdout must be in place before stderr, since a null err_path duplicates descriptor 1. Both
    // then share one file offset, which is what keeps merged output in order.
    bool ok = put(open("/dev/null", O_RDONLY | O_CLOEXEC), 0)
              && put(plan.out_path != nullptr ? open_output(plan.out_path) : plan.out_pipe, 1)
              && put(plan.err_path != nullptr ? open_output(plan.err_path) : 1, 2);
    if (ok && plan.fd3 >= 0) {
        // dup2 of 3 onto itself would do nothing and leave close-on-exec set, so in that case the
        // flag is cleared directly.
        ok = plan.fd3 == 3 ? fcntl(3, F_SETFD, 0) == 0 : put(plan.fd3, 3);
    }
    // A change of user clears the death signal: asked for again after it.
    if (ok && plan.switch_user) {
        // The user id goes last because without root's rights the groups could no longer be
        // changed. The parent is checked again, as it may have died while no death signal was set.
        ok = setgroups(0, nullptr) == 0 && setgid(plan.gid) == 0 && setuid(plan.uid) == 0
             && prctl(PR_SET_PDEATHSIG, plan.death_signal) == 0 && getppid() == plan.parent;
    }
    if (ok && (plan.cwd == nullptr || chdir(plan.cwd) == 0)) {
        execve(plan.program, plan.argv, plan.envp);
    }
    // Where the report cannot be written, the parent sees the child end
    // with status 127 instead.
    const int error = errno;
    const ssize_t reported = write(plan.report_fd, &error, sizeof error);
    static_cast<void>(reported);
    _exit(127);
}

bool wait_ended(const child_process &child, double timeout_s)
{
    using clock = std::chrono::steady_clock;
    const auto until = deadline_in(timeout_s);
    // Without a pid descriptor (pidfd_open failed) the child is polled with waitid instead.
    if (child.pid_fd < 0) {
        return wait_until([&] { return has_ended(child); }, until);
    }
    for (;;) {
        // Rounding up keeps the last fraction of a millisecond from becoming a timeout of 0 and a
        // busy loop: 0.4 ms left waits 1 ms. A limit already passed becomes 0, which still notices
        // a child that has ended.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now());
        pollfd pfd{child.pid_fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready > 0) {
            return true;
        }
        if (clock::now() >= until) {
            return false;
        }
    }
}

}  // namespace

child_process::child_process(child_process &&other) noexcept
    : pid(other.pid), exec_error(other.exec_error), dir(std::move(other.dir)),
      out_path(std::move(other.out_path)), err_path(std::move(other.err_path)),
      out_fd(other.out_fd), pid_fd(other.pid_fd)
{
    other.pid = -1;
    other.out_fd = -1;
    other.pid_fd = -1;
}

child_process &child_process::operator=(child_process &&other) noexcept
{
    if (this != &other) {
        // The old child goes before its folder is replaced, since it may still be writing there.
        end();
        pid = other.pid;
        exec_error = other.exec_error;
        dir = std::move(other.dir);
        out_path = std::move(other.out_path);
        err_path = std::move(other.err_path);
        out_fd = other.out_fd;
        pid_fd = other.pid_fd;
        other.pid = -1;
        other.out_fd = -1;
        other.pid_fd = -1;
    }
    return *this;
}

child_process::~child_process()
{
    end();
}

void child_process::end() noexcept
{
    // The guard matters for the negation below: a pid of -1 would signal process 1, and 0 would
    // signal this process's own group.
    if (pid > 0) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    for (int *fd : {&out_fd, &pid_fd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

child_process start(const command &cmd)
{
    child_process child;
    child.out_path = child.dir.path + "/stdout";
    // Equal paths mark merged output, and wait_for then leaves err empty instead of reading the
    // file twice.
    child.err_path = cmd.output == capture::merged ? child.out_path : child.dir.path + "/stderr";

    const std::string program = resolve_program(cmd.program);
    // The child sees the name as the caller gave it in argv[0]; the resolved path is used for
    // execve alone.
    std::vector<std::string> argv_strings{cmd.program};
    argv_strings.insert(argv_strings.end(), cmd.args.begin(), cmd.args.end());
    std::vector<std::string> env_strings = environment_strings(cmd.env);
    const std::vector<char *> argv = null_terminated(argv_strings);
    const std::vector<char *> envp = null_terminated(env_strings);

    int out_pipe[2] = {-1, -1};
    int report[2] = {-1, -1};
    if ((cmd.output == capture::stdout_pipe && pipe2(out_pipe, O_CLOEXEC) != 0)
        || pipe2(report, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Above the descriptors that the child sets up, so that none replaces it.
    const int report_fd = fcntl(report[1], F_DUPFD_CLOEXEC, 10);
    close(report[1]);
    // Both streams go to /dev/null here, so neither capture file is created and the result's out
    // and err are empty.
    const bool discarded = cmd.output == capture::discarded;
    const exec_plan plan{program.c_str(),
                         argv.data(),
                         envp.data(),
                         discarded                            ? "/dev/null"
                         : cmd.output == capture::stdout_pipe ? nullptr
                                                              : child.out_path.c_str(),
                         cmd.output == capture::merged || discarded ? nullptr
                                                                    : child.err_path.c_str(),
                         out_pipe[1],
                         cmd.cwd.empty() ? nullptr : cmd.cwd.c_str(),
                         cmd.fd3,
                         report_fd,
                         cmd.death_signal,
                         getpid(),
                         cmd.run_as.has_value(),
                         cmd.run_as ? cmd.run_as->first : 0,
                         cmd.run_as ? cmd.run_as->second : 0};

    child.pid = fork();
    if (child.pid == 0) {
        become(plan);
    }
    // The parent's copies of the write ends must close now: the read below would otherwise not see
    // the end of the report pipe after a good exec, nor read_pipe the end of stdout.
    close(report_fd);
    if (out_pipe[1] >= 0) {
        close(out_pipe[1]);
    }
    if (child.pid < 0) {
        close(report[0]);
        throw std::runtime_error("fork failed");
    }
    // Set on both sides, so the group exists before either goes on.
    setpgid(child.pid, child.pid);
    child.out_fd = out_pipe[0];
    int error = 0;
    ssize_t got = 0;
    // Blocks until exec closes the child's report descriptor (0 bytes read) or an errno arrives,
    // so when start returns, the child's set-up is over.
    do {
        got = read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        waitpid(child.pid, nullptr, 0);
        child.pid = -1;
        child.exec_error = error;
        return child;
    }
    // Opened while the child is unreaped, so the pid cannot have passed to another process. A
    // failure leaves -1, which wait_ended handles.
    child.pid_fd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
    return child;
}

bool has_ended(const child_process &child)
{
    if (child.pid <= 0) {
        return true;
    }
    siginfo_t info{};
    // WNOWAIT leaves the zombie for wait4. With WNOHANG the call also succeeds when nothing has
    // ended, and si_pid is then still 0.
    return waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0
           && info.si_pid == child.pid;
}

bool write_fifo(const std::string &path, const std::string &bytes, double timeout_s)
{
    // A reader that leaves early makes the write fail (EPIPE) instead of
    // ending this process.
    std::signal(SIGPIPE, SIG_IGN);
    // One deadline covers both waiting for a reader and writing.
    const deadline until = deadline_in(timeout_s);
    int fd = -1;
    // Opening for writing without blocking fails (ENXIO) until a reader has
    // the pipe open.
    if (!wait_until(
            [&] {
                fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return fd >= 0;
            },
            until)) {
        return false;
    }
    std::size_t written = 0;
    bool reader_left = false;
    wait_until(
        [&] {
            while (written < bytes.size()) {
                const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
                // EAGAIN means a full pipe: the lambda returns false and wait_until tries again in
                // 10 ms from the same offset.
                if (n < 0 && errno != EAGAIN) {
                    reader_left = true;  // EPIPE: no more will be read
                }
                if (n <= 0) {
                    return reader_left;
                }
                written += static_cast<std::size_t>(n);
            }
            return true;
        },
        until);
    close(fd);
    // True means that the pipe took the bytes, not that the reader has consumed them.
    return written == bytes.size();
}

std::string read_pipe(const child_process &child, std::size_t want, double timeout_s)
{
    std::string got;
    wait_until(
        [&] {
            pollfd pfd{child.out_fd, POLLIN, 0};
            // Polling first keeps the blocking read from waiting. Whole blocks are taken, so the
            // result can exceed want: asking for 1 byte may return 4096.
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

run_result wait_for(child_process &child, double timeout_s)
{
    run_result result;
    if (child.pid <= 0) {
        result.end = {ending::kind::not_started, child.exec_error};
        return result;
    }
    const bool ended = wait_ended(child, timeout_s);
    // The leader, ended but not reaped yet, keeps its group's id: the rest
    // of the group goes with it.
    kill(-child.pid, SIGKILL);
    int status = 0;
    rusage usage{};
    wait4(child.pid, &status, 0, &usage);
    child.pid = -1;
    // Decided from the wait, not from status: a child killed above for being late would otherwise
    // look signalled by SIGKILL.
    if (!ended) {
        result.end = {ending::kind::timed_out, 0};
    } else if (WIFEXITED(status)) {
        result.end = exited(WEXITSTATUS(status));
    } else {
        result.end = {ending::kind::signalled, WTERMSIG(status)};
    }
    result.max_rss_kib = usage.ru_maxrss;
    // SIZE_MAX is out of reach, so the single pass that a limit of 0 allows drains what the pipe
    // holds.
    result.out = child.out_fd >= 0 ? read_pipe(child, SIZE_MAX, 0) : read_file(child.out_path);
    if (child.err_path != child.out_path) {
        result.err = read_file(child.err_path);
    }
    return result;
}

run_result stop(child_process &child, double timeout_s)
{
    if (child.pid > 0) {
        kill(child.pid, SIGTERM);
        wait_ended(child, timeout_s);
        kill(-child.pid, SIGTERM);
        // The ended leader is a zombie and is not counted, so it does not hold up this wait.
        wait_until([&] { return live_members_of_group(child.pid).empty(); }, timeout_s);
    }
    // The limit of 0 still looks once, so a leader that has ended keeps its own status; one still
    // running is reported as timed out.
    return wait_for(child, 0);
}

run_result run(const command &cmd, double timeout_s)
{
    child_process child = start(cmd);
    return wait_for(child, timeout_s);
}

double scaled(double timeout_s)
{
    // With a scale of 4, 30 s become 120 s. A value already scaled must not be given to
    // deadline_in, which would multiply it again.
    return timeout_s * VISOR_DEADLINE_SCALE;
}

std::string within(double timeout_s)
{
    std::ostringstream text;
    text << "within " << scaled(timeout_s) << " s";
    return text.str();
}

deadline deadline_in(double timeout_s)
{
    return std::chrono::steady_clock::now()
           + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(scaled(timeout_s)));
}

void sleep_for(double seconds)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds);
    // For 1.5 seconds this gives 1 s and 500000000 ns. A signal can end the sleep early, which
    // wait_until tolerates because it checks its condition and the clock again.
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    nanosleep(&ts, nullptr);
}
