#pragma once

// Synthetic sequences for the tracker step: textured objects moving over a
// black (detector scenes) or textured (hand-made detections) background at 25
// frames per second, host frames made from them, and the tiny test networks.

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/logger.h>

#include "api/frame_api.h"
#include "src/core/frame/frame_core.h"
#include "src/core/frame/mat_core.h"
#include "src/core/nn/classifier.h"
#include "src/core/nn/network.h"
#include "src/core/frame/ground_calibration.h"
#include "support/core_frames.h"
#include "support/log_capture.h"
#include "support/synthetic_images.h"
#include "support/test_models.h"

namespace trackerstep_test {

using an::core::Detection;
using an::core::FrameCore;
using an::core::GroundCalibration;
using an::test::makeDeviceCore;
using an::test::makeEmptyCore;
using an::v1::FrameApi;
using FramePtr = std::shared_ptr<FrameCore>;

constexpr double kFps = 25.0;

// Frame time of frame i in milliseconds (40 ms apart).
inline uint64_t msOfFrame(int i) { return static_cast<uint64_t>(std::llround(i * 1000.0 / kFps)); }

// Gray level that the test vehicle-type model reads as vehicle class k (the
// vote classifies crops of gray images, so every channel carries it).
inline double grayLevelOfClass(int k) { return k * 255.0 / 22.0; }

// A texture whose values spread +-spread around the given mean, shifted so
// that its mean is the given one (as float).
inline cv::Mat textureAround(cv::Size size, uint64_t seed, double mean, double spread, int grain) {
    cv::Mat values;
    an::test::makeTexture(size, seed, 1.2, grain).convertTo(values, CV_32F, 2.0 * spread / 255.0, -spread);
    values += cv::Scalar(mean - cv::mean(values)[0]);
    return values;
}

// A red car for the tiny detector (red only, so that it is a car) whose gray
// image averages the level of vehicle class k (gray = 0.299 red): random
// cells of 8 x 8 pixels, darker or brighter by 100 red levels, softened so
// that the tracker finds corners in them at any working scale and position.
inline cv::Mat makeRedCar(cv::Size size, int vehicleClass, uint64_t seed) {
    constexpr int kCell = 8;
    const double red = grayLevelOfClass(vehicleClass) / 0.299;
    cv::Mat cells((size.height + kCell - 1) / kCell, (size.width + kCell - 1) / kCell, CV_32F);
    cv::RNG rng(seed);
    for (int r = 0; r < cells.rows; ++r) {
        for (int c = 0; c < cells.cols; ++c) cells.at<float>(r, c) = rng.uniform(0, 2) == 0 ? -100.0f : 100.0f;
    }
    cv::Mat values;
    cv::resize(cells, values, cv::Size(cells.cols * kCell, cells.rows * kCell), 0, 0, cv::INTER_NEAREST);
    cv::GaussianBlur(values(cv::Rect(cv::Point(0, 0), size)), values, cv::Size(0, 0), 1.5);
    values += cv::Scalar(red - cv::mean(values)[0]);
    cv::Mat redChannel;
    values.convertTo(redChannel, CV_8U);
    const cv::Mat zero = cv::Mat::zeros(size, CV_8UC1);
    cv::Mat bgr;
    cv::merge(std::vector<cv::Mat>{zero, zero, redChannel}, bgr);
    return bgr;
}

// A gray object whose mean level is that of vehicle class k.
inline cv::Mat makeGrayObject(cv::Size size, int vehicleClass, uint64_t seed) {
    cv::Mat object;
    textureAround(size, seed, grayLevelOfClass(vehicleClass), 40.0, 1).convertTo(object, CV_8U);
    return object;
}

// An object moving at constant velocity (full-frame pixels per frame).
struct Mover {
    cv::Mat image;  // same type as the scene
    cv::Point2d origin;
    cv::Point2d velocity;
    int32_t classId = 0;
    int visibleUntil = 1 << 30;  // frames from this one on do not show it

    cv::Rect boxAt(int frame) const {
        const cv::Point2d p = origin + velocity * frame;
        return cv::Rect(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)), image.cols,
                        image.rows);
    }
    bool visibleAt(int frame) const { return frame < visibleUntil; }
};

// A background with moving objects; later objects are drawn over earlier ones.
class Scene {
public:
    explicit Scene(cv::Mat background) : background_(std::move(background)) {}

    Mover& add(cv::Mat image, cv::Point2d origin, cv::Point2d velocity, int32_t classId = 0) {
        movers_.push_back(Mover{std::move(image), origin, velocity, classId});
        return movers_.back();
    }

    cv::Mat render(int frame) const {
        cv::Mat image = background_.clone();
        for (const Mover& m : movers_) {
            if (m.visibleAt(frame)) an::test::pasteClipped(m.image, m.boxAt(frame).tl(), image);
        }
        return image;
    }

    // Detections of the visible objects, as the detector would give them.
    std::vector<Detection> detections(int frame, float score = 0.9f) const {
        std::vector<Detection> result;
        const cv::Rect bounds(cv::Point(0, 0), background_.size());
        for (const Mover& m : movers_) {
            if (!m.visibleAt(frame)) continue;
            const cv::Rect clipped = m.boxAt(frame) & bounds;
            if (clipped.empty()) continue;
            result.emplace_back(cv::Rect2f(clipped), m.classId, score, static_cast<uint64_t>(frame),
                                msOfFrame(frame));
        }
        return result;
    }

    const std::vector<Mover>& movers() const { return movers_; }
    cv::Size size() const { return background_.size(); }

private:
    cv::Mat background_;
    std::vector<Mover> movers_;
};

// A frame of the stream "s1" from a BGR or gray image.
inline FramePtr makeFrame(const cv::Mat& image, uint64_t frameNum, uint64_t timestampMs) {
    return an::test::FrameBuilder(image).number(frameNum).timeMs(timestampMs).build();
}

// Marks the frame as detected with the given detections.
inline void setDetections(FrameCore& frame, std::vector<Detection> detections) {
    frame.metainfo_.detected_ = true;
    frame.metainfo_.detections_ = std::move(detections);
}

// A calibration of a road seen straight from above: metres per pixel along x
// and y, given in pixels.
inline std::shared_ptr<GroundCalibration> topDownCalibration(float metresPerPixelX, float metresPerPixelY) {
    auto host = std::make_shared<an::v1::GroundCalibration>();
    host->homography = {metresPerPixelX, 0, 0, 0, metresPerPixelY, 0, 0, 0, 1};
    host->normalized = false;
    return std::make_shared<GroundCalibration>(host);
}

// The same given in fractions of the frame: the frame spans width x height
// metres whatever its size in pixels.
inline std::shared_ptr<GroundCalibration> normalisedTopDownCalibration(float widthMetres, float heightMetres) {
    auto host = std::make_shared<an::v1::GroundCalibration>();
    host->homography = {widthMetres, 0, 0, 0, heightMetres, 0, 0, 0, 1};
    host->normalized = true;
    return std::make_shared<GroundCalibration>(host);
}

// Metres per pixel along x of a calibration's homography (0 when it has none).
inline double metresPerPixelX(const GroundCalibration& calibration) {
    if (calibration.homography().empty()) return 0.0;
    cv::Mat h;
    calibration.homography().convertTo(h, CV_64F);
    return h.at<double>(0, 0) / h.at<double>(2, 2);
}

// The stream's vehicle-type network from the generated test models.
inline std::shared_ptr<an::core::CarClassifier> makeCarClassifier() {
    return std::make_shared<an::core::CarClassifier>(an::core::makeNetworkSettings(
        an::test::TestModels::get().networksFolder(), an::test::TestModels::kVehicleType, 128, 128));
}

inline cv::Point2f centre(const cv::Rect2f& box) {
    return cv::Point2f(box.x + 0.5f * box.width, box.y + 0.5f * box.height);
}

}  // namespace trackerstep_test
