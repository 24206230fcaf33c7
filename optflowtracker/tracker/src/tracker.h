#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "optflowtracker/tracker/src/detection.h"
#include "optflowtracker/tracker/src/frame_adapter.h"
#include "optflowtracker/tracker/src/ground_transform.h"
#include "optflowtracker/tracker/src/image_view.h"
#include "optflowtracker/tracker/src/occlusion_area.h"
#include "optflowtracker/tracker/src/optflow.h"
#include "optflowtracker/tracker/src/points_for_tracking.h"
#include "optflowtracker/tracker/src/reid.h"
#include "optflowtracker/tracker/src/track.h"
#include "optflowtracker/tracker/src/track_filter.h"
#include "optflowtracker/tracker/src/tracker_params.h"

namespace OptFlowTracker {

// A predicted (lost track) or observed (detection, young track) position.
struct Observation {
    cv::Rect2f box;                  // tracking-scale pixels
    cv::Point2f ground_position;     // anchor on the ground, metres; (0, 0) means none
    cv::Point2f velocity;            // predicted velocity per second; (0, 0) for observations
};

// Border gaps of a box, left, top, right, bottom: for each side within 3 % of
// the frame edge, the distance to the edge in box widths (heights); -1 for the
// other sides. All -1 for a box without positive width and height.
using BorderGaps = std::array<float, 4>;

// Multi-object tracker: follows the detector's objects from frame to frame by
// sparse optical flow on feature points, corrects them with detections on
// detected frames, keeps objects that disappear as lost tracks predicted by a
// Kalman filter bank (to revive them under their id), and measures ground
// speeds through the homography.
//
// All work happens at the working scale (`TrackerParams::scale`): frames are
// reduced by the FrameAdapter and detection boxes are scaled on entry, and the
// boxes and anchors of the tracks stay at that scale.
//
// One thread uses a Tracker; it holds no locks. Its few diagnostics go to the
// standard output and error streams.
class Tracker {
public:
    // Builds the tracker: prints the ground matrix in use, makes the ground
    // transforms for the working scale and the parts. A scale outside (0, 1]
    // throws std::invalid_argument. A degenerate homography (not 3 x 3, not
    // finite or singular) is reported on standard error and the tracker works
    // without ground. A non-null re-identification model switches the
    // re-identification on; `reidThreshold` is the similarity a lost track
    // needs to be revived by a detection then.
    explicit Tracker(TrackerParams params, std::shared_ptr<ReidModel> reidModel = nullptr,
                     float reidThreshold = 0.5f);

    // The parts (filter bank, pyramid cache) are the tracker's own: a copy
    // would share them with the original.
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;
    Tracker(Tracker&&) = default;
    Tracker& operator=(Tracker&&) = default;

    // One frame. `previous` and `current` are 8-bit gray views of consecutive
    // frames at full size (without a FrameAdapter the caller passes frames of
    // the working size); `previous` is ignored when the tracker scales the
    // frames itself, and must otherwise be the frame given as `current` on the
    // previous call (the optical flow reuses that frame's pyramid). Flow runs
    // only between two frames of the same size. `detections` (full-frame boxes) is present on detected
    // frames, possibly empty, and absent on the others. A detection whose box
    // is not finite or has a negative size is ignored. A class without a
    // record throws std::out_of_range ("invalid unordered_map<K, T> key").
    void track(const ImageView& previous, const ImageView& current, std::optional<std::vector<Detection>> detections,
               int64_t frameNumber, double time);

    // Empties the finished list (after the owner has reported it).
    void clear_finished_tracks() { finished_.clear(); }

    // Replaces the ground homography (full-frame pixels; empty for none) and
    // rebuilds the transforms and the filter bank for the working scale.
    void set_ground(const cv::Mat& homography);

    const std::vector<Track>& active() const { return active_; }
    const std::vector<Track>& lost() const { return lost_; }
    const std::vector<Track>& finished() const { return finished_; }

    // The track of active, lost or finished at that address, else a track of
    // class -1 and id 0.
    const Track& find_track(const Track* track) const;

    // Copies of the active, lost and finished tracks, in that order.
    std::vector<Track> all_tracks() const;

    const TrackerParams& settings() const { return settings_; }
    const GroundTransform& ground() const { return ground_; }
    const cv::Mat& to_ground() const { return ground_.homography; }
    const cv::Mat& from_ground() const { return ground_.inverse; }
    bool has_ground() const { return !ground_.isEmpty(); }
    const cv::Rect2f& image_rect() const { return image_rect_; }
    const cv::Rect2f& inner_rect() const { return inner_rect_; }
    cv::Size frame_size() const { return frame_size_; }
    double last_time() const { return last_time_; }
    int64_t frame_number() const { return frame_number_; }
    uint64_t next_id() const { return next_id_; }
    // Tracking calls so far: the key of the optical flow's pyramid cache.
    uint64_t call_counter() const { return call_counter_; }

    const std::shared_ptr<Filter::TrackFilter>& filter() const { return filter_; }
    const std::shared_ptr<FrameAdapter>& frame_adapter() const { return frame_adapter_; }
    const std::shared_ptr<Opticalflow>& optical_flow() const { return optical_flow_; }
    const std::shared_ptr<PointsForTracking>& points_source() const { return points_source_; }
    const std::shared_ptr<OcclusionArea>& occlusion_area() const { return occlusion_area_; }
    const std::shared_ptr<ReIdentification>& reid() const { return reid_; }

    // --- Geometry used by the matching (pure) ---
    static BorderGaps border_gaps(const cv::Rect2f& box, const cv::Rect2f& frame);
    static bool at_border(const BorderGaps& gaps);
    // IoU of the detection, clipped to the track box extended by its gaps
    // (sides without a gap unbounded), with the track box; 0 without area.
    static double border_iou(const cv::Rect2f& detection, const cv::Rect2f& trackBox, const BorderGaps& gaps);
    // Cost in [0, 1] of reviving a lost track predicted at `prediction` by
    // `observation`; `weight` is the share of the ground distance in it.
    static float lost_match_cost(const Observation& observation, const Observation& prediction, float weight);

    // True when box `b` (or `a`, the larger of the two) extends the smaller one
    // as a vehicle seen whole extends a part of it: enough overlap, at least 3 m
    // on the ground, and most of the smaller box inside the band along the
    // larger box's diagonal given by the motion. False without ground.
    bool extends_box(const cv::Rect2f& a, const cv::Rect2f& b, cv::Point2f motion, float threshold) const;

    // Summed overlap of the track's last box with the last boxes of the other
    // active tracks, relative to its own area; 0 for a box without area.
    double overlap_ratio(const Track& track) const;

    // Mean ground velocity (m/s) over the entries [first, end) from the flow of
    // their anchors; (0, 0) without ground or under 1 ms of time.
    cv::Point2f ground_velocity(const std::vector<TrackPoint>& history, int32_t first, int32_t end) const;

private:
    friend struct TrackerTestAccess;

    struct LostAssignment {
        std::vector<int32_t> assignment;  // per lost track: observation index or -1
        cv::Mat costs;                    // lost tracks x observations, CV_32F
    };

    const ClassTrackParams& class_record(int32_t classId) const;
    ClassTrackParams& class_record_or_default(int32_t classId);
    ImageView current_or_empty(bool wanted) const;

    // Per-frame update (tracker.cpp). The fits fail without pairs; the
    // translation-scale fit also for a size factor that is not positive.
    void refresh_points(size_t index, bool usePrevious, bool force);
    std::vector<cv::Point2f> select_points(const Track& track, const cv::Rect2f& box, const ImageView& selection,
                                           const ImageView& motion, bool dense);
    void follow_tracks(int64_t frameNumber, double time);
    bool single_track(const std::vector<cv::Point2f>& previous, const std::vector<cv::Point2f>& next,
                      const cv::Rect2f& box, bool small, int32_t motionModel, std::vector<uchar>& inliers,
                      std::vector<cv::Point2f>& references) const;
    bool fit_translation_scale(const std::vector<cv::Point2f>& previous, const std::vector<cv::Point2f>& next,
                               const cv::Rect2f& box, bool scaling, std::vector<uchar>& inliers,
                               std::vector<cv::Point2f>& references) const;
    bool fit_median_shift(const std::vector<cv::Point2f>& previous, const std::vector<cv::Point2f>& next,
                          std::vector<uchar>& inliers, std::vector<cv::Point2f>& references) const;
    void retrack(const Track& track, std::vector<cv::Point2f>& previous, std::vector<cv::Point2f>& next, bool fast);
    void update_reid(int64_t frameNumber, double time);

    // Detection round (tracker_matching.cpp).
    void match_detections(std::vector<Detection> detections, int64_t frameNumber, double time);
    std::vector<Detection> filter_by_max_size(std::vector<Detection> detections) const;
    std::vector<Detection> filter_by_min_size(std::vector<Detection> detections) const;
    std::vector<Detection> match_active(std::vector<Detection> detections, int64_t frameNumber);
    std::vector<Detection> grow_tracks(std::vector<Detection> detections);
    void create_tracks(const std::vector<Detection>& detections, int64_t frameNumber, double time);
    void update_border(Track& track);

    // Ground and speeds (tracker_ground.cpp).
    void update_speeds();

    // Lost tracks (tracker_lost.cpp).
    void move_to_lost(size_t index);
    void append_lost(Track track);
    std::vector<Detection> match_lost(std::vector<Detection> detections, int64_t frameNumber, double time);
    std::vector<Observation> predict_lost(double time);
    std::vector<Observation> observations(const std::vector<Detection>& detections) const;
    LostAssignment lost_assignment(const std::vector<Observation>& observed, const std::vector<Detection>& records,
                                   double time);
    void merge_tentative(int64_t frameNumber, double time);
    void split_reversed();
    void prune_lost(double time);
    cv::Point2f observed_ground_position(const AnchorParams& anchor, const cv::Rect2f& box) const;

    TrackerParams settings_;
    GroundTransform ground_;  // to_ground / from_ground at the working scale; empty without ground
    std::shared_ptr<Filter::TrackFilter> filter_;
    std::shared_ptr<FrameAdapter> frame_adapter_;
    std::shared_ptr<Opticalflow> optical_flow_;
    std::shared_ptr<PointsForTracking> points_source_;
    std::shared_ptr<OcclusionArea> occlusion_area_;
    std::shared_ptr<ReIdentification> reid_;
    float reid_threshold_ = 0.5f;
    ImageView current_view_;
    ImageView previous_view_;
    cv::Rect2f image_rect_;
    cv::Rect2f inner_rect_;
    cv::Size frame_size_;
    double last_time_ = -1.0;
    int64_t frame_number_ = 0;
    uint64_t next_id_ = 0;
    uint64_t call_counter_ = 0;
    std::vector<Track> active_;
    std::vector<Track> lost_;
    std::vector<Track> finished_;
    Track empty_track_{-1, AnchorParams{0.5f, false}, 0};
};

}  // namespace OptFlowTracker
