// A process as the kernel lists it in /proc/PID/stat, for tests that wait on another
// process's state. Header-only: the tools' tests link none of the agent.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "../src/vesk_owners.hpp"

struct process_stat {
    char state = 0; // 0: no such process
    long pgrp = 0;
};

// Read with read(2): a process that ends between the open and the read makes the
// read fail (ESRCH), which a stream would throw for; that process is gone.
inline process_stat process_stat_of(const std::string &pid)
{
    unique_fd fd(open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    char buf[4096]; // the kernel writes the whole line in one read
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) < 0 && errno == EINTR) {}
    if (n <= 0) return {};
    std::string stat(buf, static_cast<size_t>(n));
    // The name in parentheses may hold spaces and parentheses itself.
    size_t end = stat.rfind(')');
    process_stat p;
    long ppid = 0;
    if (end == std::string::npos || sscanf(stat.c_str() + end + 1, " %c %ld %ld", &p.state, &ppid, &p.pgrp) != 3)
        return {};
    return p;
}

inline process_stat process_stat_of(pid_t pid) { return process_stat_of(std::to_string(pid)); }
