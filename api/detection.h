#pragma once

// Detector hits and object classes: the records the detector writes into
// every frame, which also travel to the host in the event record (its
// detections). Header-only.

#include <cstdint>

#include <opencv2/core/types.hpp>

namespace an::v1 {

// Object classes of detections and tracks. Records store the code as a
// 32-bit int (Detection::classId, TrackMetainfo::classId); the comparison
// operators below let such a field be compared with a class directly.
enum class ObjectClass : int32_t {
    Car = 0,
    Bicycle = 1,
    Person = 2,
    Roadsign = 3,
    Motorcycle = 4,
    Animal = 5,
    Fire = 6,
    Smoke = 7,
    None = 8,  // no class
};

constexpr int32_t toInt(ObjectClass cls) { return static_cast<int32_t>(cls); }

constexpr bool operator==(int32_t code, ObjectClass cls) { return code == toInt(cls); }
constexpr bool operator==(ObjectClass cls, int32_t code) { return code == toInt(cls); }
constexpr bool operator!=(int32_t code, ObjectClass cls) { return !(code == cls); }
constexpr bool operator!=(ObjectClass cls, int32_t code) { return !(code == cls); }

// One hit of the object detector: a box in frame pixels with its class and
// score, stamped with the frame it was found in.
struct Detection {
    uint64_t frameNum = 0;
    cv::Rect2f box;
    int32_t classId = toInt(ObjectClass::None);
    uint64_t timestampMs = 0;
    float score = 0.0f;

    Detection() = default;
    Detection(const cv::Rect2f& box, int32_t classId, float score, uint64_t frameNum,
              uint64_t timestampMs)
        : frameNum(frameNum), box(box), classId(classId), timestampMs(timestampMs), score(score) {}
    // For records that carry no frame time (timestampMs stays 0).
    Detection(const cv::Rect2f& box, int32_t classId, float score, uint64_t frameNum)
        : Detection(box, classId, score, frameNum, 0) {}
};

}  // namespace an::v1
