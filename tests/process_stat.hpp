// A process as the kernel lists it in /proc/PID/stat, for tests that wait on another
// process's state. Header-only: the tools' tests link none of the agent.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

struct process_stat {
    char state = 0; // 0: no such process
    long pgrp = 0;
};

inline process_stat process_stat_of(const std::string &pid)
{
    std::ifstream f("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    // The name in parentheses may hold spaces and parentheses itself.
    size_t end = stat.rfind(')');
    process_stat p;
    long ppid = 0;
    if (end == std::string::npos || sscanf(stat.c_str() + end + 1, " %c %ld %ld", &p.state, &ppid, &p.pgrp) != 3)
        return {};
    return p;
}

inline process_stat process_stat_of(pid_t pid) { return process_stat_of(std::to_string(pid)); }
