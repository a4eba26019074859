#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "counter_support.hpp"
#include "vesk_mount.hpp"
#include "vesk_mount_clock.hpp"

using test_support::core_counter;
using test_support::CounterTest;

namespace {

struct statvfs fs(unsigned long bsize, unsigned long frsize, fsblkcnt_t blocks, fsblkcnt_t bavail, fsfilcnt_t files,
                  fsfilcnt_t ffree)
{
    struct statvfs st {};
    st.f_bsize = bsize, st.f_frsize = frsize, st.f_blocks = blocks, st.f_bavail = bavail;
    st.f_files = files, st.f_ffree = ffree;
    return st;
}

// A statvfs that waits, for some directories, until the test releases them, as dead
// network mounts do, and counts the calls.
struct stalling_statvfs {
    static inline std::mutex m;
    static inline std::condition_variable released;
    static inline std::map<std::string, bool> stalled;
    static inline std::map<std::string, int> calls, returned;

    static int call(const char *path, struct statvfs *st)
    {
        std::unique_lock lock(m);
        calls[path]++;
        released.wait(lock, [&] { return !stalled[path]; });
        *st = fs(4096, 4096, 1000000, 250000, 400, 100);
        returned[path]++;
        released.notify_all();
        return 0;
    }
    static void stall(const std::string &dir, bool on)
    {
        std::lock_guard lock(m);
        stalled[dir] = on;
        released.notify_all();
    }
    static int calls_of(const std::string &dir)
    {
        std::lock_guard lock(m);
        return calls[dir];
    }
    static void wait_returned(const std::string &dir, int n)
    {
        std::unique_lock lock(m);
        released.wait(lock, [&] { return returned[dir] >= n; });
    }
};

// A mount counter over `n` directories below `base`, read from a table of its own.
// The directories are not made: the counter only names them to statvfs.
std::unique_ptr<core_counter> mount_counter(const std::string &base, int n, std::vector<std::string> &dirs)
{
    std::string table;
    for (int i = 0; i < n; i++) {
        dirs.push_back(base + "/m" + std::to_string(i));
        table += "/dev/x" + std::to_string(i) + " " + dirs.back() + " ext4 rw 0 0\n";
    }
    std::filesystem::create_directories(base);
    const std::string mtab = base + "/mtab";
    std::ofstream(mtab) << table;
    vesk_mtab_path = mtab.c_str();
    auto mnt = std::make_unique<core_counter>(CORE_MOUNT);
    vesk_mtab_path = "/etc/mtab";
    return mnt;
}

// The mounts named by the "does not answer" lines of one update.
std::set<std::string> not_answering(const std::string &printed)
{
    static const std::string head = "mount ", tail = " does not answer, left out of the report";
    std::set<std::string> named;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.starts_with(head) && line.ends_with(tail)) << line;
        named.insert(line.substr(head.size(), line.size() - head.size() - tail.size()));
    }
    return named;
}

// The ids of this process's threads.
std::set<std::string> thread_ids()
{
    std::set<std::string> ids;
    for (const auto &t : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(t.path().filename());
    return ids;
}

// A thread that has been joined may linger in /proc for a moment: a busy host may
// make it a long one.
bool threads_back_to(const std::set<std::string> &ids)
{
    for (int i = 0; i < 6000 && thread_ids() != ids; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return thread_ids() == ids;
}

// A simulated clock for the mount pool: one thread runs at a time, the one holding
// the turn. The turn passes when that thread waits or ends: first to the threads told
// to wake, in the order told, else to the waiter due first (the one that waited first
// among those due together), the clock moving to its time. Every run of the same
// steps is the same, and a call lasts exactly what the test plans. The test's own
// thread holds the turn at the start. finish() ends the simulation: then waits end at
// once or on real notices, so that the counter can go and the calls held for ever
// return; the clock goes once every thread it started has ended.
class sim_clock : public mount_clock {
public:
    sim_clock() : holder_(std::this_thread::get_id()) { turns_[holder_]; }
    ~sim_clock() override
    {
        finish();
        std::unique_lock g(m_);
        gone_.wait(g, [this] { return live_ == 0; });
    }
    sim_clock(const sim_clock &) = delete;
    sim_clock &operator=(const sim_clock &) = delete;

    time_point now() override
    {
        std::lock_guard g(m_);
        return now_;
    }
    void wait_until(std::condition_variable &cv, std::unique_lock<std::mutex> &lock, time_point until) override
    {
        std::unique_lock g(m_);
        if (free_) {
            g.unlock();
            if (until == time_point::max()) cv.wait(lock);
            return;
        }
        lock.unlock();
        park(g, until, &cv);
        g.unlock();
        lock.lock();
    }
    void notify(std::condition_variable &cv) override
    {
        std::lock_guard g(m_);
        if (free_) return cv.notify_one();
        auto it = std::ranges::find(parked_, &cv, &parked::cv);
        if (it == parked_.end()) return;
        ready_.push_back(it->id);
        parked_.erase(it);
    }
    std::thread start(std::function<void()> body) override
    {
        std::lock_guard g(m_);
        std::thread t([this, body = std::move(body)]() mutable {
            {
                std::unique_lock g(m_);
                await_turn(g);
            }
            std::exchange(body, nullptr)();
            std::lock_guard g(m_);
            if (!free_) pass_turn();
            turns_.erase(std::this_thread::get_id());
            live_--;
            gone_.notify_all();
        });
        turns_[t.get_id()];
        ready_.push_back(t.get_id());
        live_++;
        started_++;
        return t;
    }

    // Waits for `until` on the clock; after finish(), returns at once.
    void sleep_until(time_point until)
    {
        std::unique_lock g(m_);
        if (!free_) park(g, until, nullptr);
    }
    void finish()
    {
        std::lock_guard g(m_);
        free_ = true;
        for (auto &[id, turn] : turns_) turn.notify_all();
    }
    size_t live() // threads started and not ended
    {
        std::lock_guard g(m_);
        return live_;
    }
    size_t started()
    {
        std::lock_guard g(m_);
        return started_;
    }
    static constexpr time_point origin{std::chrono::hours(1)};

private:
    struct parked {
        std::thread::id id;
        time_point until;
        std::condition_variable *cv;
    };
    // By the thread that holds the turn, with m_ held: it waits until `until` or, with a
    // `cv`, a notice on it.
    void park(std::unique_lock<std::mutex> &g, time_point until, std::condition_variable *cv)
    {
        parked_.push_back({std::this_thread::get_id(), until, cv});
        pass_turn();
        await_turn(g);
    }
    void await_turn(std::unique_lock<std::mutex> &g)
    {
        const auto me = std::this_thread::get_id();
        turns_[me].wait(g, [&] { return free_ || holder_ == me; });
    }
    // Called with m_ held by the thread that holds the turn, as it gives it up.
    void pass_turn()
    {
        holder_ = {};
        if (!ready_.empty()) {
            holder_ = ready_.front();
            ready_.pop_front();
        } else if (auto next = std::ranges::min_element(parked_, {}, &parked::until);
                   next != parked_.end() && next->until != time_point::max()) {
            now_ = std::max(now_, next->until);
            holder_ = next->id;
            parked_.erase(next);
        }
        if (holder_ != std::thread::id{}) turns_[holder_].notify_one();
    }

    std::mutex m_;
    std::condition_variable gone_;
    std::map<std::thread::id, std::condition_variable> turns_; // each thread's wait for the turn
    std::thread::id holder_;
    std::deque<std::thread::id> ready_;
    std::vector<parked> parked_; // in the order they began to wait
    time_point now_ = origin;
    bool free_ = false;
    size_t live_ = 0, started_ = 0;
};

constexpr size_t kPool = 8; // workers at most, besides those stuck in a call

// A mount counter over `n` mounts whose pool runs on a simulated clock, and a statvfs
// whose calls last what `delay` says for the mount as each begins (ms; negative: it
// never returns). Each call is logged with the pass under way (0: between passes).
class sim_mounts {
public:
    struct call {
        size_t mount;
        int pass;
        mount_clock::time_point began, ended{};
        uint64_t back = 0; // 0 while in the call; else its place among returns and passes' starts
    };
    std::vector<std::string> dirs;
    std::function<int(size_t mount)> delay = [](size_t) { return 0; };
    std::vector<call> log;
    std::vector<uint64_t> starts; // each pass's place among the returns
    int pass = 0;                 // the last pass begun

    sim_mounts(const std::string &base, int n)
    {
        current = this;
        vesk_statvfs = fake;
        mount_clock *const steady = vesk_mount_clock;
        vesk_mount_clock = &clock;
        mnt = mount_counter(base, n, dirs);
        vesk_mount_clock = steady;
        for (size_t i = 0; i < dirs.size(); i++) index[dirs[i]] = i;
    }
    ~sim_mounts()
    {
        end();
        vesk_statvfs = statvfs;
    }
    sim_mounts(const sim_mounts &) = delete;
    sim_mounts &operator=(const sim_mounts &) = delete;

    // One pass; what it printed.
    std::string update()
    {
        {
            std::lock_guard lock(m);
            starts.push_back(++events);
            in_pass = ++pass;
        }
        testing::internal::CaptureStdout();
        EXPECT_EQ(mnt->update(), 1);
        std::lock_guard lock(m);
        in_pass = 0;
        return testing::internal::GetCapturedStdout();
    }
    std::vector<std::string> keys() { return mnt->keys("mounts"); }
    // The counter goes, its workers with it but those held in a call.
    void end()
    {
        clock.finish();
        mnt.reset();
    }
    size_t index_of(const std::string &dir) const { return index.at(dir); }
    int calls_of(size_t mount)
    {
        std::lock_guard lock(m);
        return static_cast<int>(std::ranges::count(log, mount, &call::mount));
    }
    size_t in_calls()
    {
        std::lock_guard lock(m);
        return static_cast<size_t>(std::ranges::count(log, 0, &call::back));
    }

private:
    static int fake(const char *path, struct statvfs *st)
    {
        sim_mounts &s = *current;
        std::unique_lock lock(s.m);
        const size_t i = s.index.at(path);
        const int ms = s.delay(i);
        const auto began = s.clock.now();
        s.log.push_back({.mount = i, .pass = s.in_pass, .began = began});
        const size_t at = s.log.size() - 1;
        lock.unlock();
        s.clock.sleep_until(ms < 0 ? mount_clock::time_point::max() : began + std::chrono::milliseconds(ms));
        lock.lock();
        s.log[at].ended = s.clock.now();
        s.log[at].back = ++s.events;
        *st = fs(4096, 4096, 1000000, 250000, 400, 100);
        return 0;
    }
    static inline sim_mounts *current = nullptr;
    std::mutex m;
    std::unique_ptr<core_counter> mnt;
    std::map<std::string, size_t> index;
    uint64_t events = 0;
    int in_pass = 0;

public:
    sim_clock clock; // last: it goes first, once every thread it started has ended
};

} // namespace

TEST(MountSizes, FromStatvfs)
{
    constexpr uint64_t kMaxInt64 = 9223372036854775807ULL;
    struct {
        const char *what;
        struct statvfs st;
        mount_sizes want;
    } cases[] = {
        {"4 KiB blocks, a quarter available", fs(4096, 4096, 1000000, 250000, 400, 100), {976, 3906, 0.25, 0.25}},
        // Block counts are in fragments: a large preferred I/O size must not inflate the sizes.
        {"fragment smaller than the I/O size", fs(1048576, 4096, 2621440, 262144, 10, 10), {1024, 10240, 1.0, 0.1}},
        {"no fragment size: the block size counts", fs(4096, 0, 512, 256, 0, 0), {1, 2, 0, 0.5}},
        {"no inodes, no blocks", fs(4096, 4096, 0, 0, 0, 0), {0, 0, 0, 0}},
        {"sizes past 64 bits before the shift", fs(4096, 4096, 1ULL << 62, 1ULL << 61, 1, 1),
         {1ULL << 53, 1ULL << 54, 1.0, 0.5}},
        {"sizes past what the report holds", fs(1 << 30, 1 << 30, ~0ULL, ~0ULL, 1, 1), {kMaxInt64, kMaxInt64, 1, 1}},
    };
    for (const auto &c : cases) {
        mount_sizes s = mount_sizes_of(c.st);
        EXPECT_EQ(s.free, c.want.free) << c.what;
        EXPECT_EQ(s.total, c.want.total) << c.what;
        EXPECT_DOUBLE_EQ(s.inodes_usage, c.want.inodes_usage) << c.what;
        EXPECT_DOUBLE_EQ(s.space_usage, c.want.space_usage) << c.what;
    }
}

TEST(MountSelection, DevicesTypesAndMasks)
{
    struct {
        const char *fsname, *type, *dir;
        bool exclude_tmpfs, want;
    } cases[] = {
        {"/dev/mapper/vg-data", "xfs", "/data", false, true},
        {"/devices", "ext4", "/weird", false, true}, // the device rule is a prefix
        {"tmpfs", "tmpfs", "/tmp", false, true},
        {"tmpfs", "tmpfs", "/tmp", true, false},
        {"tank/home", "zfs", "/home", true, true},
        {"fuse", "fuse", "/mnt/fuse", false, false},
        {"host:/x", "nfs", "/mnt/nfs", false, false},
        {"devtmpfs", "devtmpfs", "/dev", false, false},
        {"tmpfs", "tmpfs", "/run/user/1000", false, false}, // the default masks apply
    };
    for (const auto &c : cases) {
        init_config();
        config.exclude_tmpfs = c.exclude_tmpfs;
        EXPECT_EQ(mount_selected(c.fsname, c.type, c.dir, config), c.want) << c.fsname << " " << c.dir;
    }
}

// The mount points the counter keeps from a table of its own, in table order, named
// as the report can carry them, each name once; a directory that is gone reports zeros.
TEST_F(CounterTest, MountTable)
{
    const std::string base = scratch("m");
    const std::string deep = base + "/" + std::string(200, 'a') + "/" + std::string(200, 'b');
    const std::string deep2 = deep.substr(0, 300) + "-other"; // the same first 255 bytes
    for (const std::string &dir : {base + "/with space", deep, base + "/bad\xff"}) std::filesystem::create_directories(dir);
    // A directory whose name holds a newline, mounted twice: the line naming it must
    // not start another.
    const std::string forged = "/dev/sde1 " + base + "/x\\012[error]\\040FORGED\\040LINE ext4 rw 0 0\n";
    write_file("mtab", "proc /proc proc rw 0 0\n/dev/vda / ext4 rw,relatime 0 0\ntmpfs /run tmpfs rw 0 0\n"
                       "none /dev/shm tmpfs rw 0 0\ntmpfs " + base + " tmpfs rw 0 0\ntank " + base + "/gone zfs rw 0 0\n"
                       "# a comment line\n/dev/sdb1 " + base + "/with\\040space ext4 rw 0 0\n"
                       "overlay /merged overlay rw 0 0\nsshfs#host: " + deep + " fuse.sshfs rw 0 0\n"
                       "/dev/sdc1 " + base + "/with\\040space xfs rw 0 0\n"
                       "sshfs#other: " + deep2 + " fuse.sshfs rw 0 0\n"
                       "/dev/sdd1 " + base + "/bad\xff ext4 rw 0 0\n" + forged + forged);
    const std::string mtab = scratch("mtab");
    vesk_mtab_path = mtab.c_str();
    testing::internal::CaptureStdout();
    core_counter mnt(CORE_MOUNT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "mount " + base + "/with space left out of the report: its name repeats an earlier mount's\n"
              "mount " + deep2 + " left out of the report: its name repeats an earlier mount's\n"
              "mount " + base + "/x\\x0a[error] FORGED LINE left out of the report: its name repeats an earlier "
              "mount's\n");
    vesk_mtab_path = "/etc/mtab";
    EXPECT_EQ(mnt.init_result, 1);
    EXPECT_EQ(mnt.update(), 1);
    EXPECT_EQ(mnt.keys("mounts"), (std::vector<std::string>{"/", base, base + "/gone", base + "/with space",
                                                              deep.substr(0, 255), base + "/bad\xEF\xBF\xBD",
                                                              base + "/x\n[error] FORGED LINE"}));
    const std::string gone = base + "/gone";
    EXPECT_NE(mnt.report().find(gone + ":{ok:i64=1;name:str=" + gone + ";free:i64=0;total:i64=0;space_perc:dbl=0;"
                                       "inodes_perc:dbl=0;}"),
              std::string::npos);
    std::string dump = mnt.dump();
    EXPECT_EQ(dump.rfind("MyCustom Mount report (1) :\n\tMount = /\n\t\tok = 1\n\t\ttotal = ", 0), 0u) << dump;
    EXPECT_NE(dump.find("\tMount = " + gone + "\n\t\tok = 1\n\t\ttotal = 0\n\t\tfree = 0\n\t\tfree perc = "
                        "0.000000\n\t\tinodes free perc = 0.000000\n"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("\tMount = " + base + "/x\\x0a[error] FORGED LINE\n"), std::string::npos) << dump;

    vesk_mtab_path = "/no/such/mtab";
    core_counter none(CORE_MOUNT);
    vesk_mtab_path = "/etc/mtab";
    EXPECT_EQ(none.init_result, 0);
    EXPECT_EQ(none.update(), 1);
    EXPECT_EQ(none.report(), "mounts:{};");
    EXPECT_EQ(none.dump(), "MyCustom Mount report (0) :\n");
}

// A mount that does not answer in time is left out of that report, is not asked
// again while its call is blocked, and is reported again once the call returns;
// the pass takes one deadline however many mounts stall.
TEST_F(CounterTest, MountThatDoesNotAnswer)
{
    using namespace std::chrono;
    const std::string dead1 = scratch("dead1"), dead2 = scratch("dead2"), live = scratch("live");
    write_file("mtab", "/dev/a " + dead1 + " ext4 rw 0 0\n/dev/b " + live + " ext4 rw 0 0\nhost: " + dead2 +
                           " fuse.sshfs rw 0 0\n");
    const std::string mtab = scratch("mtab");
    vesk_mtab_path = mtab.c_str();
    vesk_statvfs = stalling_statvfs::call;
    config.interval = 2;
    const std::set<std::string> threads = thread_ids();
    auto mnt = std::make_unique<core_counter>(CORE_MOUNT);
    vesk_mtab_path = "/etc/mtab";
    ASSERT_EQ(mnt->keys("mounts"), (std::vector<std::string>{dead1, live, dead2}));

    stalling_statvfs::stall(dead1, true);
    stalling_statvfs::stall(dead2, true);
    for (int cycle = 0; cycle < 3; cycle++) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(mnt->update(), 1);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(mnt->keys("mounts"), std::vector<std::string>{live}) << cycle;
        EXPECT_EQ(printed, cycle ? "" : "mount " + dead1 + " does not answer, left out of the report\nmount " + dead2 +
                                            " does not answer, left out of the report\n");
    }
    EXPECT_EQ(stalling_statvfs::calls_of(dead1), 1);
    EXPECT_EQ(stalling_statvfs::calls_of(dead2), 1);
    EXPECT_EQ(stalling_statvfs::calls_of(live), 3);

    // A stop signal while the pass waits: it ends at once and tells of no mount.
    stalling_statvfs::stall(live, true);
    std::string printed;
    {
        stop_handler handler;
        std::thread stopper = stop_signal_after(50ms);
        testing::internal::CaptureStdout();
        EXPECT_EQ(mnt->update(), 1);
        stopper.join();
        printed = testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(printed, "");
    stalling_statvfs::stall(live, false);
    stalling_statvfs::wait_returned(live, 4);

    // Once the call has returned, the next cycle asks again and reports the mount.
    stalling_statvfs::stall(dead1, false);
    stalling_statvfs::wait_returned(dead1, 1);
    for (int i = 0; i < 200 && mnt->keys("mounts").size() < 2; i++) {
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(mnt->update(), 1);
    }
    EXPECT_EQ(stalling_statvfs::calls_of(dead1), 2);
    EXPECT_EQ(mnt->keys("mounts"), (std::vector<std::string>{dead1, live}));
    EXPECT_NE(mnt->report().find(dead1 + ":{ok:i64=1;name:str=" + dead1 + ";free:i64=976;total:i64=3906;"),
              std::string::npos);

    // The counter goes while a call is still blocked; the call ends later on its own,
    // and its thread with it.
    mnt.reset();
    stalling_statvfs::stall(dead2, false);
    stalling_statvfs::wait_returned(dead2, 1);
    EXPECT_TRUE(threads_back_to(threads));
    vesk_statvfs = statvfs;
}

// Counters over mounts on simulated time, with one pass a second.
class MountPool : public CounterTest {
protected:
    void SetUp() override
    {
        CounterTest::SetUp();
        config.interval = 1;
    }
};

// Mounts that answer in a few milliseconds each are asked side by side, by no more
// than a few workers, and every one of them is in every report. Once they answer
// at once again the pool shrinks back to one worker.
TEST_F(MountPool, SlowMountsAreAllReported)
{
    sim_mounts s(scratch("m"), 60);
    s.delay = [](size_t) { return 8; };
    for (int pass = 0; pass < 3; pass++) {
        EXPECT_EQ(s.update(), "") << pass;
        EXPECT_EQ(s.keys(), s.dirs) << pass;
    }
    EXPECT_GT(s.clock.started(), 1u) << "asked one after the other";
    EXPECT_LE(s.clock.started(), kPool);

    s.delay = [](size_t) { return 0; };
    for (int pass = 0; pass < 200 && s.clock.live() > 1; pass++) s.update();
    EXPECT_EQ(s.clock.live(), 1u);
    EXPECT_EQ(s.keys(), s.dirs);
}

// Mounts that never answer cost a pass its deadline and no more, and the stop ends a
// pass within one look at the flag: the pass then names no mount.
TEST_F(MountPool, DeadMountsCostOneDeadlineAStopEndsThePass)
{
    using namespace std::chrono_literals;
    sim_mounts s(scratch("m"), 3);
    s.delay = [](size_t i) { return i == 1 ? 0 : -1; };
    config.interval = 2; // a deadline of 500 ms
    auto start = s.clock.now();
    EXPECT_EQ(s.update(), "mount " + s.dirs[0] + " does not answer, left out of the report\nmount " + s.dirs[2] +
                              " does not answer, left out of the report\n");
    EXPECT_EQ(s.clock.now() - start, 500ms);
    EXPECT_EQ(s.keys(), std::vector{s.dirs[1]});

    s.delay = [](size_t) { return -1; }; // now the live one hangs too
    start = s.clock.now();
    std::thread stopper = s.clock.start([&s, start] {
        s.clock.sleep_until(start + 60ms);
        stop = 1;
    });
    const std::string printed = s.update();
    const auto took = s.clock.now() - start;
    stopper.join();
    stop = 0;
    EXPECT_EQ(printed, "");
    EXPECT_LE(took, 60ms + 50ms) << "the stop is looked at every 50 ms";
}

// The mounts are asked by threads that last from pass to pass: a thousand passes
// start none after the first, and the counter's end ends them.
TEST_F(MountPool, WorkersLastFromPassToPass)
{
    sim_mounts s(scratch("m"), 3);
    s.update();
    const size_t workers = s.clock.started();
    EXPECT_GT(workers, 0u);
    for (int pass = 1; pass < 1000; pass++) s.update();
    EXPECT_EQ(s.clock.started(), workers);
    EXPECT_EQ(s.keys(), s.dirs);
    s.end();
    EXPECT_EQ(s.clock.live(), 0u);
}

// Mounts slow but well within the deadline start no thread after the first pass, and
// a dead mount among them costs only itself: its entry is left out, it is named once,
// it is not asked again while its call hangs, and it is back once the call returns.
TEST_F(MountPool, SlowMountsCostNoThreadADeadOneOnlyItself)
{
    using namespace std::chrono_literals;
    sim_mounts s(scratch("m"), 7);
    s.delay = [&s](size_t i) { return i != 3 ? 30 : s.pass == 1 ? 5000 : 0; };
    std::vector<std::string> live = s.dirs;
    live.erase(live.begin() + 3);

    const auto start = s.clock.now();
    size_t pool = 0;
    for (int pass = 1; pass <= 5; pass++) {
        EXPECT_EQ(s.update(), pass == 1 ? "mount " + s.dirs[3] + " does not answer, left out of the report\n" : "");
        EXPECT_EQ(s.keys(), live) << pass;
        if (pass == 1) pool = s.clock.started();
        EXPECT_EQ(s.clock.started(), pool) << pass;
        EXPECT_EQ(s.calls_of(0), pass);
    }
    EXPECT_EQ(s.calls_of(3), 1);

    s.clock.sleep_until(start + 6s); // the dead mount's call has returned
    s.update();
    EXPECT_EQ(s.keys(), s.dirs);
    EXPECT_EQ(s.clock.live(), pool) << "the worker back from the dead mount is kept";
}

namespace {

// One mixture of mounts for the pool's promises: how long each mount's call takes,
// drawn for each pass (ms; negative: it never returns).
struct pool_mixture {
    std::string name; // how to replay it
    std::vector<std::vector<int>> delay{}; // [pass - 1][mount]
    std::chrono::milliseconds period{350}; // from one pass's start to the next
};

// Up to 400 mounts, so that the late and dead ones alone can fill a pass, each
// answering at once, in time, just or well past the deadline, or never; or at once
// but hanging in some passes, a few of them at a time; or each pass any of the first
// five. Each mixture weighs the kinds its own way, so that some are crowded with one
// kind, and a third have none in time but slow.
pool_mixture random_mixture(uint32_t seed)
{
    std::mt19937 rng(seed);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto delay = [&pick](int kind) {
        switch (kind) {
        case 0: return 0;
        case 1: return pick(60, 120);  // in time, yet enough of them fill a pass
        case 2: return pick(300, 350); // the deadline is 250 ms
        case 3: return pick(500, 750);
        default: return -1;
        }
    };
    std::vector<double> weights;
    for (int k = 0; k < 7; k++) {
        const double u = std::uniform_real_distribution<>(0, 1)(rng);
        weights.push_back(u * u * u + 1e-3);
    }
    if (pick(0, 2) == 0) weights[1] = weights[6] = 0;
    std::discrete_distribution<int> kind(weights.begin(), weights.end());
    const int n = pick(0, 2) ? pick(41, 400) : pick(1, 40);
    std::vector<int> kinds(n);
    for (int &k : kinds) k = kind(rng);
    const double few = std::uniform_real_distribution<>(8, 24)(rng), flaky = std::ranges::count(kinds, 5);
    std::bernoulli_distribution hangs(std::min(0.5, few / std::max(flaky, 1.0)));
    pool_mixture mix{.name = "seed " + std::to_string(seed), .delay = std::vector(7, std::vector<int>(n))};
    for (int i = 0; i < n; i++)
        for (auto &pass : mix.delay)
            pass[i] = kinds[i] == 5   ? (hangs(rng) ? delay(pick(2, 4)) : 0)
                      : kinds[i] == 6 ? delay(pick(0, 4))
                                      : delay(kinds[i]);
    return mix;
}

constexpr std::chrono::milliseconds kSpan{250}; // the deadline at an interval of 1 s

// One run of a mixture: the first promise it broke (empty when none), and every call
// in the order it returned, to tell one run from another.
struct mixture_run {
    std::string failure, calls;
};

// Runs one mixture on simulated time, one pass a period with a deadline of 250 ms,
// and says which promise broke first:
// - a pass asks no mount whose last call is under way as it begins and none once it
//   has ended; of the others, first those whose last call took no longer than the
//   deadline, those longest out of the report first (those never asked lead), then
//   the late ones, those asked longest ago first, the table's order at a tie: the
//   mounts it asks are the first ones in that order;
// - a mount that answered at once when last asked and does so again is in the report,
//   beside any number of late mounts, while those not late need little of the eight
//   workers' time: what their calls take or, for a call that hangs, a quarter of the
//   deadline when that mount answered at once when last asked or was never asked, the
//   whole deadline otherwise;
// - each of the first 60 mounts of the table is asked in the first two passes;
// - the lines name exactly the mounts asked in the pass that did not answer in it;
// - threads not in a call stay within the pool of eight.
mixture_run run_mixture(const pool_mixture &mix, const std::string &base)
{
    using namespace std::chrono;
    constexpr double easy_ms = 800; // of calls: what eight workers do in a pass, easily
    const int passes = static_cast<int>(mix.delay.size());
    const size_t n = mix.delay[0].size();
    sim_mounts s(base, static_cast<int>(n));
    s.delay = [&s, &mix](size_t i) { return mix.delay[std::max(s.pass, 1) - 1][i]; };
    config.interval = 1;

    std::vector<std::set<size_t>> reported;
    std::vector<std::set<std::string>> named;
    mixture_run run;
    auto fail = [&](const std::string &what) {
        if (run.failure.empty()) run.failure = mix.name + ", " + std::to_string(n) + " mounts: " + what;
    };
    for (int k = 1; k <= passes; k++) {
        const auto start = s.clock.now();
        named.push_back(not_answering(s.update()));
        reported.emplace_back();
        for (const std::string &key : s.keys()) reported.back().insert(s.index_of(key));
        if (s.clock.live() > kPool + s.in_calls())
            fail("pass " + std::to_string(k) + ": " + std::to_string(s.clock.live()) + " threads for " +
                 std::to_string(s.in_calls()) + " calls under way");
        s.clock.sleep_until(start + mix.period);
    }
    std::vector<std::vector<const sim_mounts::call *>> calls(n);
    for (const auto &c : s.log) calls[c.mount].push_back(&c);
    auto which = [&](size_t i, int k) {
        std::string what = "mount " + std::to_string(i) + " (ms by pass:";
        for (const auto &d : mix.delay) what += " " + std::to_string(d[i]);
        return what + ") in pass " + std::to_string(k);
    };
    for (int k = 1; k <= passes; k++) {
        // Where each mount stands as pass k begins: the last pass that asked it (0:
        // none) and how long that call took, the last report it is in, whether it waits
        // to be asked, and whether pass k asks it; and its rank in the pass's order.
        struct place {
            size_t i;
            int last = 0, in = 0;
            milliseconds took{};
            bool waits = true, asked = false;
            bool late() const { return took > kSpan; }
            std::tuple<bool, int, int, size_t> rank() const { return {late(), late() ? 0 : in, last, i}; }
            std::string what() const
            {
                if (!last) return "never asked";
                return std::string(late() ? "late" : "in time") + " when last asked in pass " + std::to_string(last) +
                       ", last reported in pass " + std::to_string(in);
            }
        };
        std::vector<place> at;
        std::set<std::string> unanswered;
        double cost = 0; // ms of the workers' time that the mounts not late need
        for (size_t i = 0; i < n; i++) {
            place &p = at.emplace_back(place{.i = i});
            for (const sim_mounts::call *c : calls[i]) {
                if (c->pass == 0) fail(which(i, k) + ": asked between passes");
                if (c->pass == k) {
                    if (!p.waits) fail(which(i, k) + ": asked while its last call is under way");
                    p.asked = true;
                }
                if (c->pass >= k) continue;
                p.last = c->pass;
                p.took = c->back ? duration_cast<milliseconds>(c->ended - c->began) : milliseconds::max();
                p.waits = c->back && c->back < s.starts[k - 1];
            }
            for (int r = 1; r < k; r++)
                if (reported[r - 1].contains(i)) p.in = r;
            if (p.asked && !reported[k - 1].contains(i)) unanswered.insert(s.dirs[i]);
            const int d = mix.delay[k - 1][i];
            const double span = static_cast<double>(kSpan.count());
            if (p.waits && !p.late())
                cost += d >= 0 && d < span ? d + 0.1 : p.last == 0 || mix.delay[p.last - 1][i] == 0 ? span / 4 : span;
        }
        if (named[k - 1] != unanswered) fail("pass " + std::to_string(k) + ": the lines name other mounts");
        const place *behind = nullptr; // the mount asked that ranks last
        for (const place &p : at)
            if (p.asked && (!behind || p.rank() > behind->rank())) behind = &p;
        for (const place &p : at) {
            if (!p.waits || p.asked) continue;
            if (behind && p.rank() < behind->rank())
                fail(which(p.i, k) + " waits, " + p.what() + ", while " + which(behind->i, k) + " is asked, " +
                     behind->what());
            else if (k == 2 && p.i < 60 && p.last == 0)
                fail(which(p.i, k) + " is not asked in the first two passes");
            else if (p.last > 0 && mix.delay[p.last - 1][p.i] == 0 && mix.delay[k - 1][p.i] == 0 &&
                     !reported[k - 1].contains(p.i) && cost <= easy_ms)
                fail(which(p.i, k) + " answers at once but is not in the report");
        }
    }
    for (const auto &c : s.log)
        run.calls += std::to_string(c.mount) + "@" + std::to_string(c.pass) + ":" +
                     std::to_string(duration_cast<milliseconds>(c.began - sim_clock::origin).count()) + "-" +
                     std::to_string(c.back) + " ";
    return run;
}

} // namespace

// Every mount that answers is asked again whatever the others do: over many mixtures
// of mounts that answer at once, in time, just or well past the deadline, never, or
// each pass otherwise, on simulated time, so that each seed plays out the same at
// every run.
TEST_F(MountPool, EveryMountThatAnswersIsAskedAgain)
{
    // One mount that answers at once but for one call of 2 s, beside ten always late;
    // forty-five dead mounts before one that answers at once; one that answers at once
    // after 150 that always answer past the deadline.
    pool_mixture late_once{
        .name = "late once", .delay = std::vector(8, std::vector<int>(11, 400)), .period = std::chrono::seconds(1)};
    pool_mixture dead_first{.name = "dead first", .delay = std::vector(6, std::vector<int>(46, -1))};
    pool_mixture late_first{
        .name = "late first", .delay = std::vector(6, std::vector<int>(151, 400)), .period = std::chrono::seconds(1)};
    for (auto &pass : late_once.delay) pass[0] = 0;
    late_once.delay[1][0] = 2000;
    for (auto &pass : dead_first.delay) pass[45] = 0;
    for (auto &pass : late_first.delay) pass[150] = 0;
    std::vector<pool_mixture> mixtures{late_once, dead_first, late_first};
    uint32_t first = 1, last = 160;
    if (const char *seeds = getenv("VESK_MOUNT_SEEDS")) { // FIRST-LAST: replays only those
        ASSERT_EQ(sscanf(seeds, "%u-%u", &first, &last), 2);
        mixtures.clear();
    }
    for (uint32_t seed = first; seed <= last; seed++) mixtures.push_back(random_mixture(seed));

    std::string once;
    for (size_t m = 0; m < mixtures.size(); m++) {
        const mixture_run run = run_mixture(mixtures[m], scratch("mix" + std::to_string(m)));
        EXPECT_EQ(run.failure, "") << mixtures[m].name;
        if (m == 0) once = run.calls;
    }
    EXPECT_EQ(run_mixture(mixtures[0], scratch("again")).calls, once) << mixtures[0].name << " played out otherwise";
}
