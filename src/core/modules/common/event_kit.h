#pragma once

// What every analytic does to report a situation: a new event stamped with
// the frame it was seen on, the event's image (a deep BGR copy of a frame with
// the analytic's drawings), the record of an open begin event and the end
// event that closes it. An analytic makes its events here and never calls the
// event's constructor itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include "api/analytic_event.h"

namespace an::core {

class FrameCore;

using an::v1::AnalyticEvent;
using an::v1::AnalyticEventType;
using an::v1::EventZone;

// The frame number and frame time an event reports: those of the frame being
// processed, or those of an earlier frame the analytic kept.
struct EventTime {
    uint64_t frameNum = 0;
    uint64_t timestampMs = 0;
};

// The frame's own number and time.
EventTime frameEventTime(const FrameCore& frame);

// What stays the same on every event of one analytic: its kind, the
// eventKind code and the analytic's id.
struct EventSource {
    AnalyticEventType type;
    int32_t eventKind;
    const std::string& analyticId;
};

// A new event of the source in the given state with a fresh id, the frame's
// stream id and extra id, and the frame number and time given (the frame's
// own when none is given). No image; every other field at its default.
std::shared_ptr<AnalyticEvent> createEvent(const EventSource& source, int32_t state, const FrameCore& frame);
std::shared_ptr<AnalyticEvent> createEvent(const EventSource& source, int32_t state, const FrameCore& frame,
                                         const EventTime& time);

// The zones of an event, one per id, their figures 0.
std::vector<EventZone> eventZones(const std::vector<std::string>& zoneIds);

// What the end event of an open situation needs of its begin event, kept by
// value: the analytic never keeps or reads an event it has sent (the host
// owns it). Empty (no begin id) while no begin event is out.
struct OpenEvent {
    std::string beginEventId;
    std::vector<EventZone> zones;
    cv::Rect2f box;  // the begin event's box

    // The record of a begin event about to be sent.
    static OpenEvent of(const AnalyticEvent& begin) { return OpenEvent{begin.eventId, begin.zones, begin.box}; }
    bool isOpen() const { return !beginEventId.empty(); }
};

// The end event of the open situation: state end, beginEventId and the zones
// of the record; the box is left to the analytic (not every end event
// carries the begin event's box).
std::shared_ptr<AnalyticEvent> createEndEvent(const EventSource& source, const OpenEvent& open, const FrameCore& frame);
std::shared_ptr<AnalyticEvent> createEndEvent(const EventSource& source, const OpenEvent& open, const FrameCore& frame,
                                            const EventTime& time);

// Draws the analytic's marks on an event image (8-bit BGR, memory of its own).
using EventImageDrawer = std::function<void(cv::Mat& image)>;
// Makes a finished event image (drawn, in memory of its own).
using EventImageMaker = std::function<an::v1::FrameApi()>;

// Attaches the image that make gives. When it throws, or gives an empty
// image, the event goes without one: a warning "<subject>: the event goes
// without an image (<reason>)" on the logger, once per event, and false.
// A missing image leaves the event whole and the analytic going on, so the
// failure is a warning and never leaves the analytic. Never throws.
bool attachEventImage(AnalyticEvent& event, const EventImageMaker& make, spdlog::logger& logger,
                      std::string_view subject);

// The same for an image made from the frame: a deep copy of its BGR pixels
// (the frame and the memory other stages read stay untouched), draw applied
// to the copy.
bool attachEventImage(AnalyticEvent& event, FrameCore& frame, const EventImageDrawer& draw, spdlog::logger& logger,
                      std::string_view subject);

}  // namespace an::core
