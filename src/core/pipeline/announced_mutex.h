#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "src/core/pipeline/wait_target.h"

namespace an::core {

// A mutex that one working thread holds while it waits for room in a queue,
// and that other callers must still get without waiting for that room. A
// caller announces itself while it waits (lock()): the working thread, which
// tests hasWaiters() in its queue wait and is woken through the WaitTarget it
// named when it took its turn, releases the mutex; it takes its next turn
// (lockTurn) only once no announced caller is waiting. A std::mutex released
// and at once taken again by the same thread would not let the callers in.
//
// Lock order: this mutex's inner lock, then the holder's WaitTarget, then a
// queue's mutex. Nothing here sleeps or polls: every wait is on a condition
// variable.
class AnnouncedMutex {
public:
    // For callers other than the working thread (BasicLockable, for
    // std::unique_lock and std::lock_guard).
    void lock() {
        std::unique_lock<std::mutex> inner(mutex_);
        waiting_.fetch_add(1);
        if (holderWaits_ != nullptr) {
            holderWaits_->wake();
        }
        // A working thread waiting for its turn tests its give-up condition
        // again: the caller may have raised it just before.
        turn_.notify_all();
        turn_.wait(inner, [this] { return !held_; });
        waiting_.fetch_sub(1);
        held_ = true;
    }

    void unlock() {
        {
            std::lock_guard<std::mutex> inner(mutex_);
            held_ = false;
            holderWaits_ = nullptr;
        }
        turn_.notify_all();
    }

    // The working thread's turn: waits until the mutex is free and no
    // announced caller waits, and takes it; false, without it, when
    // `giveUp()` held first (tested under the inner lock: an atomic flag).
    // Whoever makes giveUp() true takes the mutex afterwards (lock()), which
    // wakes this wait. While the turn lasts, an announced caller wakes the
    // queue wait named in `waits`.
    template <class GiveUp>
    bool lockTurn(an::common::WaitTarget& waits, GiveUp giveUp) {
        std::unique_lock<std::mutex> inner(mutex_);
        bool gaveUp = false;
        turn_.wait(inner, [&] { return (gaveUp = giveUp()) || (!held_ && waiting_.load() == 0); });
        if (gaveUp) {
            return false;
        }
        held_ = true;
        holderWaits_ = &waits;
        return true;
    }

    // True while a caller announced in lock() waits for the mutex.
    bool hasWaiters() const { return waiting_.load() > 0; }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    bool held_ = false;                                // guarded by mutex_
    an::common::WaitTarget* holderWaits_ = nullptr;  // the working thread's, while its turn lasts; guarded by mutex_
    std::atomic<int> waiting_{0};                      // changed under mutex_, read anywhere
};

}  // namespace an::core
