/*
 * Turns a picture or host frame into the FrameCore that internal stages receive. Each setter only
 * records a value in an optional or flag and returns the builder, so calls chain in any order.
 * build() copies the stored FrameApi and fills metadata, using defaults for anything never set. It
 * then sorts any track records into active, lost and finished lists and writes them through
 * placeTrackRecords. The builder is never changed by build(), so one builder can make a whole run
 * of frames.
 */
#include "support/core_frames.h"

#include <cmath>
#include <utility>

#include "src/core/frame/mat_core.h"
#include "src/core/tracking/tracker_analytic.h"

namespace an::test {

using an::core::Detection;
using an::core::TrackMetainfo;
using an::v1::FrameApi;

// Example: at 25 fps, frame 12 is 12 * 1000 / 25 = 480 ms after originMs. At 30 fps, frame 1 is
// 33.33 ms, which llround turns into 33.
uint64_t FrameClock::ms(uint64_t frameNum) const {
    return originMs + static_cast<uint64_t>(std::llround(static_cast<double>(frameNum) * 1000.0 / fps));
}

FrameBuilder::FrameBuilder(FrameApi frame) : frame_(std::move(frame)) {}

FrameBuilder::FrameBuilder(const cv::Mat& image) : frame_(an::core::frameFromMat(image)) {}

FrameBuilder::FrameBuilder(cv::Size size, const cv::Scalar& bgr)
    : FrameBuilder(cv::Mat(size, CV_8UC3, bgr)) {}

FrameBuilder FrameBuilder::fromHost(FrameApi frame) {
    FrameBuilder builder{std::move(frame)};
    // A host frame keeps its own metadata unless a setter replaces it.
    builder.streamId_ = builder.frame_.streamId;
    builder.extraId_ = builder.frame_.extraId;
    builder.extraValue_ = builder.frame_.extraValue;
    builder.frameNum_ = builder.frame_.frameNum;
    builder.timestampMs_ = builder.frame_.timestampMs;
    return builder;
}

FrameBuilder FrameBuilder::empty() { return FrameBuilder{FrameApi()}; }

FrameBuilder FrameBuilder::device(cv::Size size) {
    // The byte count is multiplied in 64 bits, so large sizes cannot overflow int; 640 x 480 gives
    // 921600 bytes.
    const auto bytes = static_cast<uint64_t>(size.width) * static_cast<uint64_t>(size.height) * 3;
    return FrameBuilder{FrameApi(size.width, size.height, an::v1::ImageFormat::BGR, an::v1::FrameBuffer(bytes), 0, 0,
                                 0, an::v1::DeviceType::GPU)};
}

FrameBuilder& FrameBuilder::stream(std::string streamId) {
    streamId_ = std::move(streamId);
    return *this;
}

FrameBuilder& FrameBuilder::tag(std::string extraId) {
    extraId_ = std::move(extraId);
    return *this;
}

FrameBuilder& FrameBuilder::extraValue(int32_t value) {
    extraValue_ = value;
    return *this;
}

FrameBuilder& FrameBuilder::number(uint64_t frameNum) {
    frameNum_ = frameNum;
    return *this;
}

FrameBuilder& FrameBuilder::timeMs(uint64_t timestampMs) {
    timestampMs_ = timestampMs;
    return *this;
}

FrameBuilder& FrameBuilder::at(uint64_t frameNum, const FrameClock& clock) {
    return number(frameNum).timeMs(clock.ms(frameNum));
}

FrameBuilder& FrameBuilder::picked(bool value) {
    picked_ = value;
    return *this;
}

FrameBuilder& FrameBuilder::detected(std::vector<Detection> detections) {
    detected_ = true;
    detections_ = std::move(detections);
    return *this;
}

FrameBuilder& FrameBuilder::tracks(std::vector<TrackMetainfo> records) {
    tracks_ = std::move(records);
    return *this;
}

FrameBuilder& FrameBuilder::calibration(const an::core::GroundCalibration& calibration) {
    calibration_ = calibration;
    return *this;
}

FrameBuilder& FrameBuilder::calibration(const std::shared_ptr<an::core::GroundCalibration>& calibration) {
    // A null pointer gives a default-constructed calibration, the same as never calling
    // calibration().
    calibration_ = calibration ? *calibration : an::core::GroundCalibration();
    return *this;
}

FramePtr FrameBuilder::build() const {
    FrameApi frame = frame_;  // shares the pixels
    // Every field not set on the builder falls back to its default here: "s1", 0, 0, 0 ms, "tag".
    frame.setMetadata(streamId_.value_or("s1"), frameNum_.value_or(0), extraValue_.value_or(0),
                      timestampMs_.value_or(0), extraId_.value_or("tag"));
    auto core = std::make_shared<an::core::FrameCore>(std::move(frame));
    core->labeled_ = picked_;
    an::core::Metainfo& meta = core->metainfo_;
    meta.detected_ = detected_;
    meta.detections_ = detections_;
    meta.calibration_ = calibration_;
    // Without a tracks() call the track lists are left as FrameCore makes them; an empty vector
    // still goes through placeTrackRecords.
    if (tracks_) {
        std::vector<TrackMetainfo> active;
        std::vector<TrackMetainfo> lost;
        std::vector<TrackMetainfo> finished;
        for (const TrackMetainfo& record : *tracks_) {
            // lost is tested first, so a record with both lost and finished set counts as lost.
            if (record.lost) {
                lost.push_back(record);
            } else if (record.finished) {
                finished.push_back(record);
            } else {
                if (!record.historyEmpty()) {
                    const auto newest = record.getHistoryBack();
                    // Only active records give a filtered detection, made from the newest history
                    // entry's box, score and frame number.
                    meta.filteredDetections_.emplace_back(newest.box, record.classId, newest.score, newest.frameNum,
                                                          0);
                }
                active.push_back(record);
            }
        }
        an::core::placeTrackRecords(meta, std::move(active), std::move(lost), std::move(finished));
    }
    return core;
}

}  // namespace an::test
