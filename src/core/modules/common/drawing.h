#pragma once

// Annotation of event images and debug images: boxes, labels on a background,
// text of several lines, polygons and a stable colour per object id. Every
// function draws in place into the given image (8-bit BGR in the analytics)
// with OpenCV's drawing functions, which clip at the image border; none
// allocates an image. The font is always cv::FONT_HERSHEY_SIMPLEX. Colours are
// (B, G, R, 0).

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace an::core {

// The colours of the analytics' event images (B, G, R, 0), named by what they
// mark. Roles that look alike in two analytics keep their own entries where
// the analytics draw them in different colours.
namespace palette {
inline const cv::Scalar kLane(255, 239, 0);           // lanes and road zones, cyan
inline const cv::Scalar kSterileZone(246, 125, 1);    // a sterile area's zone, blue
inline const cv::Scalar kVehicle(252, 132, 3);        // a vehicle's box or path; a jam's fast vehicle
inline const cv::Scalar kSlowVehicle(0, 0, 255);      // a jam's slow vehicle, red
inline const cv::Scalar kIntruder(0, 0, 255);         // the box and path of an object in a sterile area, red
inline const cv::Scalar kPathMark(0, 255, 0);         // the marks along a sterile-area path, green
inline const cv::Scalar kWrongWay(21, 212, 87);       // a wrong-way object, green
inline const cv::Scalar kOverspeed(21, 212, 87);      // a speeding vehicle's box, green
inline const cv::Scalar kObstacle(255, 0, 162);       // a static obstacle
inline const cv::Scalar kAccident(196, 0, 193);       // the car of a road accident
inline const cv::Scalar kCargo(68, 68, 252);          // a lost object
inline const cv::Scalar kWatched(3, 223, 252);        // a vehicle watched for a stop (debug overlay)
inline const cv::Scalar kSpeedDecrease(50, 50, 200);  // a lane whose speed fell
inline const cv::Scalar kFirstWindow(128, 128, 0);    // a lane still in its first window
inline const cv::Scalar kWhite(255, 255, 255);
inline const cv::Scalar kBlack(0, 0, 0);
}  // namespace palette

// The label style of event images: white text at this scale over the colour
// of what it labels (drawLabel). A few images use a larger scale of their own.
constexpr double kLabelFontScale = 0.5;
inline const cv::Scalar& kLabelTextColor = palette::kWhite;

// The box outline, thickness 2, cv::LINE_8.
void drawRect(cv::Mat& image, const cv::Rect& box, const cv::Scalar& color);

// The text at scale fontScale * 0.9, thickness 1, cv::LINE_AA, in textColor,
// over a filled rectangle of the background colour that spans the text from
// its top down to its baseline. The origin is the text's bottom-left corner.
// A label that would reach past an edge of the image there (a box at the top
// edge labelled above its corner, say) is moved the least way in, so that its
// background and text are whole (the font's tallest glyphs, such as '$' or
// '(', reach a little above the background); one larger than the image
// starts at its top-left corner and is cut on the right and at the bottom.
void drawLabel(cv::Mat& image, const std::string& text, const cv::Scalar& background, const cv::Point& origin,
               double fontScale, const cv::Scalar& textColor);

// One drawLabel per line of the text (split at '\n') in white, the first at
// the origin, each further line 1.5 text heights (truncated) lower. The lines
// are kept inside the image as one label: moved together, they keep their
// step.
void drawMultilineText(cv::Mat& image, const std::string& text, const cv::Scalar& background,
                       const cv::Point& origin, double fontScale);

// Lines from each point to the next and from the last back to the first, points
// rounded to the nearest pixel, cv::LINE_8. Nothing for fewer than 2 points.
void drawClosedPolygon(cv::Mat& image, const std::vector<cv::Point2f>& polygon, const cv::Scalar& color,
                       int thickness);

// drawPolyline, drawRoundedLabel and fillRoundedRect: no analytic draws with
// them today. They stay in the kit, with their tests, as the drawing set an
// event or debug image may take up without writing its own.

// Lines between consecutive points (not closed), thickness 2, cv::LINE_8;
// nothing for fewer than 3 points. Returns the number of points.
int drawPolyline(cv::Mat& image, const std::vector<cv::Point>& points, const cv::Scalar& color);

// Like drawLabel on a background with rounded corners (radius 10, 9 pixels of
// margin); a label whose top-right corner would leave the image is moved down
// by the text height.
void drawRoundedLabel(cv::Mat& image, const std::string& text, const cv::Scalar& background,
                      const cv::Point& origin, double fontScale, const cv::Scalar& textColor);

// A filled rectangle from corner1 (top-left) to corner2 (bottom-right) with
// quarter-circle corners of the radius (a negative radius counts as 0).
// thickness and lineType are accepted for symmetry with OpenCV and not used:
// the shape is always filled with cv::LINE_8.
void fillRoundedRect(cv::Mat& image, const cv::Point& corner1, const cv::Point& corner2, const cv::Scalar& color,
                     int thickness, int lineType, int radius);

// The colour of an object id: every channel between 20 and 219, the same for
// one id on every call (colorForId(0) is (216, 72, 123, 0)).
cv::Scalar colorForId(uint64_t id);

}  // namespace an::core
