/*
 * Downscales gray frames to the tracker's working scale and scales detection boxes by the same
 * factor. resize writes each new reduction into the older buffer and then swaps, so the current
 * and previous views always hold the last two reductions without reallocating. A device frame only
 * sets a flag that turns both views into empty device views.
 */
#include "optflowtracker/tracker/src/frame_adapter.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "optflowtracker/tracker/src/optflow_faster_pyramids.h"
#include "optflowtracker/tracker/src/timed_block.h"

namespace OptFlowTracker {

FrameAdapter::FrameAdapter(float scale) : scale_(scale) {
    // The negated test also rejects NaN.
    if (!(scale > 0.0f && scale <= 1.0f)) {
        throw std::invalid_argument("FrameAdapter: scale should be in range (0; 1]");
    }
}

void FrameAdapter::resize(const ImageView& frame) {
    TimedBlock timing("resize", __FILE__, __LINE__);

    if (frame.isDevice()) {
        deviceInput_ = true;
        // One write, so that the lines of trackers working at once do not mix.
        std::cout << "FrameAdapter: no implementation! Compile with CUDA!\n" << std::flush;
        return;
    }
    deviceInput_ = false;

    const cv::Mat source = frame.toMat();
    const float d = 1.0f / scale_;
    const float f = std::round(d);
    // For example, scale 0.5 gives d = 2 and takes the integer path, while 0.4 gives 2.5 and falls
    // to bilinear resizing.
    if (std::fabs(d - f) < 0.001f) {
        const int factor = static_cast<int>(f);
        // The reduced size rounds down; for example, 481 rows at factor 2 give 240.
        previous_.create(source.rows / factor, source.cols / factor, CV_8UC1);
        if (!source.empty()) {
            fastDownscale(source.ptr<uint8_t>(), source.rows, source.cols, source.step, previous_.step,
                          previous_.ptr<uint8_t>(), factor, true);
        }
    } else if (source.empty()) {
        previous_.release();
    } else {
        // An empty target size makes cv::resize use the scale_ factors for both axes.
        cv::resize(source, previous_, cv::Size(), scale_, scale_, cv::INTER_LINEAR);
    }
    std::swap(previous_, current_);
}

ImageView FrameAdapter::currentView() const {
    return deviceInput_ ? ImageView::emptyDevice() : ImageView(current_);
}

ImageView FrameAdapter::previousView() const {
    return deviceInput_ ? ImageView::emptyDevice() : ImageView(previous_);
}

std::vector<Detection> FrameAdapter::scaleDetections(std::vector<Detection> detections) const {
    for (auto& d : detections) {
        d.box.x *= scale_;
        d.box.y *= scale_;
        d.box.width *= scale_;
        d.box.height *= scale_;
    }
    return detections;
}

}  // namespace OptFlowTracker
