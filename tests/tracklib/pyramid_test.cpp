/*
 * Tests fastDownscale, buildOpticalFlowPyramidFast and calcScharrDeriv. fastDownscale shrinks an
 * 8-bit image by a whole factor. For factors 2 and 4, outputs inside whole vector groups use
 * rounded byte averages and the rest the truncated box mean; factor 3 is exact throughout, large
 * images run in two stripes, and other factors go to cv::resize. The pyramid builder stores the
 * levels at even indexes and their Scharr derivatives at odd ones, each inside a buffer padded by
 * the window size. It reuses buffers nobody else holds on a rebuild, and it must match OpenCV's
 * buildOpticalFlowPyramid exactly.
 */
#include <gtest/gtest.h>

#include <vector>

#include <opencv2/video/tracking.hpp>

#include "optflowtracker/tracker/src/optflow_faster_pyramids.h"
#include "texture.h"

namespace {

using OptFlowTracker::buildOpticalFlowPyramidFast;
using OptFlowTracker::calcScharrDeriv;
using OptFlowTracker::fastDownscale;

// dst is filled with 77 first, so any output left unwritten shows up. Default sizes are floor
// divisions; explicit sizes let the last block reach past the source. The true flag picks
// INTER_LINEAR over INTER_AREA for factors without their own path.
cv::Mat downscale(const cv::Mat& src, int factor, int dstRows = -1, int dstCols = -1) {
    const int rows = dstRows < 0 ? src.rows / factor : dstRows;
    const int cols = dstCols < 0 ? src.cols / factor : dstCols;
    cv::Mat dst(rows, cols, CV_8UC1, cv::Scalar(77));
    fastDownscale(src.ptr<uint8_t>(), src.rows, src.cols, src.step, dst.step, dst.ptr<uint8_t>(), factor, true,
                  dstRows, dstCols);
    return dst;
}

// Reference of the box means: the exact truncated mean where `exact`, else the
// byte-average approximations of the vector groups (factors 2 and 4).
int referencePixel(const cv::Mat& src, int factor, int x, int y, bool exact) {
    // Pixels outside the source count as 0, as in the odd-size test.
    auto px = [&](int c, int r) { return (c < src.cols && r < src.rows) ? src.at<uint8_t>(r, c) : 0; };
    // Halves round up: ravg(10, 11) = 11.
    auto ravg = [](int a, int b) { return (a + b + 1) >> 1; };
    const int c = factor * x;
    const int r = factor * y;
    if (exact || factor == 3) {
        int sum = 0;
        for (int dy = 0; dy < factor; ++dy)
            for (int dx = 0; dx < factor; ++dx) sum += px(c + dx, r + dy);
        return sum / (factor * factor);
    }
    // Each column pair is averaged vertically, then the two results are averaged and truncated:
    // (ravg(10, 12) + ravg(11, 13)) >> 1 = (11 + 12) >> 1 = 11.
    if (factor == 2) return (ravg(px(c, r), px(c, r + 1)) + ravg(px(c + 1, r), px(c + 1, r + 1))) >> 1;
    int sum = 0;
    // In each of the four columns rows 0 and 3 are paired with rows 1 and 2; the four column
    // results are summed and shifted by 2.
    for (int k = 0; k < 4; ++k) sum += ravg(ravg(px(c + k, r), px(c + k, r + 3)), ravg(px(c + k, r + 1), px(c + k, r + 2)));
    return sum >> 2;
}

TEST(FastDownscale, MatchesTheBoxMeanOfEveryBlock) {
    // Outputs inside whole vector groups (16 outputs of 32 source columns for
    // factor 2, 64 for factor 4) use byte averages, the rest the exact mean;
    // factor 3 is exact everywhere.
    struct Case {
        int factor;
        cv::Size size;
        int groupOutputs;  // outputs per vector group, 0 for none
        int groupSource;   // source columns per group
    };
    const std::vector<Case> cases = {
        {2, {101, 37}, 16, 32}, {3, {1600, 9}, 0, 0}, {3, {97, 31}, 0, 0}, {4, {203, 41}, 16, 64},
        {4, {40, 12}, 16, 64},  // narrower than one group: exact mean only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "factor " << c.factor << " size " << c.size);
        const cv::Mat src = tracklib_test::makeTexture(c.size, 7, 0.7);
        const cv::Mat dst = downscale(src, c.factor);
        ASSERT_EQ(dst.size(), cv::Size(c.size.width / c.factor, c.size.height / c.factor));
        // For factor 2 and width 101 there are 101 / 32 = 3 whole groups, so outputs 0..47 are
        // approximated and 48..49 exact; width 40 at factor 4 has no group.
        const int groupEnd = c.groupOutputs ? (c.size.width / c.groupSource) * c.groupOutputs : 0;
        for (int y = 0; y < dst.rows; ++y) {
            for (int x = 0; x < dst.cols; ++x) {
                ASSERT_EQ(dst.at<uint8_t>(y, x), referencePixel(src, c.factor, x, y, x >= groupEnd))
                    << "at " << x << ", " << y;
            }
        }
    }
}

TEST(FastDownscale, UniformImageKeepsItsValue) {
    for (int factor : {1, 2, 3, 4}) {
        for (int v : {0, 1, 127, 128, 200, 254, 255}) {
            // 1921 columns reach both grouped and trailing outputs. Rounded averages of equal
            // bytes return the same byte, so every path keeps v.
            const cv::Mat src(48, 1921, CV_8UC1, cv::Scalar(v));
            const cv::Mat dst = downscale(src, factor);
            double lo = 0;
            double hi = 0;
            cv::minMaxLoc(dst, &lo, &hi);
            EXPECT_EQ(lo, v) << "factor " << factor;
            EXPECT_EQ(hi, v) << "factor " << factor;
        }
    }
}

TEST(FastDownscale, DocumentedFactorTwoBlocks) {
    // 34 columns: outputs 0 and 1 lie in a vector group, output 16 is a
    // trailing one.
    cv::Mat src(2, 34, CV_8UC1, cv::Scalar(0));
    auto block = [&](int c, int a, int b, int cc, int d) {
        src.at<uint8_t>(0, c) = static_cast<uint8_t>(a);
        src.at<uint8_t>(0, c + 1) = static_cast<uint8_t>(b);
        src.at<uint8_t>(1, c) = static_cast<uint8_t>(cc);
        src.at<uint8_t>(1, c + 1) = static_cast<uint8_t>(d);
    };
    block(0, 10, 11, 12, 13);
    block(2, 1, 2, 2, 2);
    block(32, 10, 11, 12, 13);
    // 34 / 32 gives one group, so output 16, from columns 32..33, is a trailing one.
    const cv::Mat dst = downscale(src, 2);
    EXPECT_EQ(dst.at<uint8_t>(0, 0), 11);   // (ravg(10, 12) + ravg(11, 13)) >> 1
    EXPECT_EQ(dst.at<uint8_t>(0, 1), 2);    // (ravg(1, 2) + ravg(2, 2)) >> 1
    EXPECT_EQ(dst.at<uint8_t>(0, 16), 11);  // 46 >> 2
    block(32, 1, 2, 2, 2);
    // The exact truncated mean 7 / 4 gives 1, where the grouped average gave 2 for the same block
    // at output 1.
    EXPECT_EQ(downscale(src, 2).at<uint8_t>(0, 16), 1);  // 7 >> 2
}

TEST(FastDownscale, FactorThreeIsTheExactMeanForBrightBlocks) {
    // The byte-average shortcut would give v + 2 for a uniform 128; every
    // output is the exact mean instead.
    cv::Mat src(3, 1920, CV_8UC1, cv::Scalar(128));
    src(cv::Rect(0, 0, 3, 3)).setTo(200);
    src.at<uint8_t>(0, 0) = 208;  // sum 1808: mean 200.9 -> 200
    const cv::Mat dst = downscale(src, 3);
    ASSERT_EQ(dst.cols, 640);
    EXPECT_EQ(dst.at<uint8_t>(0, 0), 200);
    EXPECT_EQ(dst.at<uint8_t>(0, 1), 128);
    EXPECT_EQ(dst.at<uint8_t>(0, 639), 128);
}

TEST(FastDownscale, LargeImagesInTwoStripesMatchTheSerialResult) {
    // 900 x 200 = 180000 pixels runs in two stripes; the same content cut to
    // fewer rows (below the threshold) runs serially.
    const cv::Mat src = tracklib_test::makeTexture(cv::Size(900, 200), 11, 0.8);
    for (int factor : {2, 3, 4}) {
        const cv::Mat parallel = downscale(src, factor);
        // The cloned halves are below the stripe threshold, so they run serially.
        const cv::Mat serialTop = downscale(src(cv::Rect(0, 0, 900, 100)).clone(), factor);
        const cv::Mat serialBottom = downscale(src(cv::Rect(0, 100, 900, 100)).clone(), factor);
        // For factor 3, 100 / 3 = 33, and output row 33 spans source rows 99..101 across both
        // halves, so only the top 33 rows can be compared.
        const int half = 100 / factor;
        EXPECT_EQ(cv::norm(parallel.rowRange(0, half), serialTop.rowRange(0, half), cv::NORM_INF), 0) << factor;
        if (factor == 2 || factor == 4) {
            EXPECT_EQ(cv::norm(parallel.rowRange(half, 2 * half), serialBottom, cv::NORM_INF), 0) << factor;
        }
    }
}

TEST(FastDownscale, OneMoreOutputCountsMissingPixelsAsZero) {
    // A pyramid level of an odd-sized image: the last column and row come from
    // blocks that reach one pixel past the source.
    const cv::Mat src(5, 7, CV_8UC1, cv::Scalar(100));
    // A 3 x 4 output from 5 x 7: the last column block covers columns 6 and 7, and the last row
    // block rows 4 and 5. Each missing pixel adds 0 to the sum before it is divided by 4.
    const cv::Mat dst = downscale(src, 2, 3, 4);
    EXPECT_EQ(dst.at<uint8_t>(0, 0), 100);
    EXPECT_EQ(dst.at<uint8_t>(0, 3), 50);  // two of four pixels exist
    EXPECT_EQ(dst.at<uint8_t>(2, 0), 50);
    EXPECT_EQ(dst.at<uint8_t>(2, 3), 25);
}

TEST(FastDownscale, OtherFactorsResizeAndInvalidOnesDoNothing) {
    const cv::Mat src = tracklib_test::makeTexture(cv::Size(100, 50), 3);
    cv::Mat expected;
    // 100 x 50 divided by 5 gives 20 x 10.
    cv::resize(src, expected, cv::Size(20, 10), 0, 0, cv::INTER_LINEAR);
    EXPECT_EQ(cv::norm(downscale(src, 5), expected, cv::NORM_INF), 0);
    cv::resize(src, expected, cv::Size(20, 10), 0, 0, cv::INTER_AREA);
    cv::Mat area(10, 20, CV_8UC1);
    // With false, factor 5 matches INTER_AREA.
    fastDownscale(src.data, src.rows, src.cols, src.step, area.step, area.data, 5, false);
    EXPECT_EQ(cv::norm(area, expected, cv::NORM_INF), 0);

    cv::Mat untouched(10, 10, CV_8UC1, cv::Scalar(9));
    // Factor 0 writes nothing into the destination.
    fastDownscale(src.data, src.rows, src.cols, src.step, untouched.step, untouched.data, 0, true);
    EXPECT_EQ(cv::countNonZero(untouched != 9), 0);
    // Factor 1 returns an exact copy.
    EXPECT_EQ(cv::norm(downscale(src, 1), src, cv::NORM_INF), 0);
}

// `sizes` lists the expected size of each level; `expectedLast` is the returned index of the last
// level built.
struct LevelCase {
    cv::Size size;
    int maxLevel;
    int expectedLast;
    std::vector<cv::Size> sizes;
};

TEST(FastPyramid, LevelSizesAndTheStoppingRule) {
    // 101 x 41 halves to 51 x 21, so level sizes round up; 100 x 40 stops at level 1 even though 3
    // levels are asked for.
    const std::vector<LevelCase> cases = {
        {{640, 360}, 3, 3, {{640, 360}, {320, 180}, {160, 90}, {80, 45}}},
        {{100, 40}, 3, 1, {{100, 40}, {50, 20}}},
        {{101, 41}, 2, 1, {{101, 41}, {51, 21}}},
        {{640, 360}, 0, 0, {{640, 360}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << " L " << c.maxLevel);
        const cv::Mat img = tracklib_test::makeTexture(c.size, 5);
        std::vector<cv::Mat> pyramid;
        const int last = buildOpticalFlowPyramidFast(img, pyramid, cv::Size(15, 15), c.maxLevel, true, true);
        EXPECT_EQ(last, c.expectedLast);
        // Each level has two Mats: the image and its derivatives.
        ASSERT_EQ(pyramid.size(), c.sizes.size() * 2);
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            EXPECT_EQ(pyramid[2 * i].size(), c.sizes[i]);
            EXPECT_EQ(pyramid[2 * i].type(), CV_8UC1);
            EXPECT_EQ(pyramid[2 * i + 1].size(), c.sizes[i]);
            EXPECT_EQ(pyramid[2 * i + 1].type(), CV_16SC2);
            cv::Size whole;
            cv::Point offset;
            pyramid[2 * i].locateROI(whole, offset);
            // Each level lies in a buffer padded by the 15 px window on every side.
            EXPECT_EQ(offset, cv::Point(15, 15));
            EXPECT_EQ(whole, c.sizes[i] + cv::Size(30, 30));
        }
        std::vector<cv::Mat> noDerivatives;
        // Without derivatives there is one Mat per level, and the same last level is returned.
        EXPECT_EQ(buildOpticalFlowPyramidFast(img, noDerivatives, cv::Size(15, 15), c.maxLevel, false, true), last);
        EXPECT_EQ(noDerivatives.size(), c.sizes.size());
    }
}

TEST(FastPyramid, DerivativesEqualOpenCVs) {
    const cv::Mat img = tracklib_test::makeTexture(cv::Size(203, 97), 13, 1.0);
    std::vector<cv::Mat> ours;
    std::vector<cv::Mat> theirs;
    // With maxLevel 0 only level 0 and its derivatives are built.
    buildOpticalFlowPyramidFast(img, ours, cv::Size(15, 15), 0, true, false);
    cv::buildOpticalFlowPyramid(img, theirs, cv::Size(15, 15), 0, true);
    ASSERT_EQ(ours.size(), 2u);
    ASSERT_GE(theirs.size(), 2u);
    EXPECT_EQ(cv::norm(ours[0], theirs[0], cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(ours[1], theirs[1], cv::NORM_INF), 0);

    cv::Mat direct;
    calcScharrDeriv(img, direct);
    EXPECT_EQ(cv::norm(direct, theirs[1], cv::NORM_INF), 0);
    // Sizes down to 1 x 1 must still match OpenCV's 3 x 3 window output.
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(1, 5), cv::Size(6, 1), cv::Size(9, 3)}) {
        const cv::Mat small = tracklib_test::makeTexture(size, 2);
        cv::Mat d;
        calcScharrDeriv(small, d);
        std::vector<cv::Mat> reference;
        cv::buildOpticalFlowPyramid(small, reference, cv::Size(3, 3), 0, true);
        EXPECT_EQ(cv::norm(d, reference[1], cv::NORM_INF), 0) << size;
    }
}

TEST(FastPyramid, UniformImageHasZeroInteriorDerivatives) {
    const cv::Mat img(120, 200, CV_8UC1, cv::Scalar(90));
    std::vector<cv::Mat> pyramid;
    buildOpticalFlowPyramidFast(img, pyramid, cv::Size(15, 15), 2, true, false);
    for (size_t i = 0; i < pyramid.size(); i += 2) {
        // The check leaves out the last row and column; the derivatives must be zero everywhere.
        const cv::Mat interior = pyramid[i](cv::Rect(0, 0, pyramid[i].cols - 1, pyramid[i].rows - 1));
        EXPECT_EQ(cv::countNonZero(interior != 90), 0);
        EXPECT_EQ(cv::countNonZero(pyramid[i + 1].reshape(1) != 0), 0);
    }
}

TEST(FastPyramid, RebuildReusesBuffersAndLeavesNothingStale) {
    // Odd sizes at every level, so the last row and column of each level come
    // from blocks reaching past the level above.
    const cv::Size size(331, 187);
    const cv::Mat first = tracklib_test::makeTexture(size, 1);
    const cv::Mat second = tracklib_test::makeTexture(size, 2);

    std::vector<cv::Mat> pyramid;
    buildOpticalFlowPyramidFast(first, pyramid, cv::Size(15, 15), 3, true, false);
    std::vector<const uint8_t*> buffers;
    // datastart identifies the buffer under each Mat.
    for (const auto& m : pyramid) buffers.push_back(m.datastart);

    buildOpticalFlowPyramidFast(second, pyramid, cv::Size(15, 15), 3, true, false);
    std::vector<cv::Mat> fresh;
    buildOpticalFlowPyramidFast(second, fresh, cv::Size(15, 15), 3, true, false);
    ASSERT_EQ(pyramid.size(), fresh.size());
    for (size_t i = 0; i < pyramid.size(); ++i) {
        SCOPED_TRACE(i);
        // The second build writes into the same buffers.
        EXPECT_EQ(pyramid[i].datastart, buffers[i]) << "buffer reallocated";
        EXPECT_EQ(cv::norm(pyramid[i], fresh[i], cv::NORM_INF), 0);
        // The whole padded buffer outside the interior is zero.
        cv::Size whole;
        cv::Point offset;
        pyramid[i].locateROI(whole, offset);
        cv::Mat padded = pyramid[i];
        // adjustROI grows the header back out to the whole padded buffer.
        padded.adjustROI(offset.y, whole.height - offset.y - padded.rows, offset.x, whole.width - offset.x - padded.cols);
        cv::Mat border = padded.clone();
        // Zeroing the interior of the clone leaves only the padding; reshape(1) lets countNonZero
        // check both channels of the derivatives.
        border(cv::Rect(offset, pyramid[i].size())).setTo(0);
        EXPECT_EQ(cv::countNonZero(border.reshape(1) != 0), 0);
    }
}

TEST(FastPyramid, SharedBuffersAreNeverWrittenInto) {
    const cv::Mat first = tracklib_test::makeTexture(cv::Size(64, 48), 1);
    std::vector<cv::Mat> pyramid;
    buildOpticalFlowPyramidFast(first, pyramid, cv::Size(5, 5), 1, true, false);
    // Holding a second header makes level 0's buffer shared.
    const cv::Mat kept = pyramid[0];  // someone else holds level 0
    const cv::Mat keptCopy = kept.clone();
    buildOpticalFlowPyramidFast(tracklib_test::makeTexture(cv::Size(64, 48), 2), pyramid, cv::Size(5, 5), 1, true, false);
    // The rebuild takes a new buffer for level 0 and does not write into the one still held.
    EXPECT_NE(pyramid[0].datastart, kept.datastart);
    EXPECT_EQ(cv::norm(kept, keptCopy, cv::NORM_INF), 0);
}

TEST(FastPyramid, InputWithBorderBecomesLevelZero) {
    cv::Mat padded(100 + 30, 160 + 30, CV_8UC1, cv::Scalar(0));
    cv::Mat img = padded(cv::Rect(15, 15, 160, 100));
    tracklib_test::makeTexture(cv::Size(160, 100), 4).copyTo(img);
    std::vector<cv::Mat> pyramid;
    // The input already has a 15 px border, so with true level 0 is the input's own data; with
    // false it is copied.
    buildOpticalFlowPyramidFast(img, pyramid, cv::Size(15, 15), 1, true, true);
    EXPECT_EQ(pyramid[0].data, img.data);
    buildOpticalFlowPyramidFast(img, pyramid, cv::Size(15, 15), 1, true, false);
    EXPECT_NE(pyramid[0].data, img.data);
}

TEST(FastPyramid, RejectsWrongInput) {
    std::vector<cv::Mat> pyramid;
    const cv::Mat floatImage(50, 50, CV_32FC1, cv::Scalar(0));
    try {
        buildOpticalFlowPyramidFast(floatImage, pyramid, cv::Size(15, 15), 3);
        FAIL() << "no exception";
    } catch (const cv::Exception& e) {
        // -215 is OpenCV's failed-assertion code, and the message names the condition that failed.
        EXPECT_EQ(e.code, -215);
        EXPECT_EQ(e.err, "img.depth() == CV_8U && winSize.width > 2 && winSize.height > 2");
    }
    // A window width of 2 is rejected.
    EXPECT_THROW(buildOpticalFlowPyramidFast(cv::Mat(50, 50, CV_8UC1), pyramid, cv::Size(2, 15), 3), cv::Exception);
    cv::Mat d;
    // calcScharrDeriv also rejects input that is not 8-bit.
    EXPECT_THROW(calcScharrDeriv(floatImage, d), cv::Exception);
}

}  // namespace
