// Lost tracks of the Tracker: prediction, revival by detections and by young
// tracks, undoing wrong revivals, and the end rules.

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "optflowtracker/tracker/src/ground_geometry.h"
#include "optflowtracker/tracker/src/hungarian.h"
#include "optflowtracker/tracker/src/motion_utils.h"
#include "optflowtracker/tracker/src/timed_block.h"
#include "optflowtracker/tracker/src/tracker.h"

namespace OptFlowTracker {

namespace {

// (0, 0) is the marker an Observation uses for a missing ground position, so the exact comparison
// matches the value set elsewhere in this file.
bool isZero(const cv::Point2f& p) { return p.x == 0.0f && p.y == 0.0f; }

bool finitePoint(const cv::Point2f& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

double length(const cv::Point2f& p) { return std::sqrt(static_cast<double>(p.x) * p.x + static_cast<double>(p.y) * p.y); }

}  // namespace

// Erasing shifts every later active track down one index. A caller looping over active_ must
// therefore not advance its index after this call, as the loop in match_detections does.
void Tracker::move_to_lost(size_t index) {
    Track track = std::move(active_[index]);
    active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(index));
    append_lost(std::move(track));
}

// Every track entering lost_ starts its lost_rounds count at zero, and prune_lost raises it once
// per round. When an occlusion area is set and the last box is both occluded and wholly inside
// inner_rect_, the track's tracking is marked bad (argument 15) before it is stored.
void Tracker::append_lost(Track track) {
    track.lost_rounds = 0;
    if (occlusion_area_ && !track.history.empty()) {
        const cv::Rect2f& last = track.history.back().box;
        if (occlusion_area_->isOccluded(last) && rectInsideRect(last, inner_rect_)) {
            track.mark_bad_tracking(ground_, current_view_, 15);
        }
    }
    lost_.push_back(std::move(track));
}

// Gives the ground point of the anchor's base point in the box. It gives (0, 0), the Observation
// marker for none, when there is no ground, when the box is not wholly inside inner_rect_, or when
// the transform reports failure.
cv::Point2f Tracker::observed_ground_position(const AnchorParams& anchor, const cv::Rect2f& box) const {
    if (!has_ground() || !rectInsideRect(box, inner_rect_)) return cv::Point2f(0.0f, 0.0f);
    bool ok = false;
    const cv::Point2d g = image_to_ground(ground_, anchor.base_point(box), &ok);
    if (!ok) return cv::Point2f(0.0f, 0.0f);
    return cv::Point2f(static_cast<float>(g.x), static_cast<float>(g.y));
}

// Advances the filter bank to `time` over lost_ and turns each prediction into an Observation, in
// lost_ order. If the bank returns fewer predictions than there are tracks, the extra observations
// stay value-initialised: an empty box, no ground position and zero velocity.
std::vector<Observation> Tracker::predict_lost(double time) {
    const std::vector<Filter::FilterPrediction> predictions =
        filter_->filter_update(lost_, time, frame_size_.width, frame_size_.height);
    std::vector<Observation> result(lost_.size());
    for (size_t k = 0; k < lost_.size() && k < predictions.size(); ++k) {
        const Track& track = lost_[k];
        const ClassTrackParams& params = class_record(track.class_id);
        Observation& o = result[k];
        o.box = predictions[k].box;
        o.ground_position = predictions[k].groundPoint;
        o.velocity = predictions[k].groundVelocity;
        if (track.speed < 5.0 && params.vehicle_rules == 1 && !track.history.empty()) {
            // A slow or parked vehicle is expected where it was.
            o.box = track.history.back().box;
            // Clearing the ground position makes lost_match_cost fall back to box overlap alone
            // for this track.
            o.ground_position = cv::Point2f(0.0f, 0.0f);
        }
        // A ground position counts only for a box wholly inside inner_rect_. NaN or infinite
        // positions also fall back to the (0, 0) marker, and a non-finite velocity falls back to
        // zero.
        if (!rectInsideRect(o.box, inner_rect_) || !finitePoint(o.ground_position)) {
            o.ground_position = cv::Point2f(0.0f, 0.0f);
        }
        if (!finitePoint(o.velocity)) o.velocity = cv::Point2f(0.0f, 0.0f);
    }
    return result;
}

std::vector<Observation> Tracker::observations(const std::vector<Detection>& detections) const {
    std::vector<Observation> result;
    result.reserve(detections.size());
    for (const Detection& d : detections) {
        Observation o;
        o.box = d.box;
        o.ground_position = observed_ground_position(class_record(d.class_id).anchor, d.box);
        result.push_back(o);
    }
    return result;
}

float Tracker::lost_match_cost(const Observation& observation, const Observation& prediction, float weight) {
    const double c = 1.0 - box_iou(observation.box, prediction.box);
    if (isZero(observation.ground_position) || isZero(prediction.ground_position)) return static_cast<float>(c);
    const double w = weight;
    const double reach = 2.0 * w / (w - 0.3);
    // A weight of 0.3 or less gives an infinite, zero or negative reach; in that case only the box
    // term counts.
    if (!(reach > 0.0) || !std::isfinite(reach)) return static_cast<float>(c);
    const double d = cv::norm(cv::Point2d(observation.ground_position - prediction.ground_position));
    // A non-finite distance counts as the full ground share of 1.
    const double share = std::isfinite(d) ? std::min(1.0, d / reach) : 1.0;
    return static_cast<float>((1.0 - w) * c + w * share);
}

// Builds a cost matrix of lost tracks by observations and solves it with the Hungarian solver. The
// callers treat an assignment of -1, or a cost above 0.7, as no match. `records` supplies each
// observation's class and must be as long as `observed`. predict_lost advances the filter bank, so
// each call also moves the lost predictions to `time`.
Tracker::LostAssignment Tracker::lost_assignment(const std::vector<Observation>& observed,
                                                 const std::vector<Detection>& records, double time) {
    LostAssignment result;
    const std::vector<Observation> predictions = predict_lost(time);
    const auto rows = static_cast<int>(lost_.size());
    const auto cols = static_cast<int>(observed.size());
    result.costs = cv::Mat(rows, cols, CV_32F);
    for (int k = 0; k < rows; ++k) {
        const Track& track = lost_[static_cast<size_t>(k)];
        // Vehicle classes weigh the ground distance at 0.5 and the others at 0.8, which sets the
        // reach in lost_match_cost to 5 m or 3.2 m.
        const float w = class_record(track.class_id).vehicle_rules == 1 ? 0.5f : 0.8f;
        auto* row = result.costs.ptr<float>(k);
        for (int j = 0; j < cols; ++j) {
            // A class mismatch gets the maximal cost 1, which the callers' 0.7 limit always
            // rejects.
            row[j] = records[static_cast<size_t>(j)].class_id != track.class_id
                         ? 1.0f
                         : lost_match_cost(observed[static_cast<size_t>(j)], predictions[static_cast<size_t>(k)], w);
        }
    }
    Hungarian(0, 1000).solve(result.costs, result.assignment);

    if (!reid_) return result;
    // Appearance veto: a pair that looks different is not revived; assign
    // again until no pair is vetoed.
    bool changed = true;
    while (changed) {
        changed = false;
        for (int k = 0; k < rows && k < static_cast<int>(result.assignment.size()); ++k) {
            const int32_t j = result.assignment[static_cast<size_t>(k)];
            // Only pairs the callers would accept (cost at most 0.7) are checked for appearance.
            if (j < 0 || result.costs.at<float>(k, j) > 0.7f) continue;
            const uint64_t id = lost_[static_cast<size_t>(k)].id;
            ReidBoxes region{{id, records[static_cast<size_t>(j)]}};
            std::unordered_map<uint64_t, float> similarity;
            {
                TimedBlock timing("reid_similarity", __FILE__, __LINE__);
                similarity = reid_->compare(current_view_, region);
            }
            const auto it = similarity.find(id);
            // A cost of 1 pushes the pair past the 0.7 limit, and the assignment is solved again.
            // A missing similarity entry leaves the pair alone. Each veto raises one cell that was
            // at most 0.7 to 1, and no cell is ever lowered, so the loop ends.
            if (it != similarity.end() && it->second < reid_threshold_) {
                result.costs.at<float>(k, j) = 1.0f;
                changed = true;
            }
        }
        if (changed) Hungarian(0, 1000).solve(result.costs, result.assignment);
    }
    return result;
}

// Revives each lost track whose assigned detection costs at most 0.7 and reaches the class's
// min_confidence. The detection becomes a new history entry and the track moves to active_.
// Returns the unused detections in their original order.
std::vector<Detection> Tracker::match_lost(std::vector<Detection> detections, int64_t frameNumber, double time) {
    if (detections.empty() || lost_.empty()) return detections;
    const LostAssignment la = lost_assignment(observations(detections), detections, time);

    std::vector<bool> used(detections.size(), false);
    std::vector<bool> revived(lost_.size(), false);
    for (size_t k = 0; k < lost_.size() && k < la.assignment.size(); ++k) {
        const int32_t j = la.assignment[k];
        if (j < 0 || la.costs.at<float>(static_cast<int>(k), j) > 0.7f) continue;
        const Detection& d = detections[static_cast<size_t>(j)];
        const ClassTrackParams& params = class_record(d.class_id);
        // A detection rejected here for low confidence stays free for the later steps, and its
        // lost track stays lost.
        if (!(d.confidence >= params.min_confidence)) continue;
        used[static_cast<size_t>(j)] = true;
        revived[k] = true;

        Track& track = lost_[k];
        TrackPoint entry = detectionEntry(d, frameNumber, time);
        entry.anchor = params.anchor.anchor_point(d.box, track.motion(10), ground_);
        // When the last entry is from the previous frame, the revival is smoothed: the box goes
        // halfway to the detection, and the anchor takes 75 % of the old value and 25 % of the
        // new. Example: an old anchor y of 100 and a detected y of 120 give 105.
        if (!track.history.empty() && track.history.back().frame_number == frameNumber - 1) {
            const TrackPoint& last = track.history.back();
            entry.box = lerpRect(last.box, d.box, 0.5);
            entry.anchor = 0.25f * entry.anchor + 0.75f * last.anchor;
        }
        // revived_at is the index of the revival entry; split_reversed compares the ground motion
        // before and after it.
        track.revived_at = static_cast<int32_t>(track.history.size());
        track.add_point(entry, 0);
        track.missed = 0;
        update_border(track);
    }

    // Walks backwards so that erasing from lost_ keeps the indices still to be visited valid.
    // Revived tracks therefore enter active_ in reverse lost order.
    for (size_t k = lost_.size(); k-- > 0;) {
        if (!revived[k]) continue;
        active_.push_back(std::move(lost_[k]));
        lost_.erase(lost_.begin() + static_cast<std::ptrdiff_t>(k));
        // Its points lie where the object was lost: select new ones in the
        // detection box on this frame.
        refresh_points(active_.size() - 1, false, true);
    }

    std::vector<Detection> rest;
    rest.reserve(detections.size());
    for (size_t j = 0; j < detections.size(); ++j) {
        if (!used[j]) rest.push_back(detections[j]);
    }
    return rest;
}

// Tentative tracks whose first entry is more than 3 frames old are matched against lost tracks as
// if their last boxes were detections. An accepted pair whose young track has a mean confidence of
// at least 0.5 hands the young track's newer entries and points to the lost track. That track
// returns to active_ under its old id, and the young track is dropped. Every candidate stops being
// tentative, merged or not.
void Tracker::merge_tentative(int64_t frameNumber, double time) {
    std::vector<size_t> candidates;
    for (size_t i = 0; i < active_.size(); ++i) {
        const Track& track = active_[i];
        if (track.tentative && !track.history.empty() && frameNumber - track.history.front().frame_number > 3) {
            candidates.push_back(i);
        }
    }
    if (candidates.empty()) return;

    std::unordered_set<uint64_t> candidateIds;
    for (size_t i : candidates) candidateIds.insert(active_[i].id);

    if (!lost_.empty()) {
        std::vector<Observation> observed;
        std::vector<Detection> records;
        observed.reserve(candidates.size());
        records.reserve(candidates.size());
        for (size_t i : candidates) {
            const Track& track = active_[i];
            const TrackPoint& last = track.history.back();
            Observation o;
            o.box = last.box;
            o.ground_position = observed_ground_position(track.anchor, last.box);
            observed.push_back(o);
            records.push_back(Detection{last.box, last.confidence, last.class_id});
        }
        const LostAssignment la = lost_assignment(observed, records, time);

        std::vector<bool> removeCandidate(active_.size(), false);
        std::vector<bool> reviveLost(lost_.size(), false);
        for (size_t k = 0; k < lost_.size() && k < la.assignment.size(); ++k) {
            const int32_t j = la.assignment[k];
            if (j < 0 || la.costs.at<float>(static_cast<int>(k), j) > 0.7f) continue;
            Track& young = active_[candidates[static_cast<size_t>(j)]];
            if (young.mean_confidence < 0.5f) continue;
            Track& old = lost_[k];
            // Only young entries newer than the lost track's last frame are appended, and the pair
            // is skipped when none is newer. An empty lost history takes every entry.
            const int64_t h = old.history.empty() ? std::numeric_limits<int64_t>::min() : old.history.back().frame_number;
            const auto first = std::find_if(young.history.begin(), young.history.end(),
                                            [h](const TrackPoint& p) { return p.frame_number > h; });
            if (first == young.history.end()) continue;
            for (auto it = first; it != young.history.end(); ++it) old.add_point(*it, 0);
            old.revived_at = static_cast<int32_t>(old.history.size());
            old.missed = 0;
            // The young track's points are the ones on the latest frame; the
            // lost track's own lie where it was lost.
            old.points = std::move(young.points);
            old.prev_points = std::move(young.prev_points);
            old.outlier_points = std::move(young.outlier_points);
            old.since_refresh = young.since_refresh;
            old.overlap = young.overlap;
            old.border = young.border;
            removeCandidate[candidates[static_cast<size_t>(j)]] = true;
            reviveLost[k] = true;
        }

        std::vector<uint64_t> mergedIds;
        // Erases from the back so that the indices flagged in removeCandidate still point at the
        // right tracks.
        for (size_t i = active_.size(); i-- > 0;) {
            if (!removeCandidate[i]) continue;
            mergedIds.push_back(active_[i].id);
            active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
        }
        // The merged young tracks live on in the lost ones: their models go.
        if (!mergedIds.empty()) {
            filter_->removeFilters(mergedIds);
            if (reid_) reid_->remove(mergedIds);
        }
        for (size_t k = lost_.size(); k-- > 0;) {
            if (!reviveLost[k]) continue;
            active_.push_back(std::move(lost_[k]));
            lost_.erase(lost_.begin() + static_cast<std::ptrdiff_t>(k));
        }
    }

    // Matches by id, because the erasures and appends above have moved the candidates' indices.
    for (Track& track : active_) {
        if (candidateIds.count(track.id) != 0) track.tentative = false;
    }
}

// Sums each entry's flow mapped to the ground (the ground point of anchor + flow minus that of the
// anchor), skipping entries the transform cannot map. The sum is divided by the time from the
// first to the last entry of the range. Example: three entries 0.05 s apart, each with 0.5 m of
// flow, give 1.5 / 0.1 = 15 m/s.
cv::Point2f Tracker::ground_velocity(const std::vector<TrackPoint>& history, int32_t first, int32_t end) const {
    if (!has_ground() || first < 0 || end > static_cast<int32_t>(history.size()) || end - first < 1) {
        return cv::Point2f(0.0f, 0.0f);
    }
    cv::Point2d sum(0.0, 0.0);
    for (int32_t k = first; k < end; ++k) {
        const TrackPoint& p = history[static_cast<size_t>(k)];
        bool ok0 = false;
        bool ok1 = false;
        const cv::Point2d g0 = image_to_ground(ground_, p.anchor, &ok0);
        const cv::Point2d g1 = image_to_ground(ground_, p.anchor + p.flow, &ok1);
        if (ok0 && ok1) sum += g1 - g0;
    }
    const double dt = history[static_cast<size_t>(end - 1)].time - history[static_cast<size_t>(first)].time;
    if (dt < 0.001) return cv::Point2f(0.0f, 0.0f);
    return cv::Point2f(static_cast<float>(sum.x / dt), static_cast<float>(sum.y / dt));
}

// With ground, checks each active track whose revival lies 7 to 14 entries back. When the ground
// velocities of the detected entries before and after the revival both exceed 1.5 m/s and point at
// least 90 degrees apart, the entries from the revival on become a new active track with a fresh
// id and the current points. The older part returns to lost_ under its own id.
void Tracker::split_reversed() {
    if (!has_ground()) return;
    for (size_t i = 0; i < active_.size(); ++i) {
        Track& track = active_[i];
        const int32_t f = track.revived_at;
        const auto g = static_cast<int32_t>(track.history.size());
        if (!(f >= 0 && f < g - 6 && f > g - 15)) continue;

        // Half-open index ranges of the detected entries before and after the
        // revival.
        int32_t beforeLo = -1, beforeHi = -1, afterLo = -1, afterHi = -1;
        // Scans from the newest entry down to index 1, taking only entries with positive
        // confidence (the detected ones). It stops once the range before the revival spans 20
        // entries.
        for (int32_t k = g - 1; k >= 1; --k) {
            if (!(track.history[static_cast<size_t>(k)].confidence > 0.0f)) continue;
            int32_t& lo = k < f ? beforeLo : afterLo;
            int32_t& hi = k < f ? beforeHi : afterHi;
            lo = lo < 0 ? k : std::min(lo, k);
            hi = hi < 0 ? k + 1 : std::max(hi, k + 1);
            if (beforeLo >= 0 && beforeHi - beforeLo >= 20) break;
        }
        const int32_t beforeSpan = beforeLo < 0 ? 0 : beforeHi - beforeLo;
        const int32_t afterSpan = afterLo < 0 ? 0 : afterHi - afterLo;
        // Each side needs a range of at least 2 entries to give a velocity.
        if (beforeSpan < 2 || afterSpan < 2) continue;

        const cv::Point2f vBefore = ground_velocity(track.history, beforeLo, beforeHi);
        const cv::Point2f vAfter = ground_velocity(track.history, afterLo, afterHi);
        const double lb = length(vBefore);
        const double la = length(vAfter);
        if (lb < 1.5 || la < 1.5) continue;
        const double cosine = (static_cast<double>(vBefore.x) * vAfter.x + static_cast<double>(vBefore.y) * vAfter.y) / (lb * la);
        // A cosine of 0 or less means the directions differ by 90 degrees or more.
        if (!(cosine <= 0.0)) continue;

        ++next_id_;
        Track split(track.class_id, track.anchor, next_id_);
        split.max_history = settings_.max_history;
        split.border = border_gaps(track.history.back().box, image_rect_);
        split.since_refresh = track.since_refresh;
        split.history.assign(track.history.begin() + f, track.history.end());
        split.points = std::move(track.points);
        split.prev_points = std::move(track.prev_points);
        split.outlier_points = std::move(track.outlier_points);
        split.tentative = false;

        Track older = std::move(track);
        older.history.resize(static_cast<size_t>(f));
        older.revived_at = -1;
        const uint64_t olderId = older.id;
        append_lost(std::move(older));
        // The older part starts as if it had already spent as many lost rounds as the entries it
        // handed to the split, counted against max_lost in prune_lost.
        lost_.back().lost_rounds = g - f;
        // Its filter took in the other object's entries: rebuilt from the
        // history it keeps on the next prediction.
        filter_->removeFilters({olderId});
        // The split takes the older track's slot, so active_ keeps its size and the loop index
        // stays valid.
        active_[i] = std::move(split);
    }
}

// Advances the filter bank once more and raises each lost track's round count. It then ends every
// track for which any of the rules below holds. Ended tracks are flagged finished, lose their
// filter (and re-identification entries), and move to finished_.
void Tracker::prune_lost(double time) {
    if (lost_.empty()) return;
    const std::vector<Filter::FilterPrediction> predictions =
        filter_->filter_update(lost_, time, frame_size_.width, frame_size_.height);
    const bool ground = has_ground();
    std::vector<bool> ended(lost_.size(), false);
    for (size_t k = 0; k < lost_.size(); ++k) {
        Track& track = lost_[k];
        ++track.lost_rounds;
        const Filter::FilterPrediction p = k < predictions.size() ? predictions[k] : Filter::FilterPrediction{};
        const cv::Point2f velocity = finitePoint(p.groundVelocity) ? p.groundVelocity : cv::Point2f(0.0f, 0.0f);

        // Ends on a predicted box under 200 square pixels, or a predicted ground speed over 180
        // km/h; 3.6 turns m/s into km/h, so the limit is 50 m/s.
        bool end = box_area(p.box) < 200.0;
        end = end || length(velocity) * 3.6 > 180.0;
        // With ground and at least two entries, the mean ground velocity from the first entry to
        // the last (km/h) ends the track when it is above 20 and points against the prediction
        // (cosine below -0.2). Example: 30 km/h east in the history against a westward prediction
        // gives a cosine of -1.
        if (!end && ground && track.history.size() >= 2) {
            const TrackPoint& first = track.history.front();
            const TrackPoint& last = track.history.back();
            bool ok0 = false;
            bool ok1 = false;
            const cv::Point2d g0 = image_to_ground(ground_, first.anchor, &ok0);
            const cv::Point2d g1 = image_to_ground(ground_, last.anchor, &ok1);
            const double dt = last.time - first.time;
            if (ok0 && ok1 && std::fabs(dt) > 0.0) {
                const cv::Point2d v = (g1 - g0) * (3.6 / dt);
                const double lv = cv::norm(v);
                const double lp = length(velocity);
                const double cosine = lv > 0.0 && lp > 0.0 ? (v.x * velocity.x + v.y * velocity.y) / (lv * lp) : 0.0;
                end = lv > 20.0 && cosine < -0.2;
            }
        }
        // A predicted box measuring more than 12 m wide or 9 m high on the ground ends the track.
        if (!end && ground) {
            const cv::Size2f size = ground_size(ground_, p.box);
            end = size.width > 12.0f || size.height > 9.0f;
        }
        // A predicted box with no area inside the frame, or more lost rounds than max_lost, also
        // ends it.
        end = end || box_area(p.box & image_rect_) <= 0.0;
        end = end || track.lost_rounds > settings_.max_lost;
        // After more than 0.5 s without an entry, the filter's ground point must map back inside
        // the frame; a failed mapping also ends the track.
        if (!end && ground && !track.history.empty() && time - track.history.back().time > 0.5) {
            bool ok = false;
            const cv::Point2f image = ground_to_image(ground_, cv::Point2d(p.groundPoint.x, p.groundPoint.y), &ok);
            end = !ok || image.x < image_rect_.x || image.x >= image_rect_.x + image_rect_.width ||
                  image.y < image_rect_.y || image.y >= image_rect_.y + image_rect_.height;
        }
        ended[k] = end;
    }

    std::vector<uint64_t> endedIds;
    // Walks backwards so that erasing keeps the flags aligned with lost_. Finished tracks are
    // therefore appended from the highest index down.
    for (size_t k = lost_.size(); k-- > 0;) {
        if (!ended[k]) continue;
        Track& track = lost_[k];
        track.finished = true;
        endedIds.push_back(track.id);
        filter_->removeFilters({track.id});
        finished_.push_back(std::move(track));
        lost_.erase(lost_.begin() + static_cast<std::ptrdiff_t>(k));
    }
    if (reid_ && !endedIds.empty()) reid_->remove(endedIds);
}

}  // namespace OptFlowTracker
