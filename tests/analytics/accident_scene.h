#pragma once

// The road-accident tests' scene on top of the analytics test kit: frames of
// random pixels (so that event images can be compared pixel by pixel), fixed
// single-entry tracks (a box, its bottom centre as anchor, a given speed),
// lanes and obstacles, and pixel calibrations of any scale.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "src/core/frame/frame_core.h"
#include "src/core/modules/road_accident/road_accident_params.h"
#include "src/core/frame/ground_calibration.h"
#include "src/core/frame/track_metainfo.h"
#include "support/core_frames.h"
#include "support/scripted_tracks.h"

namespace an::test::accident {

constexpr int32_t kCar = 0;
constexpr int32_t kBicycle = 1;
constexpr int32_t kPerson = 2;

// A pixel calibration of pxPerM pixels per metre (the kit's for 20).
inline std::shared_ptr<an::core::GroundCalibration> calibration(double pxPerM) {
    if (pxPerM == 20.0) return an::test::pixelCalibration();
    auto host = std::make_shared<an::v1::GroundCalibration>();
    const float s = static_cast<float>(1.0 / pxPerM);
    host->homography = {s, 0, 0, 0, s, 0, 0, 0, 1};
    return std::make_shared<an::core::GroundCalibration>(host);
}

using an::test::normalisedCalibration;

inline an::core::RoadAccidentParams params(std::shared_ptr<an::core::GroundCalibration> calibration) {
    an::core::RoadAccidentParams p;
    p.calibration = std::move(calibration);
    return p;
}

inline an::core::RoadLane lane(const std::string& id, std::vector<cv::Point2f> points) {
    return an::core::RoadLane(id, std::move(points), {}, false, {0, 0});
}
inline an::core::RoadLane wholeFrameLane() { return lane("road", {{0, 0}, {320, 0}, {320, 240}, {0, 240}}); }
inline an::core::StaticObstacle obstacle(const std::string& id, std::vector<cv::Point2f> points) {
    return an::core::StaticObstacle(id, std::move(points), {}, false);
}
inline an::core::RoadLane normalisedLane(const std::string& id, std::vector<cv::Point2f> points) {
    const std::size_t n = points.size();
    return an::core::RoadLane(id, std::vector<cv::Point2f>(n), std::move(points), true, {0, 0});
}
inline an::core::StaticObstacle normalisedObstacle(const std::string& id, std::vector<cv::Point2f> points) {
    const std::size_t n = points.size();
    return an::core::StaticObstacle(id, std::vector<cv::Point2f>(n), std::move(points), true);
}

// A track with one history entry whose anchor is the box's bottom centre.
inline an::core::TrackMetainfo track(uint64_t id, int32_t classId, const cv::Rect2f& box, double speed,
                                     uint64_t frameNum = 0, uint64_t timestampMs = 0) {
    an::core::TrackMetainfo t(id, classId);
    t.speed = speed;
    t.addHistory(an::core::TrackHistoryEntry(box, cv::Point2f(box.x + box.width / 2, box.y + box.height), classId,
                                             1.0f, frameNum, timestampMs));
    return t;
}

inline std::shared_ptr<an::core::FrameCore> frame(uint64_t frameNum, uint64_t timestampMs,
                                                  std::vector<an::core::TrackMetainfo> tracks,
                                                  cv::Size size = {320, 240}) {
    cv::Mat image(size, CV_8UC3);
    cv::randu(image, 0, 256);
    return FrameBuilder(image).stream("s1").tag("tag").number(frameNum).timeMs(timestampMs).tracks(std::move(tracks))
        .build();
}

}  // namespace an::test::accident
