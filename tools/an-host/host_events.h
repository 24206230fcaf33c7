#pragma once

// The library's event queue, drained on a thread of the host's own.
//
// The library puts the events an analytic raises on a frame into its event
// queue before it hands that frame on, so a frame's events are queued before
// the frame reaches the stream's callback. A caller that marks the moment a
// frame comes back (mark) can later wait until every event queued by then has
// been taken and handled (waitFor), with no fixed wait: each time the thread
// finds the queue empty it records the newest mark made before it looked, and
// it handles every event it takes before it looks again.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "api/analytic_api.h"

namespace an::host {

class EventDrain {
public:
    // Called on the drain's thread for every event, in queue order; it must
    // not throw.
    using Handler = std::function<void(const std::shared_ptr<an::v1::AnalyticEvent>&)>;

    EventDrain(std::shared_ptr<an::v1::EventOutputQueue> queue, Handler handler);
    // Stops the thread (see stop).
    ~EventDrain();

    EventDrain(const EventDrain&) = delete;
    EventDrain& operator=(const EventDrain&) = delete;

    void start();
    // Takes and handles what is still queued, then ends the thread. Events
    // pushed after stop() was called may be left in the queue: the producers
    // stop first.
    void stop();

    // Names this moment: once waitFor returns for it, every event that was in
    // the queue (or in the thread's hands) at this moment has been handled.
    uint64_t mark();
    // Waits until the events queued before `mark` was made have been handled;
    // returns at once when the thread is not running (not started, or ended).
    void waitFor(uint64_t mark);
    // Whether waitFor(mark) would return at once; never waits.
    bool handled(uint64_t mark);

private:
    void run();
    // Every event queued before `mark` has been handled.
    void drainedUpTo(uint64_t mark);

    std::shared_ptr<an::v1::EventOutputQueue> queue_;
    Handler handler_;
    std::thread thread_;
    std::atomic<uint64_t> marks_{0};  // marks made so far; the newest mark's value
    std::atomic<bool> stopping_{false};

    std::mutex mutex_;
    std::condition_variable drained_;
    uint64_t drainedMark_ = 0;  // guarded by mutex_
    bool running_ = false;      // guarded by mutex_
};

}  // namespace an::host
