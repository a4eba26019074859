// The customs child: runs the script counters on their periods and hands their
// results to the parent through the customs shared-memory segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <utility>

#include "vesk_clock.hpp"
#include "vesk_owners.hpp"

// One entry of a running order: a counter's slot and its last run time.
struct vesk_exec_order {
    int index;
    long exec_time_us;
};

// The order of the sort: 1 when a ran longer than b, -1 when shorter, 0 when equal.
int cmp_exec_order(const vesk_exec_order *a, const vesk_exec_order *b);

// Bytes of the customs segment: one 2,640-byte record per custom counter, then one
// 1,470,472-byte slot per multicustom counter.
size_t customs_segment_size();

// Customs child entry points.
int initCustomsCounters(time_t ts);
void customs_loop();
void freeCustomsCounters();
// One cycle of the child: runs the due counters and writes their results. Each run
// is timed on `mono_ns` (nanoseconds of the monotonic clock).
void customs_cycle(uint64_t iteration, int64_t (*mono_ns)() = vesk_mono_ns);
// Makes the customs segment for the configured counters, before the fork; false (said
// on standard error) when there is no memory for it: the scripts then run, but their
// results reach no report.
bool customs_segment_claim();
// The segment's first byte; null when there is none.
void *customs_segment_addr();
// Unmaps the customs segment in this process.
void clear_shm();

// What the customs loop needs from the outside world; tests replace it.
struct customs_loop_env {
    int64_t (*mono_ms)();
    int64_t (*clock_offset_ns)(); // vesk_clock_offset_ns
    void (*cycle)(uint64_t iteration);
    // The link to the parent: a time by which it asks for an extra cycle, and the
    // time the child began one (customs_link_recv, customs_link_send).
    bool (*asked)(int64_t *by_ms);
    bool (*began)(int64_t mono_ms);
    // Until that time, a time sent by the parent, or the stop (customs_link_wait).
    void (*wait)(int64_t until_mono_ms);
};
extern const customs_loop_env customs_loop_default_env;
void customs_loop_with(const customs_loop_env &env);

// Parent side: copies the customs records from the segment into the counters.
void customs_read_back();
// Parent side: whether the segment holds a result that no read-back has taken yet.
bool customs_results_waiting();

// The link between the parent and the customs child: a pair of sockets made before
// the fork, each process keeping one end. After the wall clock leaps, the parent sends
// the latest time at which the child may begin one extra cycle, and the child sends
// the time it began it, so the parent reads its results two seconds later. Times are
// milliseconds of the monotonic clock, which both processes share.
extern unique_fd customs_link;
// A connected pair of ends; both empty when none can be made (the agent goes on
// without extra cycles).
std::pair<unique_fd, unique_fd> customs_link_pair();
// Sends one time; false when there is no link or the peer takes nothing.
bool customs_link_send(int64_t ms);
// Takes one time the peer sent; false when none waits. A peer that is gone closes the link.
bool customs_link_recv(int64_t *ms);
// The customs child's wait between looks: until that time, a time sent by the parent,
// or the stop.
void customs_link_wait(int64_t until_mono_ms);
