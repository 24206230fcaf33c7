/*
 * Keeps, per track id, a small gallery of appearance samples and scores regions against it. update
 * measures how much other boxes cover each track and whether it sits near the frame edge, then
 * lets shouldCapture decide from the time since the newest sample and a per-id refusal count in
 * skipCounts_. capture appends a model-cut patch, trims to the newest kMaxSamples and evicts the
 * stalest gallery at the limit. compare reuses the member sample current_ and forwards gallery
 * samples lazily; remove, clear and eviction drop an id from both maps together.
 */
#include "optflowtracker/tracker/src/reid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "benchmark/qbenchmark.h"
#include "optflowtracker/tracker/src/rect_rounding.h"
#include "common/checked_lookup.h"

namespace OptFlowTracker {

namespace {

// Measured in frame time, not frame numbers: a sample at 10.0 s blocks further samples of that
// track until 15.0 s.
constexpr double kMinCaptureIntervalSec = 5.0;
constexpr float kCleanOverlap = 0.2f;
constexpr int32_t kBorderMargin = 50;

// Empties the map and requests a small bucket count again, so a map grown by many ids starts over
// small.
template <class Map>
void resetBuckets(Map& map) {
    map.clear();
    map.max_load_factor(1.0f);
    map.rehash(8);
}

}  // namespace

ReIdentification::ReIdentification(std::shared_ptr<ReidModel> model, size_t maxGalleries)
    : model_(std::move(model)), maxGalleries_(maxGalleries) {
    if (!model_) throw std::invalid_argument("ReIdentification: model should not be empty");
    if (maxGalleries_ == 0) throw std::invalid_argument("ReIdentification: maxGalleries should be positive");
    resetBuckets(galleries_);
    resetBuckets(skipCounts_);
}

void ReIdentification::update(const ImageView& frame, const ReidBoxes& tracks, uint64_t frameNumber,
                              double timeSec) {
    // Returns before any shouldCapture call, so device frames neither take samples nor advance
    // refusal counts.
    if (frame.isDevice()) return;
    for (const auto& [id, detection] : tracks) {
        const float overlap = maxOverlap(tracks, id);
        const bool border = nearBorder(frame, detection.box);
        if (shouldCapture(id, overlap, frameNumber, timeSec, border)) {
            capture(frame, id, detection.box, frameNumber, timeSec);
        }
    }
}

std::unordered_map<uint64_t, float> ReIdentification::compare(const ImageView& frame, const ReidBoxes& regions) {
    std::unordered_map<uint64_t, float> result;
    result.max_load_factor(1.0f);
    result.rehash(8);
    for (const auto& [id, detection] : regions) {
        const auto it = galleries_.find(id);
        // Regions whose track has no samples get no result entry and cost no model call.
        if (it == galleries_.end() || it->second.samples.empty()) continue;
        {
            QBenchmark::BenchmarkScope scope("reid_capture");
            // current_ is shared by all regions: each iteration overwrites its patch and features,
            // so only the score survives the loop.
            model_->capture(frame, detection.box, current_);
        }
        {
            QBenchmark::BenchmarkScope scope("reid_forward");
            model_->forward(current_);
            current_.forwarded = true;
        }
        // Each sample is forwarded at most once; capture leaves new samples unforwarded, so
        // features are computed only when a gallery is first compared.
        for (ReidSample& sample : it->second.samples) {
            if (sample.forwarded) continue;
            QBenchmark::BenchmarkScope scope("reid_forward");
            model_->forward(sample);
            sample.forwarded = true;
        }
        result[id] = meanSimilarity(it->second, current_);
    }
    return result;
}

void ReIdentification::remove(const std::vector<uint64_t>& trackIds) {
    for (uint64_t id : trackIds) {
        galleries_.erase(id);
        skipCounts_.erase(id);
    }
}

void ReIdentification::clear() {
    resetBuckets(galleries_);
    resetBuckets(skipCounts_);
}

// Intersection area over this box's own area, so the value is one-sided: a 10 x 10 box inside a
// 100 x 100 box gets 1.0, while the large box gets only 0.01 from it. Boxes without area give and
// get 0.
float ReIdentification::maxOverlap(const ReidBoxes& tracks, uint64_t id) {
    const cv::Rect2f box = an::core::checkedAt(tracks, id).box;
    if (!(box.width > 0.0f && box.height > 0.0f)) return 0.0f;
    const float area = box.width * box.height;
    float best = 0.0f;
    for (const auto& [otherId, other] : tracks) {
        if (otherId == id || !(other.box.width > 0.0f && other.box.height > 0.0f)) continue;
        const cv::Rect2f overlap = box & other.box;
        best = std::max(best, overlap.width * overlap.height / area);
    }
    return best;
}

bool ReIdentification::nearBorder(const ImageView& frame, const cv::Rect2f& box) {
    // The rounded box differs from its part inside the frame's inner rectangle
    // exactly when it is not empty and does not lie inside that rectangle.
    const cv::Rect whole(std::numeric_limits<int>::min() / 2, std::numeric_limits<int>::min() / 2,
                         std::numeric_limits<int>::max(), std::numeric_limits<int>::max());
    // Clipping against a rectangle of about plus or minus 2^30 only rounds the box while keeping
    // huge values from overflowing the int conversion; a non-finite box comes back empty and
    // counts as not near.
    const cv::Rect rounded = roundAndClip(box.x, box.y, box.width, box.height, whole);
    if (rounded.empty()) return false;
    // The inner rectangle would have no area here, so any non-empty box counts as near.
    if (frame.width <= 2 * kBorderMargin || frame.height <= 2 * kBorderMargin) return true;
    const cv::Rect inner(kBorderMargin, kBorderMargin, frame.width - 2 * kBorderMargin,
                         frame.height - 2 * kBorderMargin);
    // With a 640 x 480 frame the inner rectangle is (50, 50, 540, 380); a rounded box starting at
    // x = 40 sticks out of it and is near the border.
    return (rounded & inner) != rounded;
}

bool ReIdentification::shouldCapture(uint64_t id, float overlap, uint64_t /*frameNumber*/, double timeSec,
                                     bool nearBorderFlag) {
    const auto gallery = galleries_.find(id);
    const bool hasSamples = gallery != galleries_.end() && !gallery->second.samples.empty();
    // The time gate comes first and refuses without counting a refusal; frameNumber is never
    // consulted.
    if (hasSamples && timeSec - gallery->second.samples.back().timeSec < kMinCaptureIntervalSec) {
        return false;
    }
    const bool clean = overlap < kCleanOverlap && !nearBorderFlag;
    // With fewer than 2 samples an unclean track is refused 5 times in a row and sampled on the
    // 6th call; with 2 or more, refused 11 times and sampled on the 12th.
    const int32_t limit = hasSamples && gallery->second.samples.size() >= 2 ? 11 : 5;
    int32_t& skipped = skipCounts_[id];
    if (!clean && skipped < limit) {
        ++skipped;
        // Refusal counts of tracks that never got a sample would pile up for
        // tracks that vanish without being removed: keep the map bounded.
        if (skipCounts_.size() > 2 * maxGalleries_) {
            for (auto it = skipCounts_.begin(); it != skipCounts_.end();) {
                // The current id is kept so its fresh count survives; erasing other keys leaves
                // the reference `skipped` valid.
                if (it->first != id && galleries_.count(it->first) == 0) {
                    it = skipCounts_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        return false;
    }
    skipped = 0;
    return true;
}

void ReIdentification::capture(const ImageView& frame, uint64_t id, const cv::Rect2f& box, uint64_t frameNumber,
                               double timeSec) {
    // The model fills the patch before the gallery is touched, so an exception from capture leaves
    // the galleries unchanged.
    ReidSample sample;
    sample.frameNum = frameNumber;
    sample.timeSec = timeSec;
    {
        QBenchmark::BenchmarkScope scope("reid_capture");
        model_->capture(frame, box, sample);
    }
    sample.forwarded = false;

    auto it = galleries_.find(id);
    if (it == galleries_.end()) {
        if (galleries_.size() >= maxGalleries_) evictStalestGallery();
        ReidGallery gallery;
        gallery.trackId = id;
        it = galleries_.emplace(id, std::move(gallery)).first;
    }
    auto& samples = it->second.samples;
    samples.push_back(std::move(sample));
    // Keeps the newest kMaxSamples: with 5 samples the oldest is erased.
    if (samples.size() > ReidGallery::kMaxSamples) {
        samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(ReidGallery::kMaxSamples));
    }
}

void ReIdentification::evictStalestGallery() {
    auto stalest = galleries_.end();
    double stalestTime = 0.0;
    for (auto it = galleries_.begin(); it != galleries_.end(); ++it) {
        // Galleries without samples sort before any real time and go first; on equal times the
        // first one met in iteration order is evicted.
        const double newest = it->second.samples.empty() ? -1e300 : it->second.samples.back().timeSec;
        if (stalest == galleries_.end() || newest < stalestTime) {
            stalest = it;
            stalestTime = newest;
        }
    }
    if (stalest != galleries_.end()) {
        skipCounts_.erase(stalest->first);
        galleries_.erase(stalest);
    }
}

float ReIdentification::featureDot(const ReidSample& a, const ReidSample& b) {
    const size_t n = std::min(a.features.size(), b.features.size());
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += static_cast<double>(a.features[i]) * b.features[i];
    return static_cast<float>(sum);
}

float ReIdentification::meanSimilarity(const ReidGallery& gallery, const ReidSample& sample) {
    if (gallery.samples.empty()) return 0.0f;
    double sum = 0.0;
    for (const auto& s : gallery.samples) sum += featureDot(s, sample);
    return static_cast<float>(sum / static_cast<double>(gallery.samples.size()));
}

std::vector<float> ReIdentification::normalizedFeatures(const cv::Mat& values) {
    if (values.empty()) return {};
    cv::Mat asFloat;
    values.convertTo(asFloat, CV_32F);
    // reshape needs continuous data, so a strided view such as a region of interest is copied
    // first.
    if (!asFloat.isContinuous()) asFloat = asFloat.clone();
    // One channel, one row: channels of a multi-channel matrix end up interleaved. Example: [3, 4]
    // has norm 5 and becomes [0.6, 0.8].
    const cv::Mat flat = asFloat.reshape(1, 1);
    std::vector<float> result(flat.begin<float>(), flat.end<float>());
    double sumSquares = 0.0;
    for (float v : result) sumSquares += static_cast<double>(v) * v;
    const double norm = std::sqrt(sumSquares);
    if (norm > 0.0) {
        for (float& v : result) v = static_cast<float>(v / norm);
    }
    return result;
}

void ReIdentification::captureAndForward(const ImageView& frame, const cv::Rect2f& box, ReidSample& sample) {
    model_->capture(frame, box, sample);
    model_->forward(sample);
    sample.forwarded = true;
}

}  // namespace OptFlowTracker
