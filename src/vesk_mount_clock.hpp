// The mount pool's time: its clock, its waits, whom a notice wakes, and how its
// threads start. The agent runs the pool on the steady clock; tests run it on a
// simulated one, where a pass takes no real time and a mixture of mounts plays out
// the same at every run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

struct mount_clock {
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~mount_clock() = default;
    virtual time_point now() { return std::chrono::steady_clock::now(); }
    // Until `cv` is told through notify() or `until` comes (time_point::max(): never);
    // `lock` is released meanwhile. It may return early, as a condition variable does.
    virtual void wait_until(std::condition_variable &cv, std::unique_lock<std::mutex> &lock, time_point until)
    {
        if (until == time_point::max())
            cv.wait(lock);
        else
            cv.wait_until(lock, until);
    }
    virtual void notify(std::condition_variable &cv) { cv.notify_one(); }
    // A thread of the pool, running `body`.
    virtual std::thread start(std::function<void()> body) { return std::thread(std::move(body)); }
};

// The clock a mount counter made from now on runs its pool on: the steady clock.
extern mount_clock *vesk_mount_clock;
