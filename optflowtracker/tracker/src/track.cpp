/*
 * Anchor geometry and history bookkeeping for one track. AnchorParams picks the point of a box
 * that stands for the object's position, optionally sliding it along the box width with the
 * motion. Track derives motion from base points of its history and movement from bottom corners;
 * refine_anchors rewrites stored anchors relative to each entry's anchor_box once an entry lies
 * well inside the frame. add_point and replace_last_point keep a running confidence mean and a
 * capped history whose first entry stays.
 */
#include "optflowtracker/tracker/src/track.h"

#include <algorithm>
#include <cmath>

#include "optflowtracker/tracker/src/ground_geometry.h"
#include "optflowtracker/tracker/src/motion_utils.h"

namespace OptFlowTracker {

cv::Point2f AnchorParams::base_point(const cv::Rect2f& box) const {
    return cv::Point2f(box.x + 0.5f * box.width, box.y + y_ratio * box.height);
}

cv::Point2f AnchorParams::anchor_point(const cv::Rect2f& box, cv::Point2f motion, const GroundTransform& ground) const {
    if (!by_direction || (motion.x == 0.0f && motion.y == 0.0f)) return base_point(box);
    float f = box.x;
    float g = box.width;
    // With ground, both ends move 1 m inwards along the ground; when they would meet or cross, the
    // full edge is kept.
    if (!ground.isEmpty()) {
        const float bottom = box.y + box.height;
        const cv::Point2f left(box.x, bottom);
        const cv::Point2f right(box.x + box.width, bottom);
        const cv::Point2f a = point_along_ground(ground, left, right, 1.0);
        const cv::Point2f b = point_along_ground(ground, right, left, 1.0);
        if (b.x > a.x) {
            f = a.x;
            g = b.x - a.x;
        }
    }
    // The anchor follows the horizontal direction of motion: right end for a
    // motion to the right, the middle for straight up or down, left end for a
    // motion to the left. Upward motions mirror downward ones (|angle|), so a
    // motion to the right with a little upward noise stays near the right end
    // instead of jumping to the left one.
    const double angle = std::atan2(static_cast<double>(motion.y), static_cast<double>(motion.x));
    // o is 1 for angle 0, 0.5 at plus or minus 90 degrees and 0 at 180. Example: motion (10, 0)
    // has len 10, so t = 0.5 * 1 + 0.5 * 0.5 = 0.75.
    const double o = 1.0 - std::abs(angle) / CV_PI;
    const double len = std::sqrt(static_cast<double>(motion.x) * motion.x + static_cast<double>(motion.y) * motion.y);
    const double t = len >= 20.0 ? o : (len / 20.0) * o + (1.0 - len / 20.0) * 0.5;
    // Catches infinite motion components; the y coordinate is always the base point's height, not
    // the bottom edge.
    if (!std::isfinite(t)) return base_point(box);
    return cv::Point2f(static_cast<float>(f + t * g), box.y + y_ratio * box.height);
}

cv::Point2f Track::motion(int32_t n) const {
    const auto c = static_cast<int32_t>(history.size());
    if (c == 0) return cv::Point2f(0.0f, 0.0f);
    // A negative n or one reaching the start falls back to the first entry: with 5 entries, n = 2
    // compares entries 2 and 4, n = 9 entries 0 and 4.
    const int32_t k = (n >= 0 && n < c - 1) ? n : c - 1;
    return anchor.base_point(history.back().box) - anchor.base_point(history[static_cast<size_t>(c - 1 - k)].box);
}

float Track::movement() const {
    const auto c = static_cast<int32_t>(history.size());
    if (c < 2) return 0.0f;
    const int32_t n = std::min(c, 10);
    const cv::Rect2f& from = history[static_cast<size_t>(c - n)].box;
    const cv::Rect2f& to = history.back().box;
    const cv::Point2f leftFrom(from.x, from.y + from.height);
    const cv::Point2f rightFrom(from.x + from.width, from.y + from.height);
    const cv::Point2f leftTo(to.x, to.y + to.height);
    const cv::Point2f rightTo(to.x + to.width, to.y + to.height);
    const double moved = std::max(cv::norm(leftTo - leftFrom), cv::norm(rightTo - rightFrom));
    return static_cast<float>(moved / n);
}

void Track::refine_anchors(cv::Size frame, const GroundTransform& ground) {
    const float w = static_cast<float>(frame.width);
    const float h = static_cast<float>(frame.height);
    const cv::Rect2f inner(0.04f * w, 0.04f * h, 0.92f * w, 0.92f * h);
    int32_t d = -1;
    for (auto i = static_cast<int32_t>(history.size()) - 1; i >= 0; --i) {
        if (rectInsideRect(history[static_cast<size_t>(i)].box, inner)) {
            d = i;
            break;
        }
    }
    // anchor_index starts at 0, so a reference at index 0 changes nothing; the first refinement
    // needs d > 0.
    if (d < 0 || d == anchor_index) return;

    const TrackPoint& reference = history[static_cast<size_t>(d)];
    const cv::Rect2f& r = reference.anchor_box;
    // A box without area has no place for a relative anchor.
    if (!(reference.box.width > 0.0f && reference.box.height > 0.0f && r.width > 0.0f && r.height > 0.0f)) return;
    // The motion is the anchor's total displacement since the track began; u and v place that
    // anchor as fractions of the reference's anchor_box.
    const cv::Point2f a = anchor.anchor_point(reference.box, reference.anchor - history.front().anchor, ground);
    const float u = (a.x - r.x) / r.width;
    const float v = (a.y - r.y) / r.height;
    if (!std::isfinite(u) || !std::isfinite(v)) return;
    auto relative = [u, v](const cv::Rect2f& box) {
        return cv::Point2f(box.x + u * box.width, box.y + v * box.height);
    };

    if (anchor_index == 0) {
        for (TrackPoint& p : history) p.anchor = relative(p.anchor_box);
    } else {
        for (auto j = std::max<int32_t>(0, d - 11); j < static_cast<int32_t>(history.size()); ++j) {
            TrackPoint& p = history[static_cast<size_t>(j)];
            // s weights the old anchor: 0 for j >= d - 3, 0.5 at d - 7, 1 at d - 11; entries after
            // d are fully re-expressed.
            const float s = std::clamp((d - j - 3) * 0.125f, 0.0f, 1.0f);
            p.anchor = (1.0f - s) * relative(p.anchor_box) + s * p.anchor;
        }
    }
    anchor_index = d;
}

// Track::mark_bad_tracking lives in occlusion_area.cpp, beside the drop search
// it uses.

void Track::add_point(const TrackPoint& point, int32_t tagValue) {
    history.push_back(point);
    tag = tagValue;
    // A limit below 1 counts as 1; index 1 is erased so the track's first entry stays.
    const size_t limit = static_cast<size_t>(std::max(max_history, 1));
    while (history.size() > limit && history.size() > 1) {
        history.erase(history.begin() + 1);
        if (revived_at > -1) --revived_at;
    }
    if (point.confidence > 0.0f) {
        // Running mean: count 2, mean 0.6 and a new 0.9 give (1.2 + 0.9) / 3 = 0.7.
        mean_confidence = (confidence_count * mean_confidence + point.confidence) /
                          static_cast<float>(confidence_count + 1);
        ++confidence_count;
    }
}

void Track::replace_last_point(const TrackPoint& point) {
    if (history.empty()) {
        add_point(point, tag);
        return;
    }
    TrackPoint& last = history.back();
    const float oldConfidence = last.confidence;
    last = point;
    if (point.confidence > 0.0f) {
        // A replaced non-zero confidence lowers the count before the new one is folded in: count
        // 1, mean 0.5, new 0.9 gives count 1, mean 0.9. A zero new confidence leaves count and
        // mean as they were.
        if (oldConfidence != 0.0f && confidence_count > 0) --confidence_count;
        mean_confidence = (confidence_count * mean_confidence + point.confidence) /
                          static_cast<float>(confidence_count + 1);
        ++confidence_count;
    }
}

}  // namespace OptFlowTracker
