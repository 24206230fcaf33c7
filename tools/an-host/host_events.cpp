#include "tools/an-host/host_events.h"

#include <utility>

namespace an::host {

EventDrain::EventDrain(std::shared_ptr<an::v1::EventOutputQueue> queue, Handler handler)
    : queue_(std::move(queue)), handler_(std::move(handler)) {}

EventDrain::~EventDrain() { stop(); }

void EventDrain::start() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = true;
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        throw;
    }
}

void EventDrain::stop() {
    stopping_.store(true);
    // The thread may be asleep in the queue: it wakes, sees the flag and
    // takes what is left.
    queue_->wakeWaiters();
    if (thread_.joinable()) thread_.join();
}

uint64_t EventDrain::mark() {
    const uint64_t mark = marks_.fetch_add(1) + 1;
    // The thread may be asleep in the empty queue: it wakes and records the
    // new mark once it finds the queue empty again.
    queue_->wakeWaiters();
    return mark;
}

void EventDrain::waitFor(uint64_t mark) {
    std::unique_lock<std::mutex> lock(mutex_);
    drained_.wait(lock, [&] { return !running_ || drainedMark_ >= mark; });
}

bool EventDrain::handled(uint64_t mark) {
    std::lock_guard<std::mutex> lock(mutex_);
    return !running_ || drainedMark_ >= mark;
}

void EventDrain::drainedUpTo(uint64_t mark) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (mark <= drainedMark_) return;
        drainedMark_ = mark;
    }
    drained_.notify_all();
}

void EventDrain::run() {
    for (;;) {
        // Both read before the queue is looked at: an empty queue then means
        // that every event queued before those marks (and, once a stop was
        // asked for, every event there will be) has been taken, and the
        // events taken were handled one after another on this thread.
        const bool stopAsked = stopping_.load();
        const uint64_t seen = marks_.load();
        if (auto event = queue_->popWithTimeout(0)) {
            handler_(*event);
            continue;
        }
        drainedUpTo(seen);
        if (stopAsked) break;
        // Asleep until an event, a new mark or a stop.
        if (auto event = queue_->popUnless([&] { return stopping_.load() || marks_.load() != seen; })) {
            handler_(*event);
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    drained_.notify_all();
}

}  // namespace an::host
