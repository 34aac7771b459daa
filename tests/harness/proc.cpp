/*
 * Answers questions about processes by parsing the text files under /proc afresh on each call.
 * Single values come from status_field or stat_fields, while the lists of processes share one
 * scan, processes_where, and differ in the test they pass to it. When a process's file cannot be
 * read the parsers give empty text, which the callers turn into -1, false, zero seconds or no
 * entry.
 */
#include "proc.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

std::string proc_path(pid_t pid, const char *file)
{
    return "/proc/" + std::to_string(pid) + "/" + file;
}

// The value of one "Name:\tvalue" line of /proc/PID/status, or "".
std::string status_field(pid_t pid, const std::string &name)
{
    std::ifstream status(proc_path(pid, "status"));
    std::string line;
    const std::string prefix = name + ":";
    while (std::getline(status, line)) {
        // Matches at the start of the line only, and the colon in prefix keeps out longer names
        // that begin alike.
        if (line.rfind(prefix, 0) == 0) {
            return line.substr(prefix.size());
        }
    }
    return {};
}

// Fields of /proc/PID/stat after the command name, which may hold blanks:
// the first is the state (field 3).
std::istringstream stat_fields(pid_t pid)
{
    std::ifstream stat(proc_path(pid, "stat"));
    std::string line;
    std::getline(stat, line);
    // The last parenthesis, since the name may hold some too: "7 (a) b) S 1 7" gives "S 1 7".
    const auto end = line.rfind(')');
    return std::istringstream(end == std::string::npos ? "" : line.substr(end + 2));
}

// The processes for which keep(state, parent, group) holds.
template <typename Keep> std::vector<pid_t> processes_where(Keep keep)
{
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const auto pid = static_cast<pid_t>(std::stol(name));
        std::istringstream fields = stat_fields(pid);
        char state = 0;
        pid_t parent = 0;
        pid_t group = 0;
        // A process that ended since it was listed yields no fields and is skipped.
        if (fields >> state >> parent >> group && keep(state, parent, group)) {
            found.push_back(pid);
        }
    }
    return found;
}

}  // namespace

long peak_rss_kib(pid_t pid)
{
    const std::string value = status_field(pid, "VmHWM");
    // stol skips the leading blanks and stops before the unit.
    return value.empty() ? -1 : std::stol(value);
}

bool catches_signal(pid_t pid, int sig)
{
    const std::string value = status_field(pid, "SigCgt");
    // The mask is hexadecimal with signal 1 at bit 0: SIGTERM, 15, is bit 14, or 0x4000.
    return !value.empty() && ((std::stoull(value, nullptr, 16) >> (sig - 1)) & 1U) != 0;
}

double cpu_seconds(pid_t pid)
{
    // utime and stime are fields 14 and 15.
    std::istringstream fields = stat_fields(pid);
    std::string skipped;
    // Skips the 11 fields 3 to 13.
    for (int field = 3; field < 14; ++field) {
        fields >> skipped;
    }
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    fields >> utime >> stime;
    // The fields count clock ticks: 250 at 100 a second are 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool maps_file(pid_t pid, const std::string &name)
{
    std::ifstream maps(proc_path(pid, "maps"));
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(name) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::vector<pid_t> live_members_of_group(pid_t pgid)
{
    return processes_where([&](char state, pid_t, pid_t group) {
        // Ended members awaiting their reaping do not count, so a group can be empty while its
        // leader is unreaped.
        return group == pgid && state != 'Z' && state != 'X';
    });
}

std::vector<pid_t> children_of(pid_t pid)
{
    // Direct children only, zombies included.
    return processes_where([&](char, pid_t parent, pid_t) { return parent == pid; });
}

std::string program_of(pid_t pid)
{
    std::error_code error;
    const auto path = std::filesystem::read_symlink(proc_path(pid, "exe"), error);
    return error ? std::string() : path.string();
}
