#pragma once

#include <cstdint>

#include <opencv2/core.hpp>
#include <opencv2/core/cuda.hpp>

namespace OptFlowTracker {

// A non-owning view of an 8-bit gray frame, passed between the tracker and its
// components. The pixels belong to whoever made the view; the view stays valid
// as long as they do. A view with width or height 0 is an empty frame.
struct ImageView {
    int32_t width = 0;
    int32_t height = 0;
    uint8_t* data = nullptr;
    int32_t step = 0;       // distance between rows, in pixels (= bytes for 8-bit)
    int32_t on_device = 0;  // 0 main memory, 1 device memory

    ImageView() = default;

    // View of a CV_8UC1 matrix (no copy). An empty matrix gives an empty view;
    // a matrix of another type gives a view whose fields are all 0.
    explicit ImageView(const cv::Mat& image);

    // View of a device matrix: on_device is 1. This build cannot read device
    // memory; the components print their message for such a view and give no
    // result.
    explicit ImageView(const cv::cuda::GpuMat& image);

    // An empty view flagged as device memory (what a component shows while its
    // input is a device frame).
    static ImageView emptyDevice();

    bool empty() const { return width <= 0 || height <= 0 || data == nullptr; }
    bool isDevice() const { return on_device != 0; }

    // CV_8UC1 header over the pixels with the view's row step, without a copy;
    // an empty matrix for a device view or an empty view.
    cv::Mat toMat() const;

    // Device-matrix header over the pixels of a device view; an empty device
    // matrix otherwise.
    cv::cuda::GpuMat toGpuMat() const;
};

}  // namespace OptFlowTracker
