// The detection round of the Tracker: corrections of active tracks, growth of
// vehicle boxes and new tracks.

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "optflowtracker/tracker/src/ground_geometry.h"
#include "optflowtracker/tracker/src/hungarian.h"
#include "optflowtracker/tracker/src/motion_utils.h"
#include "optflowtracker/tracker/src/tracker.h"

namespace OptFlowTracker {

namespace {

// Requires finite coordinates and a non-negative size; a zero-size box passes.
bool usableBox(const cv::Rect2f& box) {
    return std::isfinite(box.x) && std::isfinite(box.y) && std::isfinite(box.width) && std::isfinite(box.height) &&
           box.width >= 0.0f && box.height >= 0.0f;
}

// Bounding box of both; the other box alone when one has no width or height.
cv::Rect2f unionBox(const cv::Rect2f& a, const cv::Rect2f& b) {
    if (!(a.width > 0.0f && a.height > 0.0f)) return b;
    if (!(b.width > 0.0f && b.height > 0.0f)) return a;
    return a | b;
}

}  // namespace

// Example: a frame 1000 wide gives a 30 px margin. A box at x 10 with width 50 gets a left gap of
// 10 / 50 = 0.2, and a box already past the edge (x -5) gets 0.
BorderGaps Tracker::border_gaps(const cv::Rect2f& b, const cv::Rect2f& r) {
    BorderGaps gaps{{-1.0f, -1.0f, -1.0f, -1.0f}};
    // Gaps are measured in box sizes: a box without size has none.
    if (!(b.width > 0.0f && b.height > 0.0f) || !usableBox(b)) return gaps;
    const float mx = 0.03f * r.width;
    const float my = 0.03f * r.height;
    if (b.x <= r.x + mx) gaps[0] = std::max(0.0f, (b.x - r.x) / b.width);
    if (b.y <= r.y + my) gaps[1] = std::max(0.0f, (b.y - r.y) / b.height);
    if (b.x + b.width >= r.x + r.width - mx) gaps[2] = std::max(0.0f, (r.x + r.width - (b.x + b.width)) / b.width);
    if (b.y + b.height >= r.y + r.height - my) {
        gaps[3] = std::max(0.0f, (r.y + r.height - (b.y + b.height)) / b.height);
    }
    return gaps;
}

// Any gap of 0 or more counts, so a box touching or crossing an edge is at the border.
bool Tracker::at_border(const BorderGaps& gaps) {
    return std::any_of(gaps.begin(), gaps.end(), [](float g) { return g >= 0.0f; });
}

// On each side with a gap, the detection is cut at the track edge plus the gap times the track
// size. That is the frame edge, or the track's own edge when it already lies past the frame; sides
// without a gap are not cut. Example: a track at x 10 with width 50 and left gap 0.2 lets the
// detection reach x 0.
double Tracker::border_iou(const cv::Rect2f& detection, const cv::Rect2f& trackBox, const BorderGaps& gaps) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double tx = trackBox.x;
    const double ty = trackBox.y;
    const double tw = trackBox.width;
    const double th = trackBox.height;
    const double left = gaps[0] >= 0.0f ? tx - gaps[0] * tw : -kInf;
    const double top = gaps[1] >= 0.0f ? ty - gaps[1] * th : -kInf;
    const double right = gaps[2] >= 0.0f ? tx + tw + gaps[2] * tw : kInf;
    const double bottom = gaps[3] >= 0.0f ? ty + th + gaps[3] * th : kInf;

    const double cl = std::max<double>(detection.x, left);
    const double ct = std::max<double>(detection.y, top);
    const double cr = std::min<double>(static_cast<double>(detection.x) + detection.width, right);
    const double cb = std::min<double>(static_cast<double>(detection.y) + detection.height, bottom);
    const cv::Rect2f clipped(static_cast<float>(cl), static_cast<float>(ct),
                             static_cast<float>(std::max(0.0, cr - cl)), static_cast<float>(std::max(0.0, cb - ct)));
    const double clippedArea = box_area(clipped);
    const double trackArea = box_area(trackBox);
    const double inter = box_area(clipped & trackBox);
    const double denominator = clippedArea + trackArea - inter;
    // A zero or non-finite union gives 0.
    if (!(denominator > 0.0) || !std::isfinite(denominator)) return 0.0;
    return inter / denominator;
}

// Only tracks already at the border are rechecked, against their latest box. Once the box clears
// every edge, its entry is flagged and the anchors are refined. Later calls then return at once
// until another step sets gaps again.
void Tracker::update_border(Track& track) {
    if (!at_border(track.border) || track.history.empty()) return;
    track.border = border_gaps(track.history.back().box, image_rect_);
    const bool still = at_border(track.border);
    track.history.back().at_border = still;
    if (!still) track.refine_anchors(frame_size_, ground_);
}

// Runs the detection round in a fixed order, each step taking the detections the previous one
// left. Every missed count rises first and a match resets it. Tracks still unmatched after
// max_missed rounds move to lost_ only after the new tracks and merges. split_reversed and
// prune_lost then work on the updated lists.
void Tracker::match_detections(std::vector<Detection> detections, int64_t frameNumber, double time) {
    for (Track& track : active_) ++track.missed;

    // A box that is not finite or has a negative size describes nothing that
    // could be tracked.
    detections.erase(std::remove_if(detections.begin(), detections.end(),
                                    [](const Detection& d) { return !usableBox(d.box); }),
                     detections.end());
    // The negated test also drops a NaN confidence. class_record throws for a class without a
    // record.
    detections.erase(std::remove_if(detections.begin(), detections.end(),
                                    [this](const Detection& d) {
                                        return !(d.confidence >= class_record(d.class_id).min_confidence);
                                    }),
                     detections.end());

    detections = filter_by_max_size(std::move(detections));
    detections = match_active(std::move(detections), frameNumber);
    detections = match_lost(std::move(detections), frameNumber, time);
    detections = grow_tracks(std::move(detections));
    detections = filter_by_min_size(std::move(detections));
    create_tracks(detections, frameNumber, time);
    merge_tentative(frameNumber, time);

    for (size_t i = 0; i < active_.size();) {
        if (active_[i].missed >= settings_.max_missed) {
            move_to_lost(i);
        } else {
            ++i;
        }
    }
    split_reversed();
    prune_lost(time);
}

// Without ground, every detection passes. A limit below 0.0001 means no limit, and a detection
// must be strictly smaller than each limit that is set. Example: a max_ground_width of 6 drops a
// box measuring 6.0 m wide or more.
std::vector<Detection> Tracker::filter_by_max_size(std::vector<Detection> detections) const {
    if (!has_ground()) return detections;
    constexpr float kNoLimit = 0.0001f;
    std::vector<Detection> kept;
    kept.reserve(detections.size());
    for (const Detection& d : detections) {
        const ClassTrackParams& params = class_record(d.class_id);
        if (params.max_ground_width >= kNoLimit || params.max_ground_height >= kNoLimit) {
            const cv::Size2f size = ground_size(ground_, d.box);
            const bool widthOk = params.max_ground_width < kNoLimit || params.max_ground_width > size.width;
            const bool heightOk = params.max_ground_height < kNoLimit || params.max_ground_height > size.height;
            if (!widthOk || !heightOk) continue;
        }
        kept.push_back(d);
    }
    return kept;
}

// Applies strict lower limits on the ground width, the ground height and the shorter vertical side
// of the box measured on the ground; a limit of exactly 0 is off. With a side limit set, an
// unmeasurable side (-1) fails the check.
std::vector<Detection> Tracker::filter_by_min_size(std::vector<Detection> detections) const {
    if (!has_ground()) return detections;
    std::vector<Detection> kept;
    kept.reserve(detections.size());
    for (const Detection& d : detections) {
        const ClassTrackParams& params = class_record(d.class_id);
        const cv::Size2f size = ground_size(ground_, d.box);
        const cv::Rect2f& b = d.box;
        const double left = ground_distance(ground_, cv::Point2f(b.x, b.y), cv::Point2f(b.x, b.y + b.height));
        const double right = ground_distance(ground_, cv::Point2f(b.x + b.width, b.y),
                                             cv::Point2f(b.x + b.width, b.y + b.height));
        const double side = std::min(left, right);  // -1 when either is not measurable
        const bool widthOk = params.min_ground_width == 0.0f || params.min_ground_width < size.width;
        const bool heightOk = params.min_ground_height == 0.0f || params.min_ground_height < size.height;
        const bool sideOk = params.min_ground_side == 0.0f || params.min_ground_side < side;
        if (widthOk && heightOk && sideOk) kept.push_back(d);
    }
    return kept;
}

// Assigns detections to active tracks by 1 - IoU on boxes clipped to the frame, using border_iou
// for tracks at the border. An accepted pair corrects the track's latest entry instead of adding a
// new one.
std::vector<Detection> Tracker::match_active(std::vector<Detection> detections, int64_t /*frameNumber*/) {
    if (detections.empty() || active_.empty()) return detections;

    const auto rows = static_cast<int>(active_.size());
    const auto cols = static_cast<int>(detections.size());
    std::vector<cv::Rect2f> clippedDetections(detections.size());
    for (size_t j = 0; j < detections.size(); ++j) clippedDetections[j] = detections[j].box & image_rect_;

    cv::Mat costs(rows, cols, CV_32F);
    for (int i = 0; i < rows; ++i) {
        const Track& track = active_[static_cast<size_t>(i)];
        const cv::Rect2f box = track.history.empty() ? cv::Rect2f() : (track.history.back().box & image_rect_);
        const bool border = at_border(track.border);
        auto* row = costs.ptr<float>(i);
        for (int j = 0; j < cols; ++j) {
            const auto& d = detections[static_cast<size_t>(j)];
            if (d.class_id != track.class_id) {
                row[j] = 1.0f;
            } else if (border) {
                row[j] = static_cast<float>(1.0 - border_iou(clippedDetections[static_cast<size_t>(j)], box, track.border));
            } else {
                row[j] = static_cast<float>(1.0 - box_iou(box, clippedDetections[static_cast<size_t>(j)]));
            }
        }
    }
    std::vector<int32_t> assignment;
    Hungarian(0, 1000).solve(costs, assignment);

    std::vector<bool> used(detections.size(), false);
    for (int i = 0; i < rows && i < static_cast<int>(assignment.size()); ++i) {
        const int32_t j = assignment[static_cast<size_t>(i)];
        if (j < 0 || j >= cols) continue;
        // A pair with an IoU below 0.3 leaves both unmatched; the negated test also rejects NaN
        // costs.
        if (!(1.0f - costs.at<float>(i, j) >= 0.3f)) continue;
        used[static_cast<size_t>(j)] = true;
        Track& track = active_[static_cast<size_t>(i)];
        if (track.history.empty()) continue;
        const Detection& d = detections[static_cast<size_t>(j)];
        // A track mostly covered by others is not corrected by an uncertain
        // detection; the detection is used up all the same.
        if (overlap_ratio(track) > 0.5 && d.confidence < 0.9f) continue;

        TrackPoint entry = track.history.back();
        const cv::Point2f previousAnchor = entry.anchor;
        entry.confidence = d.confidence;
        // The blend weight toward the detection is w = 1 - max(1 - 1/ratio, 0.5), so it is never
        // above 0.5. Example: ratio 1 gives 0.5, ratio 4 gives 0.25, and any ratio below 1 gives
        // 0.5. A non-finite weight keeps the old box, and a track at the border takes the
        // detection box whole.
        const double ratio = areaRatio(entry.box, d.box);
        const double w = 1.0 - std::max(1.0 - 1.0 / ratio, 0.5);
        entry.box = at_border(track.border) ? d.box : lerpRect(entry.box, d.box, std::isfinite(w) ? w : 0.0);
        track.replace_last_point(entry);
        track.missed = 0;

        const cv::Point2f a = track.anchor.anchor_point(entry.box, track.motion(10), ground_);
        // The anchor moves only a quarter of the way toward the one from the corrected box.
        track.history.back().anchor = 0.25f * a + 0.75f * previousAnchor;
        update_border(track);

        const TrackPoint& last = track.history.back();
        // Anchors are recomputed when the anchor lies more than 7 % of the detection height below
        // the detection's bottom and the track box's top sits more than 5 % above the detection's
        // top, with the box inside inner_rect_.
        if (d.box.height > 0.0f && rectInsideRect(last.box, image_rect_) &&
            (last.anchor.y - (d.box.y + d.box.height)) / d.box.height > 0.07f &&
            (last.box.y - d.box.y) / d.box.height < -0.05f && rectInsideRect(last.box, inner_rect_)) {
            track.refine_anchors(frame_size_, ground_);
        }
    }

    std::vector<Detection> rest;
    rest.reserve(detections.size());
    for (size_t j = 0; j < detections.size(); ++j) {
        if (!used[j]) rest.push_back(detections[j]);
    }
    return rest;
}

// For active tracks of vehicle classes, takes up remaining detections (confidence 0.5 or more)
// that extends_box accepts as a larger view of the track. Each accepted detection is consumed. The
// track's last box is replaced only when the detection is at least as large and its confidence is
// no more than 0.25 below the entry's.
std::vector<Detection> Tracker::grow_tracks(std::vector<Detection> detections) {
    if (detections.empty()) return detections;
    std::vector<bool> used(detections.size(), false);
    for (Track& track : active_) {
        if (class_record_or_default(track.class_id).vehicle_rules != 1 || track.history.empty()) continue;
        const cv::Point2f m = track.motion(10);
        for (size_t j = 0; j < detections.size(); ++j) {
            const Detection& d = detections[j];
            if (!(d.confidence >= 0.5f)) continue;

            // A detection that spans this track and an overlapping one is the
            // pair seen as one box, not a larger view of this track.
            bool passOver = false;
            const double detectionArea = box_area(d.box);
            for (const Track& other : active_) {
                if (other.id == track.id || other.history.empty()) continue;
                const cv::Rect2f& mine = track.history.back().box;
                const cv::Rect2f& theirs = other.history.back().box;
                if (box_iou(mine, theirs) < 0.05) continue;
                const double covered = box_area(unionBox(mine, theirs) & d.box);
                // A match within 0.01 square pixels means the detection lies wholly inside the
                // bounding box of the two overlapping tracks.
                if (std::fabs(covered - detectionArea) <= 0.01) {
                    passOver = true;
                    break;
                }
            }
            if (passOver) continue;

            TrackPoint& last = track.history.back();
            if (!extends_box(last.box, d.box, m, 0.5f)) continue;
            used[j] = true;
            if (box_area(last.box) <= detectionArea && last.confidence - d.confidence <= 0.25f) {
                last.box = d.box;
                // The anchor moves a quarter of the way toward the one of the new box.
                last.anchor = 0.75f * last.anchor + 0.25f * track.anchor.anchor_point(d.box, m, ground_);
                if (at_border(track.border)) {
                    track.border = border_gaps(d.box, image_rect_);
                    last.at_border = at_border(track.border);
                    if (!last.at_border) track.refine_anchors(frame_size_, ground_);
                }
            }
        }
    }
    std::vector<Detection> rest;
    rest.reserve(detections.size());
    for (size_t j = 0; j < detections.size(); ++j) {
        if (!used[j]) rest.push_back(detections[j]);
    }
    return rest;
}

// After the overlap and 3 m checks, counts the smaller box's pixel samples strictly inside a
// six-sided band along one diagonal of the larger box. The band runs top-left to bottom-right when
// the signs of the motion's x and y agree (zero motion included), and along the other diagonal
// otherwise. Its width d is the horizontal offset of point_along_ground at distance 2 from one
// bottom corner toward the other.
bool Tracker::extends_box(const cv::Rect2f& first, const cv::Rect2f& second, cv::Point2f motion,
                          float threshold) const {
    if (!has_ground()) return false;
    cv::Rect2f a = first;   // the smaller box
    cv::Rect2f b = second;  // the larger box
    if (box_area(a) > box_area(b)) std::swap(a, b);
    const double areaA = box_area(a);
    const double inter = box_area(a & b);
    if (inter < 200.0 || !(areaA > 0.0)) return false;
    if (!(inter / areaA > threshold)) return false;
    const cv::Size2f size = ground_size(ground_, b);
    if (!(size.width > 3.0f || size.height > 3.0f)) return false;

    const double len = std::sqrt(static_cast<double>(motion.x) * motion.x + static_cast<double>(motion.y) * motion.y);
    const bool right = len > 0.0 && motion.x / len > 0.0;
    const bool down = len > 0.0 && motion.y / len > 0.0;

    const float x0 = b.x;
    const float y0 = b.y;
    const float x1 = b.x + b.width;
    const float y1 = b.y + b.height;
    const cv::Point2f bottomLeft(x0, y1);
    const cv::Point2f bottomRight(x1, y1);
    float d = 0.0f;
    if (right == down) {
        d = std::fabs(bottomRight.x - point_along_ground(ground_, bottomRight, bottomLeft, 2.0).x);
    } else {
        d = std::fabs(point_along_ground(ground_, bottomLeft, bottomRight, 2.0).x - bottomLeft.x);
    }
    std::vector<cv::Point2f> band;
    if (right == down) {
        band = {{x0, y0}, {x0 + d, y0}, {x1, y1 - d}, {x1, y1}, {x1 - d, y1}, {x0, y0 + d}};
    } else {
        band = {{x1, y0}, {x1, y0 + d}, {x0 + d, y1}, {x0, y1}, {x0, y1 - d}, {x1 - d, y0}};
    }

    int64_t count = 0;
    // Takes one sample per pixel step from the box corner. Example: a 40 x 30 box gives 1200
    // samples and needs more than 600 inside the band at threshold 0.5.
    for (int i = 0; static_cast<float>(i) < a.height; ++i) {
        for (int j = 0; static_cast<float>(j) < a.width; ++j) {
            const cv::Point2f p(a.x + static_cast<float>(j), a.y + static_cast<float>(i));
            if (cv::pointPolygonTest(band, p, false) > 0.0) ++count;
        }
    }
    return static_cast<double>(count) / areaA > threshold;
}

// Starts a track for each remaining detection whose confidence reaches the class's
// min_start_confidence. next_id_ is raised first, so a fresh tracker's first id is 1. The first
// entry's anchor is the box's base point, and its border gaps come from that box.
void Tracker::create_tracks(const std::vector<Detection>& detections, int64_t frameNumber, double time) {
    for (const Detection& d : detections) {
        const ClassTrackParams& params = class_record(d.class_id);
        if (!(d.confidence >= params.min_start_confidence)) continue;
        ++next_id_;
        Track track(d.class_id, params.anchor, next_id_);
        track.max_history = settings_.max_history;
        track.border = border_gaps(d.box, image_rect_);

        TrackPoint entry = detectionEntry(d, frameNumber, time);
        entry.anchor = params.anchor.base_point(d.box);
        entry.at_border = at_border(track.border);
        track.add_point(entry, 0);

        track.since_refresh = 9999;  // points are selected on the next frame
        active_.push_back(std::move(track));
    }
}

}  // namespace OptFlowTracker
