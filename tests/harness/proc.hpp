#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// What /proc says of a running process, read from outside as a user's tools
// would.

// Its peak resident set since it started its program (VmHWM), in KiB, or -1
// when it cannot be read. Unlike ru_maxrss after it ends, it does not count
// the pages that it shared with its parent between fork and exec.
long peak_rss_kib(pid_t pid);

// Whether it has a handler of its own for sig (SigCgt).
bool catches_signal(pid_t pid, int sig);

// The CPU time, user and system, that it has used so far, in seconds.
double cpu_seconds(pid_t pid);

// Whether it has a file whose path contains name mapped (a library).
bool maps_file(pid_t pid, const std::string &name);

// The processes that are not yet zombies in process group pgid, and those
// whose parent is pid.
std::vector<pid_t> live_members_of_group(pid_t pgid);
std::vector<pid_t> children_of(pid_t pid);
// The program that it runs (/proc/PID/exe), or "" when it cannot be read.
std::string program_of(pid_t pid);
