#pragma once

// C++17 stand-ins for std::latch and std::barrier, for synchronising test
// threads without sleeps.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace an::test {

class Latch {
public:
    explicit Latch(std::ptrdiff_t count) : count_(count) {}

    void countDown(std::ptrdiff_t n = 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        count_ -= n;
        if (count_ <= 0) cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return count_ <= 0; });
    }
    // Waits at most the given time; true when the latch was released.
    template <class Rep, class Period>
    bool waitFor(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return count_ <= 0; });
    }
    void arriveAndWait() {
        countDown();
        wait();
    }
    bool tryWait() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_ <= 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::ptrdiff_t count_;
};

// Reusable barrier: every call of arriveAndWait blocks until `count` threads
// have arrived in the current phase.
class Barrier {
public:
    explicit Barrier(std::ptrdiff_t count) : count_(count), waiting_(0) {}

    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::size_t phase = phase_;
        if (++waiting_ == count_) {
            waiting_ = 0;
            ++phase_;
            cv_.notify_all();
            return;
        }
        cv_.wait(lock, [&] { return phase_ != phase; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::ptrdiff_t count_;
    std::ptrdiff_t waiting_;
    std::size_t phase_ = 0;
};

}  // namespace an::test
