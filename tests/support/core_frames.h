#pragma once

// The one way the tests make the frames that the internal stages receive
// (`FrameCore`): from a picture or a host frame, with metadata, the picked and
// detected flags, detections, track records and the ground calibration set as
// the stages before would have set them.
//
//   auto frame = FrameBuilder(cv::Size(640, 480), kGrey)
//                    .at(12, FrameClock::epochBased(25))   // frame number 12, its time
//                    .picked()
//                    .detected({car})
//                    .tracks(records)
//                    .calibration(pixelCalibration())
//                    .build();

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "api/detail/core_aliases.h"
#include "api/frame_api.h"
#include "src/core/frame/frame_core.h"
#include "src/core/frame/ground_calibration.h"
#include "src/core/frame/track_metainfo.h"

namespace an::test {

using FramePtr = std::shared_ptr<an::core::FrameCore>;

// Milliseconds since 1970 of frame 0 in the epoch-based family of frame times
// (a moment of November 2023), the kind of time a camera host stamps frames with.
inline constexpr uint64_t kEpochOriginMs = 1'700'000'000'000ULL;

// Frame times of a stream at a fixed rate: frame n is at originMs +
// round(n * 1000 / fps) milliseconds. Two families: zero-based (frame 0 at 0
// ms, as a file replay gives) and epoch-based (frame 0 at kEpochOriginMs),
// which shows code that mixes frame times with small numbers or keeps them in
// 32 bits or in float.
struct FrameClock {
    double fps = 25.0;
    uint64_t originMs = 0;

    static FrameClock zeroBased(double fps = 25.0) { return FrameClock{fps, 0}; }
    static FrameClock epochBased(double fps = 25.0) { return FrameClock{fps, kEpochOriginMs}; }

    uint64_t ms(uint64_t frameNum) const;
    double seconds(uint64_t frameNum) const { return static_cast<double>(ms(frameNum)) / 1000.0; }
};

// Builds FrameCore objects. Metadata defaults: stream "s1", extraId "tag",
// extraValue 0, frame number 0, time 0 ms (a host frame keeps its own unless
// set here). Every frame built by one builder shares the builder's pixels,
// as frames of the pipeline share the host's memory; the stages never write
// into them (drawings go to copies and to the canvas).
class FrameBuilder {
public:
    // A copy of a BGR (CV_8UC3) or gray (CV_8UC1) picture, as a BGR or GRAY
    // host frame. Other types throw std::runtime_error.
    explicit FrameBuilder(const cv::Mat& image);
    // A BGR picture of one colour (blue, green, red).
    explicit FrameBuilder(cv::Size size, const cv::Scalar& bgr = cv::Scalar::all(0));

    // A host frame as it is: any layout, main or device memory, its metadata.
    static FrameBuilder fromHost(an::v1::FrameApi frame);
    // A frame without pixels (0 x 0).
    static FrameBuilder empty();
    // A BGR frame in device memory: this build cannot read its pixels.
    static FrameBuilder device(cv::Size size);

    FrameBuilder& stream(std::string streamId);
    FrameBuilder& tag(std::string extraId);
    FrameBuilder& extraValue(int32_t value);
    FrameBuilder& number(uint64_t frameNum);
    FrameBuilder& timeMs(uint64_t timestampMs);
    // Frame number and its time on the clock.
    FrameBuilder& at(uint64_t frameNum, const FrameClock& clock);

    // The detector stage picked the frame for inference (labeled_).
    FrameBuilder& picked(bool value = true);
    // The detector ran on the frame and found these (detected_ set).
    FrameBuilder& detected(std::vector<an::core::Detection> detections = {});

    // Track records of this frame, placed as the tracker step places them:
    // active Car/Bicycle/Motorcycle records into the vehicle list (speed
    // limited to -1..450 km/h), active Person/Animal records into the list of
    // other road users, both into allTracks_, then the lost records (lost
    // set) and the finished ones (finished set, lost clear) into allTracks_
    // only. Each active record with history also gives one filtered detection
    // (its newest box, class and confidence), as the tracker step writes them.
    FrameBuilder& tracks(std::vector<an::core::TrackMetainfo> records);

    // The frame's copy of the stream's calibration (none by default).
    FrameBuilder& calibration(const an::core::GroundCalibration& calibration);
    FrameBuilder& calibration(const std::shared_ptr<an::core::GroundCalibration>& calibration);

    // A new frame; the builder can go on making more.
    FramePtr build() const;

private:
    explicit FrameBuilder(an::v1::FrameApi frame);

    an::v1::FrameApi frame_;
    std::optional<std::string> streamId_;
    std::optional<std::string> extraId_;
    std::optional<int32_t> extraValue_;
    std::optional<uint64_t> frameNum_;
    std::optional<uint64_t> timestampMs_;
    bool picked_ = false;
    bool detected_ = false;
    std::vector<an::core::Detection> detections_;
    std::optional<std::vector<an::core::TrackMetainfo>> tracks_;
    an::core::GroundCalibration calibration_;
};

// Shorthands used by the stage tests.
inline FramePtr makeDeviceCore(int cols, int rows, uint64_t frameNum, uint64_t timestampMs) {
    return FrameBuilder::device(cv::Size(cols, rows)).number(frameNum).timeMs(timestampMs).build();
}
inline FramePtr makeEmptyCore(uint64_t frameNum, uint64_t timestampMs) {
    return FrameBuilder::empty().number(frameNum).timeMs(timestampMs).build();
}

}  // namespace an::test
