/*
 * Keeps a running average of thresholded frame differences on a small mask and inverts it into a
 * map of rarely moving regions. isOccluded measures how much of a box falls into that map, using
 * the scale factors stored when update first seeded the statistics. The file also holds
 * Track::mark_bad_tracking. That function builds newest-first direction and speed series from the
 * track history, uses findDropStart to find where a drop recovers, and flags the newest history
 * points up to that index.
 */
#include "optflowtracker/tracker/src/occlusion_area.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "benchmark/qbenchmark.h"
#include "optflowtracker/tracker/src/motion_utils.h"

namespace OptFlowTracker {

namespace {
constexpr int kMaskWidth = 150;
}

cv::Size OcclusionArea::maskSize(cv::Size frame) {
    if (frame.width <= 0 || frame.height <= 0) return cv::Size(0, 0);
    // Example: a 1920 x 1080 frame gives 150 x 84, since the integer division drops the fraction.
    return cv::Size(kMaskWidth, frame.height * kMaskWidth / frame.width);
}

void OcclusionArea::update(const ImageView& previous, const ImageView& current,
                           const std::vector<Track>& /*tracks*/) {
    if (previous.width <= 0 || previous.height <= 0 || current.width <= 0 || current.height <= 0) return;
    // calls_ counts every call with non-empty views. Calls numbered 0, 4, 8 and so on return here
    // before any work.
    const int32_t call = calls_++;
    if (call % period_ == 0) return;

    QBenchmark::BenchmarkScope scope("occlusion");
    if (!previous.isDevice() && !current.isDevice()) {
        const cv::Size frame(current.width, current.height);
        const cv::Size mask = maskSize(frame);
        if (!meanMotion_.empty() && frame != frameSize_) {
            // One frame size per statistics: a new size starts them again.
            meanMotion_.release();
            mask_.release();
            updates_ = 0;
        }
        // A frame more than 150 times wider than tall gives mask height 0, so no statistics are
        // built.
        if (mask.height > 0) {
            cv::absdiff(previous.toMat(), current.toMat(), diff_);
            // The difference is resized to the mask with linear interpolation; the threshold then
            // turns values above 15 into 255 and all others into 0.
            cv::resize(diff_, motion_, mask, 0, 0, cv::INTER_LINEAR);
            cv::threshold(motion_, motion_, 15, 255, cv::THRESH_BINARY);
            if (meanMotion_.empty()) {
                // The first processed pair seeds the average and fixes the frame size and the
                // box-to-mask factors that isOccluded uses.
                meanMotion_ = motion_.clone();
                frameSize_ = frame;
                scaleX_ = static_cast<float>(kMaskWidth) / static_cast<float>(frame.width);
                scaleY_ = static_cast<float>(mask.height) / static_cast<float>(frame.height);
            } else {
                // Each new frame weighs 1/(k+1). Example: k = 3 gives 0.25 new and 0.75 old. Until
                // k reaches 100 this is close to a plain mean; after that every new frame keeps
                // weight 1/101.
                const int k = std::min(updates_, 100);
                cv::addWeighted(motion_, 1.0 / (k + 1), meanMotion_, static_cast<double>(k) / (k + 1), 0.0,
                                meanMotion_);
            }
            // Mask pixels whose averaged motion is 5 or less become 255 (motionless) and the rest
            // become 0. With per-frame values of 0 or 255, a pixel counts as motionless when it
            // moved in roughly 2 % of frames or fewer.
            cv::threshold(meanMotion_, mask_, 5, 255, cv::THRESH_BINARY_INV);
        }
    }
    // Device frames and zero-height masks also count here, so the 10-update gate in isOccluded can
    // open while mask_ is still empty; its empty check covers that case.
    ++updates_;
}

bool OcclusionArea::isOccluded(const cv::Rect2f& box) const {
    if (updates_ < 10 || mask_.empty()) return false;
    // Left and right round outward while top and bottom round to the nearest row.
    const float left = std::floor(box.x * scaleX_);
    const float top = std::round(box.y * scaleY_);
    const float right = std::ceil((box.x + box.width) * scaleX_);
    const float bottom = std::round((box.y + box.height) * scaleY_);
    if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(right) || !std::isfinite(bottom)) {
        return false;
    }
    // Clamp to the mask in float first so huge boxes cannot overflow the ints.
    const float maxX = static_cast<float>(mask_.cols);
    const float maxY = static_cast<float>(mask_.rows);
    const int x0 = static_cast<int>(std::clamp(left, 0.0f, maxX));
    const int y0 = static_cast<int>(std::clamp(top, 0.0f, maxY));
    const int x1 = static_cast<int>(std::clamp(right, 0.0f, maxX));
    const int y1 = static_cast<int>(std::clamp(bottom, 0.0f, maxY));
    const cv::Rect rect(x0, y0, x1 - x0, y1 - y0);
    if (rect.width <= 0 || rect.height <= 0) return false;
    // Example: a 10 x 4 rectangle with 5 motionless pixels gives 0.125, which is above 0.1, so the
    // box counts as occluded.
    const double share = static_cast<double>(cv::countNonZero(mask_(rect))) / rect.area();
    return share > 0.1;
}

int32_t findDropStart(const std::vector<float>& values, float low, float high, int32_t maxStart, int32_t limit) {
    // The first min(limit, size) values are the only ones searched, both for the start and for the
    // recovery.
    const int32_t n = std::min(limit, static_cast<int32_t>(values.size()));
    int32_t start = -1;
    for (int32_t i = 0; i < n; ++i) {
        if (values[static_cast<size_t>(i)] < low) {
            start = i;
            break;
        }
    }
    if (start < 0 || start >= maxStart) return -1;
    for (int32_t i = start + 1; i < n; ++i) {
        if (values[static_cast<size_t>(i)] > high) {
            // Example with low = high = 0.5 and values 0.9, 0.9, 0.9, 0.9, 0.3, 0.8: the start is
            // 4 and the recovery at 5 directly follows it, so -1 is returned. With the dip at
            // index 1 instead, the recovery index 2 is returned.
            if (i == start + 1 && start > 2) return -1;
            return i;
        }
    }
    return -1;
}

void Track::mark_bad_tracking(const GroundTransform& ground, const ImageView& /*unused*/, int32_t length) {
    const int32_t count = static_cast<int32_t>(history.size());
    // At least `length` history points are needed; up to 2 x length of the newest ones are read,
    // giving one step fewer than points read.
    if (length <= 0) return;
    const int32_t k = std::min(count, 2 * length);
    if (k < length) return;

    QBenchmark::BenchmarkScope scope("mark_bad_tracking");
    std::vector<cv::Point2f> displacements;
    std::vector<float> speeds;
    displacements.reserve(static_cast<size_t>(k));
    speeds.reserve(static_cast<size_t>(k));
    const bool haveGround = !ground.isEmpty();
    for (int32_t i = 1; i < k; ++i) {
        // Index 0 of each series is the step between the two newest history points, so the series
        // run newest first as findDropStart expects.
        const TrackPoint& a = history[static_cast<size_t>(count - i)];
        const TrackPoint& b = history[static_cast<size_t>(count - i - 1)];
        displacements.push_back(a.anchor - b.anchor);
        cv::Point2d pa(a.anchor.x, a.anchor.y);
        cv::Point2d pb(b.anchor.x, b.anchor.y);
        // Without ground calibration the speeds stay in pixels per second. The thresholds below
        // are fractions of the median speed, so either unit can be used.
        if (haveGround) {
            const auto mapped = ground.toGround({pa, pb});
            pa = mapped[0];
            pb = mapped[1];
        }
        const double dt = a.time - b.time;
        // A step with less than 0.1 ms between its frames gets speed 0, which lies below any
        // positive low threshold.
        speeds.push_back(std::fabs(dt) > 0.0001 ? static_cast<float>(cv::norm(pa - pb) / dt) : 0.0f);
    }

    auto unit = [](cv::Point2f v) {
        const float len = std::sqrt(v.x * v.x + v.y * v.y);
        // Vectors shorter than 1e-5 are returned unscaled, so a still step gives a direction
        // product near 0.
        return len >= 1e-5f ? v / len : v;
    };
    const cv::Point2f median = unit(flowPointQuantile(displacements, 0.5f));
    const float medianSpeed = flowQuantile(speeds, 0.5f);
    std::vector<float> directions;
    directions.reserve(displacements.size());
    for (const auto& d : displacements) directions.push_back(median.dot(unit(d)));

    // c is 90 % of the median agreement with the median direction. A step below c starts a drop,
    // and a later step above c ends it.
    const float c = 0.9f * flowQuantile(directions, 0.5f);
    const int32_t dropDirection = findDropStart(directions, c, c, 5, length);
    const int32_t dropSpeed = findDropStart(speeds, 0.6f * medianSpeed, 0.8f * medianSpeed, 5, length);
    // The later of the two recovery indices sets how many newest points are flagged, and -1 from
    // both flags none. Example: dropDirection -1 and dropSpeed 3 flag the 3 newest history points.
    const int32_t marked = std::min(std::max(dropDirection, dropSpeed), count);
    for (int32_t i = 0; i < marked; ++i) {
        history[static_cast<size_t>(count - 1 - i)].bad_tracking = true;
    }
}

}  // namespace OptFlowTracker
