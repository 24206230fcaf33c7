/*
 * Hands an analytic's finished events to the shared event queue with a bounded wait, and logs
 * every dropped event on the default logger. It also holds the base analytic's id, queue, image
 * flag and logger. generateEvent reads the push time-out from an atomic, so setEventPushTimeout
 * may change it from another thread while the analytic runs.
 */
#include "src/core/modules/common/analytic.h"

#include <spdlog/spdlog.h>

#include "common/logging.h"

namespace an::core {

namespace {

// Any exception from formatting or logging is swallowed here, so that pushEvent can keep its
// promise never to throw.
void logDroppedEvent(std::chrono::milliseconds timeout, const std::string& analyticId) noexcept {
    try {
        spdlog::default_logger()->error(
            "Analytic::generateEvent pushing frame to it's analytic failed with timeout {} ms. "
            "Event is dropped | analyticId={} ",
            timeout.count(), logShown(analyticId));
    } catch (...) {
    }
}

}  // namespace

bool pushEvent(std::shared_ptr<EventQueue>& queue, std::shared_ptr<AnalyticEvent> event,
               std::chrono::milliseconds timeout) {
    if (!event) {
        logDroppedEvent(timeout, std::string());
        return false;
    }
    // The event is moved into the push, so its id is read first for the error line logged on a
    // drop.
    const std::string analyticId = event->analyticId;
    bool taken = false;
    if (queue) {
        try {
            taken = queue->pushWithTimeout(std::move(event), timeout);
        } catch (...) {
            // A push that throws counts as a drop and is logged like a time-out.
            taken = false;
        }
    }
    if (!taken) {
        logDroppedEvent(timeout, analyticId);
    }
    return taken;
}

Analytic::Analytic(std::string id, std::shared_ptr<EventQueue> eventQueue, bool attachImages,
                   std::shared_ptr<spdlog::logger> logger)
    : logger_(logger ? std::move(logger) : spdlog::default_logger()),
      id_(std::move(id)),
      eventQueue_(std::move(eventQueue)),
      attachImages_(attachImages) {
    logger_->debug("Creating analytic {}", logShown(id_));
}

Analytic::~Analytic() {
    // Released in the order event queue, id, logger.
    eventQueue_.reset();
    id_.clear();
    logger_.reset();
}

std::string Analytic::getId() const { return id_; }

bool Analytic::attachImages() const { return attachImages_; }

void Analytic::setEventPushTimeout(std::chrono::milliseconds timeout) {
    eventPushTimeoutMs_.store(timeout.count());
}

void Analytic::generateEvent(std::shared_ptr<AnalyticEvent>&& event) {
    pushEvent(eventQueue_, std::move(event), std::chrono::milliseconds(eventPushTimeoutMs_.load()));
}

}  // namespace an::core
