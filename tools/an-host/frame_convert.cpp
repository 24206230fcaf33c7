/*
 * Fills an FrameApi frame in a chosen ImageFormat from an 8-bit BGR image, and maps formats to and
 * from their lower-case names. convertBgrFrame checks the image type and the frame size with
 * frameSizeProblem, builds the frame, and then writes into it through Mat headers laid over its
 * planes. BGR, RGB and GRAY are written as one packed plane, BGRp is split into three planes, and
 * every other format goes through a BT.601 transform with its chroma planes averaged down to their
 * size. One table drives name parsing, printing and listing.
 */
#include "tools/an-host/frame_convert.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <utility>

#include <opencv2/imgproc.hpp>

namespace an::host {

namespace {

using an::v1::ImageFormat;

// formatFromName compares against the lower-cased input, so every name here must be lower case.
// The order is the order formatNames lists them in.
const std::array<std::pair<const char*, ImageFormat>, 11> kFormats = {{
    {"bgr", ImageFormat::BGR},
    {"rgb", ImageFormat::RGB},
    {"bgrp", ImageFormat::BGRp},
    {"yuv420", ImageFormat::YUV420},
    {"yuv422", ImageFormat::YUV422},
    {"yuv444", ImageFormat::YUV444},
    {"yuvj420", ImageFormat::YUVJ420},
    {"yuvj422", ImageFormat::YUVJ422},
    {"yuvj444", ImageFormat::YUVJ444},
    {"nv12", ImageFormat::NV12},
    {"gray", ImageFormat::GRAY},
}};

// BT.601 from B, G, R (the order of the decoded image) to Y, U, V, with the
// offsets in the last column.
const cv::Matx34f kLimitedRange(0.097906f, 0.504129f, 0.256788f, 16.0f,      //
                                0.439216f, -0.290993f, -0.148223f, 128.0f,   //
                                -0.071427f, -0.367788f, 0.439216f, 128.0f);
// Used only for the YUVJ formats, per isFullRange. Luma runs from 0 and has no 16 offset.
const cv::Matx34f kFullRange(0.114f, 0.587f, 0.299f, 0.0f,             //
                             0.5f, -0.331264f, -0.168736f, 128.0f,     //
                             -0.081312f, -0.418688f, 0.5f, 128.0f);

bool isFullRange(ImageFormat format) {
    return format == ImageFormat::YUVJ420 || format == ImageFormat::YUVJ422 || format == ImageFormat::YUVJ444;
}

// A header over plane i of the frame (no copy).
cv::Mat planeMat(an::v1::FrameApi& frame, uint32_t i) {
    // The plane size is the frame size divided by the plane's divisors. With a divisor of 2, a
    // 640x480 frame gives 320x240. frameSizeProblem ensures the division is exact.
    const int rows = frame.rows / static_cast<int>(an::v1::getPlaneHeightDiv(frame.format, i));
    const int cols = frame.cols / static_cast<int>(an::v1::getPlaneWidthDiv(frame.format, i));
    const int channels = static_cast<int>(an::v1::getElemSize(frame.format, i));
    // The header uses the frame's own pointer and stride, so every write through it lands in the
    // frame. Channels are the element size in bytes, one byte each.
    return cv::Mat(rows, cols, CV_8UC(channels), frame.planes[i], static_cast<size_t>(frame.strides[i]));
}

// Writes a full-size chroma plane into `plane`, averaging when the plane is
// smaller. The destination header keeps its memory: OpenCV writes in place
// when size and type already fit.
void writeChroma(const cv::Mat& full, cv::Mat plane) {
    if (plane.size() == full.size()) {
        full.copyTo(plane);
    } else {
        // INTER_AREA averages each block of full-size chroma values into one destination pixel.
        cv::resize(full, plane, plane.size(), 0, 0, cv::INTER_AREA);
    }
}

void writeYuv(const cv::Mat& bgr, an::v1::FrameApi& frame) {
    cv::Mat yuv;
    // cv::transform keeps the 8-bit depth and computes M * (b, g, r, 1) per pixel, saturating the
    // result. A black pixel, for example, gives Y 16 and U, V 128 in limited range.
    cv::transform(bgr, yuv, isFullRange(frame.format) ? kFullRange : kLimitedRange);
    cv::Mat channels[3];
    cv::split(yuv, channels);
    channels[0].copyTo(planeMat(frame, 0));
    // NV12 has one interleaved UV plane, so U and V are both shrunk to its size and merged into
    // that two-channel plane in place.
    if (frame.format == ImageFormat::NV12) {
        cv::Mat uv = planeMat(frame, 1);
        cv::Mat u, v;
        cv::resize(channels[1], u, uv.size(), 0, 0, cv::INTER_AREA);
        cv::resize(channels[2], v, uv.size(), 0, 0, cv::INTER_AREA);
        const cv::Mat pair[2] = {u, v};
        cv::merge(pair, 2, uv);
        return;
    }
    writeChroma(channels[1], planeMat(frame, 1));
    writeChroma(channels[2], planeMat(frame, 2));
}

}  // namespace

// The lookup ignores case, so "NV12" and "nv12" both map to NV12. Any name not in the table gives
// nullopt.
std::optional<ImageFormat> formatFromName(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& entry : kFormats) {
        if (lower == entry.first) return entry.second;
    }
    return std::nullopt;
}

std::string formatName(ImageFormat format) {
    for (const auto& entry : kFormats) {
        if (entry.second == format) return entry.first;
    }
    // A value with no table entry still gets a printable name, its number, for use in error
    // messages.
    return "format " + std::to_string(static_cast<int>(format));
}

std::string formatNames() {
    std::string names;
    for (const auto& entry : kFormats) {
        if (!names.empty()) names += ", ";
        names += entry.first;
    }
    return names;
}

// Returns an empty string when the frame can be carried, otherwise a message. Each plane's
// divisors must divide the frame size. The message names the width when cols is odd and the height
// otherwise.
std::string frameSizeProblem(int cols, int rows, ImageFormat format) {
    if (cols <= 0 || rows <= 0) {
        return "the frame size " + std::to_string(cols) + "x" + std::to_string(rows) + " is empty";
    }
    const uint32_t planes = an::v1::getNumPlanes(format);
    if (planes == 0) {
        return "the format " + formatName(format) + " is unknown";
    }
    for (uint32_t i = 0; i < planes; ++i) {
        if (cols % static_cast<int>(an::v1::getPlaneWidthDiv(format, i)) != 0 ||
            rows % static_cast<int>(an::v1::getPlaneHeightDiv(format, i)) != 0) {
            return "a " + std::to_string(cols) + "x" + std::to_string(rows) + " frame cannot be carried in " +
                   formatName(format) + ", whose chroma planes need an even " +
                   (cols % 2 != 0 ? "width" : "height") + " (choose another --format, e.g. bgr)";
        }
    }
    return {};
}

an::v1::FrameApi convertBgrFrame(const cv::Mat& bgr, ImageFormat format) {
    if (bgr.type() != CV_8UC3 || bgr.dims != 2) {
        throw std::invalid_argument("convertBgrFrame: the image is not 8-bit BGR");
    }
    // A failed size check is turned into an exception here, so the frame below is only built for
    // sizes that divide evenly into every plane.
    const std::string problem = frameSizeProblem(bgr.cols, bgr.rows, format);
    if (!problem.empty()) {
        throw std::invalid_argument(problem);
    }
    an::v1::FrameApi frame(bgr.cols, bgr.rows, format);
    switch (format) {
        case ImageFormat::BGR:
            bgr.copyTo(planeMat(frame, 0));
            break;
        case ImageFormat::RGB: {
            cv::Mat plane = planeMat(frame, 0);
            // The plane header already has the right size and type, so cvtColor writes straight
            // into the frame's memory.
            cv::cvtColor(bgr, plane, cv::COLOR_BGR2RGB);
            break;
        }
        case ImageFormat::GRAY: {
            cv::Mat plane = planeMat(frame, 0);
            cv::cvtColor(bgr, plane, cv::COLOR_BGR2GRAY);
            break;
        }
        case ImageFormat::BGRp: {
            cv::Mat planes[3] = {planeMat(frame, 0), planeMat(frame, 1), planeMat(frame, 2)};
            // split fills the three plane headers in B, G, R order, directly in frame memory.
            cv::split(bgr, planes);
            break;
        }
        // Every other format is taken to be a YUV variant. frameSizeProblem has already rejected
        // formats with no planes.
        default:
            writeYuv(bgr, frame);
            break;
    }
    return frame;
}

}  // namespace an::host
