/*
 * Kalman filtering of track positions. Kalman2D is a constant-velocity filter on one 2-D point
 * whose time step comes with each update; FilterSet bundles three of them, for box centre, box
 * size and ground point, behind one lastTime. TrackFilter keeps a FilterSet per track id built
 * from the class's parameters, feeds it the history entries newer than lastTime, then predicts
 * each track at a requested time. With a ground transform and a box well inside the frame, the
 * predicted box is rebuilt from the ground motion so its size follows perspective.
 */
#include "optflowtracker/tracker/src/track_filter.h"

#include <cmath>

#include "benchmark/qbenchmark.h"
#include "common/checked_lookup.h"

namespace OptFlowTracker::Filter {

namespace {

// cv::Mat assignment shares data, so every matrix is cloned to give the copy a filter state of its
// own.
void deepCopy(const cv::KalmanFilter& from, cv::KalmanFilter& to) {
    to.statePre = from.statePre.clone();
    to.statePost = from.statePost.clone();
    to.transitionMatrix = from.transitionMatrix.clone();
    to.controlMatrix = from.controlMatrix.clone();
    to.measurementMatrix = from.measurementMatrix.clone();
    to.processNoiseCov = from.processNoiseCov.clone();
    to.measurementNoiseCov = from.measurementNoiseCov.clone();
    to.errorCovPre = from.errorCovPre.clone();
    to.gain = from.gain.clone();
    to.errorCovPost = from.errorCovPost.clone();
    to.temp1 = from.temp1.clone();
    to.temp2 = from.temp2.clone();
    to.temp3 = from.temp3.clone();
    to.temp4 = from.temp4.clone();
    to.temp5 = from.temp5.clone();
}

bool isFinite(const cv::Point2d& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

// ---------------------------------------------------------------------------
// Kalman2D
// ---------------------------------------------------------------------------

Kalman2D::Kalman2D(float sigma) : kf_(4, 2, 0, CV_32F), measurement_(2, 1, CV_32F, cv::Scalar(0)) {
    // State is (x, y, vx, vy); the transition starts as identity and gets dt in update.
    cv::setIdentity(kf_.transitionMatrix);
    kf_.measurementMatrix = cv::Mat::zeros(2, 4, CV_32F);
    kf_.measurementMatrix.at<float>(0, 0) = 1.0f;
    kf_.measurementMatrix.at<float>(1, 1) = 1.0f;
    const float sigma2 = sigma * sigma;
    // The measurement variance is sigma to the fourth power: sigma 2 puts 16 on the diagonal.
    cv::setIdentity(kf_.measurementNoiseCov, cv::Scalar::all(sigma2 * sigma2));
    // No process noise until update sets it for its time step.
    kf_.processNoiseCov = cv::Mat::zeros(4, 4, CV_32F);
}

// kf_ and measurement_ are default-built first, then overwritten with deep copies.
Kalman2D::Kalman2D(const Kalman2D& other) : decay(other.decay), count(other.count) {
    deepCopy(other.kf_, kf_);
    measurement_ = other.measurement_.clone();
}

Kalman2D& Kalman2D::operator=(const Kalman2D& other) {
    if (this != &other) {
        decay = other.decay;
        count = other.count;
        deepCopy(other.kf_, kf_);
        measurement_ = other.measurement_.clone();
    }
    return *this;
}

cv::Point2f Kalman2D::update(cv::Point2f z, float dt) {
    // The first measurement only sets the position and is returned unchanged.
    if (count == 0) {
        setPosition(z);
        count = 1;
        return z;
    }
    // The second measurement seeds the velocity from the difference: (0, 0) then (10, 4) after dt
    // 0.5 gives (20, 8), so the following predict lands on z and the correction sees no residual.
    // With dt 0 nothing is seeded, yet count still advances.
    if (count == 1 && dt > 0.0f) {
        const float vx = (z.x - kf_.statePost.at<float>(0)) / dt;
        const float vy = (z.y - kf_.statePost.at<float>(1)) / dt;
        for (cv::Mat* state : {&kf_.statePre, &kf_.statePost}) {
            state->at<float>(2) = vx;
            state->at<float>(3) = vy;
        }
    }
    if (count < 2) ++count;

    // White-noise acceleration of unit variance over dt.
    const float dt2 = dt * dt;
    // Example dt 0.1: 2.5e-5 on the position terms, 5e-4 on the cross terms, 0.01 on the velocity
    // terms.
    const float dt3 = dt2 * dt;
    const float dt4 = dt3 * dt;
    cv::Mat& q = kf_.processNoiseCov;
    q.at<float>(0, 0) = q.at<float>(1, 1) = dt4 / 4.0f;
    q.at<float>(0, 2) = q.at<float>(1, 3) = q.at<float>(2, 0) = q.at<float>(3, 1) = dt3 / 2.0f;
    q.at<float>(2, 2) = q.at<float>(3, 3) = dt2;
    kf_.transitionMatrix.at<float>(0, 2) = dt;
    kf_.transitionMatrix.at<float>(1, 3) = dt;

    kf_.predict();
    measurement_.at<float>(0) = z.x;
    measurement_.at<float>(1) = z.y;
    kf_.correct(measurement_);
    return position();
}

cv::Point2f Kalman2D::predict(float dt) const {
    const cv::Point2f p = position();
    // The state is never changed here; dt 0 returns the current position.
    if (dt == 0.0f) return p;
    const cv::Point2f v = velocity();
    const double d = decay;
    // A decay near 1 extrapolates linearly; near 0 the position is held.
    if (d >= 0.9999) return cv::Point2f(p.x + v.x * dt, p.y + v.y * dt);
    if (d < 0.0001) return p;
    // Distance covered in dt by a velocity that decays by `decay` per second.
    const float f = static_cast<float>((std::pow(d, static_cast<double>(dt)) - 1.0) / std::log(d));
    return cv::Point2f(p.x + f * v.x, p.y + f * v.y);
}

void Kalman2D::setPosition(cv::Point2f p) {
    // Both states are set so position and the next predict agree; the velocity is kept.
    for (cv::Mat* state : {&kf_.statePre, &kf_.statePost}) {
        state->at<float>(0) = p.x;
        state->at<float>(1) = p.y;
    }
}

cv::Point2f Kalman2D::position() const {
    return cv::Point2f(kf_.statePost.at<float>(0), kf_.statePost.at<float>(1));
}

cv::Point2f Kalman2D::velocity() const {
    return cv::Point2f(kf_.statePost.at<float>(2), kf_.statePost.at<float>(3));
}

// ---------------------------------------------------------------------------
// FilterSet
// ---------------------------------------------------------------------------

FilterSet::FilterSet(float sigma, float /*sigma2*/)
    : centre(sigma), size(std::sqrt(sigma)), ground(sigma) {}

void FilterSet::update(const cv::Rect2f& box, cv::Point2f groundPoint, double t, bool reset) {
    const double d = t - lastTime;
    // Entries not strictly newer than lastTime, and a NaN time, are ignored, so each time feeds
    // the filters once.
    if (!(d > 0.0)) return;
    const auto dt = static_cast<float>(d);
    const cv::Point2f c((box.x + box.width + box.x) * 0.5f, (box.y + box.height + box.y) * 0.5f);
    const cv::Point2f wh(box.width, box.height);
    // A reset moves only the positions: velocities stay, and a filter that never had an update
    // keeps count 0, so its next update is again treated as the first.
    if (reset) {
        ground.setPosition(groundPoint);
        centre.setPosition(c);
        size.setPosition(wh);
    } else {
        ground.update(groundPoint, dt);
        centre.update(c, dt);
        size.update(wh, dt);
    }
    lastTime = t;
}

cv::Rect2f FilterSet::predictBox(float dt) const {
    const cv::Point2f c = centre.predict(dt);
    const cv::Point2f s = size.predict(dt);
    return cv::Rect2f(c.x - s.x * 0.5f, c.y - s.y * 0.5f, s.x, s.y);
}

FilterPrediction FilterSet::predict(double t) const {
    FilterPrediction p;
    // Without any accepted update the default prediction is returned.
    if (lastTime < 0.0) return p;
    const double dt = t - lastTime;
    p.box = predictBox(static_cast<float>(dt));
    p.groundPoint = ground.predict(static_cast<float>(dt));
    // groundVelocity is the mean velocity over the interval, below the current one when velocity
    // decays; for |dt| of 1e-4 or less it keeps its default.
    if (std::fabs(dt) > 0.0001) {
        const cv::Point2f now = ground.predict(0.0f);
        p.groundVelocity = cv::Point2f(static_cast<float>((p.groundPoint.x - now.x) / dt),
                                       static_cast<float>((p.groundPoint.y - now.y) / dt));
    }
    return p;
}

void FilterSet::setDecay(float value) {
    centre.decay = value;
    size.decay = value;
    ground.decay = value;
}

// ---------------------------------------------------------------------------
// TrackFilter
// ---------------------------------------------------------------------------

TrackFilter::TrackFilter(const cv::Mat& toGround, const cv::Mat& fromGround,
                         std::unordered_map<int32_t, ClassFilterParams> classParams)
    : groundTransform_(toGround.clone(), fromGround.clone()), classParams_(std::move(classParams)) {}

std::vector<FilterPrediction> TrackFilter::filter_update(const std::vector<Track>& tracks, double time,
                                                         int32_t width, int32_t height) {
    if (tracks.empty()) return {};
    {
        QBenchmark::BenchmarkScope scope("filter_update");
        updateFilters(tracks);
    }
    return filter_predict(tracks, time, width, height);
}

void TrackFilter::updateFilters(const std::vector<Track>& tracks) {
    for (const Track& track : tracks) {
        auto it = filters_.find(track.id);
        if (it == filters_.end()) {
            // A class without parameters makes the checked lookup throw std::out_of_range before
            // any filter exists for the id.
            const ClassFilterParams& params = an::core::checkedAt(classParams_, track.class_id);
            FilterSet set(params.sigma, params.sigma2);
            set.setDecay(params.decay);
            it = filters_.emplace(track.id, std::move(set)).first;
        }
        kalman(it->second, track);
    }
}

void TrackFilter::kalman(FilterSet& filters, const Track& track) {
    const auto& history = track.history;
    size_t first = history.size();
    while (first > 0 && history[first - 1].time > filters.lastTime) --first;
    if (first == history.size()) return;

    const ClassFilterParams& params = an::core::checkedAt(classParams_, track.class_id);
    for (size_t i = first; i < history.size(); ++i) {
        const TrackPoint& point = history[i];
        cv::Point2f groundPoint(0.0f, 0.0f);
        if (!groundTransform_.isEmpty()) {
            // The ground point comes from the entry's anchor; without a transform it stays (0, 0).
            const auto mapped = groundTransform_.toGround({cv::Point2d(point.anchor.x, point.anchor.y)});
            groundPoint = cv::Point2f(static_cast<float>(mapped[0].x), static_cast<float>(mapped[0].y));
        }
        const bool reset = point.at_border && params.resetAtBorder != 0;
        QBenchmark::BenchmarkScope scope("kalman");
        filters.update(point.box, groundPoint, point.time, reset);
    }
}

std::vector<FilterPrediction> TrackFilter::filter_predict(const std::vector<Track>& tracks, double time,
                                                          int32_t width, int32_t height) const {
    std::vector<FilterPrediction> result;
    if (tracks.empty()) return result;
    result.reserve(tracks.size());

    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    // A 3 % margin: a 640 x 480 frame gives (19.2, 14.4, 601.6, 451.2).
    const cv::Rect2f inner(0.03f * w, 0.03f * h, w - 2.0f * 0.03f * w, h - 2.0f * 0.03f * h);

    QBenchmark::BenchmarkScope scope("filter_predict");
    for (const Track& track : tracks) {
        const auto it = filters_.find(track.id);
        if (it == filters_.end()) {
            // Tracks without a filter still get a default entry, so results match the tracks index
            // for index.
            result.emplace_back();
            continue;
        }
        const FilterSet& set = it->second;
        FilterPrediction p = set.predict(time);

        // Share of the predicted box inside the inner region; a box without
        // area has none.
        double inside = 0.0;
        const double area = static_cast<double>(p.box.width) * p.box.height;
        if (p.box.width > 0.0f && p.box.height > 0.0f && area > 0.0) {
            const cv::Rect2f overlap = p.box & inner;
            inside = static_cast<double>(overlap.width) * overlap.height / area;
        }
        bool anchorInside = false;
        if (!track.history.empty()) {
            const cv::Point2f a = track.history.back().anchor;
            anchorInside = a.x >= inner.x && a.x < inner.x + inner.width && a.y >= inner.y &&
                           a.y < inner.y + inner.height;
        }
        // The ground rebuild needs over 90 % of the predicted box inside the inner region and the
        // last anchor inside it, with a half-open test.
        if (inside > 0.9 && !groundTransform_.isEmpty() && anchorInside) {
            // Predicting at lastTime gives the state of the last update, the start of the ground
            // motion.
            const FilterPrediction now = set.predict(set.lastTime);
            p.box = groundBox(now.box, now.groundPoint, p.groundPoint);
        }
        result.push_back(p);
    }
    return result;
}

void TrackFilter::removeFilters(const std::vector<uint64_t>& ids) {
    for (uint64_t id : ids) filters_.erase(id);
}

// The pointer stays valid until that id's filter is removed, since unordered_map rehashing keeps
// element addresses.
const FilterSet* TrackFilter::findFilter(uint64_t id) const {
    const auto it = filters_.find(id);
    return it == filters_.end() ? nullptr : &it->second;
}

cv::Rect2f TrackFilter::groundBox(const cv::Rect2f& box, cv::Point2f current, cv::Point2f predicted) const {
    if (!(box.width > 0.0f && box.height > 0.0f) || groundTransform_.isEmpty()) return box;
    const cv::Point2d g0(current.x, current.y);
    const cv::Point2d g1(predicted.x, predicted.y);
    // The current and predicted ground points map to image anchors (a, b) and (c, d); the box edge
    // at anchor height b is carried by the ground displacement to get the new width m.
    const auto anchors = groundTransform_.toImage({g0, g1});
    const double a = anchors[0].x;
    const double b = anchors[0].y;
    const double c = anchors[1].x;
    const double d = anchors[1].y;

    auto bottom = groundTransform_.toGround({cv::Point2d(box.x, b), cv::Point2d(box.x + box.width, b)});
    for (auto& p : bottom) p += g1 - g0;
    const auto moved = groundTransform_.toImage(bottom);
    const auto m = static_cast<float>(cv::norm(moved[1] - moved[0]));
    // Height scales with width and the anchor keeps its relative place. Example: box (100, 200,
    // 50, 100), anchor (125, 300) moving to (140, 310), m 60 gives height 120, x = 140 - 0.5 * 60
    // = 110, y = 310 - 120 * 1.0 = 190.
    const float newHeight = box.height * m / box.width;
    const double x = c - ((a - box.x) / box.width) * m;
    const double y = d - newHeight * ((b - box.y) / box.height);
    // Any non-finite mapping falls back to the unchanged box.
    if (!isFinite(anchors[0]) || !isFinite(anchors[1]) || !isFinite(moved[0]) || !isFinite(moved[1]) ||
        !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(newHeight)) {
        return box;
    }
    return cv::Rect2f(static_cast<float>(x), static_cast<float>(y), m, newHeight);
}

}  // namespace OptFlowTracker::Filter
