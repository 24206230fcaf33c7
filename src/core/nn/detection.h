#pragma once

#include <cstdint>

#include <opencv2/core/types.hpp>

namespace an::core {

// Object classes, stored as a 32-bit int in Detection::classId.
enum ObjectClass : int32_t {
    Car = 0,
    Bicycle = 1,
    Person = 2,
    Roadsign = 3,
    Motorcycle = 4,
    Animal = 5,
    Fire = 6,
    Smoke = 7,
    None = 8,
};

// One hit of the object detector.
struct Detection {
    uint64_t frameNum = 0;
    cv::Rect2f box;        // in frame pixels
    int32_t classId = None;
    uint64_t timestampMs = 0;
    float score = 0.f;

    Detection() = default;
    Detection(const cv::Rect2f& box, int32_t classId, float score, uint64_t frameNum, uint64_t timestampMs)
        : frameNum(frameNum), box(box), classId(classId), timestampMs(timestampMs), score(score) {}
    Detection(const cv::Rect2f& box, int32_t classId, float score, uint64_t frameNum)
        : Detection(box, classId, score, frameNum, 0) {}
};

}  // namespace an::core
