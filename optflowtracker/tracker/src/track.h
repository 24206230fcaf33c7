#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core/types.hpp>

#include "optflowtracker/tracker/src/detection.h"
#include "optflowtracker/tracker/src/ground_transform.h"
#include "optflowtracker/tracker/src/image_view.h"

namespace OptFlowTracker {

// Where the anchor point (the point that stands on the ground) lies in a box.
struct AnchorParams {
    float y_ratio = 0.5f;       // height of the anchor as a fraction of the box height from its top
    bool by_direction = false;  // the anchor slides along the bottom edge with the motion

    // (x + width / 2, y + y_ratio * height).
    cv::Point2f base_point(const cv::Rect2f& box) const;

    // The anchor of a box moving by `motion` (pixels): the base point, or, with
    // `by_direction` and a motion, a point of the bottom edge that slides with
    // the direction of motion (right end for motion to the right, middle for
    // straight up or down, left end for motion to the left; towards the middle
    // for motions shorter than 20 pixels). With ground, the edge leaves out 1 m
    // at each end.
    cv::Point2f anchor_point(const cv::Rect2f& box, cv::Point2f motion, const GroundTransform& ground) const;
};

// One entry of a track's history, in tracking-scale pixels.
struct TrackPoint {
    int64_t frame_number = 0;
    double time = 0.0;         // frame time, seconds
    cv::Rect2f box;
    float confidence = 0.0f;   // detection confidence; 0 for an entry made by optical flow alone
    int32_t class_id = 0;
    cv::Point2f anchor;
    cv::Rect2f anchor_box;     // reference box in which the anchor is expressed
    cv::Point2f flow;          // mean displacement of the inlier feature points since the previous frame
    bool at_border = false;    // the box touched the frame border (the track's border gaps were set)
    bool bad_tracking = false; // set by the occlusion stage
};

// The history entry a detection makes on its own (a new or a revived track):
// its box, confidence and class, the box as the anchor's reference, no flow.
// The anchor is the caller's.
inline TrackPoint detectionEntry(const Detection& d, int64_t frameNumber, double time) {
    TrackPoint entry;
    entry.frame_number = frameNumber;
    entry.time = time;
    entry.box = d.box;
    entry.confidence = d.confidence;
    entry.class_id = d.class_id;
    entry.anchor_box = d.box;
    return entry;
}

// One tracked object of the tracker library. A plain record: copies copy every
// vector; a move takes the vectors over and leaves the source's empty.
struct Track {
    Track(int32_t classId, AnchorParams anchorParams, uint64_t trackId)
        : class_id(classId), id(trackId), anchor(anchorParams) {}

    Track(const Track&) = default;
    Track& operator=(const Track&) = default;
    Track(Track&& other) noexcept = default;
    Track& operator=(Track&& other) noexcept = default;

    int32_t class_id;
    uint64_t id;
    AnchorParams anchor;
    std::vector<cv::Point2f> points;          // feature points on the latest frame
    std::vector<cv::Point2f> prev_points;     // their positions on the previous frame, index for index
    std::vector<cv::Point2f> outlier_points;  // previous positions of the points the last fit rejected
    std::vector<TrackPoint> history;          // oldest first
    int32_t max_history = 400;
    int32_t missed = 0;
    int32_t since_refresh = 0;
    int32_t revived_at = -1;
    int32_t lost_rounds = 0;
    double speed = -1.0;                                   // km/h, -1 unknown
    std::array<float, 4> border{{-1.0f, -1.0f, -1.0f, -1.0f}};  // left, top, right, bottom gaps
    bool finished = false;
    bool tentative = true;
    float mean_confidence = 0.0f;
    int32_t confidence_count = 0;
    float overlap = 0.0f;
    int32_t tag = 0;
    int32_t anchor_index = 0;

    // Appends the entry and sets `tag`. While the history holds more than
    // `max_history` entries its second entry is removed (the first, the start of
    // the track, always stays) and `revived_at` drops by one, not below -1. A
    // confidence above 0 is folded into `mean_confidence`.
    void add_point(const TrackPoint& point, int32_t tagValue);

    // Overwrites the last entry (appends when there is none); a new confidence
    // above 0 replaces the old one in the running mean.
    void replace_last_point(const TrackPoint& point);

    // Movement of the anchor base point between the last box and the box n
    // entries before it (the first entry when the history is shorter); (0, 0)
    // for an empty history.
    cv::Point2f motion(int32_t n) const;

    // Pixels per entry that the faster of the two bottom corners moved over the
    // last (at most 10) entries; 0 with fewer than 2 entries.
    float movement() const;

    // Re-expresses the anchors of the history relative to the reference box of
    // the newest entry whose box lies inside the frame without a 4 % margin:
    // all entries on the first refinement, later ones blended in over the last
    // 12 entries. Does nothing when that entry is the one of the last
    // refinement or its boxes have no area. `frame` is the working frame size.
    void refine_anchors(cv::Size frame, const GroundTransform& ground);

    // Sets `bad_tracking` on the newest entries when the track's recent motion
    // breaks off: looks at up to 2 x `length` entries (none when fewer than
    // `length`), measures direction and speed (on the ground when `ground` is
    // not empty) and finds where they drop. The view is not used.
    void mark_bad_tracking(const GroundTransform& ground, const ImageView& unused, int32_t length);
};

}  // namespace OptFlowTracker
