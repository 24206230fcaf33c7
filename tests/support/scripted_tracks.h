#pragma once

// Track records as the tracker step would write them, for the tests of the
// stages after it: objects that move along straight segments at constant
// velocity, with the history, speeds, flow vectors and lost/finished records
// of a real track, and the fixed test calibrations they are measured with.
//
//   ScriptedTrack car(7, cv::Rect2f(100, 200, 60, 40), {10, 0});   // 10 px per frame to the right
//   car.measuredWith(pixelCalibration()).then(50, {0, 0}).lostFrom(80).finishedAt(90);
//   FrameBuilder(size).at(n, clock).tracks(recordsAt({car}, n)).build();

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "api/detail/core_aliases.h"
#include "api/polygons.h"
#include "src/core/frame/ground_calibration.h"
#include "src/core/frame/track_metainfo.h"
#include "support/core_frames.h"

namespace an::test {

// Metres per pixel of the pixel test calibration: 20 px = 1 m.
inline constexpr double kMetresPerPixel = 0.05;

// A road seen from straight above, given in pixels: the homography
// diag(0.05, 0.05, 1), so 20 px = 1 m along both axes at any frame size.
// Another scale gives diag(m, m, 1) (0.0625: 16 px = 1 m, exact in float).
std::shared_ptr<an::v1::GroundCalibration> hostPixelCalibration(double metresPerPixel = kMetresPerPixel);
std::shared_ptr<an::core::GroundCalibration> pixelCalibration(double metresPerPixel = kMetresPerPixel);

// The same kind of road given in fractions of the frame: diag(width, height,
// 1), normalised, so the frame spans width x height metres whatever its size
// (the defaults make 20 px = 1 m at 640 x 480). Analytics adapt it to the
// frame size (GroundCalibration::adaptToFrameSize).
std::shared_ptr<an::v1::GroundCalibration> hostNormalisedCalibration(float widthMetres = 32.0f,
                                                                      float heightMetres = 24.0f);
std::shared_ptr<an::core::GroundCalibration> normalisedCalibration(float widthMetres = 32.0f,
                                                                   float heightMetres = 24.0f);

// Ground speed of a motion of the given pixels per frame under the pixel
// calibration, and the other way round.
inline double kmhOfPixelsPerFrame(double pixelsPerFrame, double fps) {
    return pixelsPerFrame * kMetresPerPixel * fps * 3.6;
}
inline double pixelsPerFrameOfKmh(double kmh, double fps) { return kmh / (kMetresPerPixel * fps * 3.6); }

// One scripted object. It appears on its first frame with the start box and
// moves by its velocity (full-frame pixels per frame) on every frame after
// that, along segments that `then` starts. It is seen (gets a history point)
// on every frame from the first until it is lost or finished.
//
// Its record on frame n (recordAt):
//   - before the first frame: none;
//   - seen: active; history = one entry per frame from the first to n, each
//     with the box, the anchor (bottom centre of the box), the class, the
//     frame time of the clock, the confidence (0 on points without a
//     detection, see detectedEvery) and the frame number;
//   - from `lostFrom` on: lost set, history up to the last frame seen, no flow;
//   - on `finishedAt`: finished set (lost clear), history up to the last frame
//     seen, reported on that one frame; none after it.
// Speed: the one set with speedKmh; otherwise measured through the
// calibration as GroundCalibration::getSpeed over the newest six history
// anchors (-1 with one point or without a calibration); -1 when neither.
// Flow vectors: while seen and from the second frame on, `flowPoints` vectors
// equal to the frame's displacement times the tracker's working scale for
// the frame width (the scale the tracker step leaves them in), none
// otherwise. Vehicle records are limited to -1..450 km/h when placed into a
// frame (FrameBuilder::tracks).
class ScriptedTrack {
public:
    // Newest anchors that the measured speed spans (GroundCalibration::getSpeed's n).
    static constexpr int kSpeedWindow = 5;

    ScriptedTrack(uint64_t id, const cv::Rect2f& startBox, const cv::Point2f& velocity);

    ScriptedTrack& ofClass(an::core::ObjectClass objectClass);
    ScriptedTrack& ofClass(int32_t classId);
    // First frame number (0 by default).
    ScriptedTrack& from(uint64_t firstFrame);
    // Frame times of the history (zero-based 25 fps by default).
    ScriptedTrack& clock(const FrameClock& clock);
    // Frame size: the tracker's working scale for the flow vectors and the
    // size a normalised calibration is adapted to (640 x 480 by default).
    ScriptedTrack& frameSize(cv::Size size);
    // From this frame on the object moves by the new velocity.
    ScriptedTrack& then(uint64_t frameNum, const cv::Point2f& velocity);
    // Detection confidence of its points (0.9 by default).
    ScriptedTrack& confidence(float score);
    // Only every k-th point (from the first) comes from a detection; the
    // others carry confidence 0, as points the tracker followed alone.
    ScriptedTrack& detectedEvery(int k);
    // A fixed speed in km/h, or measured through this calibration (a copy,
    // adapted to the frame size).
    ScriptedTrack& speedKmh(double kmh);
    ScriptedTrack& measuredWith(const std::shared_ptr<an::core::GroundCalibration>& calibration);
    ScriptedTrack& flowPoints(int count);
    // Vehicle category and class as the type vote writes them.
    ScriptedTrack& vehicleType(int32_t category, int32_t vehicleClass, float confidence = 0.9f);
    // analyticFlags of every record (the tracker writes 0).
    ScriptedTrack& flags(int32_t analyticFlags);
    ScriptedTrack& lostFrom(uint64_t frameNum);
    ScriptedTrack& finishedAt(uint64_t frameNum);

    uint64_t id() const { return id_; }
    int32_t classId() const { return classId_; }
    uint64_t firstFrame() const { return firstFrame_; }
    // Position on a frame (on the first frame for earlier numbers).
    cv::Rect2f boxAt(uint64_t frameNum) const;
    cv::Point2f anchorAt(uint64_t frameNum) const;
    // Displacement from frame n - 1 to frame n (full-frame pixels).
    cv::Point2f velocityAt(uint64_t frameNum) const;
    // Whether the object gets a history point on the frame.
    bool seenOn(uint64_t frameNum) const;

    std::optional<an::core::TrackMetainfo> recordAt(uint64_t frameNum) const;

private:
    struct Segment {
        uint64_t from;
        cv::Point2f velocity;
    };

    uint64_t lastSeen(uint64_t frameNum) const;
    double measuredSpeed(const an::core::TrackMetainfo& record) const;

    uint64_t id_;
    int32_t classId_ = an::core::toInt(an::core::ObjectClass::Car);
    cv::Rect2f startBox_;
    std::vector<Segment> segments_;
    uint64_t firstFrame_ = 0;
    FrameClock clock_ = FrameClock::zeroBased();
    cv::Size frameSize_{640, 480};
    float confidence_ = 0.9f;
    int detectedEvery_ = 1;
    std::optional<double> speedKmh_;
    std::shared_ptr<an::core::GroundCalibration> calibration_;
    int flowPoints_ = 8;
    int32_t category_ = 8;
    int32_t vehicleClass_ = 100;
    float typeConfidence_ = 0.0f;
    int32_t analyticFlags_ = 0;
    std::optional<uint64_t> lostFrom_;
    std::optional<uint64_t> finishedAt_;
};

// The records of every script on frame n, in the given order.
std::vector<an::core::TrackMetainfo> recordsAt(const std::vector<ScriptedTrack>& tracks, uint64_t frameNum);

}  // namespace an::test
