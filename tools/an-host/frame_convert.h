#pragma once

// Decoded video frames (packed 8-bit BGR, as OpenCV decodes them) turned into
// the library's frame formats, the way a camera or a decoder would hand them
// over.

#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "api/analytic_api.h"

namespace an::host {

// The command-line name of a format: bgr, rgb, bgrp, yuv420, yuv422, yuv444,
// yuvj420, yuvj422, yuvj444, nv12, gray (lower case; the match ignores case).
std::optional<an::v1::ImageFormat> formatFromName(const std::string& name);
std::string formatName(an::v1::ImageFormat format);
// Every name, separated by ", ".
std::string formatNames();

// Why a frame of this size cannot be carried in the format (chroma planes of
// half width or height need even sizes); empty when it can.
std::string frameSizeProblem(int cols, int rows, an::v1::ImageFormat format);

// A new frame of the format with buffers of its own, holding the picture of
// `bgr` (CV_8UC3, any size the format accepts). YUV formats use the BT.601
// matrix, limited range for YUV420/422/444 and NV12, full range for the
// YUVJ formats; subsampled chroma is the mean of the pixels it covers.
// Throws std::invalid_argument for an image that is not 8-bit BGR or whose
// size the format cannot carry.
an::v1::FrameApi convertBgrFrame(const cv::Mat& bgr, an::v1::ImageFormat format);

}  // namespace an::host
