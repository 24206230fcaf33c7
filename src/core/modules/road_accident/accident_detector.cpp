/*
 * Scores possible road accidents of car tracks. Each frame, process runs fixed stages that stamp
 * features into each candidate's per-frame records (FrameFeatures keyed by frame number). decide
 * then turns those features into witness triggers, and their summed score opens an accident
 * record. Candidates persist in candidates_ between frames, matched to tracks by id, and a
 * candidate left unseen for a frame is removed together with its records. Stages read features
 * stamped by earlier stages of the same frame and by earlier frames, so the order in process
 * matters, and records beyond kKeptFrameRecords frames back are pruned at the end.
 */
#include "src/core/modules/road_accident/accident_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <spdlog/spdlog.h>

#include "src/core/frame/frame_core.h"
#include "src/core/modules/common/geometry.h"
#include "src/core/frame/ground_calibration.h"

namespace RA {

namespace {

using an::core::FrameCore;
using an::core::ObjectClass;

bool isCar(const TrackMetainfo& track) { return track.classId == ObjectClass::Car; }

// Every stage writes through these two helpers, so a feature's valid flag is set only together
// with the frame number and time it belongs to.
Measure stamped(double value, uint64_t frameNum, uint64_t timestampMs) {
    return Measure{frameNum, timestampMs, value, true};
}

FlagMeasure stampedFlag(bool value, uint64_t frameNum, uint64_t timestampMs) {
    return FlagMeasure{frameNum, timestampMs, value, true};
}

// The frame number `back` numbers before n, when there is one.
std::optional<uint64_t> framesBack(uint64_t n, uint64_t back) {
    // Guards the unsigned subtraction: near the start of the stream, the window ends at frame 0
    // instead of wrapping.
    if (back > n) return std::nullopt;
    return n - back;
}

// Mean of the valid values of one measure over the frame numbers n - 0 ..
// n - (count - 1); nothing when no record there holds a valid value.
template <class Field>
std::optional<double> meanOver(const AccidentCandidate& candidate, uint64_t n, uint64_t count, Field field) {
    double sum = 0.0;
    int used = 0;
    // The break ends the walk at frame 0, while a missing record or an invalid value is only
    // skipped, so the sum is divided by the records actually used. Example: n = 3 with count 10
    // visits frames 3, 2, 1 and 0, and valid values 40 and 60 at frames 3 and 1 give 50.
    for (uint64_t i = 0; i < count; ++i) {
        const auto frameNum = framesBack(n, i);
        if (!frameNum) break;
        const FrameFeatures* record = candidate.findRecord(*frameNum);
        if (record == nullptr) continue;
        const Measure& measure = record->*field;
        if (!measure.valid) continue;
        sum += measure.value;
        ++used;
    }
    if (used == 0) return std::nullopt;
    return sum / used;
}

// The box grown by 20 % about its centre, cut to the frame.
cv::Rect2f enlargedBox(const cv::Rect2f& box, const cv::Size& frame) {
    // Example: a 100 x 50 box at (200, 100) becomes 120 x 60 at (190, 95) before the cut. A box
    // touching the frame edge loses its outer part, so its area can end up below 1.44 times the
    // original.
    const cv::Rect2f grown(box.x - 0.1f * box.width, box.y - 0.1f * box.height, 1.2f * box.width,
                           1.2f * box.height);
    return grown & cv::Rect2f(0.0f, 0.0f, static_cast<float>(frame.width), static_cast<float>(frame.height));
}

// Enlarged boxes below this area, such as boxes lying entirely outside the frame, take no part in
// the overlap measure.
constexpr float kMinEnlargedArea = 0.001f;

// Ground positions and the pedestrian test need a calibration that is both present and non-empty.
bool hasUsableCalibration(const RoadAccidentParams& params) {
    return params.calibration && !params.calibration->isEmpty();
}

}  // namespace

// ---------------------------------------------------------------------------
// AccidentCandidate

AccidentCandidate::AccidentCandidate(const TrackMetainfo& track, const RoadAccidentParams& params)
    : track_(track) {
    // Builds five witnesses, which are later looked up by name. The instant ones take a hold in
    // frames, and the continuous ones take the host's duration in seconds and the stop grace.
    const double duration = static_cast<double>(params.witnessDurationSec);
    witnesses_.reserve(5);
    witnesses_.push_back(std::make_shared<InstantAccidentWitness>(kSpeedSpikeWitness, kSpeedSpikeHoldFrames));
    witnesses_.push_back(
        std::make_shared<InstantAccidentWitness>(kVehiclesOverlapWitness, kVehiclesOverlapHoldFrames));
    witnesses_.push_back(std::make_shared<ContinuousAccidentWitness>(kDangerZoneWitness, duration, kStopGraceSec));
    witnesses_.push_back(std::make_shared<ContinuousAccidentWitness>(kStopWitness, duration, kStopGraceSec));
    witnesses_.push_back(
        std::make_shared<InstantAccidentWitness>(kPedestriansAroundWitness, kPedestriansAroundHoldFrames));
}

// Linear search by name, where the first match wins.
AccidentCandidate::Witnesses::const_iterator AccidentCandidate::findWitness(const std::string& name) const {
    return std::find_if(witnesses_.begin(), witnesses_.end(),
                        [&](const std::shared_ptr<AccidentWitness>& witness) { return witness->name() == name; });
}

// An unknown name logs a warning on the default logger and changes no score.
void AccidentCandidate::triggerWitness(const std::string& name, uint64_t frameNum, double timeSec, int32_t score) {
    const auto found = findWitness(name);
    if (found == witnesses_.end()) {
        spdlog::default_logger()->warn("{} is absent in the accident witnesses", name);
        return;
    }
    (*found)->trigger(score, frameNum, timeSec);
}

// Per-frame tick of every witness with the flag false. decide calls it before any trigger of the
// same frame.
void AccidentCandidate::updateWitnesses(uint64_t frameNum, double timeSec) {
    const WitnessClock clock{frameNum, timeSec, false};
    for (const auto& witness : witnesses_) {
        witness->update(clock);
    }
}

int32_t AccidentCandidate::score() const {
    // Weights come from the host as any 32-bit values: the sum is taken wide
    // and held at the ends of the range, so large weights never wrap round.
    int64_t total = 0;
    for (const auto& witness : witnesses_) {
        total += witness->score();
    }
    return static_cast<int32_t>(std::clamp<int64_t>(total, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// Returns a pointer into frameRecords_, or null; neither this lookup nor the mutable one ever
// inserts a record.
const FrameFeatures* AccidentCandidate::findRecord(uint64_t frameNum) const {
    const auto found = frameRecords_.find(frameNum);
    return found == frameRecords_.end() ? nullptr : &found->second;
}

FrameFeatures* AccidentCandidate::findMutableRecord(uint64_t frameNum) {
    const auto found = frameRecords_.find(frameNum);
    return found == frameRecords_.end() ? nullptr : &found->second;
}

AccidentCandidate AccidentCandidate::withoutRecords() const {
    AccidentCandidate copy(*this, RecordsLeftOut{});
    return copy;
}

// ---------------------------------------------------------------------------
// AccidentDetector

AccidentDetector::AccidentDetector(RoadAccidentParams params) : params_(std::move(params)) {
    // The block's calibration may be shared with the analytic's copy of the
    // block: adapting it to the frame size is this detector's own business.
    if (params_.calibration) {
        params_.calibration = std::make_shared<an::core::GroundCalibration>(*params_.calibration);
    }
}

// The pointer points into candidates_, so the next process, which erases and appends candidates,
// can invalidate it.
const AccidentCandidate* AccidentDetector::findCandidate(uint64_t trackId) const {
    const auto found = std::find_if(candidates_.begin(), candidates_.end(),
                                    [&](const AccidentCandidate& c) { return c.track_.id == trackId; });
    return found == candidates_.end() ? nullptr : &*found;
}

void AccidentDetector::process(std::shared_ptr<FrameCore>& frame) {
    if (!frame) return;
    // 1. Frame size.
    const cv::Size size = frame->getSize();
    // Lanes, obstacles and the calibration are re-fitted only when the frame size changes.
    if (size != lastFrameSize_) {
        rescale(size);
    }
    // 2. The frame in hand.
    frameNum_ = frame->frameNum_;
    timestampMs_ = frame->timestampMs_;
    // Every candidate starts the frame unseen. Only syncTracks and measureZoneShares set the flag,
    // and the erase below drops every candidate still unseen, together with its records.
    for (auto& candidate : candidates_) {
        candidate.seen_ = false;
    }
    // 3. - 5.
    syncTracks(*frame);
    measureZoneShares();
    // After this erase, every remaining candidate has a non-empty history, because
    // measureZoneShares clears the flag of any candidate without one. The later stages rely on
    // this when they call getHistoryBack.
    candidates_.erase(std::remove_if(candidates_.begin(), candidates_.end(),
                                     [](const AccidentCandidate& c) { return !c.seen_; }),
                      candidates_.end());
    // 6. - 9.
    measureKinematics();
    measureOverlap();
    measureSpeeds();
    measureAcceleration();
    // 10.
    decide(*frame);
    pruneRecords();
}

void AccidentDetector::rescale(const cv::Size& size) {
    lastFrameSize_ = size;
    an::core::resizePolygons(params_.staticObstacles, size);
    an::core::resizeLanes(params_.lanes, size);
    if (params_.calibration) {
        params_.calibration->adaptToFrameSize(size);
    }
}

void AccidentDetector::syncTracks(const FrameCore& frame) {
    for (const TrackMetainfo& track : frame.metainfo_.allTracks_) {
        auto existing = std::find_if(candidates_.begin(), candidates_.end(),
                                     [&](const AccidentCandidate& c) { return c.track_.id == track.id; });
        if (existing != candidates_.end()) {
            existing->track_ = track;
            // A finished track stays only while it is also lost. A finished track that is not lost
            // is removed at the erase in process.
            existing->seen_ = !track.finished || track.lost;
        } else {
            candidates_.emplace_back(track, params_);
        }
    }
}

void AccidentDetector::measureZoneShares() {
    for (auto& candidate : candidates_) {
        if (!candidate.seen_) continue;
        if (candidate.track_.historyEmpty()) {
            // Nothing places the object on the frame.
            candidate.seen_ = false;
            continue;
        }
        // Shares are summed over the polygons and capped at 1, so overlapping lanes can count the
        // same area twice before the cap applies.
        const cv::Rect2f box = candidate.track_.getHistoryBack().box;
        float laneShare = 0.0f;
        for (const auto& lane : params_.lanes) {
            laneShare += an::core::boxAreaPortionInsidePolygon(box, lane.points);
        }
        float obstacleShare = 0.0f;
        for (const auto& obstacle : params_.staticObstacles) {
            obstacleShare += an::core::boxAreaPortionInsidePolygon(box, obstacle.points);
        }
        laneShare = std::min(1.0f, laneShare);
        obstacleShare = std::min(1.0f, obstacleShare);
        // A car mostly outside both the lanes and the obstacles is dropped for this frame, and
        // with it its records. Other classes are kept wherever they are.
        if (isCar(candidate.track_) && laneShare < kMinLaneShare && obstacleShare < kMinLaneShare) {
            candidate.seen_ = false;
            continue;
        }
        // Only the obstacle share is stored; the lane share serves just the test above.
        candidate.record(frameNum_).dangerShare = stamped(obstacleShare, frameNum_, timestampMs_);
    }
}

void AccidentDetector::measureKinematics() {
    const uint64_t n = frameNum_;
    const uint64_t T = timestampMs_;
    const bool ground = hasUsableCalibration(params_);
    const double side = static_cast<double>(std::max(lastFrameSize_.width, lastFrameSize_.height));
    for (auto& candidate : candidates_) {
        FrameFeatures& record = candidate.record(n);
        if (ground) {
            const cv::Point2f anchor = candidate.track_.getHistoryBack().anchor;
            const cv::Point2d p0(anchor);
            // The scale is the ground distance of a one-pixel diagonal step at the anchor, times
            // the longest frame side / 100. Example: 0.02 per step on a 1920-pixel side gives
            // 0.384.
            const cv::Point2d p1 = p0 + cv::Point2d(1.0, 1.0);
            const auto mapped = params_.calibration->imageToGround({p0, p1});
            const cv::Point2f step(static_cast<float>(mapped[0].x - mapped[1].x),
                                   static_cast<float>(mapped[0].y - mapped[1].y));
            record.groundX = stamped(mapped[0].x, n, T);
            record.groundY = stamped(mapped[0].y, n, T);
            record.groundScale = stamped(std::hypot(double(step.x), double(step.y)) * side / 100.0, n, T);
        }
        // Mean obstacle share over the last 20 frame numbers, or 0 when none is recorded. This
        // frame's share, stamped in measureZoneShares, is included.
        const auto meanShare = meanOver(candidate, n, 20, &FrameFeatures::dangerShare);
        record.meanDangerShare = stamped(meanShare.value_or(0.0), n, T);
    }
    // Without a usable calibration, nothing stamps pedestriansNear, so the pedestrians-around
    // condition in decide cannot hold.
    if (!ground) return;
    for (auto& candidate : candidates_) {
        FrameFeatures& record = candidate.record(n);
        const cv::Point2d here(record.groundX.value, record.groundY.value);
        int persons = 0;
        for (const auto& other : candidates_) {
            // Only Person candidates with a valid ground position on this frame count. A car is
            // never counted as its own neighbour, since it is no Person.
            if (other.track_.classId != ObjectClass::Person) continue;
            const FrameFeatures* otherRecord = other.findRecord(n);
            if (otherRecord == nullptr || !otherRecord->groundX.valid) continue;
            const cv::Point2d there(otherRecord->groundX.value, otherRecord->groundY.value);
            if (cv::norm(here - there) < kPedestrianNearM) ++persons;
        }
        record.pedestriansNear = stampedFlag(persons >= 1, n, T);
    }
}

void AccidentDetector::measureOverlap() {
    const uint64_t n = frameNum_;
    std::vector<cv::Rect2f> boxes;
    boxes.reserve(candidates_.size());
    for (const auto& candidate : candidates_) {
        boxes.push_back(enlargedBox(candidate.track_.getHistoryBack().box, lastFrameSize_));
    }
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
        auto& candidate = candidates_[i];
        if (!isCar(candidate.track_)) continue;
        const float area = boxes[i].area();
        if (area < kMinEnlargedArea) continue;
        double largest = 0.0;
        for (std::size_t j = 0; j < candidates_.size(); ++j) {
            // Skips the candidate itself by id.
            if (candidates_[j].track_.id == candidate.track_.id) continue;
            if (boxes[j].area() < kMinEnlargedArea) continue;
            // This is the share of this car's enlarged box covered by the other box, not
            // intersection over union: 30 of 100 gives 0.3. The largest share over candidates of
            // any class is kept.
            const double share = static_cast<double>((boxes[i] & boxes[j]).area()) / area;
            largest = std::max(largest, share);
        }
        candidate.record(n).overlap = stamped(largest, n, timestampMs_);
    }
}

void AccidentDetector::measureSpeeds() {
    const uint64_t n = frameNum_;
    const uint64_t T = timestampMs_;
    for (auto& candidate : candidates_) {
        const double speed = candidate.track_.speed;
        if (!(speed >= 0.0)) continue;  // -1: not measured
        FrameFeatures& record = candidate.record(n);
        record.trackSpeed = stamped(speed, n, T);
        // Mean over 10 frame numbers including this one, so a single reading already gives its own
        // value.
        const double mean = meanOver(candidate, n, 10, &FrameFeatures::trackSpeed).value_or(speed);
        record.meanSpeed = stamped(mean, n, T);
        record.stopped = stampedFlag(mean <= kStoppedMaxKmh, n, T);
    }
}

void AccidentDetector::measureAcceleration() {
    const uint64_t n = frameNum_;
    // Frames n-2 and n-1 must exist as frame numbers.
    if (n < 2) return;
    for (auto& candidate : candidates_) {
        if (!isCar(candidate.track_)) continue;
        // Needs three consecutive frame numbers: a missing record or an unmeasured speed in any of
        // them skips the car for this frame.
        const FrameFeatures* a = candidate.findRecord(n - 2);
        FrameFeatures* b = candidate.findMutableRecord(n - 1);
        const FrameFeatures* c = candidate.findRecord(n);
        if (a == nullptr || b == nullptr || c == nullptr) continue;
        if (!a->trackSpeed.valid || !b->trackSpeed.valid || !c->trackSpeed.valid) continue;
        const double ta = static_cast<double>(a->trackSpeed.timestampMs);
        const double tb = static_cast<double>(b->trackSpeed.timestampMs);
        const double tc = static_cast<double>(c->trackSpeed.timestampMs);
        const double ha = tb - ta;
        const double hb = tc - tb;
        // Equal or backward timestamps give no derivative.
        if (!(ha > 0.0) || !(hb > 0.0)) continue;
        const double sa = a->trackSpeed.value;
        const double sb = b->trackSpeed.value;
        const double sc = c->trackSpeed.value;
        // Derivative at the middle sample for uneven spacing, in km/h per millisecond. Example: ha
        // = hb = 40 ms with speeds 50, 52 and 54 gives (0 + 1600 * 54 - 1600 * 50) / (40 * 40 *
        // 80) = 0.05.
        const double acceleration =
            ((hb * hb - ha * ha) * sb + ha * ha * sc - hb * hb * sa) / (ha * hb * (ha + hb));
        // The weight comes from the middle frame's ground scale: 3 or less gives 0, 4 or more
        // gives 1, and 3.5 gives 0.5.
        const double factor = std::clamp(b->groundScale.value - 3.0, 0.0, 1.0);
        // The results belong to the middle sample, frame n-1, and carry its frame number and time.
        b->acceleration = stamped(acceleration, b->trackSpeed.frameNum, b->trackSpeed.timestampMs);
        b->weightedAcceleration =
            stamped(std::fabs(acceleration) * factor, b->trackSpeed.frameNum, b->trackSpeed.timestampMs);
    }
    for (auto& candidate : candidates_) {
        if (!isCar(candidate.track_)) continue;
        FrameFeatures* b = candidate.findMutableRecord(n - 1);
        if (b == nullptr || !b->acceleration.valid) continue;
        const uint64_t m = b->weightedAcceleration.frameNum;
        // Mean of the weighted accelerations over the 10 frames ending at n-1. decide reads it in
        // this same frame as the previous frame's spike, so a spike acts one frame after its
        // middle sample.
        const auto mean = meanOver(candidate, m, 10, &FrameFeatures::weightedAcceleration);
        if (!mean) continue;
        b->speedSpike = stamped(*mean, m, b->weightedAcceleration.timestampMs);
    }
}

void AccidentDetector::decide(FrameCore& frame) {
    const uint64_t n = frameNum_;
    const double t = an::core::msToSeconds(timestampMs_);
    for (auto& candidate : candidates_) {
        if (!isCar(candidate.track_)) continue;
        const FrameFeatures& r = candidate.record(n);
        const FrameFeatures* previous = n >= 1 ? candidate.findRecord(n - 1) : nullptr;

        candidate.updateWitnesses(n, t);
        if (previous != nullptr && previous->speedSpike.valid && previous->speedSpike.value > kSpeedSpikeMin) {
            candidate.triggerWitness(kSpeedSpikeWitness, n, t, params_.speedSpikeWeight);
        }
        if (r.overlap.valid && r.overlap.value > kOverlapMin) {
            candidate.triggerWitness(kVehiclesOverlapWitness, n, t, params_.vehiclesOverlapWeight);
        }
        const bool stopped = r.stopped.valid && r.stopped.value;
        if (stopped && r.pedestriansNear.valid && r.pedestriansNear.value) {
            candidate.triggerWitness(kPedestriansAroundWitness, n, t, params_.pedestriansAroundWeight);
        }
        const bool inDanger = r.meanDangerShare.valid && r.meanDangerShare.value > kDangerShareMin;
        // A stop feeds one of two witnesses. With a mean danger share above kDangerShareMin it
        // goes to the danger-zone witness with that weight, and otherwise to the plain stop
        // witness.
        const char* stopWitness = inDanger ? kDangerZoneWitness : kStopWitness;
        const int32_t stopWeight = inDanger ? params_.dangerZoneWeight : params_.stopWeight;
        if (stopped) {
            candidate.triggerWitness(stopWitness, n, t, stopWeight);
        } else if (r.meanSpeed.valid && r.meanSpeed.value > kMovingMinKmh) {
            const auto witness = candidate.findWitness(stopWitness);
            if (witness != candidate.witnesses_.end()) {
                (*witness)->update(WitnessClock{n, t, true});
            }
        }

        const int32_t total = candidate.score();
        const uint64_t trackId = candidate.track_.id;
        auto found = accidents_.find(trackId);
        // A track gets at most one begin: once accidents_ holds its id, its score is never
        // compared with the threshold again.
        if (found == accidents_.end()) {
            if (total >= params_.scoreThreshold) {
                AccidentSnapshot begin{candidate.withoutRecords(), static_cast<double>(total),
                                       cv::Mat(), t};
                if (!frame.getSize().empty()) {
                    // A copy of its own: the event's drawings must not land on
                    // the frame that the next stages and analytics read.
                    begin.image = frame.getCanvas().clone();
                }
                accidents_[trackId].begin = std::move(begin);
            }
            continue;
        }
        AccidentRecord& record = found->second;
        // Each frame that falls more than kAccidentDurationSec after the begin replaces the end
        // snapshot, so the end holds the candidate's newest state.
        if (record.begin && t - record.begin->timeSec > kAccidentDurationSec) {
            AccidentSnapshot end{candidate.withoutRecords(), 0.0, cv::Mat(), t};
            record.end = std::move(end);
        }
    }
}

void AccidentDetector::pruneRecords() {
    const uint64_t n = frameNum_;
    for (auto& candidate : candidates_) {
        auto& records = candidate.frameRecords_;
        for (auto it = records.begin(); it != records.end();) {
            const uint64_t frameNum = it->first;
            // Keeps frame numbers from n - kKeptFrameRecords up to n. The first test drops records
            // numbered above n and keeps the unsigned subtraction from wrapping.
            if (frameNum > n || n - frameNum > kKeptFrameRecords) {
                it = records.erase(it);
            } else {
                ++it;
            }
        }
    }
}

}  // namespace RA
