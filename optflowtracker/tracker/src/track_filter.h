#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "optflowtracker/tracker/src/filter_params.h"
#include "optflowtracker/tracker/src/ground_transform.h"
#include "optflowtracker/tracker/src/track.h"

namespace OptFlowTracker::Filter {

// Constant-velocity Kalman model of a 2-D quantity (state x, y, vx, vy;
// measured x, y). Copies are deep: a copy never shares filter state with the
// original.
class Kalman2D {
public:
    explicit Kalman2D(float sigma);
    Kalman2D(const Kalman2D& other);
    Kalman2D& operator=(const Kalman2D& other);
    Kalman2D(Kalman2D&&) noexcept = default;
    Kalman2D& operator=(Kalman2D&&) noexcept = default;

    // Takes the measurement z after dt seconds and returns the corrected
    // position. The first measurement sets the position, the second also the
    // velocity, the following ones run the Kalman predict/correct cycle.
    cv::Point2f update(cv::Point2f z, float dt);

    // Position dt seconds after the last correction, with the velocity decaying
    // by `decay` per second; the state is not changed.
    cv::Point2f predict(float dt) const;

    // Writes p into the position of the state; velocity and count stay.
    void setPosition(cv::Point2f p);

    cv::Point2f position() const;
    cv::Point2f velocity() const;

    float decay = 1.0f;
    int32_t count = 0;  // measurements taken, capped at 2

private:
    cv::KalmanFilter kf_;
    cv::Mat measurement_;
};

// The prediction for one track; all zero for a track without a filter.
struct FilterPrediction {
    cv::Rect2f box;              // tracking-scale pixels
    cv::Point2f groundPoint;     // metres, (0, 0) without ground
    cv::Point2f groundVelocity;  // metres per second, (0, 0) without ground
};

// The three models of one track.
struct FilterSet {
    FilterSet() : FilterSet(0.1f, 0.1f) {}
    FilterSet(float sigma, float sigma2);

    // Takes one point (t in seconds); points not newer than lastTime are
    // ignored. With `reset` the models only take the position.
    void update(const cv::Rect2f& box, cv::Point2f groundPoint, double t, bool reset);

    // Prediction for time t; all zero before the first update.
    FilterPrediction predict(double t) const;
    cv::Rect2f predictBox(float dt) const;

    void setDecay(float decay);

    Kalman2D centre;  // box centre, tracking-scale pixels
    Kalman2D size;    // box width and height
    Kalman2D ground;  // anchor on the ground plane, metres
    double lastTime = -1.0;
};

// Motion filter of the optical-flow tracker: one FilterSet per track id, fed
// with the track points added since the last update, predicting boxes and
// ground positions with a per-class velocity decay. With a ground calibration,
// a predicted box well inside the frame is moved on the ground plane so it
// follows the perspective.
class TrackFilter {
public:
    // The two ground matrices (tracking-scale pixels to metres and back; both
    // empty without calibration) and the filter parameters of every class.
    TrackFilter(const cv::Mat& toGround, const cv::Mat& fromGround,
                std::unordered_map<int32_t, ClassFilterParams> classParams);

    // Feeds every track's new points into its models (making the models of a
    // new track id), then returns filter_predict for the same arguments. Throws
    // std::out_of_range ("invalid unordered_map<K, T> key") for a track whose
    // class has no parameters.
    std::vector<FilterPrediction> filter_update(const std::vector<Track>& tracks, double time, int32_t width,
                                                int32_t height);

    // One prediction per track, in order, for the time; frame size at tracking
    // scale. A track without models gets an all-zero entry.
    std::vector<FilterPrediction> filter_predict(const std::vector<Track>& tracks, double time, int32_t width,
                                                 int32_t height) const;

    // Erases the models of the ids; unknown ids are ignored.
    void removeFilters(const std::vector<uint64_t>& ids);

    // Models of a track id, or null.
    const FilterSet* findFilter(uint64_t id) const;

    // The box moved on the ground plane from `current` to `predicted`
    // (metres): the anchor keeps its place in the box and the aspect ratio is
    // kept while the width follows the perspective. The box is returned
    // unchanged when it has no positive width and height.
    cv::Rect2f groundBox(const cv::Rect2f& box, cv::Point2f current, cv::Point2f predicted) const;

private:
    void updateFilters(const std::vector<Track>& tracks);
    void kalman(FilterSet& filters, const Track& track);

    GroundTransform groundTransform_;
    std::unordered_map<uint64_t, FilterSet> filters_;
    std::unordered_map<int32_t, ClassFilterParams> classParams_;
};

}  // namespace OptFlowTracker::Filter
