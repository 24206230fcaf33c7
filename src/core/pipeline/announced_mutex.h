#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace an::core {

// A mutex that one working thread holds in short turns (one offer of a frame
// at a time) and that other callers must still get within a turn. A caller
// announces itself while it waits (lockAnnounced); between two turns the
// working thread lets every announced caller in first (letWaitersIn). A
// mutex released and at once taken again by the same thread would not.
class AnnouncedMutex {
public:
    // The mutex for a caller other than the working thread.
    std::unique_lock<std::mutex> lockAnnounced() {
        waiting_.fetch_add(1);
        // Withdrawn once the lock is held, or when taking it throws.
        struct Withdraw {
            std::atomic<int>& waiting;
            ~Withdraw() { waiting.fetch_sub(1); }
        } withdraw{waiting_};
        return std::unique_lock<std::mutex>(mutex_);
    }

    // The plain mutex, for the working thread's turns and for teardown.
    std::mutex& mutex() { return mutex_; }

    bool hasWaiters() const { return waiting_.load() > 0; }

    // Yields until no announced caller is waiting any more or `keepWaiting()`
    // turns false. Called without holding the mutex.
    template <class Predicate>
    void letWaitersIn(Predicate keepWaiting) const {
        while (waiting_.load() > 0 && keepWaiting()) {
            std::this_thread::yield();
        }
    }

private:
    std::mutex mutex_;
    std::atomic<int> waiting_{0};
};

}  // namespace an::core
