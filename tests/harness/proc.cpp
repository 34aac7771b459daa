#include "proc.hpp"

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
        if (line.rfind(prefix, 0) == 0) {
            return line.substr(prefix.size());
        }
    }
    return {};
}

}  // namespace

long peak_rss_kib(pid_t pid)
{
    const std::string value = status_field(pid, "VmHWM");
    return value.empty() ? -1 : std::stol(value);
}

bool catches_signal(pid_t pid, int sig)
{
    const std::string value = status_field(pid, "SigCgt");
    return !value.empty() && ((std::stoull(value, nullptr, 16) >> (sig - 1)) & 1U) != 0;
}

double cpu_seconds(pid_t pid)
{
    std::ifstream stat(proc_path(pid, "stat"));
    std::string line;
    std::getline(stat, line);
    // The fields after the command name, which may hold blanks: the state is
    // field 3, utime and stime are fields 14 and 15.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string skipped;
    for (int field = 3; field < 14; ++field) {
        fields >> skipped;
    }
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    fields >> utime >> stime;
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
