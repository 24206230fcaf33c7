/*
 * Tests the image helpers against small masks and images whose results can be worked out by hand.
 * Component boxes are checked two ways: against fixed boxes, and against OpenCV's own 4-connected
 * labelling on random and hand-drawn masks. The gradient, projection, bar-image and warp tests use
 * inputs whose outputs follow from the kernels and sums. The hash test checks that it reads every
 * byte and only the bytes of a view.
 */
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "src/core/modules/common/image_helpers.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An all-zero mask has no component, so even the smallest size {1, 1} keeps nothing.
TEST(FilterComponentsBySize, KeepsLargeEnough4ConnectedComponentsInLabelOrder) {
    cv::Mat mask = cv::Mat::zeros(30, 30, CV_8UC1);
    EXPECT_THAT(an::core::filterComponentsBySize(mask, {1, 1}), IsEmpty());

    // The expected lists follow the row-by-row scan: the two blobs that start on row 2 come first
    // in column order, then the one that starts on row 20.
    mask(cv::Rect(2, 2, 5, 5)).setTo(255);    // 5 x 5 blob
    mask(cv::Rect(20, 2, 2, 5)).setTo(255);   // too narrow for 3 x 3
    mask(cv::Rect(10, 20, 3, 3)).setTo(1);    // any non-zero value counts
    // With a minimum of {3, 3}, the 2-pixel-wide blob is dropped even though it is 5 high, because
    // both sides must reach the minimum.
    EXPECT_THAT(an::core::filterComponentsBySize(mask, {3, 3}),
                ElementsAre(cv::Rect(2, 2, 5, 5), cv::Rect(10, 20, 3, 3)));
    EXPECT_THAT(an::core::filterComponentsBySize(mask, {1, 1}),
                ElementsAre(cv::Rect(2, 2, 5, 5), cv::Rect(20, 2, 2, 5), cv::Rect(10, 20, 3, 3)));
    // A minimum width of 6 removes everything, since the widest blob is 5.
    EXPECT_THAT(an::core::filterComponentsBySize(mask, {6, 1}), IsEmpty());

    // Touching only at a corner: two components with 4-connectivity.
    cv::Mat diagonal = cv::Mat::zeros(10, 10, CV_8UC1);
    // Pixel (2, 2) and pixel (3, 3) share only a corner, so 4-connectivity keeps the two squares
    // apart.
    diagonal(cv::Rect(1, 1, 2, 2)).setTo(255);
    diagonal(cv::Rect(3, 3, 2, 2)).setTo(255);
    EXPECT_THAT(an::core::filterComponentsBySize(diagonal, {1, 1}),
                ElementsAre(cv::Rect(1, 1, 2, 2), cv::Rect(3, 3, 2, 2)));

    // A full mask has no background: its one component is the whole mask.
    EXPECT_THAT(an::core::filterComponentsBySize(cv::Mat(4, 6, CV_8UC1, cv::Scalar(255)), {1, 1}),
                ElementsAre(cv::Rect(0, 0, 6, 4)));
    // An empty matrix gives no boxes and does not throw.
    EXPECT_THAT(an::core::filterComponentsBySize(cv::Mat(), {1, 1}), IsEmpty());
}

// The boxes found from the rows' runs are OpenCV's, in its label order, on
// masks that join late (U shapes, spirals), touch only at corners, fill every
// border, are one pixel wide or high, and on views into a larger image.
TEST(FilterComponentsBySize, RunBoxesAreOpenCVsComponentBoxesInLabelOrder) {
    // Reference boxes come from connectedComponentsWithStats with 4-connectivity. The loop starts
    // at label 1 because label 0 is the background.
    const auto opencv = [](const cv::Mat& mask) {
        cv::Mat labels;
        cv::Mat stats;
        cv::Mat centroids;
        const int count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 4, CV_32S);
        std::vector<cv::Rect> boxes;
        for (int label = 1; label < count; ++label) {
            boxes.emplace_back(stats.at<int>(label, cv::CC_STAT_LEFT), stats.at<int>(label, cv::CC_STAT_TOP),
                               stats.at<int>(label, cv::CC_STAT_WIDTH), stats.at<int>(label, cv::CC_STAT_HEIGHT));
        }
        return boxes;
    };
    std::vector<std::pair<std::string, cv::Mat>> masks;
    // The fixed seed makes every random mask the same on each run, so a failure can be reproduced.
    cv::RNG rng(17);
    for (double density : {0.05, 0.3, 0.5, 0.7, 0.95}) {
        cv::Mat noise(57, 83, CV_8UC1);
        rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
        // Comparing uniform noise in [0, 256) with 256 * density sets about that fraction of
        // pixels to 255. Sparse noise gives many small specks, and dense noise gives large merged
        // regions with holes.
        masks.emplace_back("noise " + std::to_string(density), noise < 256 * density);
    }
    cv::Mat blobs = cv::Mat::zeros(120, 161, CV_8UC1);
    for (int i = 0; i < 40; ++i) {
        // The ellipses are randomly filled or drawn as 1-pixel outlines, in random non-zero
        // values. Overlapping ones merge into irregular components.
        cv::ellipse(blobs, cv::Point(rng.uniform(0, 161), rng.uniform(0, 120)),
                    cv::Size(rng.uniform(1, 15), rng.uniform(1, 15)), rng.uniform(0, 180), 0, 360,
                    cv::Scalar(rng.uniform(1, 256)), rng.uniform(0, 2) == 0 ? cv::FILLED : 1);
    }
    masks.emplace_back("blobs", blobs);
    cv::Mat shapes = cv::Mat::zeros(40, 40, CV_8UC1);
    cv::rectangle(shapes, cv::Rect(2, 2, 20, 30), cv::Scalar(255), 1);  // an outline
    shapes(cv::Rect(5, 5, 3, 20)).setTo(255);                            // a bar inside it, apart
    // The pixels (30, 30) to (37, 37) touch only diagonally. Pixel (37, 37) also stays clear of
    // the border lines at 39.
    for (int i = 0; i < 8; ++i) shapes.at<uchar>(30 + i, 30 + i) = 255;  // a diagonal: eight components
    shapes.col(39).setTo(7);                                              // the right border
    // The right column and the bottom row meet at (39, 39), so together they form one component
    // along two borders.
    shapes.row(39).setTo(9);                                              // the bottom border
    cv::Mat u = cv::Mat::zeros(12, 12, CV_8UC1);
    u.col(1).setTo(255);
    u.col(10).setTo(255);
    // Scanned row by row, the arms look like two components until row 11 joins them. The second
    // arm must then be merged into the first label.
    u.row(11).setTo(255);  // the two arms join on the last row only
    masks.emplace_back("shapes", shapes);
    masks.emplace_back("a U joined at its bottom", u);
    masks.emplace_back("one row", cv::Mat(1, 30, CV_8UC1, cv::Scalar(255)));
    masks.emplace_back("one column of dots", (cv::Mat_<uchar>(5, 1) << 1, 0, 1, 1, 0));
    masks.emplace_back("one pixel", cv::Mat(1, 1, CV_8UC1, cv::Scalar(3)));
    masks.emplace_back("all set", cv::Mat(9, 17, CV_8UC1, cv::Scalar(255)));
    masks.emplace_back("none set", cv::Mat::zeros(9, 17, CV_8UC1));
    // The view has a row step larger than its width, so the helper must follow the step and not
    // assume continuous data.
    masks.emplace_back("a view into a larger mask", blobs(cv::Rect(13, 7, 101, 77)));
    for (const auto& [name, mask] : masks) {
        EXPECT_EQ(an::core::componentBoxes(mask), opencv(mask)) << name;
    }
    // A three-channel input is rejected with a cv::Exception rather than being read as a mask.
    EXPECT_THROW(an::core::componentBoxes(cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(1))), cv::Exception);
}

TEST(GradientMagnitude, ConstantIsZeroAndAStepGivesHalfTheSaturatedDerivative) {
    cv::Mat gradient;
    // A constant image has zero derivative everywhere, including at the borders.
    an::core::gradientMagnitude(cv::Mat(12, 12, CV_8UC1, cv::Scalar(77)), gradient, false);
    ASSERT_EQ(gradient.type(), CV_8UC1);
    EXPECT_EQ(cv::countNonZero(gradient), 0);

    // A vertical step of 10 between columns 5 and 6: Sobel gives 4 x 10 on the
    // two columns beside it, Scharr 16 x 10; each is halved, the y-gradient is 0.
    cv::Mat step(12, 12, CV_8UC1, cv::Scalar(0));
    // The step lies between columns 5 and 6. A 3 x 3 kernel at column 2 or column 9 sees only
    // equal values, so the gradient there is 0.
    step.colRange(6, 12).setTo(10);
    struct Case {
        bool scharr;
        int atStep;
    };
    // Sobel's x-kernel weights the column difference by 1 + 2 + 1 = 4, so 4 x 10 = 40, halved to
    // 20. Scharr's weights are 3 + 10 + 3 = 16, so 160, halved to 80.
    for (const Case& c : {Case{false, 20}, Case{true, 80}}) {
        an::core::gradientMagnitude(step, gradient, c.scharr);
        ASSERT_EQ(gradient.size(), step.size());
        // Rows 0 and 11 check that the border handling keeps the full step response on the first
        // and last rows.
        for (int row : {0, 6, 11}) {
            EXPECT_EQ(gradient.at<uint8_t>(row, 5), c.atStep) << c.scharr;
            EXPECT_EQ(gradient.at<uint8_t>(row, 6), c.atStep) << c.scharr;
            EXPECT_EQ(gradient.at<uint8_t>(row, 2), 0) << c.scharr;
            EXPECT_EQ(gradient.at<uint8_t>(row, 9), 0) << c.scharr;
        }
    }
    // A large step saturates each derivative at 255 before the halving.
    step.colRange(6, 12).setTo(200);
    // Sobel gives 4 x 200 = 800, which saturates to 255 in 8 bits. Halving 127.5 rounds to 128.
    an::core::gradientMagnitude(step, gradient, false);
    EXPECT_EQ(gradient.at<uint8_t>(6, 5), 128);

    an::core::gradientMagnitude(cv::Mat(), gradient, true);
    // An empty input leaves an empty output rather than a stale earlier result.
    EXPECT_TRUE(gradient.empty());
}

TEST(ShowDebugImage, DoesNothing) {
    EXPECT_EQ(an::core::showDebugImage("statistics_collection", cv::Mat::zeros(4, 4, CV_8UC3)), 0);
}

TEST(ProjectionProfile, NormalisedSumsOfTheFirstChannel) {
    cv::Mat m = cv::Mat::zeros(2, 3, CV_8UC3);
    // With no non-zero sum, no division by a zero maximum turns the profile into NaN: it stays
    // zero.
    EXPECT_EQ(cv::countNonZero(an::core::projectionProfile(m, true)), 0);  // all zero stays zero
    // The 99s in the second and third channels are ignored, because only the first channel is
    // summed.
    m.at<cv::Vec3b>(0, 0) = {10, 99, 99};
    m.at<cv::Vec3b>(1, 0) = {10, 0, 0};
    m.at<cv::Vec3b>(1, 2) = {5, 0, 0};
    // Column sums are 20, 0 and 5. Dividing by the largest, 20, gives 1, 0 and 0.25 as a 1 x 3
    // float row.
    const cv::Mat columns = an::core::projectionProfile(m, true);
    ASSERT_EQ(columns.size(), cv::Size(3, 1));
    ASSERT_EQ(columns.type(), CV_32F);
    EXPECT_FLOAT_EQ(columns.at<float>(0, 0), 1.0f);
    EXPECT_FLOAT_EQ(columns.at<float>(0, 1), 0.0f);
    EXPECT_FLOAT_EQ(columns.at<float>(0, 2), 0.25f);
    // Row sums are 10 and 15, so the normalised row profile is 10/15 and 1.
    const cv::Mat rows = an::core::projectionProfile(m, false);
    ASSERT_EQ(rows.size(), cv::Size(2, 1));
    EXPECT_FLOAT_EQ(rows.at<float>(0, 0), 10.0f / 15.0f);
    EXPECT_FLOAT_EQ(rows.at<float>(0, 1), 1.0f);
}

TEST(ProfileBarImage, BarsOfRoundedLengthLimitedToTheImage) {
    const cv::Mat profile = (cv::Mat_<float>(1, 4) << 0.0f, 0.5f, 1.5f, -1.0f);
    // Each value is multiplied by the length 4 and rounded. 0 gives no bar, 0.5 gives 2 pixels,
    // 1.5 gives 6 pixels clipped to 4, and -1 gives nothing. Bars are drawn in value 9 from the
    // top row.
    const cv::Mat vertical = an::core::profileBarImage(profile, true, 4, 9);
    ASSERT_EQ(vertical.size(), cv::Size(4, 4));
    const cv::Mat expectedVertical = (cv::Mat_<uint8_t>(4, 4) << 0, 9, 9, 0,  //
                                      0, 9, 9, 0,                            //
                                      0, 0, 9, 0,                            //
                                      0, 0, 9, 0);
    EXPECT_EQ(cv::norm(vertical, expectedVertical, cv::NORM_INF), 0.0);
    const cv::Mat horizontal = an::core::profileBarImage(profile, false, 4, 9);
    // The horizontal image is the vertical one transposed: bars run from the left column along
    // each row.
    EXPECT_EQ(cv::norm(horizontal, expectedVertical.t(), cv::NORM_INF), 0.0);
    // A negative length gives an empty image.
    EXPECT_TRUE(an::core::profileBarImage(profile, true, -3, 9).empty());
}

TEST(WarpQuadToRect, TakesTheQuadrilateralOntoTheTarget) {
    cv::Mat image(40, 60, CV_8UC1);
    cv::randu(image, 0, 256);
    // The quad is the axis-aligned 20 x 20 square at (10, 5). The warp to 20 x 20 is then a pure
    // translation, and both interpolations reproduce the crop exactly.
    const std::array<cv::Point2f, 4> corners{{{10, 5}, {30, 5}, {30, 25}, {10, 25}}};
    for (bool linear : {true, false}) {
        const cv::Mat warped = an::core::warpQuadToRect(image, corners, {20, 20}, linear);
        ASSERT_EQ(warped.size(), cv::Size(20, 20));
        EXPECT_EQ(cv::norm(warped, image(cv::Rect(10, 5, 20, 20)), cv::NORM_INF), 0.0) << linear;
    }
    // Outside the image: zeros.
    const std::array<cv::Point2f, 4> beyond{{{100, 100}, {120, 100}, {120, 120}, {100, 120}}};
    // Source points outside the image come back as 0, the border value of the warp.
    EXPECT_EQ(cv::countNonZero(an::core::warpQuadToRect(image, beyond, {8, 8}, true)), 0);
}

TEST(MatrixHash, CoversEveryByteOfEveryElement) {
    cv::Mat a(6, 5, CV_8UC3, cv::Scalar(1, 2, 3));
    const uint64_t hash = an::core::matrixHash(a);
    // The hash depends on content only, so a deep copy with its own buffer gives the same value.
    EXPECT_EQ(an::core::matrixHash(a.clone()), hash);
    cv::Mat b = a.clone();
    // Changing only the very last byte must change the hash, which shows the loop reaches the end
    // of the data.
    b.at<cv::Vec3b>(5, 4)[2] = 4;  // the last byte of the last element
    EXPECT_NE(an::core::matrixHash(b), hash);
    // A view into a larger matrix hashes its own elements only.
    cv::Mat big(20, 20, CV_8UC3, cv::Scalar(9, 9, 9));
    a.copyTo(big(cv::Rect(3, 4, 5, 6)));
    // The view's rows are separated by padding filled with 9s. Equal hashes show that only its 5 x
    // 6 elements are read, not the gaps between rows.
    EXPECT_EQ(an::core::matrixHash(big(cv::Rect(3, 4, 5, 6))), hash);
    // An empty matrix feeds no bytes, so the result is FNV-1a's starting value.
    EXPECT_EQ(an::core::matrixHash(cv::Mat()), 14695981039346656037ull);  // the empty hash
    // Known FNV-1a value of the single byte 'a'.
    EXPECT_EQ(an::core::matrixHash(cv::Mat(1, 1, CV_8UC1, cv::Scalar('a'))), 0xaf63dc4c8601ec8cull);
}

}  // namespace
