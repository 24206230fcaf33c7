#pragma once

#include <mutex>

namespace an::common {

// The queue a stage thread is waiting in, so that another thread that ends
// the reason for the wait (a stop, an interrupt, a caller waiting for a lock
// the thread holds) can wake it. The thread names the queue for the length
// of its wait (Scope); wake() wakes that queue's waiters, which then test
// their give-up conditions again.
//
// Lock order: a WaitTarget's mutex before the queue's.
class WaitTarget {
public:
    // Names `queue` (any ThreadSafeQueue) while the scope lives. The queue
    // must outlive the scope.
    class Scope {
    public:
        template <class Queue>
        Scope(WaitTarget& target, Queue& queue) : target_(target) {
            target_.set(&queue, [](void* waiting) { static_cast<Queue*>(waiting)->wakeWaiters(); });
        }
        ~Scope() { target_.set(nullptr, nullptr); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        WaitTarget& target_;
    };

    // Wakes the waiters of the queue named now, if any.
    void wake() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_ != nullptr) wakeQueue_(queue_);
    }

private:
    void set(void* queue, void (*wakeQueue)(void*)) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_ = queue;
        wakeQueue_ = wakeQueue;
    }

    std::mutex mutex_;
    void* queue_ = nullptr;               // guarded by mutex_
    void (*wakeQueue_)(void*) = nullptr;  // guarded by mutex_
};

}  // namespace an::common
