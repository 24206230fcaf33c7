#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "optflowtracker/tracker/src/image_view.h"
#include "optflowtracker/tracker/src/track.h"

namespace OptFlowTracker {

// Optional stage of the tracker: learns from frame differences which parts of
// the scene show no motion over time (an occluding object in front of the
// road, for instance) and tells whether a box lies in such a part. The
// statistics live on a mask 150 pixels wide; three update calls out of four do
// the work.
class OcclusionArea {
public:
    OcclusionArea() = default;

    // Adds the motion between the two frames to the statistics. Empty views and
    // device views are skipped. A change of the frame size starts the
    // statistics again. The tracks are not used.
    void update(const ImageView& previous, const ImageView& current, const std::vector<Track>& tracks);

    // True when more than 10 % of the box (tracking scale) lies in the
    // motionless part of the mask; always false before 10 updates.
    bool isOccluded(const cv::Rect2f& box) const;

    // (150, height * 150 / width) for a frame of that size.
    static cv::Size maskSize(cv::Size frame);

    const cv::Mat& mask() const { return mask_; }
    int32_t updates() const { return updates_; }

private:
    cv::Mat diff_;
    cv::Mat motion_;
    cv::Mat meanMotion_;
    cv::Mat mask_;
    cv::Size frameSize_;
    float scaleX_ = 0.0f;
    float scaleY_ = 0.0f;
    int32_t calls_ = 0;
    int32_t updates_ = 0;
    int32_t period_ = 4;
};

// Where a drop starts in a series (newest first): looks at the first
// min(limit, size) values; the drop starts at the first value below `low`,
// which must come before `maxStart`; the result is the first index after it
// whose value is above `high`. -1 when there is none, or when that index
// directly follows a start that lies 3 or more steps back (a one-step dip).
int32_t findDropStart(const std::vector<float>& values, float low, float high, int32_t maxStart, int32_t limit);

}  // namespace OptFlowTracker
