#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "optflowtracker/tracker/src/image_view.h"

namespace OptFlowTracker {

// The points of one optical-flow run: the feature points of several tracks
// one after the other, each track's index range under its key, and per point
// the position found in the current frame, a status byte and the
// Lucas-Kanade error.
struct FlowBatch {
    std::vector<cv::Point2f> prevPoints;
    std::vector<cv::Point2f> nextPoints;
    std::vector<uchar> status;
    std::vector<float> errors;
    std::unordered_map<uint64_t, std::pair<int32_t, int32_t>> ranges;  // key -> [first, end)

    // Appends the points and records their range under the key (a later range
    // of the same key replaces the earlier one).
    void addPoints(const std::vector<cv::Point2f>& points, uint64_t key);

    // Clears both outputs, then appends, for each point of the key in order
    // whose flow succeeded with an error of at most maxError, its previous and
    // its next position. False when the key was never added.
    bool getPoints(uint64_t key, float maxError, std::vector<cv::Point2f>& previous,
                   std::vector<cv::Point2f>& next) const;
};

// Pyramidal Lucas-Kanade flow for a FlowBatch.
//
// Pyramid cache: in the fast mode the pyramid of the current frame is kept and
// serves as the previous frame's pyramid of the next call, so every frame's
// pyramid is built once. The cache is keyed by `callCounter`, a number the
// caller (the tracker) advances by exactly one per tracking call, NOT the
// host's frame number (which may repeat or restart). Calls with the same
// counter must pass the same two frames and share both pyramids; a call with
// counter n + 1 must pass as `previous` the frame that was `current` at n. A
// counter that skips a value (a frame on which no flow ran), or a frame size
// change, makes the cache rebuild both pyramids, so the flow never runs against
// a stale pyramid.
class Opticalflow {
public:
    static constexpr int32_t kFastMode = 0;  // window 15 x 15, 3 levels, cached pyramids
    static constexpr int32_t kFineMode = 1;  // window 21 x 21, 4 levels, region around the points

    Opticalflow();

    // Fills nextPoints, status and errors of the batch, one entry per entry of
    // prevPoints. Does nothing for a batch without points. A device view prints
    // "Error: Optical flow requried CUDA on compile time" to standard output;
    // it and an empty view give status 0 for every point. Errors of the image
    // library (for instance frames of different sizes) pass through.
    void calc(const ImageView& previous, const ImageView& current, FlowBatch& batch, uint64_t callCounter,
              int32_t mode);

    // Counter of the last calc that had points.
    uint64_t lastFrameNumber() const { return lastFrameNumber_; }

    // Number of pyramids built so far (for diagnostics and tests).
    uint64_t builtPyramids() const { return builtPyramids_; }

private:
    struct CachedPyramid {
        std::vector<cv::Mat> levels;
        uint64_t counter = 0;
        cv::Size size;
        bool valid = false;
    };

    void buildInto(CachedPyramid& slot, const cv::Mat& image, uint64_t counter, cv::Size window, int32_t levels);
    void calcRoi(const cv::Mat& previous, const cv::Mat& current, FlowBatch& batch, cv::Size window,
                 int32_t levels, const cv::TermCriteria& criteria);

    cv::Ptr<cv::SparsePyrLKOpticalFlow> lk_;
    CachedPyramid prevPyramid_;  // previous frame of the call `prevPyramid_.counter`
    CachedPyramid nextPyramid_;  // current frame of the call `nextPyramid_.counter`
    uint64_t lastFrameNumber_ = 0;
    uint64_t builtPyramids_ = 0;
};

}  // namespace OptFlowTracker
