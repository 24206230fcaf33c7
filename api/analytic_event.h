#pragma once

// Events: what an analytic reports to the host through the shared event
// queue, with the kinds of event, their names and the generator of event ids.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/types.hpp>

#include "an_export.h"
#include "frame_api.h"
#include "detection.h"

namespace an::v1 {

// Kind of an event. The analytics of this library raise SterileAreaEvent,
// LostCargoEvent to OverspeedEvent, VehicleTransitEvent and
// StatisticsCollectionEvent; the other kinds are there for the host.
enum class AnalyticEventType : int32_t {
    SterileAreaEvent = 0,
    BorderCrossedEvent = 1,
    DefocusEvent = 2,
    MotionDetectorEvent = 3,
    ObjectCountEvent = 4,
    CameraRotationEvent = 5,
    LostCargoEvent = 6,
    VehicleStopEvent = 7,
    WrongDirectionEvent = 8,
    TrafficJamEvent = 9,
    SpeedDecreaseEvent = 10,
    RoadAccidentEvent = 11,
    OverspeedEvent = 12,
    VehicleTransitEvent = 13,
    DataCollectionEvent = 14,
    StatisticsCollectionEvent = 15,
    CrossroadPassEvent = 16,
    FireEvent = 17,
    TrafficLightViolationEvent = 18,
};

// A speed that could not be measured (EventObject::speed).
constexpr int32_t kSpeedUnmeasured = -1;

// Values of AnalyticEvent::state.
constexpr int32_t kEventStateBegin = 0;  // opens a situation, or a single-shot event
constexpr int32_t kEventStateEnd = 1;    // closes the situation its begin event opened

// The name of the kind ("SterileAreaEvent" ...); "UnknownAnalyticEventType"
// for any value outside the enumeration.
AN_API std::string analyticEventTypeToStr(AnalyticEventType type);

// A new event id: a version-4 UUID text of 36 characters, 8-4-4-4-12
// lower-case hexadecimal digits. Safe to call from any thread.
AN_API std::string generateUuid();

// One point of an event object's path. The analytics' own code calls this
// record EventTrackPoint.
struct TrajectoryPoint {
    uint64_t time = 0;  // frame time in ms or frame number, as the raising analytic keeps it
    cv::Rect2f box;     // frame pixels
};

// The described object of a vehicle-transit event (the only events that
// carry one). Names in the analytics' own code: text1, text2, confidence,
// text3, text4, text5 for infoText1, infoText2, value, infoText3, infoText4,
// infoText5.
struct EventObject {
    cv::Rect2f box;                       // the vehicle's box, frame pixels
    std::string infoText1 = "unknown";
    std::string infoText2 = "unknown";
    double value = 0.0;                   // detection confidence of the reported history point
    std::string infoText3;
    std::pair<uint64_t, uint64_t> reservedPair{0, 0};
    std::string typeText;                 // vehicle type text of the track ("" when none)
    int32_t speed = kSpeedUnmeasured;     // km/h, truncated; -1 when not measured
    std::string infoText4 = "unknown";
    std::string infoText5;
};

// A lane or zone concerned by an event, with six figures that are 0 unless
// the event kind says otherwise:
//   StatisticsCollectionEvent: values[kZoneAverageSpeed] the lane's mean speed
//     over the period (km/h, truncated), values[kZoneVehicleCount] the
//     vehicles counted in the period, values[kZoneJam] the jam figure (the
//     mean over the period's jam runs of each run's largest count of slow
//     vehicles, 0 without a jam); 1 to 3 stay 0.
//   SpeedDecreaseEvent: (mean, mean, count, count, 0, 0), the lane's mean
//     speed (km/h, truncated) and the number of speed samples behind it.
// Every other event kind leaves all six at 0.
struct EventZone {
    std::string zoneId;
    std::array<int32_t, 6> values{};
};

// Indices into EventZone::values of a StatisticsCollectionEvent.
constexpr std::size_t kZoneAverageSpeed = 0;
constexpr std::size_t kZoneVehicleCount = 4;
constexpr std::size_t kZoneJam = 5;

// One event. The analytics' own code names some fields differently:
//   frameTag          -> extraId          timestamp        -> timestampMs
//   objectBox         -> box              EventTrackPoint  -> TrajectoryPoint
//   vehicleCategory   -> objectCategory   vehicleClass     -> objectVehicleClass
//   speed             -> measuredSpeed    angle            -> objectValue
//   trackId           -> objectId         objectClass      -> objectCode
// An end event names the eventId of its begin event in beginEventId (the
// wrong-direction analytic also fills it on its begin events).
struct AN_API AnalyticEvent {
    AnalyticEventType type = AnalyticEventType::SterileAreaEvent;
    int32_t state = kEventStateBegin;
    std::string eventId;
    std::string beginEventId;
    std::string streamId;
    std::string analyticId;
    std::string extraId;            // the frame's extraId
    uint64_t frameNum = 0;
    uint64_t timestampMs = 0;
    int32_t reservedCode = 0;
    FrameApi frame;                 // deep BGR copy with the analytic's drawings, when hasFrame
    bool hasFrame = false;
    cv::Rect2f box;                 // the event object's box, frame pixels
    std::vector<cv::Rect2f> boxes;
    std::vector<Detection> detections;
    std::vector<TrajectoryPoint> trajectory;
    std::vector<EventObject> objects;
    std::vector<EventZone> zones;
    std::string extraText1;
    std::string extraText2;
    uint64_t extraNumber1 = 0;
    uint64_t extraNumber2 = 0;
    int32_t objectCategory = 8;     // vehicle category, 8 for none
    int32_t objectVehicleClass = 100;  // vehicle class, 100 for none
    int32_t extraCode = 2;
    int32_t measuredSpeed = 0;      // km/h: the overspeed analytic's mean speed
    int32_t objectValue = 0;        // wrong direction: the angle against the lane, whole degrees (truncated)
    uint64_t objectId = 0;
    int32_t eventKind = 0;          // 2 sterile area and statistics, 1 vehicle transit, 0 others
    std::string extraText3;
    int32_t objectCode = 8;         // ObjectClass of the object, 8 for none
    std::string extraText4;
    std::string extraText5;

    AnalyticEvent() = default;
    // Without an image: hasFrame stays false.
    AnalyticEvent(AnalyticEventType type, int32_t state, std::string eventId, std::string streamId,
                  std::string analyticId, std::string extraId, uint64_t frameNum,
                  uint64_t timestampMs, int32_t eventKind);
    // With an image, moved into frame; hasFrame is set.
    AnalyticEvent(AnalyticEventType type, int32_t state, std::string eventId, std::string streamId,
                  std::string analyticId, std::string extraId, uint64_t frameNum,
                  uint64_t timestampMs, int32_t eventKind, FrameApi frame);

    // Copies share the image memory of the source.
    AnalyticEvent(const AnalyticEvent&) = default;
    AnalyticEvent& operator=(const AnalyticEvent&) = default;
    AnalyticEvent(AnalyticEvent&&) = default;
    AnalyticEvent& operator=(AnalyticEvent&&) = default;
    ~AnalyticEvent() = default;

    // Moves the image into frame and sets hasFrame.
    void setFrame(FrameApi image);
};

}  // namespace an::v1
