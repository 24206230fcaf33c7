#include "src/core/tracking/track_type_classification.h"

#include "common/rect_inside.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "common/rounding.h"
#include "src/core/frame/frame_core.h"
#include "src/core/frame/track_metainfo.h"

namespace an::core {

namespace {

// Crops this size or smaller (in either direction) are not classified.
constexpr double kMinCropSide = 5.0;
// A voted track is cropped again at least this many frames after each crop:
// while it has fewer than two crops, and from then on.
constexpr uint64_t kSpacingFewCrops = 5;
constexpr uint64_t kSpacingManyCrops = 15;

float intersectionArea(const cv::Rect2f& a, const cv::Rect2f& b) {
    if (a.width <= 0.0f || a.height <= 0.0f || b.width <= 0.0f || b.height <= 0.0f) return 0.0f;
    return (a & b).area();
}

}  // namespace

TrackTypeClassification::TrackTypeClassification(std::shared_ptr<CarClassifier> classifier)
    : classifier_(std::move(classifier)) {}

cv::Rect TrackTypeClassification::innerRegion(const cv::Size& image) {
    const auto cols = static_cast<float>(image.width);
    const auto rows = static_cast<float>(image.height);
    return cv::Rect(roundHalfToEvenInt(0.04f * cols), roundHalfToEvenInt(0.04f * rows),
                    roundHalfToEvenInt(0.92f * cols), roundHalfToEvenInt(0.92f * rows));
}

void TrackTypeClassification::classify_type_cars(FrameCore& frame, const cv::Mat& image, uint64_t imageFrameNum) {
    if (!classifier_) return;
    roi_ = innerRegion(image.size());

    for (const TrackMetainfo& record : frame.metainfo_.vehicleTracks_) {
        const std::size_t n = record.historySize();
        // References to map elements survive insertions.
        TypeVoteState& state = states_[record.id];
        const float score = crowdingScore(frame, record);

        if (state.vehicleClass == kNoVehicleClass && n > 1) {
            // No vote yet: classify the entry of the frame before with the
            // score the track had there.
            classifyCrop(frame.metainfo_, image, imageFrameNum, record, n - 2, state.lastScore);
            state.lastScore = score;
            continue;
        }

        const float previous = state.lastScore;
        state.lastScore = score;
        // Revise only just after a peak of the score.
        if (score > previous || static_cast<double>(previous) < 0.1) continue;
        if (static_cast<double>(state.confidence) > 0.3) {
            // A confident vote is revised only from a crop clearly better than
            // the ones it was made from.
            const float needed = std::min(1.0f, state.confidence * 1.3f) * state.bestScore;
            if (!(static_cast<double>(previous) * 0.8 > static_cast<double>(needed))) continue;
        }
        if (n <= 1) continue;
        const uint64_t spacing = state.crops.size() < 2 ? kSpacingFewCrops : kSpacingManyCrops;
        const bool tooSoon = std::any_of(state.crops.begin(), state.crops.end(), [&](const auto& crop) {
            return frame.frameNum_ < crop.first + spacing;
        });
        if (tooSoon) continue;
        classifyCrop(frame.metainfo_, image, imageFrameNum, record, n - 2, previous);
    }

    writeResults(frame);
}

float TrackTypeClassification::crowdingScore(const FrameCore& frame, const TrackMetainfo& track) const {
    if (track.historyEmpty()) return 0.0f;
    const cv::Rect2f box = track.history.back().box;
    if (!isRectInside(box, cv::Rect2f(roi_))) return 0.0f;

    const float h = box.height;
    float score = std::min(h, 100.0f) / std::max(h, 100.0f);
    if (!(score > 0.0f)) return 0.0f;

    const float boxArea = box.area();
    for (const TrackMetainfo& other : frame.metainfo_.vehicleTracks_) {
        if (other.id == track.id || other.historyEmpty()) continue;
        const cv::Rect2f& b = other.history.back().box;
        const float common = intersectionArea(box, b);
        if (common <= 0.0f) continue;
        const float iou = common / (b.area() + boxArea - common);
        score = score * (1.0f - static_cast<float>(static_cast<double>(iou) * 0.8));
    }
    return score;
}

void TrackTypeClassification::classifyCrop(Metainfo& results, const cv::Mat& image, uint64_t imageFrameNum,
                                           const TrackMetainfo& track, std::size_t index, float score) {
    if (!classifier_ || image.empty() || index >= track.historySize()) return;
    const TrackHistoryEntry& entry = track.history[index];
    // The box belongs to another frame than the image (a gap in the track's
    // history): its crop would show something else. A later frame will do.
    if (entry.frameNum != imageFrameNum) return;

    // The box rounded to whole pixels and clipped to the image; computed in
    // double so that no box, however wild, overflows an int.
    const double x = roundHalfToEven(static_cast<double>(entry.box.x));
    const double y = roundHalfToEven(static_cast<double>(entry.box.y));
    const double w = roundHalfToEven(static_cast<double>(entry.box.width));
    const double h = roundHalfToEven(static_cast<double>(entry.box.height));
    const double x0 = std::max(x, 0.0);
    const double y0 = std::max(y, 0.0);
    const double x1 = std::min(x + w, static_cast<double>(image.cols));
    const double y1 = std::min(y + h, static_cast<double>(image.rows));
    if (!(x1 - x0 > kMinCropSide) || !(y1 - y0 > kMinCropSide)) return;
    const cv::Rect rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                        static_cast<int>(y1 - y0));

    const cv::Mat crop = image(rect);
    std::vector<float> probabilities;
    if (!countedClassification(*classifier_, results,
                               [&] { classifier_->classify(crop, probabilities, true); })) {
        return;  // no answer: the vote stays as it was
    }
    if (probabilities.empty()) return;
    states_[track.id].crops[entry.frameNum] = CropClassification{std::move(probabilities), score};
    updateVote(track);
}

void TrackTypeClassification::updateVote(const TrackMetainfo& track) {
    const auto found = states_.find(track.id);
    if (found == states_.end() || found->second.crops.empty()) return;
    TypeVoteState& state = found->second;

    std::vector<float> sums(state.crops.begin()->second.probabilities.size(), 0.0f);
    float best = 0.0f;
    for (const auto& [frameNum, crop] : state.crops) {
        const std::size_t count = std::min(sums.size(), crop.probabilities.size());
        for (std::size_t i = 0; i < count; ++i) sums[i] += crop.probabilities[i];
        best = std::max(best, crop.score);
    }
    float total = 0.0f;
    for (float value : sums) total += value;
    // Probabilities sum to more than 0; anything else gives no vote.
    if (sums.empty() || !(total > 0.0f) || !std::isfinite(total)) return;
    for (float& value : sums) value /= total;

    const auto winner = static_cast<std::size_t>(std::max_element(sums.begin(), sums.end()) - sums.begin());
    state.vehicleClass = static_cast<int32_t>(winner);
    state.category = vehicleCategoryOfClass(static_cast<int>(winner));
    state.confidence = sums[winner];
    state.bestScore = best;
}

void TrackTypeClassification::writeResults(FrameCore& frame) {
    if (!classifier_) return;
    auto copyVote = [](const TypeVoteState& state, TrackMetainfo& record) {
        record.category = state.category;
        record.vehicleClass = state.vehicleClass;
        record.typeConfidence = state.confidence;
    };

    for (TrackMetainfo& record : frame.metainfo_.vehicleTracks_) copyVote(states_[record.id], record);

    std::unordered_set<uint64_t> listed;
    for (TrackMetainfo& record : frame.metainfo_.allTracks_) {
        if (record.classId != ObjectClass::Car) continue;
        copyVote(states_[record.id], record);
        listed.insert(record.id);
    }
    for (auto it = states_.begin(); it != states_.end();) {
        it = listed.count(it->first) != 0 ? std::next(it) : states_.erase(it);
    }
}

}  // namespace an::core
