/*
 * Builds analytic events stamped with a frame's stream id, extra id, number and time and a fresh
 * uuid, the end events that close a recorded begin event, and event images. Each overload without
 * an EventTime forwards to its counterpart with the frame's own number and time. The frame
 * overload of attachEventImage goes through the maker overload, which turns every failure into a
 * logged warning and a false return, an empty image included.
 */
#include "src/core/modules/common/event_kit.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "src/core/frame/frame_core.h"
#include "src/core/frame/mat_core.h"

namespace an::core {

EventTime frameEventTime(const FrameCore& frame) { return EventTime{frame.frameNum_, frame.timestampMs_}; }

std::shared_ptr<AnalyticEvent> createEvent(const EventSource& source, int32_t state, const FrameCore& frame) {
    return createEvent(source, state, frame, frameEventTime(frame));
}

std::shared_ptr<AnalyticEvent> createEvent(const EventSource& source, int32_t state, const FrameCore& frame,
                                         const EventTime& time) {
    // The stream id and extra id always come from the frame, even when the time comes from an
    // earlier frame the analytic kept.
    return std::make_shared<AnalyticEvent>(source.type, state, an::v1::generateUuid(), frame.streamId_,
                                           source.analyticId, frame.extraId_, time.frameNum, time.timestampMs,
                                           source.eventKind);
}

std::vector<EventZone> eventZones(const std::vector<std::string>& zoneIds) {
    std::vector<EventZone> zones;
    zones.reserve(zoneIds.size());
    for (const std::string& id : zoneIds) {
        zones.push_back(EventZone{id, {}});
    }
    return zones;
}

std::shared_ptr<AnalyticEvent> createEndEvent(const EventSource& source, const OpenEvent& open, const FrameCore& frame) {
    return createEndEvent(source, open, frame, frameEventTime(frame));
}

std::shared_ptr<AnalyticEvent> createEndEvent(const EventSource& source, const OpenEvent& open, const FrameCore& frame,
                                            const EventTime& time) {
    // The box is left at its default for the analytic to set.
    auto event = createEvent(source, an::v1::kEventStateEnd, frame, time);
    event->beginEventId = open.beginEventId;
    event->zones = open.zones;
    return event;
}

bool attachEventImage(AnalyticEvent& event, const EventImageMaker& make, spdlog::logger& logger,
                      std::string_view subject) {
    try {
        an::v1::FrameApi image = make();
        // An empty image counts as a failure, so an event never carries a frame without pixels.
        if (image.empty()) {
            throw std::runtime_error("the frame has no pixels");
        }
        event.setFrame(std::move(image));
        return true;
    } catch (const std::exception& e) {
        logger.warn("{}: the event goes without an image ({})", subject, e.what());
    } catch (...) {
        logger.warn("{}: the event goes without an image (unknown error)", subject);
    }
    return false;
}

bool attachEventImage(AnalyticEvent& event, FrameCore& frame, const EventImageDrawer& draw, spdlog::logger& logger,
                      std::string_view subject) {
    return attachEventImage(
        event,
        [&]() {
            // clone makes the deep copy, so the drawing never touches pixels that other stages
            // read. An empty copy throws here and is logged by the maker overload.
            MatCore copy = frame.getBgr().clone();
            if (copy.mat.empty()) {
                throw std::runtime_error("the frame has no pixels");
            }
            draw(copy.mat);
            return std::move(copy.frame);
        },
        logger, subject);
}

}  // namespace an::core
