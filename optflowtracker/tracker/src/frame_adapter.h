#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "optflowtracker/tracker/src/detection.h"
#include "optflowtracker/tracker/src/image_view.h"

namespace OptFlowTracker {

// Brings frames and detections to the tracking scale and keeps the last two
// reduced frames. The two frame buffers alternate, so in steady state a frame
// costs one downscale pass and no allocation.
class FrameAdapter {
public:
    // `scale` is the working scale 1 / b; throws std::invalid_argument unless it
    // lies in (0, 1].
    explicit FrameAdapter(float scale);

    // Reduces the full-size gray frame: by an integer factor with box means when
    // 1 / scale is within 0.001 of an integer, else by bilinear resizing. The
    // result becomes the current frame and the frame that was current becomes
    // the previous one. A device view prints
    // "FrameAdapter: no implementation! Compile with CUDA!" to standard output
    // and leaves both views empty device views until the next main-memory frame.
    // Errors of the image library pass through.
    void resize(const ImageView& frame);

    // Views of the reduced current and previous frames, valid until the next
    // resize; the previous view is empty before the second call.
    ImageView currentView() const;
    ImageView previousView() const;

    // Multiplies x, y, width and height of every box by the scale.
    std::vector<Detection> scaleDetections(std::vector<Detection> detections) const;

    float scale() const { return scale_; }

private:
    cv::Mat current_;
    cv::Mat previous_;
    float scale_;
    bool deviceInput_ = false;
};

}  // namespace OptFlowTracker
