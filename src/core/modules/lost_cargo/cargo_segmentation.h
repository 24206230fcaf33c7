#pragma once

// The first stage of the lost-cargo analytic: finds foreground blobs that
// stand still inside the zones, without the detector.
//
// On every processed frame it works on the frame's gray image at a reduced
// scale (0.5): pixels that changed since the previous processed frame and the
// boxes of detected road users form a motion mask that the background models
// must not learn; two masked Gaussian-mixture subtractors learn a blend of the
// image and its gradient and the inverse of that blend; their joint
// foreground is cleaned, cut into connected components, and the components
// that are small, lie in a zone and touch no recent detection are followed
// with a BoxTracker. A track that has stood still gives a region, reported for
// 1.4 s of frame time.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include "api/detail/core_aliases.h"
#include "src/core/modules/common/analytic_params_internal.h"
#include "src/core/modules/lost_cargo/box_tracker.h"
#include "src/core/modules/lost_cargo/mog_substractor.h"

namespace an::core {

class FrameCore;

// A still object: a fresh id, its box in frame pixels and the frame time (s)
// at which it was found (for an ended object: when it ended).
struct CargoRegion {
    std::string id;
    cv::Rect2f box;
    double time = 0.0;
};

// Kept detections of the last processed frames, oldest first (boxes in frame
// pixels).
using DetectionHistory = std::deque<std::vector<Detection>>;

// True when a detection of any frame of the history with a score above 0.5
// overlaps the box with a positive width and height.
bool overlapsRecentDetection(const cv::Rect2f& box, const DetectionHistory& history);

// True when the centre of the track's last box lies 2 px or more from the
// centre of the box two entries before it; false for a history of fewer than
// three entries.
bool trackHasMoved(const BoxTrack& track);

// Not thread-safe: the lost-cargo analytic calls it on its own thread, under
// its mutex.
class CargoSegmentation {
public:
    // `scale` is the working scale of all images (the analytic uses 0.5).
    // Warnings go to `logger`, or to the default logger when it is null.
    explicit CargoSegmentation(float scale, std::shared_ptr<spdlog::logger> logger = nullptr);

    // One processed frame: returns the live regions (boxes in frame pixels).
    // The first frame (and the first after a change of frame size, which
    // starts the models, the tracker and the regions again with one warning)
    // is only stored. More than 100 counted components pause the tracking for
    // 450 frame numbers and remove all tracks. A frame too small to keep a
    // pixel at the working scale gives no regions and changes nothing; the
    // frame's own errors (no pixels, device memory) pass to the caller.
    std::vector<CargoRegion> findStaticRegions(const std::shared_ptr<FrameCore>& frame,
                                               const DetectionHistory& history);

    // The component boxes (at the working scale) of the cleaned foreground of
    // the current image; updates both background models.
    std::vector<cv::Rect> segment();

    // The motion mask of the current image: 255 where it changed since the
    // previous one (cleaned), and over the newest frame's detections (a
    // person also over the ground around its feet).
    void updateMotionMask(const DetectionHistory& history);

    // Updates both background models with the image and its inverse, both
    // masked with the motion mask (three updates per call during the first
    // 20 calls), and writes the union of their foregrounds to `foreground`.
    void cargoForegroundMask(const cv::Mat& image, cv::Mat& foreground, cv::Mat& inverseForeground);

    // A track stands still: matched in the last update, at least 5 entries,
    // not moved, clear of recent detections, and not overlapping (IoU above
    // 0.1 with 10 px pads) a live region.
    bool isStaticTrack(const BoxTrack& track, const DetectionHistory& history) const;

    // Starts everything again: models, images, tracker, regions and the pause
    // are dropped, and the next frame, whatever its size, is only stored
    // (without the warning of a size change). The zones stay.
    void restart();

    // What the analytic reads and assigns.
    bool paused() const { return paused_; }
    const cv::Mat& current() const { return current_; }
    float scale() const { return scale_; }
    std::vector<RoadLane>& zones() { return zones_; }

    // For inspection.
    const cv::Mat& motionMask() const { return motionMask_; }
    // The union of both models' foregrounds and its cleaned form (components
    // are taken from the latter), as of the last call that segmented.
    const cv::Mat& foreground() const { return foreground_; }
    const cv::Mat& closed() const { return closed_; }
    const BoxTracker& tracker() const { return tracker_; }
    uint64_t resumeFrameNum() const { return resumeFrameNum_; }

private:

    std::vector<RoadLane> zones_;
    cv::Mat blurred_;
    bool paused_ = false;
    float scale_;
    BoxTracker tracker_;
    std::shared_ptr<cv::BackgroundSubtractorMaskMOG2Impl> subtractor_;
    std::shared_ptr<cv::BackgroundSubtractorMaskMOG2Impl> inverseSubtractor_;
    cv::Mat smallKernel_;
    cv::Mat largeKernel_;
    cv::Mat previous_;
    cv::Mat current_;
    cv::Mat foreground_;
    cv::Mat inverseForeground_;
    cv::Mat closed_;
    cv::Mat inverted_;
    uint64_t resumeFrameNum_ = 0;
    uint64_t warmupCount_ = 0;
    cv::Mat motionMask_;
    std::unordered_map<std::string, CargoRegion> regions_;
    // Size of the frames the models were built for (0 x 0 before the first).
    cv::Size frameSize_;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace an::core
