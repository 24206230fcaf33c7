#pragma once

// Bounded first-in first-out queue shared by producer and consumer threads.
// Elements are shared pointers: the queue moves them and never copies what
// they point to. The order of the virtual operations is part of the exported
// interface.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "an_export.h"

namespace an::v1 {

template <class T>
class AN_API ThreadSafeQueue {
public:
    // A capacity of 0 would make every push fail or block for ever: it is
    // refused with std::invalid_argument.
    ThreadSafeQueue(std::size_t capacity, std::string name)
        : capacity_(capacity), name_(std::move(name)) {
        if (capacity_ == 0) {
            throw std::invalid_argument("ThreadSafeQueue \"" + name_ + "\": capacity must be at least 1");
        }
    }

    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

    virtual ~ThreadSafeQueue() = default;

    // Waits without time-out for an element and takes the oldest.
    virtual T pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        notEmpty_.wait(lock, [this] { return !queue_.empty(); });
        T value = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        notFull_.notify_one();
        return value;
    }

    // Waits up to timeoutMs (0 or less: no wait) for an element; empty result
    // on time-out.
    virtual std::optional<T> popWithTimeout(int timeoutMs) {
        std::optional<T> result;
        std::unique_lock<std::mutex> lock(mutex_);
        const auto until = deadline(std::chrono::milliseconds(timeoutMs));
        if (notEmpty_.wait_until(lock, until, [this] { return !queue_.empty(); })) {
            result.emplace(std::move(queue_.front()));
            queue_.pop_front();
        }
        lock.unlock();
        notFull_.notify_one();
        return result;
    }

    // Never waits: on a full queue the oldest element is dropped first.
    virtual void pushDropOldest(T value) {
        std::optional<T> dropped;
        std::unique_lock<std::mutex> lock(mutex_);
        if (queue_.size() >= capacity_) {
            dropped.emplace(std::move(queue_.front()));
            queue_.pop_front();
        }
        queue_.push_back(std::move(value));
        lock.unlock();
        notEmpty_.notify_one();
        // `dropped` is released here, outside the lock.
    }

    // Waits without time-out for a free place, then appends.
    virtual void pushBlocking(T value) {
        std::unique_lock<std::mutex> lock(mutex_);
        notFull_.wait(lock, [this] { return queue_.size() < capacity_; });
        queue_.push_back(std::move(value));
        lock.unlock();
        notEmpty_.notify_one();
    }

    // Puts the value first in line; false (value dropped) on a full queue.
    virtual bool tryPushFront(T value) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (queue_.size() >= capacity_) return false;
        queue_.push_front(std::move(value));
        lock.unlock();
        notEmpty_.notify_one();
        return true;
    }

    // Appends; false (value dropped) on a full queue.
    virtual bool tryPush(T value) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (queue_.size() >= capacity_) return false;
        queue_.push_back(std::move(value));
        lock.unlock();
        notEmpty_.notify_one();
        return true;
    }

    // Waits up to the time-out for a free place; false (value dropped) when
    // none came.
    virtual bool pushWithTimeout(T value, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto until = deadline(timeout);
        if (!notFull_.wait_until(lock, until, [this] { return queue_.size() < capacity_; })) {
            return false;
        }
        queue_.push_back(std::move(value));
        lock.unlock();
        notEmpty_.notify_one();
        return true;
    }

    virtual std::size_t freeSpace() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.size() >= capacity_ ? 0 : capacity_ - queue_.size();
    }

    // Drops every element and wakes every waiting producer.
    virtual void clear() {
        std::deque<T> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            dropped.swap(queue_);
        }
        notFull_.notify_all();
        // `dropped` is released here, outside the lock.
    }

    virtual bool empty() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.empty();
    }

    std::string getName() const { return name_; }

    // Waits added after the virtual operations above; non-virtual, so the
    // exported layout (members and virtual operations) stays as it is.
    //
    // popUnless and pushUnless wait without time-out until their condition
    // holds or `giveUp()` turns true. giveUp is tested before the queue's
    // condition and again after every wake-up, under the queue's mutex: it
    // must be cheap, must not throw and must not take locks (an atomic
    // flag). Whoever makes giveUp() true calls wakeWaiters() afterwards.

    // Takes the oldest element; an empty result when giveUp() held first.
    template <class GiveUp>
    std::optional<T> popUnless(GiveUp giveUp) {
        std::optional<T> result;
        std::unique_lock<std::mutex> lock(mutex_);
        bool gaveUp = false;
        notEmpty_.wait(lock, [&] { return (gaveUp = giveUp()) || !queue_.empty(); });
        if (gaveUp) {
            const bool passOn = !queue_.empty();
            lock.unlock();
            // A wake-up meant for a consumer that gave up goes to the next one.
            if (passOn) notEmpty_.notify_one();
            return result;
        }
        result.emplace(std::move(queue_.front()));
        queue_.pop_front();
        lock.unlock();
        notFull_.notify_one();
        return result;
    }

    // Appends a copy of the value once there is room; false (nothing
    // appended) when giveUp() held first.
    template <class GiveUp>
    bool pushUnless(const T& value, GiveUp giveUp) {
        std::unique_lock<std::mutex> lock(mutex_);
        bool gaveUp = false;
        notFull_.wait(lock, [&] { return (gaveUp = giveUp()) || queue_.size() < capacity_; });
        if (gaveUp) {
            const bool passOn = queue_.size() < capacity_;
            lock.unlock();
            // A wake-up meant for a producer that gave up goes to the next one.
            if (passOn) notFull_.notify_one();
            return false;
        }
        queue_.push_back(value);
        lock.unlock();
        notEmpty_.notify_one();
        return true;
    }

    // Wakes every thread waiting in this queue, so that each tests its
    // condition again; the waits of the virtual operations go on waiting.
    void wakeWaiters() {
        {
            // Taken and released: a waiter between testing its condition and
            // waiting holds the mutex, so it is waiting by the time we notify.
            std::lock_guard<std::mutex> lock(mutex_);
        }
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

private:
    using Clock = std::chrono::steady_clock;

    // Now plus the time-out, computed once per wait; 0 or less gives now, and
    // a time-out beyond the clock's range saturates at its largest value.
    static Clock::time_point deadline(std::chrono::milliseconds timeout) {
        const auto now = Clock::now();
        if (timeout.count() <= 0) return now;
        const auto room = Clock::time_point::max() - now;
        if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(room)) {
            return Clock::time_point::max();
        }
        return now + std::chrono::duration_cast<Clock::duration>(timeout);
    }

    std::size_t capacity_;
    std::deque<T> queue_;
    mutable std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::string name_;
};

}  // namespace an::v1
