// The cargo detector of the lost-cargo analytic: the candidate bookkeeping
// that confirms still regions by template matching and by the cargo
// classifier, raises the begin events, watches the raised objects and raises
// the end events. Members of LostCargoAnalytic, run under its mutex.

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include "src/core/frame/frame_core.h"
#include "src/core/frame/mat_core.h"
#include "src/core/modules/common/drawing.h"
#include "src/core/modules/common/event_kit.h"
#include "src/core/modules/common/geometry.h"
#include "src/core/modules/lost_cargo/lost_cargo_analytic.h"
#include "src/core/nn/classifier.h"

namespace an::core {

namespace {

using an::v1::AnalyticEventType;

// Half-scale crops are cut from the segmentation's images.
constexpr float kCropScale = 0.5f;

// Candidate rectangles around a box (relative margins on each side).
constexpr float kNearPad = 0.5f;
constexpr float kWidePad = 2.5f;
// The middle half of a wide crop, shown to the classifier.
constexpr float kMiddlePad = -0.25f;

// Template similarity of a good check.
constexpr double kMatchThreshold = 0.9;
// A template whose grey levels spread less than this has no texture.
constexpr double kMinTemplateStdDev = 1.0;

// Pending candidates: first check 20 frame numbers after creation, then every
// 15; a renewed template may postpone a check to 5 frame numbers ahead.
constexpr uint64_t kFirstCheckDelay = 20;
constexpr uint64_t kCheckInterval = 15;
constexpr uint64_t kRefreshDelay = 5;
// Raised objects: checked 50 frame numbers after the confirming check's
// schedule, then every 30; five failures in a row end them.
constexpr uint64_t kRaisedDelay = 50;
constexpr uint64_t kRaisedCheckInterval = 30;
constexpr int32_t kMissesToEnd = 5;

// A confirmed candidate overlapping a raised object by more than this IoU
// scores 0; an ended object blocks new ones overlapping it by more than
// kEndedIoU for kEndedMemorySec of frame time.
constexpr double kRaisedIoU = 0.3;
constexpr float kEndedIoU = 0.5f;
constexpr double kEndedMemorySec = 180.0;

// Background references: one per kHistoryStepSec of frame time or more; the
// oldest is reused once it is kHistorySpanSec old, or when kMaxHistoryFrames
// are kept.
constexpr double kHistoryStepSec = 10.0;
constexpr double kHistorySpanSec = 125.0;
constexpr std::size_t kMaxHistoryFrames = 16;
// The background reference frames taken part in the choice of a "before" crop.
constexpr std::size_t kHistoryChoice = 3;

// Event drawings.
constexpr int kZoneThickness = 2;

constexpr int32_t kEventKind = 0;

EventSource cargoEvents(const std::string& analyticId) {
    return EventSource{AnalyticEventType::LostCargoEvent, kEventKind, analyticId};
}

// Three crops of one size and type, none empty.
bool mergeable(const std::vector<cv::Mat>& crops) {
    if (crops.size() != 3) return false;
    for (const cv::Mat& crop : crops) {
        if (crop.empty() || crop.size() != crops[0].size() || crop.type() != crops[0].type()) return false;
    }
    return true;
}

}  // namespace

CandidateVerdict candidateVerdict(int32_t matches, int32_t misses) {
    if (matches + misses < 3 && matches < 2) return CandidateVerdict::Pending;
    return matches >= 2 ? CandidateVerdict::Confirmed : CandidateVerdict::GivenUp;
}

float cargoScore(float nearProbability, float wideProbability, float minConfidence) {
    float score = 0.0f;
    const float sum = nearProbability + wideProbability;
    if (static_cast<double>(sum) > 0.9 && (nearProbability > 0.5f || wideProbability > 0.5f)) {
        score = static_cast<float>((static_cast<double>(nearProbability) + wideProbability) * 0.5);
    }
    return score > minConfidence ? score : 0.0f;
}

bool overlapsRaised(const cv::Rect2f& box, const std::vector<CargoCandidate>& raised) {
    return std::any_of(raised.begin(), raised.end(), [&](const CargoCandidate& r) {
        return static_cast<double>(rectIoU(box, r.box)) > kRaisedIoU;
    });
}

float templateMatchScore(const cv::Mat& image, const cv::Rect& rect, const cv::Mat& templ) {
    if (templ.empty() || image.empty()) return 0.0f;
    cv::Scalar mean;
    cv::Scalar stddev;
    cv::meanStdDev(templ, mean, stddev);
    if (stddev[0] < kMinTemplateStdDev) return 0.0f;
    const cv::Rect area = rect & cv::Rect(0, 0, image.cols, image.rows);
    if (area.width < templ.cols || area.height < templ.rows) return 0.0f;
    cv::Mat result;
    cv::matchTemplate(image(area), templ, result, cv::TM_CCOEFF_NORMED);
    double best = 0.0;
    cv::minMaxLoc(result, nullptr, &best);
    return static_cast<float>(best);
}

// ---------------------------------------------------------------------------
// Crops

cv::Mat LostCargoAnalytic::fullCrop(const cv::Rect2f& rect) const {
    const cv::Rect area = roundRectInside(rect, gray_.size());
    return area.empty() ? cv::Mat() : gray_(area);
}

cv::Mat LostCargoAnalytic::currentCrop(const cv::Rect2f& rect) const {
    const cv::Mat& current = segmentation_.current();
    const cv::Rect area = roundRectInside(scaleRect(rect, kCropScale), current.size());
    return area.empty() ? cv::Mat() : current(area);
}

std::vector<cv::Mat> LostCargoAnalytic::historyCrops(const cv::Rect2f& nearRect,
                                                     const std::vector<cv::Rect2f>& rects) const {
    // Of the oldest references, the one whose detections cover the least of
    // the near rectangle (the older on a tie).
    const std::size_t n = std::min(kHistoryChoice, frameHistory_.size());
    const float nearArea = nearRect.area();
    float best = -99999.0f;
    const cv::Mat* chosen = nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        float free = nearArea;
        for (const Detection& detection : frameHistory_[i].detections) {
            free -= (detection.box & nearRect).area();
        }
        if (free > best) {
            best = free;
            chosen = &frameHistory_[i].image;
        }
    }
    std::vector<cv::Mat> crops(rects.size());
    // A reference of another size than the current image (taken from a frame
    // too small to work on) is not used.
    if (chosen == nullptr || chosen->empty() || nearArea == 0.0f || chosen->size() != segmentation_.current().size()) {
        return crops;
    }
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const cv::Rect area = roundRectInside(scaleRect(rects[i], kCropScale), chosen->size());
        if (!area.empty()) crops[i] = (*chosen)(area);
    }
    return crops;
}

// ---------------------------------------------------------------------------
// Background references

void LostCargoAnalytic::updateFrameHistory(const FrameCore& frame) {
    const double t = frame.getTimestampSec();
    if (lastHistoryTime_ >= 0.0 && t < lastHistoryTime_ + kHistoryStepSec) return;
    lastHistoryTime_ = t;
    if (!frameHistory_.empty() &&
        (t > frameHistory_.front().time + kHistorySpanSec || frameHistory_.size() >= kMaxHistoryFrames)) {
        // The oldest entry becomes the newest; its buffers are reused.
        CargoHistoryFrame reused = std::move(frameHistory_.front());
        frameHistory_.pop_front();
        frameHistory_.push_back(std::move(reused));
    } else {
        frameHistory_.emplace_back();
    }
    CargoHistoryFrame& newest = frameHistory_.back();
    newest.time = t;
    newest.detections = frame.metainfo_.filteredDetections_;
    segmentation_.current().copyTo(newest.image);
}

// ---------------------------------------------------------------------------
// Candidates

void LostCargoAnalytic::match(const std::vector<CargoRegion>& regions, FrameCore& frame,
                              std::vector<std::shared_ptr<AnalyticEvent>>& events) {
    updateCandidates(regions, frame);
    checkCandidates(frame, events);
    checkRaised(frame, events);
}

void LostCargoAnalytic::updateCandidates(const std::vector<CargoRegion>& regions, const FrameCore& frame) {
    const uint64_t frameNum = frame.frameNum_;
    const cv::Size size = frame.getSize();
    const cv::Rect2f frameRect(0.0f, 0.0f, static_cast<float>(size.width), static_cast<float>(size.height));
    for (const CargoRegion& region : regions) {
        const auto pending = std::find_if(candidates_.begin(), candidates_.end(), [&](const CargoCandidate& c) {
            return rectsOverlap(region.box, c.box);
        });
        if (pending != candidates_.end()) {
            // The first overlapping region renews the template.
            if (pending->refreshCount <= 0) {
                ++pending->refreshCount;
                pending->reference = fullCrop(pending->box).clone();
                pending->nextCheckFrame = std::max(pending->nextCheckFrame, frameNum + kRefreshDelay);
            }
            continue;
        }
        const bool onRaised = std::any_of(raised_.begin(), raised_.end(), [&](const CargoCandidate& r) {
            return rectsOverlap(region.box, r.box);
        });
        if (onRaised) continue;

        CargoCandidate candidate;
        candidate.id = region.id;
        candidate.box = region.box;
        candidate.time = region.time;
        candidate.nearRect = padRect(region.box, cv::Rect2f(kNearPad, kNearPad, kNearPad, kNearPad), true) & frameRect;
        candidate.wideRect = padRect(region.box, cv::Rect2f(kWidePad, kWidePad, kWidePad, kWidePad), true) & frameRect;
        candidate.nextCheckFrame = frameNum + kFirstCheckDelay;
        candidate.reference = fullCrop(region.box).clone();
        std::vector<cv::Mat> before = historyCrops(candidate.nearRect, {candidate.nearRect, candidate.wideRect});
        const cv::Mat nearNow = currentCrop(candidate.nearRect);
        const cv::Mat wideNow = currentCrop(candidate.wideRect);
        if (before[0].empty()) {
            before = {nearNow, wideNow};
        }
        candidate.nearCrops = {before[0].clone(), nearNow.clone()};
        candidate.wideCrops = {before[1].clone(), wideNow.clone()};
        candidates_.push_back(std::move(candidate));
    }
}

void LostCargoAnalytic::checkCandidates(FrameCore& frame, std::vector<std::shared_ptr<AnalyticEvent>>& events) {
    const uint64_t frameNum = frame.frameNum_;
    for (auto it = candidates_.begin(); it != candidates_.end();) {
        CargoCandidate& candidate = *it;
        if (frameNum < candidate.nextCheckFrame) {
            ++it;
            continue;
        }
        candidate.nextCheckFrame += kCheckInterval;
        const float similarity =
            templateMatchScore(gray_, roundRect(candidate.nearRect), candidate.reference);
        if (static_cast<double>(similarity) >= kMatchThreshold) {
            candidate.reference = fullCrop(candidate.box).clone();
            ++candidate.matches;
        } else {
            ++candidate.misses;
        }
        const CandidateVerdict verdict = candidateVerdict(candidate.matches, candidate.misses);
        if (verdict == CandidateVerdict::Pending) {
            ++it;
            continue;
        }
        if (verdict == CandidateVerdict::Confirmed) {
            if (candidate.nearCrops.size() == 2) {
                candidate.nearCrops.push_back(currentCrop(candidate.nearRect).clone());
                candidate.wideCrops.push_back(currentCrop(candidate.wideRect).clone());
            }
            const float score = scoreCandidate(candidate, frame);
            if (score > 0.0f) {
                auto event = makeBeginEvent(candidate, frame);
                candidate.matches = 0;
                candidate.misses = 0;
                candidate.nextCheckFrame += kRaisedDelay;
                candidate.begin = OpenEvent::of(*event);
                candidate.reference = fullCrop(candidate.box).clone();
                raised_.push_back(candidate);
                events.push_back(std::move(event));
            }
        }
        // Confirmed (raised or not) or given up: no longer pending.
        it = candidates_.erase(it);
    }
}

float LostCargoAnalytic::scoreCandidate(const CargoCandidate& candidate, FrameCore& frame) {
    if (overlapsRaised(candidate.box, raised_)) return 0.0f;
    // Crops that cannot be stacked (none could be cut, or they were cut from
    // images of different sizes) give nothing to classify.
    if (!mergeable(candidate.nearCrops) || !mergeable(candidate.wideCrops)) return 0.0f;
    cv::Mat near3;
    cv::merge(candidate.nearCrops, near3);

    const cv::Size wideSize = candidate.wideCrops[0].size();
    const cv::Rect2f wideWhole(0.0f, 0.0f, static_cast<float>(wideSize.width), static_cast<float>(wideSize.height));
    const cv::Rect middle =
        roundRectInside(padRect(wideWhole, cv::Rect2f(kMiddlePad, kMiddlePad, kMiddlePad, kMiddlePad), true), wideSize);
    if (middle.empty()) return 0.0f;
    std::vector<cv::Mat> middles;
    for (const cv::Mat& crop : candidate.wideCrops) middles.push_back(crop(middle));
    cv::Mat wide3;
    cv::merge(middles, wide3);

    if (!isClearOfEnded(candidate)) return 0.0f;

    float nearProbability = 0.0f;
    float wideProbability = 0.0f;
    // Both crops are asked; a crop the classifier fails on scores the
    // candidate nothing, as crops that cannot be stacked.
    const bool nearAnswered = countedClassification(
        *classifier_, frame.metainfo_, [&] { classifier_->classify(near3, &nearProbability, false); });
    const bool wideAnswered = countedClassification(
        *classifier_, frame.metainfo_, [&] { classifier_->classify(wide3, &wideProbability, false); });
    if (!nearAnswered || !wideAnswered) return 0.0f;
    return cargoScore(nearProbability, wideProbability, minConfidence_);
}

bool LostCargoAnalytic::isClearOfEnded(const CargoCandidate& candidate) {
    for (auto it = ended_.begin(); it != ended_.end();) {
        if (candidate.time > it->time + kEndedMemorySec) {
            it = ended_.erase(it);
            continue;
        }
        if (rectIoU(candidate.box, it->box) > kEndedIoU) return false;
        ++it;
    }
    return true;
}

void LostCargoAnalytic::checkRaised(FrameCore& frame, std::vector<std::shared_ptr<AnalyticEvent>>& events) {
    const uint64_t frameNum = frame.frameNum_;
    for (auto it = raised_.begin(); it != raised_.end();) {
        CargoCandidate& raised = *it;
        if (raised.nextCheckFrame > frameNum) {
            ++it;
            continue;
        }
        raised.nextCheckFrame += kRaisedCheckInterval;
        // The template stays the one of the begin event.
        const float similarity = templateMatchScore(gray_, roundRect(raised.nearRect), raised.reference);
        if (static_cast<double>(similarity) >= kMatchThreshold) {
            raised.misses = 0;
            ++it;
            continue;
        }
        if (++raised.misses < kMissesToEnd) {
            ++it;
            continue;
        }
        events.push_back(makeEndEvent(raised, frame));
        ended_.push_back(CargoRegion{raised.id, raised.box, frame.getTimestampSec()});
        it = raised_.erase(it);
    }
}

// ---------------------------------------------------------------------------
// Events

std::shared_ptr<AnalyticEvent> LostCargoAnalytic::makeBeginEvent(const CargoCandidate& candidate, FrameCore& frame) {
    auto event = createEvent(cargoEvents(id_), an::v1::kEventStateBegin, frame);
    event->box = candidate.box;
    event->zones = eventZones(zoneIdsContainingPoint(rectCenter(candidate.box), zones_.zones()));
    if (attachImages_) {
        attachImage(*event, frame, candidate.box);
    }
    return event;
}

std::shared_ptr<AnalyticEvent> LostCargoAnalytic::makeEndEvent(const CargoCandidate& candidate, FrameCore& frame) {
    auto event = createEndEvent(cargoEvents(id_), candidate.begin, frame);
    event->box = candidate.begin.box;
    if (attachImages_) {
        attachImage(*event, frame, candidate.box);
    }
    return event;
}

void LostCargoAnalytic::attachImage(AnalyticEvent& event, FrameCore& frame, const cv::Rect2f& box) const {
    attachEventImage(
        event, frame,
        [&](cv::Mat& image) {
            for (const RoadLane& zone : zones_.zones()) {
                drawClosedPolygon(image, zone.points, palette::kLane, kZoneThickness);
            }
            drawRect(image, roundRect(box), palette::kCargo);
        },
        *logger_, fmt::format("Lost cargo at ({}, {})", box.x, box.y));
}

}  // namespace an::core
