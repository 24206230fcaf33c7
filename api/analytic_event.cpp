/*
 * Implements the event record's constructors, the lookup of a kind's name and the event-id
 * generator. The constructor that takes an image passes every plain field on to the one without,
 * then hands the image to setFrame, so hasFrame is raised in only one place. Kind names come from
 * a fixed table built on first use. Ids are drawn from an::core::nextUuidSeed and turned into text
 * by an::core::uuidFromSeed.
 */
#include "api/analytic_event.h"

#include <map>

#include "common/event_id.h"

namespace an::v1 {

// The strings are taken by value and moved in, so a caller passing temporaries pays no copy;
// beginEventId and the payload fields keep their defaults.
AnalyticEvent::AnalyticEvent(AnalyticEventType type, int32_t state, std::string eventId,
                             std::string streamId, std::string analyticId, std::string extraId,
                             uint64_t frameNum, uint64_t timestampMs, int32_t eventKind)
    : type(type),
      state(state),
      eventId(std::move(eventId)),
      streamId(std::move(streamId)),
      analyticId(std::move(analyticId)),
      extraId(std::move(extraId)),
      frameNum(frameNum),
      timestampMs(timestampMs),
      eventKind(eventKind) {}

AnalyticEvent::AnalyticEvent(AnalyticEventType type, int32_t state, std::string eventId,
                             std::string streamId, std::string analyticId, std::string extraId,
                             uint64_t frameNum, uint64_t timestampMs, int32_t eventKind,
                             FrameApi frame)
    : AnalyticEvent(type, state, std::move(eventId), std::move(streamId), std::move(analyticId),
                    std::move(extraId), frameNum, timestampMs, eventKind) {
    // The image goes through setFrame because a delegating constructor cannot also initialize
    // members, and setFrame raises hasFrame too.
    setFrame(std::move(frame));
}

void AnalyticEvent::setFrame(FrameApi image) {
    frame = std::move(image);
    // Nothing here clears the flag, so setting a second image keeps it true.
    hasFrame = true;
}

std::string analyticEventTypeToStr(AnalyticEventType type) {
    // A function-local static is built once, on the first call, with thread-safe initialization,
    // and is shared by later calls.
    static const std::map<AnalyticEventType, std::string> names = {
        {AnalyticEventType::SterileAreaEvent, "SterileAreaEvent"},
        {AnalyticEventType::BorderCrossedEvent, "BorderCrossedEvent"},
        {AnalyticEventType::DefocusEvent, "DefocusEvent"},
        {AnalyticEventType::MotionDetectorEvent, "MotionDetectorEvent"},
        {AnalyticEventType::ObjectCountEvent, "ObjectCountEvent"},
        {AnalyticEventType::CameraRotationEvent, "CameraRotationEvent"},
        {AnalyticEventType::LostCargoEvent, "LostCargoEvent"},
        {AnalyticEventType::VehicleStopEvent, "VehicleStopEvent"},
        {AnalyticEventType::WrongDirectionEvent, "WrongDirectionEvent"},
        {AnalyticEventType::TrafficJamEvent, "TrafficJamEvent"},
        {AnalyticEventType::SpeedDecreaseEvent, "SpeedDecreaseEvent"},
        {AnalyticEventType::RoadAccidentEvent, "RoadAccidentEvent"},
        {AnalyticEventType::OverspeedEvent, "OverspeedEvent"},
        {AnalyticEventType::VehicleTransitEvent, "VehicleTransitEvent"},
        {AnalyticEventType::DataCollectionEvent, "DataCollectionEvent"},
        {AnalyticEventType::StatisticsCollectionEvent, "StatisticsCollectionEvent"},
        {AnalyticEventType::CrossroadPassEvent, "CrossroadPassEvent"},
        {AnalyticEventType::FireEvent, "FireEvent"},
        {AnalyticEventType::TrafficLightViolationEvent, "TrafficLightViolationEvent"},
    };
    const auto found = names.find(type);
    // A value outside the table, such as static_cast<AnalyticEventType>(19), finds nothing and
    // yields the fallback text.
    return found != names.end() ? found->second : std::string("UnknownAnalyticEventType");
}

// Each call draws a new seed and formats it.
std::string generateUuid() { return an::core::uuidFromSeed(an::core::nextUuidSeed()); }

}  // namespace an::v1
