/*
 * Runs the per-frame work of the optical-flow tracker: frames are optionally rescaled, each active
 * track's feature points are refreshed, followed with optical flow and fitted to a motion model
 * that moves the track's box and anchor. Tracks whose fit fails are erased or moved to the lost
 * list, and detections, re-identification, speeds and occlusion are then updated in that order.
 * The active, lost and finished lists, the two frame rectangles and the views are shared state
 * written at the start of track() and read by every later step. set_ground must have built the
 * filter bank and transforms, which the constructor does.
 */
#include "optflowtracker/tracker/src/tracker.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <opencv2/calib3d.hpp>

#include "benchmark/qbenchmark.h"
#include "optflowtracker/tracker/src/ground_geometry.h"
#include "optflowtracker/tracker/src/motion_utils.h"
#include "optflowtracker/tracker/src/timed_block.h"
#include "common/checked_lookup.h"

namespace OptFlowTracker {

namespace {

// Half-open, so a point on the right or bottom edge is outside: with r = (0, 0, 10, 10), (0, 0) is
// inside and (10, 5) is not.
bool insideHalfOpen(const cv::Point2f& p, const cv::Rect2f& r) {
    return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

// True for an empty vector; used to reject fitted references holding NaN or infinity before they
// reach a track's history.
bool allFinite(const std::vector<cv::Point2f>& points) {
    return std::all_of(points.begin(), points.end(),
                       [](const cv::Point2f& p) { return std::isfinite(p.x) && std::isfinite(p.y); });
}

// The rectangle spanned by two corner points.
cv::Rect2f spanned(const cv::Point2f& a, const cv::Point2f& b) {
    // Corner order does not matter: a = (10, 5), b = (4, 9) gives x 4, y 5, width 6, height 4, so
    // a fit that swaps corners still yields a positive box.
    return cv::Rect2f(std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(b.x - a.x), std::fabs(b.y - a.y));
}

// Keeps only the filter part of each class's parameters, keyed by class id, for the filter bank.
std::unordered_map<int32_t, FilterParams> filterParams(const TrackerParams& settings) {
    std::unordered_map<int32_t, FilterParams> result;
    for (const auto& entry : settings.class_params) result.emplace(entry.first, entry.second.filter);
    return result;
}

}  // namespace

Tracker::Tracker(TrackerParams params, std::shared_ptr<ReidModel> reidModel, float reidThreshold)
    : settings_(std::move(params)), reid_threshold_(reidThreshold) {
    // Written as a negation so that a NaN scale, which fails both comparisons, is rejected as
    // well.
    if (!(settings_.scale > 0.0f && settings_.scale <= 1.0f)) {
        throw std::invalid_argument("Tracker: scale should be in range (0; 1]");
    }
    // Composed first and written at once: the trackers of several streams
    // start together, and their lines must not mix on the way out.
    std::ostringstream groundText;
    groundText << "Tracker uses ground: [" << settings_.ground.cols << " x " << settings_.ground.rows << "]; Data:\n"
               << settings_.ground << "\n";
    std::cout << groundText.str() << std::flush;

    // The tracker keeps its own copy: the caller may reuse its matrix.
    set_ground(settings_.ground);
    // At scale 1 no adapter exists and track() uses the host's views directly.
    if (settings_.scale != 1.0f) frame_adapter_ = std::make_shared<FrameAdapter>(settings_.scale);
    if (settings_.occlusion) occlusion_area_ = std::make_shared<OcclusionArea>();
    optical_flow_ = std::make_shared<Opticalflow>();
    points_source_ = std::make_shared<PointsForTracking>();
    // Re-identification is optional; without a model update_reid returns at once.
    if (reidModel) reid_ = std::make_shared<ReIdentification>(std::move(reidModel));
}

void Tracker::set_ground(const cv::Mat& homography) {
    settings_.ground = homography.clone();
    bool degenerate = false;
    // The transforms are built for the tracker scale, so they work on tracking-scale pixels, not
    // host pixels.
    ground_ = make_ground_transforms(settings_.ground, cv::Mat(), settings_.scale, &degenerate);
    if (degenerate) {
        std::cerr << "Tracker: the ground homography is not usable (not 3 x 3, not finite or singular); "
                     "tracking without ground"
                  << std::endl;
    }
    // The filter bank measures ground positions with the transforms; a new bank
    // rebuilds every track's models from its history on the next prediction.
    filter_ = std::make_shared<Filter::TrackFilter>(ground_.homography, ground_.inverse, filterParams(settings_));
}

// Matches by address, not by id: only a pointer into one of the three lists is found, so null or a
// pointer into a copy from all_tracks yields empty_track_.
const Track& Tracker::find_track(const Track* track) const {
    for (const auto* list : {&active_, &lost_, &finished_}) {
        for (const Track& t : *list) {
            if (&t == track) return t;
        }
    }
    return empty_track_;
}

// Copies, in the order active, lost, finished.
std::vector<Track> Tracker::all_tracks() const {
    std::vector<Track> result;
    result.reserve(active_.size() + lost_.size() + finished_.size());
    result.insert(result.end(), active_.begin(), active_.end());
    result.insert(result.end(), lost_.begin(), lost_.end());
    result.insert(result.end(), finished_.begin(), finished_.end());
    return result;
}

// Reads without inserting, unlike class_record_or_default.
const ClassTrackParams& Tracker::class_record(int32_t classId) const {
    return an::core::checkedAt(settings_.class_params, classId);
}

// operator[] inserts default parameters for an unknown class id, so this call can grow
// settings_.class_params.
ClassTrackParams& Tracker::class_record_or_default(int32_t classId) { return settings_.class_params[classId]; }

// ---------------------------------------------------------------------------
// Per-frame update
// ---------------------------------------------------------------------------

void Tracker::track(const ImageView& previous, const ImageView& current,
                    std::optional<std::vector<Detection>> detections, int64_t frameNumber, double time) {
    QBenchmark::BenchmarkScope scope("flow_tracker");
    frame_number_ = frameNumber;
    // The pyramid cache of the optical flow is keyed by this counter: one step
    // per call, whatever frame numbers the host sends.
    ++call_counter_;

    // With an adapter the views are its resized copies, so everything below works at tracking
    // scale.
    if (frame_adapter_) {
        frame_adapter_->resize(current);
        previous_view_ = frame_adapter_->previousView();
        current_view_ = frame_adapter_->currentView();
    } else {
        previous_view_ = previous;
        current_view_ = current;
    }

    const int32_t w = current_view_.width;
    const int32_t h = current_view_.height;
    // The inner rectangle is the frame shrunk by 4% on each side; 640 x 480 gives (25.6, 19.2,
    // 588.8, 441.6).
    if (static_cast<float>(w) != image_rect_.width || static_cast<float>(h) != image_rect_.height) {
        const auto fw = static_cast<float>(w);
        const auto fh = static_cast<float>(h);
        image_rect_ = cv::Rect2f(0.0f, 0.0f, fw, fh);
        inner_rect_ = cv::Rect2f(0.04f * fw, 0.04f * fh, 0.92f * fw, 0.92f * fh);
    }
    frame_size_ = cv::Size(w, h);

    // Points are chosen in the previous view because flow runs from it; the index only advances
    // when no tentative, pointless track was erased at it.
    for (size_t i = 0; i < active_.size();) {
        refresh_points(i, true, false);
        if (active_[i].points.empty() && active_[i].tentative) {
            active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }

    // Flow needs two frames of the same size (a size change starts over).
    if (previous_view_.width > 0 && previous_view_.height > 0 && previous_view_.width == w &&
        previous_view_.height == h) {
        TimedBlock timing("track", __FILE__, __LINE__);
        follow_tracks(frameNumber, time);
    }

    if (detections) {
        {
            TimedBlock timing("matching", __FILE__, __LINE__);
            std::vector<Detection> list = std::move(*detections);
            // Detections are brought to tracking scale before matching.
            if (frame_adapter_) list = frame_adapter_->scaleDetections(std::move(list));
            match_detections(std::move(list), frameNumber, time);
        }
        update_reid(frameNumber, time);
    }

    update_speeds();

    if (occlusion_area_) occlusion_area_->update(previous_view_, current_view_, active_);
    last_time_ = time;
}

// Sum of the intersections with other active tracks' last boxes over the own area, so it can
// exceed 1; own area 5000 and intersections of 1000 and 500 give 0.3.
double Tracker::overlap_ratio(const Track& track) const {
    if (track.history.empty()) return 0.0;
    const cv::Rect2f& box = track.history.back().box;
    const double own = box_area(box);
    if (own <= 0.0) return 0.0;
    double sum = 0.0;
    for (const Track& other : active_) {
        if (other.id == track.id || other.history.empty()) continue;
        sum += box_area(box & other.history.back().box);
    }
    return sum / own;
}

void Tracker::refresh_points(size_t index, bool usePrevious, bool force) {
    Track& track = active_[index];
    ++track.since_refresh;
    const double ratio = overlap_ratio(track);
    // True only on the frame the ratio first rises above 0.05 from below it.
    const bool becameCovered = track.overlap < 0.05f && ratio > 0.05;
    track.overlap = static_cast<float>(ratio);

    const bool wanted = force || track.points.size() < 6 || track.since_refresh > 5 || becameCovered;
    if (!wanted) return;
    // Unless forced, a track over 30% covered that has two history entries and at least five
    // points keeps its current points.
    if (!force && ratio > 0.3 && track.history.size() >= 2 && track.points.size() >= 5) return;
    if (track.history.empty()) return;

    const cv::Rect2f& last = track.history.back().box;
    const cv::Rect2f box = last & image_rect_;
    // 0.003125 of the width is 2 pixels at width 640; young tracks always get the motion image.
    const bool withMotion =
        (current_view_.width > 0 && track.movement() / static_cast<float>(current_view_.width) > 0.003125f) ||
        track.history.size() < 4;
    const bool dense = track.history.size() < 4 || (track.speed > 5.0 && ratio > 0.05) ||
                       (occlusion_area_ && occlusion_area_->isOccluded(last));

    const ImageView& selection = usePrevious ? previous_view_ : current_view_;
    const ImageView& other = usePrevious ? current_view_ : previous_view_;
    track.points = select_points(track, box, selection, withMotion ? other : ImageView(), dense);
    // Old correspondences belong to the replaced points and would no longer line up.
    track.prev_points.clear();
    track.outlier_points.clear();
    track.since_refresh = 0;
}

std::vector<cv::Point2f> Tracker::select_points(const Track& track, const cv::Rect2f& box,
                                                const ImageView& selection, const ImageView& motion, bool dense) {
    // Searches three units around the last box (as rectExpand defines them), clipped to the frame,
    // then drops points inside another track's box so two tracks do not follow the same pixels.
    const cv::Rect2f grown = rectExpand(box, 3.0f) & image_rect_;
    std::vector<cv::Point2f> points = points_source_->get_track_points(selection, motion, grown, dense);
    auto inOtherTrack = [&](const cv::Point2f& p) {
        for (const Track& other : active_) {
            if (other.id != track.id && !other.history.empty() && insideHalfOpen(p, other.history.back().box)) {
                return true;
            }
        }
        return false;
    };
    points.erase(std::remove_if(points.begin(), points.end(), inOtherTrack), points.end());
    return points;
}

void Tracker::follow_tracks(int64_t frameNumber, double time) {
    FlowBatch batch;
    // All tracks share one flow call; points are keyed by track id to be split again.
    for (const Track& track : active_) batch.addPoints(track.points, track.id);
    if (batch.prevPoints.empty()) return;

    {
        TimedBlock timing("optical_flow", __FILE__, __LINE__);
        optical_flow_->calc(previous_view_, current_view_, batch, call_counter_, Opticalflow::kFastMode);
    }

    std::vector<size_t> failed;
    std::vector<cv::Point2f> previous;
    std::vector<cv::Point2f> next;
    std::vector<uchar> inliers;
    for (size_t i = 0; i < active_.size(); ++i) {
        Track& track = active_[i];
        if (track.history.empty()) {
            failed.push_back(i);
            continue;
        }
        const ClassTrackParams& params = class_record(track.class_id);
        const TrackPoint& last = track.history.back();
        std::vector<cv::Point2f> references = {last.anchor, last.box.tl(), last.box.br(), last.anchor_box.tl(),
                                               last.anchor_box.br()};
        const bool small = box_area(last.box) < 3000.0;

        bool ok = false;
        // The first limit whose points give a successful fit is used; on failure previous and next
        // keep the points fetched with 40.
        for (const float limit : {15.0f, 40.0f}) {
            batch.getPoints(track.id, limit, previous, next);
            if (single_track(previous, next, last.box, small, params.motion_model, inliers, references)) {
                ok = true;
                break;
            }
        }
        if (!ok) {
            {
                TimedBlock timing("retrack", __FILE__, __LINE__);
                // Fresh dense points and the fine flow mode get one more try; fast tracks also
                // pass the current view for motion.
                retrack(track, previous, next, track.speed > 10.0);
            }
            ok = single_track(previous, next, last.box, small, params.motion_model, inliers, references);
        }
        if (!ok) {
            failed.push_back(i);
            continue;
        }

        track.points.clear();
        track.prev_points.clear();
        track.outlier_points.clear();
        cv::Point2d sum(0.0, 0.0);
        size_t count = 0;
        // Indices past the end of inliers count as outliers.
        for (size_t k = 0; k < previous.size(); ++k) {
            if (k < inliers.size() && inliers[k]) {
                track.prev_points.push_back(previous[k]);
                track.points.push_back(next[k]);
                sum += cv::Point2d(next[k] - previous[k]);
                ++count;
            } else {
                track.outlier_points.push_back(previous[k]);
            }
        }

        TrackPoint entry;
        entry.frame_number = frameNumber;
        entry.time = time;
        // references holds the anchor, then the two box corners, then the two anchor-box corners,
        // all moved by the fit.
        entry.box = spanned(references[1], references[2]);
        // Zero marks a flow entry; update_reid skips entries with no confidence.
        entry.confidence = 0.0f;
        entry.class_id = track.class_id;
        entry.anchor = references[0];
        entry.anchor_box = spanned(references[3], references[4]);
        // Mean displacement of the inliers only, zero when there are none.
        entry.flow = count > 0 ? cv::Point2f(static_cast<float>(sum.x / static_cast<double>(count)),
                                             static_cast<float>(sum.y / static_cast<double>(count)))
                               : cv::Point2f(0.0f, 0.0f);
        track.add_point(entry, 0);

        // Anchors are refined once, when the second history entry is added.
        if (track.history.size() == 2 && params.anchor.by_direction) track.refine_anchors(frame_size_, ground_);
    }

    // Reverse order keeps the stored indices valid while erasing.
    for (auto it = failed.rbegin(); it != failed.rend(); ++it) {
        if (active_[*it].history.size() < 2) {
            active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(*it));
        } else {
            move_to_lost(*it);
        }
    }
}

bool Tracker::single_track(const std::vector<cv::Point2f>& previous, const std::vector<cv::Point2f>& next,
                           const cv::Rect2f& box, bool small, int32_t motionModel, std::vector<uchar>& inliers,
                           std::vector<cv::Point2f>& references) const {
    QBenchmark::BenchmarkScope scope("single_track");
    // Models 1 and 2 use the translation fit, scaling only with model 1; others use a partial
    // affine fit.
    if (motionModel == 1 || motionModel == 2) {
        return fit_translation_scale(previous, next, box, motionModel == 1, inliers, references);
    }
    // Few points are trusted only for a small box whose points all stay inside the inner
    // rectangle.
    if (previous.size() < 5 || next.size() < 5) {
        const auto inside = [this](const cv::Point2f& p) { return insideHalfOpen(p, inner_rect_); };
        if (small && std::all_of(previous.begin(), previous.end(), inside) &&
            std::all_of(next.begin(), next.end(), inside)) {
            return fit_median_shift(previous, next, inliers, references);
        }
        return false;
    }

    const cv::Rect bounds = cv::boundingRect(previous);
    // Reprojection threshold is 3% of the point spread: a 100 x 60 pixel spread gives 3 pixels.
    const double threshold = 0.03 * std::max(bounds.width, bounds.height);
    cv::Mat mask;
    const cv::Mat transform =
        cv::estimateAffinePartial2D(previous, next, mask, cv::RANSAC, threshold, 2000, 0.99, 10);
    if (transform.empty() || mask.empty()) return false;
    const int32_t inlierCount = cv::countNonZero(mask);
    // At least four inliers and at least half of the points, e.g. 10 points need 5.
    if (inlierCount < 4 || 2 * static_cast<size_t>(inlierCount) < previous.size()) return false;

    std::vector<cv::Point2f> moved;
    cv::transform(references, moved, transform);
    if (!allFinite(moved)) return false;
    references = std::move(moved);
    inliers.assign(mask.ptr<uchar>(), mask.ptr<uchar>() + mask.total());
    return true;
}

// Moves references by the robust flow around the box centre and, with scaling, scales their
// offsets: width 100 to 110 gives fx 1.1, so a reference 20 pixels right of the centre ends 22
// pixels right of the shifted centre. Inliers are flows within 4 pixels of the shift; their count
// is not checked.
bool Tracker::fit_translation_scale(const std::vector<cv::Point2f>& previous, const std::vector<cv::Point2f>& next,
                                    const cv::Rect2f& box, bool scaling, std::vector<uchar>& inliers,
                                    std::vector<cv::Point2f>& references) const {
    if (previous.empty() || previous.size() != next.size()) return false;
    std::vector<cv::Point2f> flows(previous.size());
    for (size_t k = 0; k < previous.size(); ++k) flows[k] = next[k] - previous[k];
    const cv::Point2f c(box.x + 0.5f * box.width, box.y + 0.5f * box.height);
    const cv::Point2f shift = robustFlowVector(flows);

    float fx = 1.0f;
    float fy = 1.0f;
    if (scaling) {
        const cv::Point2f size =
            scaleFromFlow(c, c + shift, previous, next, cv::Point2f(box.width, box.height));
        if (box.width > 0.0f) fx = size.x / box.width;
        if (box.height > 0.0f) fy = size.y / box.height;
        // Points that crossed the centre en masse give no size: such a fit is
        // rejected rather than turning the box inside out.
        if (!(fx > 0.0f) || !(fy > 0.0f) || !std::isfinite(fx) || !std::isfinite(fy)) return false;
    }

    inliers.resize(flows.size());
    for (size_t k = 0; k < flows.size(); ++k) inliers[k] = cv::norm(flows[k] - shift) < 4.0 ? 1 : 0;
    std::vector<cv::Point2f> moved = references;
    for (auto& p : moved) p = c + shift + cv::Point2f((p.x - c.x) * fx, (p.y - c.y) * fy);
    if (!allFinite(moved)) return false;
    references = std::move(moved);
    return true;
}

// Succeeds for any equal-sized non-empty input; references only shift by the median flow, never
// scale.
bool Tracker::fit_median_shift(const std::vector<cv::Point2f>& previous, const std::vector<cv::Point2f>& next,
                               std::vector<uchar>& inliers, std::vector<cv::Point2f>& references) const {
    if (previous.empty() || previous.size() != next.size()) return false;
    std::vector<cv::Point2f> flows(previous.size());
    for (size_t k = 0; k < previous.size(); ++k) flows[k] = next[k] - previous[k];
    const cv::Point2f shift = flowPointQuantile(flows, 0.5f);
    inliers.resize(flows.size());
    for (size_t k = 0; k < flows.size(); ++k) inliers[k] = cv::norm(flows[k] - shift) < 4.0 ? 1 : 0;
    for (auto& p : references) p += shift;
    return true;
}

// Replaces previous and next with the refined pairs; with no fresh points they are left as they
// were.
void Tracker::retrack(const Track& track, std::vector<cv::Point2f>& previous, std::vector<cv::Point2f>& next,
                      bool fast) {
    const std::vector<cv::Point2f> fresh = select_points(track, track.history.back().box, previous_view_,
                                                         fast ? current_view_ : ImageView(), true);
    if (fresh.empty()) return;
    TimedBlock timing("retrack", __FILE__, __LINE__);
    FlowBatch batch;
    // A separate batch under key 0, so it cannot mix with the shared per-frame batch.
    batch.addPoints(fresh, 0);
    optical_flow_->calc(previous_view_, current_view_, batch, call_counter_, Opticalflow::kFineMode);
    batch.getPoints(0, 45.0f, previous, next);
}

void Tracker::update_reid(int64_t frameNumber, double time) {
    if (!reid_) return;
    ReidBoxes boxes;
    for (const Track& track : active_) {
        if (track.history.empty()) continue;
        const TrackPoint& last = track.history.back();
        // Only tracks whose last entry has a confidence and whose class uses the affine model are
        // sent; the lookup may insert default class parameters.
        if (last.confidence > 0.0f && class_record_or_default(track.class_id).motion_model == 0) {
            boxes[track.id] = Detection{last.box, last.confidence, last.class_id};
        }
    }
    reid_->update(current_view_, boxes, static_cast<uint64_t>(frameNumber), time);
}

}  // namespace OptFlowTracker
