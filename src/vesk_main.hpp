// Start-up, command line, and the bodies of the agent's three processes.
#pragma once

#include <sys/types.h>

#include <cstdint>

// The whole agent; returns the exit status (one-shot modes and children exit directly).
int vesk_main(int argc, char **argv);

// Handles every argument in order; one-shot options do their work and exit.
int parse_options(int argc, char **argv);
void print_help();
void print_osversion();
void print_ifsstats();
void print_sockstats();
void cat_all_configs();
void cat_file(const char *file_name);
void run_config_editor(const char *file_name);
long long validate_config_file(const char *file_name);

void parentThread(pid_t pid);
// The customs child's body; its exit status (2 when its counters cannot start).
int childThread();
void dockerThread();

// The parent's watch over its child. A child that ends while the agent runs is reaped
// and named in one line with how it ended. One that failed (killed by a signal, or a
// status other than 0) is started again, at most once every ten seconds, so script
// results and container figures come back without a person; a status of 0 is an end
// the child chose (a stop signal sent to it alone, a docker child without a table).
struct child_keeper {
    const char *name = "";  // "customs" or "docker"
    pid_t pid = 0;          // the running child; 0 when none
    int64_t started_ms = 0; // when the last one was started (monotonic)
    bool restart = false;   // a new one is due once the ten seconds have passed
    // waitpid without waiting; forks and starts a new child (its pid, or -1).
    pid_t (*reap)(pid_t pid, int *status) = nullptr;
    pid_t (*start)() = nullptr;
};
inline constexpr int64_t kChildRestartMs = 10000;
void tend_child(child_keeper &k, int64_t now_ms);
// The parent's one keeper, tended between its cycles.
void tend_children();
