/*
 * Runs pyramidal Lucas-Kanade flow for points gathered from many callers in one batch. FlowBatch
 * keeps each caller's points in one shared list under a key; after a run, getPoints returns that
 * key's successful point pairs. Opticalflow::calc fills the batch's nextPoints, status and errors.
 * The coarse mode reuses image pyramids cached by frame counter across calls, while the fine mode
 * tracks on a region cropped around the points. Empty views and device views give a result in
 * which every point failed.
 */
#include "optflowtracker/tracker/src/optflow.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "benchmark/qbenchmark.h"
#include "optflowtracker/tracker/src/optflow_faster_pyramids.h"
#include "optflowtracker/tracker/src/rect_rounding.h"

namespace OptFlowTracker {

namespace {

// Passed as OpenCV's minimum-eigenvalue threshold in both modes; points whose window falls below
// it are reported as failed.
constexpr double kMinEigThreshold = 1e-4;

}  // namespace

void FlowBatch::addPoints(const std::vector<cv::Point2f>& points, uint64_t key) {
    // Each key records the half-open range [first, first + size) into prevPoints. Adding the same
    // key again replaces its range while the earlier points stay in the list.
    const auto first = static_cast<int32_t>(prevPoints.size());
    ranges[key] = {first, first + static_cast<int32_t>(points.size())};
    prevPoints.insert(prevPoints.end(), points.begin(), points.end());
}

bool FlowBatch::getPoints(uint64_t key, float maxError, std::vector<cv::Point2f>& previous,
                          std::vector<cv::Point2f>& next) const {
    previous.clear();
    next.clear();
    const auto it = ranges.find(key);
    if (it == ranges.end()) {
        return false;
    }
    // Negative bounds are clamped to 0 before use.
    const size_t end = static_cast<size_t>(std::max(it->second.second, 0));
    for (size_t i = static_cast<size_t>(std::max(it->second.first, 0)); i < end; ++i) {
        // An index without a flow result (no run yet) counts as failed.
        if (i >= prevPoints.size() || i >= nextPoints.size() || i >= status.size() || i >= errors.size()) {
            continue;
        }
        // Example: with maxError 10, a point with status 1 and error 12 is dropped. previous and
        // next always stay paired index for index.
        if (status[i] == 1 && errors[i] <= maxError) {
            previous.push_back(prevPoints[i]);
            next.push_back(nextPoints[i]);
        }
    }
    return true;
}

Opticalflow::Opticalflow()
    : lk_(cv::SparsePyrLKOpticalFlow::create(cv::Size(15, 15), 3,
                                             cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01),
                                             0, kMinEigThreshold)) {}

void Opticalflow::calc(const ImageView& previous, const ImageView& current, FlowBatch& batch, uint64_t callCounter,
                       int32_t mode) {
    if (batch.prevPoints.empty()) {
        return;
    }
    // Any mode other than kFineMode uses the coarse settings.
    const bool fine = mode == kFineMode;
    const cv::Size window = fine ? cv::Size(21, 21) : cv::Size(15, 15);
    const int32_t levels = fine ? 4 : 3;
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, fine ? 20 : 10, 0.03);
    // Recorded before the early exits below, so a failed call updates it too.
    lastFrameNumber_ = callCounter;

    // In the all-failed shape, next equals previous and every status and error is 0, so getPoints
    // returns no pairs for any key.
    auto noResult = [&batch] {
        batch.nextPoints = batch.prevPoints;
        batch.status.assign(batch.prevPoints.size(), 0);
        batch.errors.assign(batch.prevPoints.size(), 0.0f);
    };
    if (previous.isDevice() || current.isDevice()) {
        // One write, so that the lines of trackers working at once do not mix.
        std::cout << "Error: Optical flow requried CUDA on compile time\n" << std::flush;
        noResult();
        return;
    }
    if (previous.empty() || current.empty()) {
        noResult();
        return;
    }
    const cv::Mat prevImage = previous.toMat();
    const cv::Mat curImage = current.toMat();

    // The fine mode bypasses the pyramid cache and the stored flow object.
    if (levels == 4) {
        calcRoi(prevImage, curImage, batch, window, levels, criteria);
        return;
    }

    if (lk_->getWinSize() != window) lk_->setWinSize(window);
    if (lk_->getMaxLevel() != levels) lk_->setMaxLevel(levels);
    // Written before every run: OpenCV's sparse flow object squares the epsilon
    // it stores on each calc, so criteria set once would shrink to 0 after two
    // calls and every point would run all iterations.
    cv::TermCriteria wanted = criteria;  // the setter takes a non-const reference
    lk_->setTermCriteria(wanted);

    {
        QBenchmark::BenchmarkScope scope("prepare_pyramids");
        // When both pyramids were already built for this counter and these sizes, a repeated call
        // on the same frame pair reuses them untouched.
        const bool haveBoth = nextPyramid_.valid && nextPyramid_.counter == callCounter &&
                              nextPyramid_.size == curImage.size() && prevPyramid_.valid &&
                              prevPyramid_.counter == callCounter && prevPyramid_.size == prevImage.size();
        if (!haveBoth) {
            // Example: pyramids built at counter 7, then a call with counter 8 and a same-size
            // previous frame. The old next pyramid becomes the previous one, so only the current
            // frame is built.
            if (nextPyramid_.valid && nextPyramid_.counter + 1 == callCounter &&
                nextPyramid_.size == prevImage.size()) {
                // The current frame of the last call is this call's previous
                // frame; the old previous pyramid's buffers take the new one.
                std::swap(prevPyramid_, nextPyramid_);
                prevPyramid_.counter = callCounter;
            } else {
                buildInto(prevPyramid_, prevImage, callCounter, window, levels);
            }
            buildInto(nextPyramid_, curImage, callCounter, window, levels);
        }
    }

    QBenchmark::BenchmarkScope scope("calc");
    lk_->calc(prevPyramid_.levels, nextPyramid_.levels, batch.prevPoints, batch.nextPoints, batch.status,
              batch.errors);
}

void Opticalflow::buildInto(CachedPyramid& slot, const cv::Mat& image, uint64_t counter, cv::Size window,
                            int32_t levels) {
    // Marked invalid first, so a build that does not finish leaves a slot that fails every reuse
    // check in calc.
    slot.valid = false;
    ++builtPyramids_;
    // The view's pixels belong to the caller and change after the call, so
    // level 0 is always copied into the cache (never shared with the input).
    buildOpticalFlowPyramidFast(image, slot.levels, window, levels, true, false);
    slot.counter = counter;
    slot.size = image.size();
    slot.valid = true;
}

void Opticalflow::calcRoi(const cv::Mat& previous, const cv::Mat& current, FlowBatch& batch, cv::Size window,
                          int32_t levels, const cv::TermCriteria& criteria) {
    // s is 2^levels, 16 for the fine mode. Example: bounds.x = 100 with window 21 gives floor(6.25
    // - 11.5) x 16 = -96, and a bounds width of 40 gives ceil(2.5 + 21) x 16 = 384. The result
    // then goes to roundAndClip with the frame rectangle.
    const double s = static_cast<double>(1 << levels);
    const cv::Rect bounds = cv::boundingRect(batch.prevPoints);
    const double x0 = std::floor(bounds.x / s - (window.width * 0.5 + 1.0)) * s;
    const double y0 = std::floor(bounds.y / s - (window.height * 0.5 + 1.0)) * s;
    const double width = std::ceil(bounds.width / s + window.width) * s;
    const double height = std::ceil(bounds.height / s + window.height) * s;
    const cv::Rect roi = roundAndClip(x0, y0, width, height, cv::Rect(0, 0, previous.cols, previous.rows));
    // An empty region leaves the batch in the same all-failed shape as calc's failures.
    if (roi.empty()) {
        batch.nextPoints = batch.prevPoints;
        batch.status.assign(batch.prevPoints.size(), 0);
        batch.errors.assign(batch.prevPoints.size(), 0.0f);
        return;
    }

    const cv::Point2f origin(static_cast<float>(roi.x), static_cast<float>(roi.y));
    // Points are shifted into region coordinates for the cropped images and the results are
    // shifted back, so callers always see full-frame positions.
    std::vector<cv::Point2f> moved = batch.prevPoints;
    if (roi.x != 0 || roi.y != 0) {
        for (auto& p : moved) p -= origin;
    }
    // The cropped images are Mat headers over the caller's pixels, not copies, and the fine
    // criteria given by calc apply here.
    cv::calcOpticalFlowPyrLK(previous(roi), current(roi), moved, batch.nextPoints, batch.status, batch.errors,
                             window, levels, criteria, 0, kMinEigThreshold);
    if (roi.x != 0 || roi.y != 0) {
        for (auto& p : batch.nextPoints) p += origin;
    }
}

}  // namespace OptFlowTracker
