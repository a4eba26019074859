// The parent's report loop and the customs child's loop as the agent runs them: two
// processes, each in its own loop function, sharing the customs segment and the link.
// Only time is simulated: one monotonic clock that moves when a loop sleeps or a
// script, a service or the collector takes time, the two processes taking turns. The
// wall clock is set at random moments; services, scripts and sends stall at random.
// Each seed's world is the same at every run; VESK_CLOCK_SEED=n replays one.
#include <bson/bson.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vesk_bson.hpp"
#include "vesk_custom.hpp"
#include "vesk_customs_core.hpp"
#include "vesk_multicustom.hpp"

namespace {

constexpr int kMulti = 3; // scripts 0-2 are custom counters, 3 the multicustom counter
constexpr int kMaxRuns = 4096;
constexpr int kMaxCycles = 2048;
constexpr int kMaxSteps = 256;

// One run of a script: when the child wrote its result, and the due second of the
// child that its cycle serves (the cycle's start for an extra cycle after a leap).
struct script_run {
    int script;
    int64_t ended, serves, seq;
    bool first_cycle; // the child's cycle 0, which hands over no custom result
};
struct child_cycle {
    int64_t begin, end;
    bool extra;
};

enum { kParent, kChild };

// What both processes see. Only the process whose turn it is runs; `seq` orders
// what happens within one millisecond.
struct shared_world {
    int64_t now, seq;
    int64_t wake[2];
    bool on_link[2]; // waits on the link: a time the parent sends wakes it
    bool done[2];
    bool extra_next; // the child's next cycle is the extra one it told the parent of
    bool first_cycle;
    int64_t serves; // the child's cycle under way serves this second
    int nruns, ncycles, nsteps;
    bool full;
    script_run runs[kMaxRuns];
    child_cycle cycles[kMaxCycles];
    std::pair<int64_t, int64_t> steps[kMaxSteps]; // the wall clock set: when, and by how many ns
};

// A parent cycle: when it began, read the segment and ended, and what it reported.
struct parent_cycle {
    int64_t begin = 0, begin_seq = 0, read = -1, read_seq = -1, end = -1, end_seq = -1;
    bool sent = false;
    std::vector<int> reported;
};

// How one seed's world behaves. Times in milliseconds of the monotonic clock.
struct world_draw {
    int64_t interval, randomsecond, origin_ms, start, end;
    bool customs, multi;
    double slow_script, long_script, stalled_service, stalled_send;
};

// Per process.
shared_world *w = nullptr;
int self = kParent;
unique_fd turn_in, turn_out; // this process's turn arrives on turn_in and leaves on turn_out
// One stream of draws per kind, so that a change in one kind of event (an extra look,
// a cycle more) leaves the others as they were.
enum stream { kWorld, kLate, kScripts, kServices, kSends, kJitter, kSteps, kStreams };
std::mt19937_64 rng[kStreams];
world_draw d;
int64_t parent_last_offset = 0;
std::vector<int64_t> leaps; // when the parent saw the wall clock leap forward
std::vector<parent_cycle> parent_cycles;

int64_t pick(int64_t lo, int64_t hi, stream s = kWorld)
{
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng[s]);
}
bool chance(double p, stream s) { return std::uniform_real_distribution<double>(0, 1)(rng[s]) < p; }
int64_t next_seq() { return ++w->seq; }

void give_turn()
{
    char c = 0;
    if (write(turn_out.get(), &c, 1) != 1) _exit(3);
}

// Waits for this process's turn; false when the other process is gone.
bool take_turn()
{
    pollfd p{turn_in.get(), POLLIN, 0};
    char c;
    return poll(&p, 1, 20000) == 1 && read(turn_in.get(), &c, 1) == 1;
}

// This process lets the clock run until `until`; the other one runs meanwhile
// whenever it is due first.
void hold(int64_t until, bool on_link = false)
{
    w->wake[self] = until;
    w->on_link[self] = on_link;
    const int other = 1 - self;
    if (!w->done[other] && (w->wake[other] < until || (w->wake[other] == until && other == kChild))) {
        w->now = w->wake[other];
        give_turn();
        if (!take_turn()) {
            if (self == kChild) _exit(4);
            w->done[kChild] = true;
            stop = 1;
        }
    } else {
        w->now = until;
    }
    w->on_link[self] = false;
    if (w->now >= d.end) stop = 1;
}

// One process's ends of the turn pipes and of the link.
struct ends {
    unique_fd in, out, link;
};

// This process takes its own ends; the other's close here.
void become(int who, ends mine, ends)
{
    self = who;
    turn_in = std::move(mine.in);
    turn_out = std::move(mine.out);
    customs_link = std::move(mine.link);
}

// This process's loop ended: the other one runs on alone.
void done()
{
    w->done[self] = true;
    if (!w->done[1 - self]) give_turn();
}

// A loop looks a little late now and then, as on a loaded host.
int64_t late() { return pick(0, 9, kLate) ? pick(0, 40, kLate) : pick(40, 900, kLate); }

int64_t offset_ns_at(int64_t t)
{
    int64_t o = d.origin_ms * 1000000;
    for (int i = 0; i < w->nsteps; i++)
        if (w->steps[i].first <= t) o += w->steps[i].second;
    return o;
}

// Sets the wall clock at `at` (not before now) by `by_s` seconds.
void step(int64_t at, double by_s)
{
    if (w->nsteps < kMaxSteps) w->steps[w->nsteps++] = {at, static_cast<int64_t>(by_s * 1e9)};
}

// Now and then the wall clock leaps forward by more than an interval within the
// next `within` milliseconds.
void maybe_leap(int64_t within)
{
    if (chance(0.3, kSteps))
        step(w->now + pick(0, within, kSteps), static_cast<double>(d.interval + pick(1, 4000, kSteps)));
}

int64_t sim_mono_ms() { return w->now; }
int64_t sim_mono_ns() { return w->now * 1000000; }
int64_t sim_wall_ms() { return w->now + offset_ns_at(w->now) / 1000000; }
// Read to within a microsecond, as vesk_clock_offset_ns does.
int64_t sim_offset_ns() { return offset_ns_at(w->now) + pick(-999, 999, kJitter); }

// The latest due second at or before t of a loop whose cycles come `lead` seconds
// after the child's, as a time of the monotonic clock.
int64_t due_before(int64_t t, int64_t lead)
{
    const int64_t s = (t + d.origin_ms) / 1000, phase = d.randomsecond + lead;
    return (s - (((s - phase) % d.interval) + d.interval) % d.interval) * 1000 - d.origin_ms;
}

// --- the customs child's side

int64_t script_time()
{
    if (chance(d.long_script, kScripts)) return pick(d.interval * 1000, d.interval * 2500, kScripts);
    if (chance(d.slow_script, kScripts)) return pick(1500, 3500, kScripts);
    return pick(5, 1500, kScripts);
}

double log_run(int script)
{
    if (w->nruns == kMaxRuns) {
        w->full = true;
        return 0;
    }
    w->runs[w->nruns] = {script, w->now, w->serves, next_seq(), w->first_cycle};
    return ++w->nruns;
}

// A script's run; one longer than an interval may see the wall clock leap.
void run_script()
{
    const int64_t t = script_time();
    if (t >= d.interval * 1000) maybe_leap(t);
    hold(w->now + t);
}

int script_update(void *cnt)
{
    auto *c = static_cast<vesk_mycustom_counter *>(cnt);
    run_script();
    auto *data = static_cast<vesk_mycustom_data_custom *>(c->data);
    data->value = log_run(static_cast<int>(c - stats.custom_counters));
    data->ok = data->updated = 1;
    return 1;
}

int multi_update(void *cnt)
{
    auto *c = static_cast<vesk_mymulticustom_counter *>(cnt);
    run_script();
    snprintf(c->data[0].id, sizeof c->data[0].id, "v");
    c->data[0].value = log_run(kMulti);
    c->mc_count = 1;
    c->ok = c->updated = 1;
    return 1;
}

void child_cycle_now(uint64_t iteration)
{
    const int64_t begin = w->now;
    const bool extra = w->extra_next;
    w->serves = extra ? begin : due_before(begin, 0);
    w->extra_next = false;
    w->first_cycle = iteration == 0;
    customs_cycle(iteration, sim_mono_ns);
    if (w->ncycles < kMaxCycles) w->cycles[w->ncycles++] = {begin, w->now, extra};
}

bool child_began(int64_t t)
{
    w->extra_next = true;
    return customs_link_send(t);
}

void child_wait(int64_t until) { hold(std::max(until, w->now) + late(), true); }

const customs_loop_env kChildEnv{sim_mono_ms, sim_offset_ns, child_cycle_now, customs_link_recv, child_began, child_wait};

// --- the parent's side

int service_update(void *)
{
    // One at once after an overrun may be followed by a leap.
    if (!parent_cycles.empty() && parent_cycles.back().end == w->now) maybe_leap(3000);
    parent_cycles.emplace_back();
    parent_cycles.back().begin = w->now;
    parent_cycles.back().begin_seq = next_seq();
    // Quick; services that answer late, within their deadlines; or stalled ones that cost
    // most of an interval or more.
    const int64_t stalled = d.interval * 500;
    hold(w->now + (chance(d.stalled_service, kServices) ? pick(stalled, stalled * 5, kServices)
                   : chance(0.2, kServices)             ? pick(300, 2500, kServices)
                                                        : pick(5, 300, kServices)));
    return 1;
}

// Runs right after the update pass, whose last step is the read-back.
int service_delta(void *, uint32_t, uint64_t)
{
    parent_cycle &c = parent_cycles.back();
    c.read = c.end = w->now;
    c.read_seq = c.end_seq = next_seq();
    return 1;
}

// The runs the report carries in its "custom" array: each value is a run's number.
std::vector<int> reported_runs()
{
    uint8_t *doc = nullptr;
    uint32_t len = 0;
    std::vector<int> out;
    if (stats_to_bson(&doc, &len, 0) != 0) return {-1};
    bson_t b;
    bson_iter_t it, arr, el;
    if (bson_init_static(&b, doc, len) && bson_iter_init_find(&it, &b, "custom") && bson_iter_recurse(&it, &arr))
        while (bson_iter_next(&arr))
            if (bson_iter_recurse(&arr, &el) && bson_iter_find(&el, "value"))
                out.push_back(static_cast<int>(bson_iter_double(&el)));
    free(doc);
    return out;
}

void parent_send()
{
    parent_cycle &c = parent_cycles.back();
    c.sent = true;
    c.reported = reported_runs();
    hold(w->now + (chance(d.stalled_send, kSends) ? pick(d.interval * 500, d.interval * 1500, kSends)
                                                 : pick(0, 30, kSends)));
    c.end = w->now;
    c.end_seq = next_seq();
}

void parent_sleep_until(int64_t t) { hold(std::max(t, w->now) + late()); }

bool parent_ask(int64_t by)
{
    bool sent = customs_link_send(by);
    // The child waits on the link: it looks at once unless a cycle holds it.
    if (w->on_link[kChild] && w->wake[kChild] > w->now) w->wake[kChild] = w->now + pick(0, 5, kLate);
    return sent;
}

int64_t parent_offset_ns()
{
    int64_t o = sim_offset_ns();
    if (parent_last_offset && o - parent_last_offset > d.interval * 1000000000 + 999) leaps.push_back(w->now);
    parent_last_offset = o;
    return o;
}

const main_loop_env kParentEnv{sim_wall_ms, sim_mono_ms,     parent_offset_ns,  parent_sleep_until,     parent_send,
                               0,           parent_ask,      customs_link_recv, customs_results_waiting, nullptr};

// --- one seed

void draw_world(uint64_t seed)
{
    for (int i = 0; i < kStreams; i++) rng[i].seed(seed * 7919 + static_cast<uint64_t>(i));
    world_draw &x = d;
    x = {};
    x.interval = pick(3, 24);
    x.randomsecond = static_cast<int64_t>(seed) % x.interval;
    x.origin_ms = 1700000000000 + pick(0, 999);
    x.start = 1000000 + pick(0, 999);
    x.end = x.start + 24 * x.interval * 1000;
    // Custom counters, a multicustom one, or both (a multicustom slot costs a copy of
    // 1.4 MB a cycle on each side, so less often).
    const int64_t kinds = pick(0, 9);
    x.customs = kinds != 8;
    x.multi = kinds >= 8;
    // Each kind of slowness never, now and then, or often.
    auto rate = [](double often) { return std::array{0.0, often / 4, often}[static_cast<size_t>(pick(0, 2))]; };
    x.slow_script = rate(0.2);
    x.long_script = rate(0.4 / 3);
    x.stalled_service = rate(0.1);
    x.stalled_send = rate(0.1);
    for (int64_t n = pick(0, 12), i = 0; i < n; i++) {
        int64_t at = x.start + pick(x.interval * 3000, x.end - x.start - x.interval * 5000);
        // Often in the last seconds before a cycle of the parent.
        if (pick(0, 1)) at = due_before(at, kReadBackDelay) + x.interval * 1000 - pick(0, 8000);
        // Several in a row now and then.
        for (int64_t k = pick(0, 3) ? 1 : pick(2, 4); k > 0; k--, at += pick(10, 3000)) {
            std::uniform_real_distribution<double> log_size(std::log(0.4), std::log(4000.0));
            step(at, std::exp(log_size(rng[kWorld])) * (pick(0, 1) ? 1 : -1));
        }
    }
}

const mycustom_ops kScript{.init = custom_init, .update = script_update, .delta = custom_delta,
                           .tobson = custom_tobson, .free = custom_free};
const mycustom_ops kMultiScript{.init = multicustom_init, .update = multi_update, .delta = multicustom_delta,
                                .tobson = multicustom_tobson, .free = multicustom_free};

// Runs both loops for one seed; the child's log stays in *w.
void run_world(uint64_t seed)
{
    // Only the counters used here are reset: zeroing the whole registry after each
    // fork would copy every page of it.
    init_config();
    stop = 0;
    stats.ncustom_counters = stats.nmulticustom_counters = 0;
    memset(static_cast<void *>(stats.custom_counters), 0, 3 * sizeof stats.custom_counters[0]);
    memset(static_cast<void *>(stats.multicustom_counters), 0, sizeof stats.multicustom_counters[0]);
    memset(static_cast<void *>(w), 0, sizeof *w);
    draw_world(seed);
    config.interval = static_cast<uint32_t>(d.interval);
    config.randomsecond = static_cast<int>(d.randomsecond);
    vesk_clock_origin_ns = d.origin_ms * 1000000;
    stats.ncore_counters = 1;
    mycustom_set(&stats.core_counters[0], nullptr, {.update = service_update, .delta = service_delta});
    if (d.customs)
        for (const char *cfg : {" r a interval=1 x", " r b interval=1 x", " r c interval=2 x"})
            mycustom_set(&stats.custom_counters[stats.ncustom_counters++], cfg, kScript);
    if (d.multi)
        mymulticustom_set(&stats.multicustom_counters[stats.nmulticustom_counters++], " m interval=1 x", kMultiScript);
    if (stats.ncustom_counters || stats.nmulticustom_counters) {
        ASSERT_TRUE(customs_segment_claim());
    }

    w->now = d.start;
    w->wake[kChild] = d.start + 1000 + pick(0, 300); // the child sleeps a second before its loop
    parent_cycles.clear();
    leaps.clear();
    parent_last_offset = 0;
    int to_parent[2], to_child[2];
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(to_child), 0);
    auto [parent_link, child_link] = customs_link_pair();
    ASSERT_TRUE(parent_link && child_link);
    ends parent{unique_fd(to_parent[0]), unique_fd(to_child[1]), std::move(parent_link)};
    ends child{unique_fd(to_child[0]), unique_fd(to_parent[1]), std::move(child_link)};
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        unique_fd null(open("/dev/null", O_WRONLY));
        dup2(null.get(), 1);
        become(kChild, std::move(child), std::move(parent));
        for (int i = 0; i < kStreams; i++) rng[i].seed(seed * 104729 + static_cast<uint64_t>(i));
        if (!take_turn()) _exit(5);
        if (initCustomsCounters(0) != 0) _exit(6);
        customs_loop_with(kChildEnv);
        done();
        _exit(0);
    }
    become(kParent, std::move(parent), std::move(child));
    for (int i = 0; i < stats.ncustom_counters; i++) custom_init(&stats.custom_counters[i]);
    for (int i = 0; i < stats.nmulticustom_counters; i++) multicustom_init(&stats.multicustom_counters[i]);
    main_loop_with(kParentEnv);
    done();
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0) << "the child's process";
    turn_in.reset();
    turn_out.reset();
    customs_link.reset();
    for (int i = 0; i < stats.ncustom_counters; i++) custom_free(&stats.custom_counters[i]);
    for (int i = 0; i < stats.nmulticustom_counters; i++) multicustom_free(&stats.multicustom_counters[i]);
}

// --- the promise

std::string at(int64_t t) { return std::to_string(t); }

// The parent cycle that began at b reads an extra cycle of the child when it comes
// two seconds after one began, after the parent's last due second.
std::optional<int64_t> extra_read(int64_t b)
{
    std::optional<int64_t> at;
    for (int i = 0; i < w->ncycles; i++)
        if (const int64_t t = w->cycles[i].begin + kReadBackDelay * 1000; w->cycles[i].extra && t <= b) at = t;
    if (at && *at > due_before(b, kReadBackDelay)) return at;
    return std::nullopt;
}

// When the parent cycle that began at b had to be done with its read: the child's
// next cycle comes interval - 2 s after a due second, and at least 2 s after the
// parent begins to read an extra cycle.
int64_t read_due(int64_t b)
{
    if (std::optional<int64_t> at = extra_read(b)) return *at + kReadBackDelay * 1000;
    return due_before(b, kReadBackDelay) + (d.interval - kReadBackDelay) * 1000;
}

// A parent cycle under way at `seq` that began at once after one that overran, or
// is past the time it had for its read.
bool parent_overran(int64_t seq, int64_t t)
{
    for (size_t k = 0; k < parent_cycles.size(); k++) {
        const parent_cycle &c = parent_cycles[k];
        if (c.begin_seq < seq && seq < c.end_seq &&
            ((k > 0 && c.begin == parent_cycles[k - 1].end) || t >= read_due(c.begin)))
            return true;
    }
    return false;
}

// No run is in two reports. Each run is in one, unless the script's next run
// replaced it before the parent read the segment, and either the parent overran, or
// the run ended more than two seconds after the due second its cycle serves (after
// the parent's read of that second).
std::string runs_broken()
{
    std::vector<int> reported_in(static_cast<size_t>(w->nruns) + 1, -1);
    for (size_t k = 0; k < parent_cycles.size(); k++)
        for (int id : parent_cycles[k].reported) {
            if (id < 1 || id > w->nruns) return "a report carries run " + std::to_string(id) + ", never made";
            int &in = reported_in[static_cast<size_t>(id)];
            if (in >= 0)
                return "run " + std::to_string(id) + " is reported twice, at " +
                       at(parent_cycles[static_cast<size_t>(in)].begin) + " and " + at(parent_cycles[k].begin);
            in = static_cast<int>(k);
        }
    int64_t last_read_seq = 0;
    for (const parent_cycle &c : parent_cycles) last_read_seq = std::max(last_read_seq, c.read_seq);
    for (int i = 0; i < w->nruns; i++) {
        const script_run &r = w->runs[i];
        if (reported_in[static_cast<size_t>(i) + 1] >= 0 || (r.first_cycle && r.script != kMulti)) continue;
        const script_run *next = nullptr;
        for (int j = i + 1; j < w->nruns && !next; j++)
            if (w->runs[j].script == r.script) next = &w->runs[j];
        if (!next || next->seq > last_read_seq) continue; // the loops ended first
        const std::string what = "run " + std::to_string(i + 1) + " of script " + std::to_string(r.script) +
                                 ", ended at " + at(r.ended) + " for the second at " + at(r.serves) + ", ";
        auto read = std::ranges::find_if(parent_cycles, [&](const parent_cycle &c) { return c.read_seq > r.seq; });
        if (read != parent_cycles.end() && read->read_seq < next->seq) {
            if (read->sent) return what + "was read at " + at(read->read) + " but not reported";
            continue; // read by the priming cycle, which sends nothing
        }
        if (!parent_overran(next->seq, next->ended) && r.ended <= r.serves + kReadBackDelay * 1000)
            return what + "was replaced unread at " + at(next->ended);
    }
    return "";
}

// Each loop keeps its pace: a cycle begins at most one and a half intervals (and a
// look's lateness) after the previous one, or at once when that one lasted longer;
// and not within half an interval of the previous one, but around an extra cycle or,
// in the parent, to report a leap or a run that the previous cycle could not read.
std::string pace_broken()
{
    const int64_t most = d.interval * 1500 + 1000, least = d.interval * 500;
    for (int i = 1; i < w->ncycles; i++) {
        const child_cycle &a = w->cycles[i - 1], &b = w->cycles[i];
        if (b.begin - a.begin > std::max(most, a.end - a.begin))
            return "the child's cycle at " + at(b.begin) + " comes long after the one at " + at(a.begin);
        if (b.begin - a.begin < least && !a.extra && !b.extra && b.begin != a.end)
            return "the child's cycle at " + at(b.begin) + " comes soon after the one at " + at(a.begin);
    }
    for (size_t k = 1; k < parent_cycles.size(); k++) {
        const parent_cycle &a = parent_cycles[k - 1], &b = parent_cycles[k];
        if (a.end < 0 || b.end < 0) continue; // stopped
        if (b.begin - a.begin > std::max(most, a.end - a.begin))
            return "the parent's cycle at " + at(b.begin) + " comes long after the one at " + at(a.begin);
        const bool news = std::ranges::any_of(
            b.reported, [&](int id) { return id >= 1 && id <= w->nruns && w->runs[id - 1].seq > a.read_seq; });
        const bool after_leap = std::ranges::any_of(leaps, [&](int64_t t) { return a.begin < t && t <= b.begin; });
        if (b.begin - a.begin < least && !extra_read(a.begin) && !extra_read(b.begin) && !news && !after_leap &&
            b.begin != a.end)
            return "the parent's cycle at " + at(b.begin) + " comes soon after the one at " + at(a.begin) +
                   " with nothing new to report";
    }
    return "";
}

// When the parent sees the wall clock leap forward while the child is idle, a
// report follows within a few seconds; when that is not the cycle of a due second
// (or one at once after an overrun), it carries what the child's next cycle made.
std::string leaps_broken()
{
    for (size_t l = 0; l < leaps.size(); l++) {
        const int64_t leap = leaps[l];
        const bool child_busy = std::any_of(w->cycles, w->cycles + w->ncycles,
                                            [&](const child_cycle &c) { return c.begin <= leap && leap <= c.end; });
        auto report = std::ranges::find_if(parent_cycles, [&](const parent_cycle &c) { return c.begin >= leap; });
        if (child_busy || report == parent_cycles.end() || report->end < 0) continue;
        if (report->begin - leap > 8000)
            return "the first report after the leap seen at " + at(leap) + " came at " + at(report->begin);
        const bool scheduled = report->begin - due_before(report->begin, kReadBackDelay) < 1000 ||
                               (report != parent_cycles.begin() && report->begin == (report - 1)->end);
        const child_cycle *next = std::find_if(w->cycles, w->cycles + w->ncycles,
                                               [&](const child_cycle &c) { return c.begin >= leap; });
        // Not when the leap came before the first cycles, or right after another.
        if (scheduled || !report->sent || next == w->cycles || next == w->cycles + w->ncycles ||
            (l > 0 && leap - leaps[l - 1] < 10000))
            continue;
        const bool quick_run = std::any_of(w->runs, w->runs + w->nruns, [&](const script_run &r) {
            return r.ended >= next->begin && r.ended <= next->begin + kReadBackDelay * 1000 &&
                   (r.script == kMulti || r.script < 2);
        });
        const auto made_since = [&](int id) { return w->runs[id - 1].ended >= next->begin; };
        if (quick_run && std::ranges::none_of(report->reported, made_since))
            return "the report at " + at(report->begin) + " after the leap seen at " + at(leap) +
                   " has nothing of the child's cycle at " + at(next->begin);
    }
    return "";
}

} // namespace

// However services, scripts and the collector stall (for moments or for more than an
// interval), however the wall clock is set and however late each loop looks: no run of
// a script reaches two reports, each reaches one unless the parent overran or the run
// ended past the parent's read, the cycles keep their pace, and a leap forward is
// reported at once with fresh results.
TEST(CycleLoops, EachScriptRunIsReportedOnce)
{
    void *shared = mmap(nullptr, sizeof(shared_world), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    std::unique_ptr<void, void (*)(void *)> unmap(shared, [](void *p) { munmap(p, sizeof(shared_world)); });
    w = static_cast<shared_world *>(shared);
    const char *one = getenv("VESK_CLOCK_SEED");
    const uint64_t first = one ? strtoull(one, nullptr, 10) : 1, last = one ? first : 400;
    for (uint64_t seed = first; seed <= last && !HasFailure(); seed++) {
        testing::internal::CaptureStdout();
        run_world(seed);
        testing::internal::GetCapturedStdout();
        std::string why = w->full ? "the log is full" : runs_broken();
        if (why.empty()) why = pace_broken();
        if (why.empty()) why = leaps_broken();
        EXPECT_EQ(why, "") << "seed " << seed << ", interval " << d.interval;
        EXPECT_GE(w->ncycles, 10) << "seed " << seed;
    }
}
