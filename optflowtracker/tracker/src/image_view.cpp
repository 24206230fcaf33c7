/*
 * Builds non-owning views over host or device 8-bit matrices and turns them back into matrix
 * headers. Each conversion back refuses the other memory kind, so a host view never yields a
 * device header and a device view never yields a host one.
 */
#include "optflowtracker/tracker/src/image_view.h"

namespace OptFlowTracker {

ImageView::ImageView(const cv::Mat& image) {
    // A rejected matrix leaves every field at its default, so the view reads as empty and as host
    // memory.
    if (image.empty() || image.type() != CV_8UC1 || image.dims != 2) {
        return;
    }
    width = image.cols;
    height = image.rows;
    data = const_cast<uint8_t*>(image.ptr<uint8_t>());
    step = static_cast<int32_t>(image.step1());
}

ImageView::ImageView(const cv::cuda::GpuMat& image) {
    // The flag is set before the type check, so a rejected device matrix still gives an empty view
    // marked as device memory.
    on_device = 1;
    if (image.empty() || image.type() != CV_8UC1) {
        return;
    }
    width = image.cols;
    height = image.rows;
    data = const_cast<uint8_t*>(image.ptr<uint8_t>());
    step = static_cast<int32_t>(image.step1());
}

ImageView ImageView::emptyDevice() {
    ImageView view;
    view.on_device = 1;
    return view;
}

cv::Mat ImageView::toMat() const {
    if (isDevice() || empty()) {
        return cv::Mat();
    }
    return cv::Mat(height, width, CV_8UC1, data, static_cast<size_t>(step));
}

cv::cuda::GpuMat ImageView::toGpuMat() const {
    if (!isDevice() || empty()) {
        return cv::cuda::GpuMat();
    }
    return cv::cuda::GpuMat(height, width, CV_8UC1, data, static_cast<size_t>(step));
}

}  // namespace OptFlowTracker
