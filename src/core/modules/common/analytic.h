#pragma once

// The base of every analytic, with the hand-over of events to the host's
// event queue.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "api/analytic_event.h"
#include "api/thread_safe_queue.h"
#include "src/core/frame/frame_processor.h"

namespace an::core {

class FrameCore;

using an::v1::AnalyticEvent;
// The one event queue of the library, shared by every analytic of every stream.
using EventQueue = an::v1::ThreadSafeQueue<std::shared_ptr<AnalyticEvent>>;

// How long an event waits for room in a full event queue before it is dropped.
constexpr std::chrono::milliseconds kEventPushTimeout{10000};

// Offers the event to the queue for up to the time-out. True when the queue
// took it; otherwise the event is dropped with an error line on the default
// logger naming the event's analytic. A null queue or event is dropped the
// same way. Never throws.
bool pushEvent(std::shared_ptr<EventQueue>& queue, std::shared_ptr<AnalyticEvent> event,
               std::chrono::milliseconds timeout = kEventPushTimeout);

// Base of every analytic: its id, the shared event queue, the host's request
// for event images and the stream's logger. Each analytic runs on its own
// stage thread; process is never called from two threads at once.
class Analytic : public FrameProcessor {
public:
    // Logs "Creating analytic <id>" at debug level on the given logger (the
    // default logger when it is null).
    Analytic(std::string id, std::shared_ptr<EventQueue> eventQueue, bool attachImages,
             std::shared_ptr<spdlog::logger> logger);
    ~Analytic() override;

    void process(std::shared_ptr<FrameCore>& frame) override = 0;

    virtual std::string getId() const;
    virtual bool attachImages() const;

    // How long generateEvent waits for room in the event queue; 10 s unless a
    // test shortens it.
    void setEventPushTimeout(std::chrono::milliseconds timeout);

protected:
    // Hands a completely filled event to the event queue, waiting up to the
    // push time-out; when the queue stays full the event is dropped with an
    // error line and the analytic goes on. Blocks the analytic's thread for
    // at most that time; never throws.
    void generateEvent(std::shared_ptr<AnalyticEvent>&& event);

    std::shared_ptr<spdlog::logger> logger_;
    std::string id_;
    std::shared_ptr<EventQueue> eventQueue_;
    bool attachImages_;

private:
    std::atomic<int64_t> eventPushTimeoutMs_{kEventPushTimeout.count()};
};

}  // namespace an::core
