/*
 * Converts between frames and OpenCV matrices: matView lays a non-owning header over a frame's
 * first plane, frameFromMat copies a matrix's pixels into a new frame, and MatCore keeps a frame
 * and such a header together. Every MatCore constructor and assignment rebuilds the header from
 * its own frame rather than copying the other object's header. As a result, the header always
 * views the pixels this object holds.
 */
#include "src/core/frame/mat_core.h"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace an::core {

using an::v1::ImageFormat;

cv::Mat matView(const FrameApi& frame) {
    int type = -1;
    if (frame.format == ImageFormat::BGR || frame.format == ImageFormat::RGB) {
        type = CV_8UC3;
    } else if (frame.format == ImageFormat::GRAY) {
        type = CV_8UC1;
    }
    // Any format other than BGR, RGB and GRAY, a non-positive size or a null plane gives an empty
    // header.
    if (type < 0 || frame.rows <= 0 || frame.cols <= 0 || !frame.planes[0]) return cv::Mat();
    return cv::Mat(frame.rows, frame.cols, type, frame.planes[0],
                   static_cast<size_t>(frame.strides[0]));
}

FrameApi frameFromMat(const cv::Mat& mat) {
    const int type = mat.type();
    if (type != CV_8UC1 && type != CV_8UC3) {
        throw std::runtime_error("Unsupported cv::Mat type for conversion!");
    }
    const bool gray = type == CV_8UC1;
    // A matrix of more than two dimensions reports -1 rows and columns and is
    // refused by the geometry check like an empty one.
    const size_t step = mat.dims == 2 ? mat.step[0] : 0;
    FrameApi frame(mat.cols, mat.rows, gray ? ImageFormat::GRAY : ImageFormat::BGR,
                   static_cast<int32_t>(step <= static_cast<size_t>(INT32_MAX) ? step : 0));
    // Only cols times channels bytes are copied per row, so padding inside the matrix's step is
    // skipped. Rows are read through mat.ptr, which also handles a non-continuous matrix.
    const size_t rowBytes = static_cast<size_t>(mat.cols) * (gray ? 1 : 3);
    for (int r = 0; r < mat.rows; ++r) {
        std::memcpy(frame.planes[0] + static_cast<size_t>(r) * static_cast<size_t>(frame.strides[0]),
                    mat.ptr(r), rowBytes);
    }
    return frame;
}

MatCore::MatCore(FrameApi f) : frame(std::move(f)), mat(matView(frame)) {}

MatCore::MatCore(const MatCore& other) : frame(other.frame), mat(matView(frame)) {}

MatCore& MatCore::operator=(const MatCore& other) {
    if (this != &other) {
        frame = other.frame;
        mat = matView(frame);
    }
    return *this;
}

MatCore::MatCore(MatCore&& other) noexcept : frame(std::move(other.frame)), mat(matView(frame)) {
    // The moved-from header is dropped so it no longer points at pixels that now belong to this
    // object.
    other.mat.release();
}

MatCore& MatCore::operator=(MatCore&& other) noexcept {
    if (this != &other) {
        frame = std::move(other.frame);
        mat = matView(frame);
        other.mat.release();
    }
    return *this;
}

MatCore::~MatCore() {
    mat.release();
}

MatCore MatCore::clone() const { return MatCore(frame.clone()); }

}  // namespace an::core
