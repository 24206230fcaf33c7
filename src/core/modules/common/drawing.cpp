#include "src/core/modules/common/drawing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "common/rounding.h"

namespace an::core {

namespace {

constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
const cv::Scalar kWhite(255, 255, 255, 0);

// Nearest pixel; a non-finite or far-off coordinate saturates instead of
// becoming undefined behaviour.
cv::Point toPixel(const cv::Point2f& p) { return {roundHalfToEvenInt(p.x), roundHalfToEvenInt(p.y)}; }

// The font's tallest glyphs ('$', '[', '(', '|') reach this many font units
// above the baseline; cv::getTextSize's height counts 21 (the capitals').
constexpr double kGlyphTopUnits = 25.0;

// A text measured as drawLabel draws it: size and baseline as cv::getTextSize
// gives them, and how far its pixels may reach above the origin (the
// tallest glyph and its anti-aliased edge), which can be more than the
// background's height.
struct TextExtent {
    cv::Size size;
    int baseline = 0;
    int ascent = 0;
};

TextExtent measureText(const std::string& text, double fontScale) {
    const double scale = fontScale * 0.9;
    TextExtent extent;
    extent.size = cv::getTextSize(text, kFont, scale, 1, &extent.baseline);
    // Compared in double, so that no scale makes the cast overflow.
    const double glyphTop = std::ceil(kGlyphTopUnits * scale) + 1.0;
    const bool taller = glyphTop > extent.size.height && glyphTop < std::numeric_limits<int>::max();
    extent.ascent = taller ? static_cast<int>(glyphTop) : extent.size.height;
    return extent;
}

// The origin at which a label reaching `above` pixels above it, `below`
// pixels below it and `width` pixels right of it (edges included) lies
// inside the image: the origin itself when the label fits there, otherwise
// moved the least way in. A label larger than the image keeps its top-left
// corner at the image's. No arithmetic on the origin, so no value overflows.
cv::Point keepLabelInside(const cv::Size& image, int width, int above, int below, cv::Point origin) {
    origin.x = std::max(std::min(origin.x, image.width - 1 - width), 0);
    origin.y = std::max(std::min(origin.y, image.height - 1 - below), above);
    return origin;
}

// drawLabel's drawing at the origin as given.
void drawLabelAt(cv::Mat& image, const std::string& text, const TextExtent& extent, const cv::Scalar& background,
                 const cv::Point& origin, double fontScale, const cv::Scalar& textColor) {
    cv::rectangle(image, cv::Point(origin.x, origin.y + extent.baseline),
                  cv::Point(origin.x + extent.size.width, origin.y - extent.size.height), background, cv::FILLED,
                  cv::LINE_8);
    cv::putText(image, text, origin, kFont, fontScale * 0.9, textColor, 1, cv::LINE_AA);
}

}  // namespace

void drawRect(cv::Mat& image, const cv::Rect& box, const cv::Scalar& color) {
    cv::rectangle(image, box, color, 2, cv::LINE_8);
}

void drawLabel(cv::Mat& image, const std::string& text, const cv::Scalar& background, const cv::Point& origin,
               double fontScale, const cv::Scalar& textColor) {
    const TextExtent extent = measureText(text, fontScale);
    const cv::Point inside = keepLabelInside(image.size(), extent.size.width, extent.ascent, extent.baseline, origin);
    drawLabelAt(image, text, extent, background, inside, fontScale, textColor);
}

void drawMultilineText(cv::Mat& image, const std::string& text, const cv::Scalar& background,
                       const cv::Point& origin, double fontScale) {
    const int lineStep = static_cast<int>(measureText(text, fontScale).size.height * 1.5);
    struct Line {
        std::string text;
        TextExtent extent;
        int offset;  // below the first line's origin
    };
    std::vector<Line> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const int offset = static_cast<int>(lines.size()) * lineStep;
        lines.push_back(Line{line, measureText(line, fontScale), offset});
    }
    if (lines.empty()) {
        return;
    }
    // The lines move together, so that they keep their step.
    int width = 0;
    int above = 0;
    int below = 0;
    for (const Line& l : lines) {
        width = std::max(width, l.extent.size.width);
        above = std::max(above, l.extent.ascent - l.offset);
        below = std::max(below, l.offset + l.extent.baseline);
    }
    const cv::Point first = keepLabelInside(image.size(), width, above, below, origin);
    for (const Line& l : lines) {
        drawLabelAt(image, l.text, l.extent, background, cv::Point(first.x, first.y + l.offset), fontScale, kWhite);
    }
}

void drawClosedPolygon(cv::Mat& image, const std::vector<cv::Point2f>& polygon, const cv::Scalar& color,
                       int thickness) {
    if (polygon.size() < 2) {
        return;
    }
    for (size_t i = 0; i < polygon.size(); ++i) {
        const cv::Point2f& next = polygon[(i + 1) % polygon.size()];
        cv::line(image, toPixel(polygon[i]), toPixel(next), color, thickness, cv::LINE_8);
    }
}

int drawPolyline(cv::Mat& image, const std::vector<cv::Point>& points, const cv::Scalar& color) {
    if (points.size() >= 3) {
        for (size_t i = 0; i + 1 < points.size(); ++i) {
            cv::line(image, points[i], points[i + 1], color, 2, cv::LINE_8);
        }
    }
    return static_cast<int>(points.size());
}

void drawRoundedLabel(cv::Mat& image, const std::string& text, const cv::Scalar& background,
                      const cv::Point& origin, double fontScale, const cv::Scalar& textColor) {
    const double scale = fontScale * 0.9;
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, kFont, scale, 1, &baseline);
    cv::Point at = origin;
    const cv::Point topRight(at.x + size.width, at.y - size.height);
    if (topRight.x < 0 || topRight.x >= image.cols || topRight.y < 0 || topRight.y >= image.rows) {
        at.y += size.height;
    }
    fillRoundedRect(image, cv::Point(at.x - 9, at.y - size.height - 9),
                    cv::Point(at.x + size.width + 9, at.y + baseline / 2 + 9), background, cv::FILLED, cv::LINE_8, 10);
    cv::putText(image, text, at, kFont, scale, textColor, 1, cv::LINE_AA);
}

void fillRoundedRect(cv::Mat& image, const cv::Point& corner1, const cv::Point& corner2, const cv::Scalar& color,
                     int /*thickness*/, int /*lineType*/, int radius) {
    const int r = std::max(radius, 0);
    const int x1 = corner1.x;
    const int y1 = corner1.y;
    const int x2 = corner2.x;
    const int y2 = corner2.y;
    std::vector<cv::Point> outline;
    std::vector<cv::Point> arc;
    const auto addArc = [&](const cv::Point& centre, int rotation) {
        cv::ellipse2Poly(centre, cv::Size(r, r), rotation, 0, 90, 1, arc);
        outline.insert(outline.end(), arc.begin(), arc.end());
    };
    outline.emplace_back(x1, y1 + r);
    addArc({x1 + r, y1 + r}, 180);
    outline.emplace_back(x1 + r, y1);
    outline.emplace_back(x2 - r, y1);
    addArc({x2 - r, y1 + r}, 270);
    outline.emplace_back(x2, y1 + r);
    outline.emplace_back(x2, y2 - r);
    addArc({x2 - r, y2 - r}, 0);
    outline.emplace_back(x2 - r, y2);
    outline.emplace_back(x1 + r, y2);
    addArc({x1 + r, y2 - r}, 90);
    outline.emplace_back(x1, y2 - r);
    const std::vector<std::vector<cv::Point>> shapes{outline};
    cv::fillPoly(image, shapes, color, cv::LINE_8);
}

cv::Scalar colorForId(uint64_t id) {
    // Unsigned arithmetic wraps modulo 2^64, as the colour rule asks.
    const uint64_t blue = ((id + 989u) * 51964u) % 200u + 20u;
    const uint64_t green = ((id + 123u) * 324u) % 200u + 20u;
    const uint64_t red = ((id + 679u) * 457u) % 200u + 20u;
    return {static_cast<double>(blue), static_cast<double>(green), static_cast<double>(red), 0.0};
}

}  // namespace an::core
