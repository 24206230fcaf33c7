#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "src/core/modules/common/drawing.h"

namespace {

const cv::Scalar kRed(0, 0, 255, 0);
const cv::Scalar kBlue(255, 0, 0, 0);
const cv::Vec3b kRedPixel(0, 0, 255);
const cv::Vec3b kBluePixel(255, 0, 0);
const cv::Vec3b kBlack(0, 0, 0);

cv::Mat blank(int rows = 100, int cols = 160) { return cv::Mat::zeros(rows, cols, CV_8UC3); }

int changedPixels(const cv::Mat& image) { return cv::countNonZero(image.reshape(1)); }

TEST(ColorForId, FixedValuesRangeAndStability) {
    EXPECT_EQ(an::core::colorForId(0), cv::Scalar(216, 72, 123, 0));
    EXPECT_EQ(an::core::colorForId(1), cv::Scalar(180, 196, 180, 0));
    for (uint64_t id : {uint64_t{2}, uint64_t{12345}, uint64_t{1} << 40, std::numeric_limits<uint64_t>::max() - 5,
                        std::numeric_limits<uint64_t>::max()}) {
        const cv::Scalar color = an::core::colorForId(id);
        for (int c = 0; c < 3; ++c) {
            EXPECT_GE(color[c], 20) << id;
            EXPECT_LE(color[c], 219) << id;
        }
        EXPECT_EQ(color[3], 0);
        EXPECT_EQ(an::core::colorForId(id), color);
    }
}

TEST(DrawRect, OutlineOfThicknessTwo) {
    cv::Mat image = blank();
    an::core::drawRect(image, cv::Rect(20, 20, 40, 30), kRed);
    EXPECT_EQ(image.at<cv::Vec3b>(20, 40), kRedPixel);  // top edge
    EXPECT_EQ(image.at<cv::Vec3b>(21, 40), kRedPixel);  // second line of the edge
    EXPECT_EQ(image.at<cv::Vec3b>(35, 40), kBlack);     // inside stays
    EXPECT_EQ(image.at<cv::Vec3b>(35, 5), kBlack);
}

TEST(DrawLabel, BackgroundFromBaselineToTextTopAndTextOnIt) {
    cv::Mat image = blank();
    const cv::Point origin(10, 50);
    an::core::drawLabel(image, "HI", kBlue, origin, 1.0, cv::Scalar(255, 255, 255, 0));
    int baseline = 0;
    const cv::Size size = cv::getTextSize("HI", cv::FONT_HERSHEY_SIMPLEX, 0.9, 1, &baseline);
    const cv::Rect label(cv::Point(origin.x, origin.y - size.height), cv::Point(origin.x + size.width, origin.y + baseline));
    // The label's corners are background, nothing is drawn beyond it (but for
    // the text's one-pixel anti-aliasing), and some pixels carry the text colour.
    EXPECT_EQ(image.at<cv::Vec3b>(label.y, label.x), kBluePixel);
    EXPECT_EQ(image.at<cv::Vec3b>(label.br().y, label.br().x), kBluePixel);
    cv::Mat outside = image.clone();
    outside(cv::Rect(label.tl() - cv::Point(1, 1), label.br() + cv::Point(2, 2))).setTo(cv::Scalar::all(0));
    EXPECT_EQ(changedPixels(outside), 0);
    cv::Mat white;
    cv::inRange(image, cv::Scalar(200, 200, 200), cv::Scalar(255, 255, 255), white);
    EXPECT_GT(cv::countNonZero(white), 10);
}

// What was drawn on a black image: the bounds of every pixel that is not black.
cv::Rect inkBounds(const cv::Mat& image) {
    cv::Mat anyChannel = cv::Mat::zeros(image.size(), CV_8UC1);
    std::vector<cv::Mat> channels;
    cv::split(image, channels);
    for (const cv::Mat& channel : channels) anyChannel |= channel != 0;
    return cv::boundingRect(anyChannel);
}

TEST(DrawLabel, ALabelThatWouldLeaveTheImageIsMovedWholeInside) {
    // The label drawn where it fits (in a large image) is the reference: at an
    // edge of a small image the same pixels must all be there, moved the
    // least way in. The text has glyphs ('|', '/') that reach above the
    // label's background.
    const std::string text = "95km/h | max 80";
    const cv::Scalar white(255, 255, 255, 0);
    cv::Mat large = blank(400, 600);
    const cv::Point free(200, 200);
    an::core::drawLabel(large, text, kBlue, free, 1.0, white);
    const cv::Rect reference = inkBounds(large);
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 0.9, 1, &baseline);
    ASSERT_LT(reference.y, free.y - size.height) << "the glyphs reach above the background";

    const cv::Size image(320, 120);
    struct Case {
        const char* name;
        cv::Point origin;
        // Where the label's pixels must start; -1: as the origin gives them,
        // -2: within 2 pixels of the top edge (the tallest glyph's anti-aliased
        // edge may leave a row free).
        int left;
        int top;
    };
    const std::vector<Case> cases = {
        {"inside", {30, 60}, -1, -1},
        {"above the top edge (a box at the top)", {30, 0}, -1, -2},
        {"far above the top edge", {30, -500}, -1, -2},
        {"past the left edge", {-40, 60}, 0, -1},
        {"past the right edge", {200, 60}, image.width - reference.width, -1},
        {"below the bottom edge", {30, 130}, -1, image.height - reference.height},
        {"past the top-left corner", {-40, 5}, 0, -2},
        {"past the bottom-right corner", {1 << 30, 1 << 30}, image.width - reference.width,
         image.height - reference.height},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat small = blank(image.height, image.width);
        an::core::drawLabel(small, text, kBlue, c.origin, 1.0, white);
        const cv::Rect drawn = inkBounds(small);
        ASSERT_EQ(drawn.size(), reference.size()) << "the whole label is in the image";
        EXPECT_EQ(cv::norm(small(drawn), large(reference), cv::NORM_INF), 0.0);
        const cv::Point given = c.origin - free + reference.tl();
        EXPECT_EQ(drawn.x, c.left == -1 ? given.x : c.left);
        if (c.top == -2) {
            EXPECT_LE(drawn.y, 2);
        } else {
            EXPECT_EQ(drawn.y, c.top == -1 ? given.y : c.top);
        }
    }
}

TEST(DrawLabel, ALabelLargerThanTheImageStartsAtItsTopLeftCorner) {
    cv::Mat image = blank(20, 20);
    // Its glyphs' tops at the top edge, its background from the left edge.
    EXPECT_NO_THROW(an::core::drawLabel(image, "a long label", kBlue, {-30, 5}, 2.0, kRed));
    EXPECT_EQ(image.at<cv::Vec3b>(image.rows - 1, 0), kBluePixel);
    EXPECT_NO_THROW(an::core::drawLabel(image, "", kBlue, {5, 5}, 1.0, kRed));
    EXPECT_GT(changedPixels(image), 0);
}

TEST(DrawMultilineText, OneLabelPerLineOneLineStepApart) {
    const double scale = 0.8;
    int baseline = 0;
    const int step = static_cast<int>(
        cv::getTextSize("first\nsecond", cv::FONT_HERSHEY_SIMPLEX, scale * 0.9, 1, &baseline).height * 1.5);
    const cv::Scalar white(255, 255, 255, 0);

    cv::Mat twoLines = blank();
    an::core::drawMultilineText(twoLines, "first\nsecond", kBlue, {5, 30}, scale);
    cv::Mat expected = blank();
    an::core::drawLabel(expected, "first", kBlue, {5, 30}, scale, white);
    an::core::drawLabel(expected, "second", kBlue, {5, 30 + step}, scale, white);
    EXPECT_EQ(cv::norm(twoLines, expected, cv::NORM_INF), 0.0);

    cv::Mat oneLine = blank();
    an::core::drawMultilineText(oneLine, "only", kBlue, {5, 30}, scale);
    cv::Mat single = blank();
    an::core::drawLabel(single, "only", kBlue, {5, 30}, scale, white);
    EXPECT_EQ(cv::norm(oneLine, single, cv::NORM_INF), 0.0);
}

TEST(DrawMultilineText, LinesThatWouldLeaveTheImageMoveInTogether) {
    // Drawn where they fit, the lines are the reference; at the top or the
    // bottom edge of a small image every pixel of them is there, one line
    // step apart as before.
    const std::string text = "Time: 12.5\n(second) line";
    cv::Mat large = blank(300, 400);
    const cv::Point free(100, 100);
    an::core::drawMultilineText(large, text, kBlue, free, 0.8);
    const cv::Rect reference = inkBounds(large);
    for (const cv::Point origin : {cv::Point(10, 0), cv::Point(10, 80), cv::Point(10, -300)}) {
        SCOPED_TRACE(origin.y);
        cv::Mat small = blank(70, 200);
        an::core::drawMultilineText(small, text, kBlue, origin, 0.8);
        const cv::Rect drawn = inkBounds(small);
        ASSERT_EQ(drawn.size(), reference.size());
        EXPECT_EQ(cv::norm(small(drawn), large(reference), cv::NORM_INF), 0.0);
        EXPECT_EQ(drawn.x, origin.x - free.x + reference.x);
    }
}

TEST(DrawClosedPolygon, ClosesTheOutlineAndSkipsFewerThanTwoPoints) {
    cv::Mat image = blank();
    an::core::drawClosedPolygon(image, {}, kRed, 1);
    an::core::drawClosedPolygon(image, {{10, 10}}, kRed, 1);
    EXPECT_EQ(changedPixels(image), 0);

    // A triangle with points off the pixel grid: the closing edge from (80, 80)
    // back to (10.4, 9.6) is drawn, rounded to (10, 10).
    an::core::drawClosedPolygon(image, {{10.4f, 9.6f}, {80, 10}, {80, 80}}, kRed, 1);
    EXPECT_EQ(image.at<cv::Vec3b>(45, 45), kRedPixel);  // on the diagonal
    EXPECT_EQ(image.at<cv::Vec3b>(10, 10), kRedPixel);
    EXPECT_EQ(image.at<cv::Vec3b>(10, 45), kRedPixel);
    EXPECT_EQ(image.at<cv::Vec3b>(30, 60), kBlack);  // inside stays

    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NO_THROW(an::core::drawClosedPolygon(image, {{nan, 1}, {1e30f, -1e30f}, {5, 5}}, kRed, 2));
}

TEST(DrawPolyline, OpenLineFromThreePointsOn) {
    cv::Mat image = blank();
    EXPECT_EQ(an::core::drawPolyline(image, {{10, 10}, {50, 10}}, kRed), 2);
    EXPECT_EQ(changedPixels(image), 0);
    EXPECT_EQ(an::core::drawPolyline(image, {{10, 10}, {50, 10}, {50, 50}}, kRed), 3);
    EXPECT_EQ(image.at<cv::Vec3b>(10, 30), kRedPixel);
    EXPECT_EQ(image.at<cv::Vec3b>(30, 50), kRedPixel);
    EXPECT_EQ(image.at<cv::Vec3b>(30, 30), kBlack);  // not closed: no diagonal
}

TEST(FillRoundedRect, CornersAreRounded) {
    cv::Mat image = blank();
    an::core::fillRoundedRect(image, {20, 20}, {80, 60}, kBlue, 1, cv::LINE_AA, 10);
    EXPECT_EQ(image.at<cv::Vec3b>(40, 50), kBluePixel);  // centre
    EXPECT_EQ(image.at<cv::Vec3b>(20, 50), kBluePixel);  // middle of the top edge
    EXPECT_EQ(image.at<cv::Vec3b>(40, 20), kBluePixel);  // middle of the left edge
    EXPECT_EQ(image.at<cv::Vec3b>(21, 21), kBlack);      // cut corner
    EXPECT_EQ(image.at<cv::Vec3b>(59, 79), kBlack);
    EXPECT_EQ(image.at<cv::Vec3b>(70, 50), kBlack);      // below

    cv::Mat square = blank();
    an::core::fillRoundedRect(square, {20, 20}, {80, 60}, kBlue, 1, cv::LINE_8, 0);
    EXPECT_EQ(square.at<cv::Vec3b>(20, 20), kBluePixel);
    EXPECT_EQ(square.at<cv::Vec3b>(60, 80), kBluePixel);
    EXPECT_NO_THROW(an::core::fillRoundedRect(square, {20, 20}, {80, 60}, kBlue, 1, cv::LINE_8, -4));
}

TEST(DrawRoundedLabel, LabelLeavingTheTopIsMovedDownByTheTextHeight) {
    int baseline = 0;
    const int height = cv::getTextSize("Car 7", cv::FONT_HERSHEY_SIMPLEX, 0.9, 1, &baseline).height;
    const cv::Scalar white(255, 255, 255, 0);
    cv::Mat nearTop = blank();
    an::core::drawRoundedLabel(nearTop, "Car 7", kBlue, {30, 5}, 1.0, white);
    cv::Mat lower = blank();
    an::core::drawRoundedLabel(lower, "Car 7", kBlue, {30, 5 + height}, 1.0, white);
    EXPECT_EQ(cv::norm(nearTop, lower, cv::NORM_INF), 0.0);
    EXPECT_EQ(lower.at<cv::Vec3b>(5 + height + baseline / 2 + 8, 30), kBluePixel);  // margin below the text
    EXPECT_GT(changedPixels(lower), 0);
}

}  // namespace
