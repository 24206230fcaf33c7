// Frames made by an-host from decoded video: the library reads back the
// picture that was decoded, in every format, and the YUV ranges follow the
// format (limited for YUV and NV12, full for YUVJ).

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "src/core/frame/frame_core.h"
#include "tools/an-host/frame_convert.h"

namespace {

using an::v1::ImageFormat;

// A smooth colourful picture: gradients in every channel, so that chroma
// subsampling changes little.
cv::Mat smoothPicture(int cols, int rows) {
    cv::Mat image(rows, cols, CV_8UC3);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            // Integer division runs before each cast, so on the 64 x 48 picture blue spans
            // 40..197, green 30..206 and red falls from 220 to 73 (x + y at most 110 of 112), and
            // no channel is clipped.
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(40 + 160 * x / cols),
                                                  static_cast<uchar>(30 + 180 * y / rows),
                                                  static_cast<uchar>(220 - 150 * (x + y) / (cols + rows)));
        }
    }
    return image;
}

// The library's own BGR picture of the frame.
cv::Mat readBack(const an::v1::FrameApi& frame) {
    an::core::FrameCore core(frame);
    // The clone gives the result its own pixels, so it stays valid after core is destroyed on
    // return.
    return core.getBgrMat().clone();
}

// Averages the per-channel means of the absolute difference over the first three channels, so both
// inputs are expected to be three-channel.
double meanAbsDifference(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    const cv::Scalar mean = cv::mean(diff);
    return (mean[0] + mean[1] + mean[2]) / 3.0;
}

TEST(FrameConvert, TheLibraryReadsBackTheDecodedPictureInEveryFormat) {
    const cv::Mat picture = smoothPicture(64, 48);
    // Converting to gray and back to BGR gives a three-channel picture with luma in every channel,
    // to compare with what a GRAY frame reads back.
    cv::Mat grayPicture;
    cv::cvtColor(picture, grayPicture, cv::COLOR_BGR2GRAY);
    cv::cvtColor(grayPicture, grayPicture, cv::COLOR_GRAY2BGR);

    struct Case {
        const char* name;
        double tolerance;  // mean absolute difference per channel, 0..255
    };
    // Tolerances follow how much chroma each format drops: none for the BGR variants,
    // full-resolution chroma for 444, half width for 422, and half width and height for 420 and
    // NV12.
    const std::vector<Case> cases = {
        {"bgr", 0.0},     {"rgb", 0.0},     {"bgrp", 0.0},    {"yuv444", 1.5},  {"yuvj444", 1.5}, {"yuv422", 2.0},
        {"yuvj422", 2.0}, {"yuv420", 2.5},  {"yuvj420", 2.5}, {"nv12", 2.5},    {"gray", 1.5},
    };
    // Keeps the table at the eleven formats that FormatNames walks as enum values 0..10.
    ASSERT_EQ(cases.size(), 11u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto format = an::host::formatFromName(c.name);
        ASSERT_TRUE(format);
        const an::v1::FrameApi frame = an::host::convertBgrFrame(picture, *format);
        EXPECT_EQ(frame.format, *format);
        EXPECT_EQ(frame.cols, 64);
        EXPECT_EQ(frame.rows, 48);
        const cv::Mat back = readBack(frame);
        ASSERT_EQ(back.size(), picture.size());
        const cv::Mat& expected = *format == ImageFormat::GRAY ? grayPicture : picture;
        EXPECT_LE(meanAbsDifference(back, expected), c.tolerance);
    }
}

TEST(FrameConvert, LimitedAndFullRangeLevels) {
    struct Case {
        const char* format;
        cv::Vec3b colour;
        int y, u, v;  // expected first luma and chroma values
    };
    // Colours are BGR, so {255, 0, 0} is blue; limited range puts black at 16 and white at 235,
    // full range at 0 and 255, and grey chroma sits at 128 in both.
    const std::vector<Case> cases = {
        {"yuv420", {0, 0, 0}, 16, 128, 128},       {"yuv420", {255, 255, 255}, 235, 128, 128},
        {"yuvj420", {0, 0, 0}, 0, 128, 128},       {"yuvj420", {255, 255, 255}, 255, 128, 128},
        {"nv12", {0, 0, 0}, 16, 128, 128},         {"yuv444", {255, 0, 0}, 41, 240, 110},
        {"yuvj444", {255, 0, 0}, 29, 255, 107},    {"yuv422", {0, 0, 255}, 81, 90, 240},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.colour[0]) + "," +
                     std::to_string(c.colour[1]) + "," + std::to_string(c.colour[2]));
        const auto format = an::host::formatFromName(c.format);
        const cv::Mat picture(4, 4, CV_8UC3, cv::Scalar(c.colour[0], c.colour[1], c.colour[2]));
        const an::v1::FrameApi frame = an::host::convertBgrFrame(picture, *format);
        EXPECT_NEAR(frame.planes[0][0], c.y, 1);
        // NV12 interleaves chroma in its second plane, U then V, while the other YUV formats keep
        // U and V in planes 1 and 2.
        if (*format == ImageFormat::NV12) {
            EXPECT_NEAR(frame.planes[1][0], c.u, 1);
            EXPECT_NEAR(frame.planes[1][1], c.v, 1);
        } else {
            EXPECT_NEAR(frame.planes[1][0], c.u, 1);
            EXPECT_NEAR(frame.planes[2][0], c.v, 1);
        }
    }
}

TEST(FrameConvert, SizesTheFormatCannotCarryAreRefused) {
    struct Case {
        const char* format;
        int cols, rows;
        bool fits;
    };
    // Going by this table, 420 formats and NV12 refuse any odd width or height, 422 refuses only
    // an odd width, and 444, BGR, planar BGR and gray take any size.
    const std::vector<Case> cases = {
        {"nv12", 5, 4, false},   {"nv12", 4, 5, false},  {"yuv420", 6, 3, false}, {"yuvj420", 3, 6, false},
        {"yuv422", 5, 4, false}, {"yuv422", 4, 5, true}, {"yuv444", 5, 5, true},  {"bgr", 5, 3, true},
        {"gray", 1, 1, true},    {"bgrp", 7, 3, true},   {"nv12", 6, 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.cols) + "x" + std::to_string(c.rows));
        // Dereferenced unchecked: every name in the table is expected to be known.
        const auto format = *an::host::formatFromName(c.format);
        // An empty message means the size fits; otherwise the message is expected to suggest
        // another --format, and conversion throws.
        const std::string problem = an::host::frameSizeProblem(c.cols, c.rows, format);
        const cv::Mat picture(c.rows, c.cols, CV_8UC3, cv::Scalar(10, 20, 30));
        if (c.fits) {
            EXPECT_EQ(problem, "");
            EXPECT_NO_THROW(an::host::convertBgrFrame(picture, format));
        } else {
            EXPECT_THAT(problem, testing::HasSubstr("choose another --format"));
            EXPECT_THROW(an::host::convertBgrFrame(picture, format), std::invalid_argument);
        }
    }
    // A single-channel picture is refused even though its size suits BGR.
    EXPECT_THROW(an::host::convertBgrFrame(cv::Mat(4, 4, CV_8UC1), ImageFormat::BGR), std::invalid_argument);
}

TEST(FrameConvert, FormatNames) {
    for (int value = 0; value <= 10; ++value) {
        const auto format = static_cast<ImageFormat>(value);
        // Each format's name must map back to the same format.
        EXPECT_EQ(an::host::formatFromName(an::host::formatName(format)), format) << value;
    }
    // Lookup accepts upper case, while unknown and empty names give an empty result.
    EXPECT_EQ(an::host::formatFromName("NV12"), ImageFormat::NV12);
    EXPECT_FALSE(an::host::formatFromName("nv21"));
    EXPECT_FALSE(an::host::formatFromName(""));
}

}  // namespace
