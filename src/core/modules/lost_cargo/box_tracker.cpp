/*
 * Follows boxes across updates by overlap alone. Each update takes the last box of every track and
 * builds a cost matrix of 1 - IoU against the candidates, optionally handicapping unconfirmed
 * tracks. It solves the assignment and keeps only pairs whose recovered overlap reaches minIoU_.
 * Matched tracks append an entry through BoxTrack::addEntry, each untaken candidate starts a track
 * with the next id, and long-missed tracks are dropped. The border helpers are free functions that
 * measure how close a box sits to a region's edges and compute an overlap in which candidates are
 * clipped to the box grown up to those edges.
 */
#include "src/core/modules/lost_cargo/box_tracker.h"

#include <algorithm>

#include "common/assignment_solver.h"
#include "src/core/modules/common/geometry.h"

namespace an::core {

namespace {

// Score threshold of the high-score count of the tracker's entries.
constexpr float kHighScore = 0.5f;
// Added to the costs of unconfirmed tracks when confirmation is asked for.
constexpr float kUnconfirmedHandicap = 0.5f;
// Near a region border: within this share of the region's size.
constexpr float kBorderShare = 0.03f;
// Coordinate reached by a side whose margin is negative, so that side never clips anything in
// borderAwareOverlap.
constexpr float kFarAway = 99999.0f;

template <class Entries>
void trimToLimit(Entries& entries, int32_t limit) {
    // A limit of 0 or below means unbounded; otherwise the oldest entries at the front go, e.g. 10
    // entries with limit 8 lose the first 2.
    if (limit > 0 && entries.size() > static_cast<size_t>(limit)) {
        entries.erase(entries.begin(), entries.end() - limit);
    }
}

// Plain width times height, used for the union in borderAwareOverlap.
float area(const cv::Rect2f& box) { return box.width * box.height; }

}  // namespace

void BoxTrack::addEntry(const BoxTrackEntry& entry, const cv::Mat* sourceImage, float threshold) {
    missed = 0;
    history.push_back(entry);
    // Strictly above the threshold; the tracker passes 0.5, so the score-0 entries of update()
    // never count.
    if (entry.score > threshold) {
        ++highScoreCount;
    }
    if (sourceImage != nullptr) {
        const cv::Rect inside = roundRectInside(entry.box, sourceImage->size());
        // A box wholly outside the image releases the old patch rather than keeping a stale one.
        if (inside.empty()) {
            image.release();
        } else {
            (*sourceImage)(inside).copyTo(image);
        }
    }
    // Only positive scores enter the mean, e.g. mean 0.6 over 2 scores plus 0.9 gives (2 * 0.6 +
    // 0.9) / 3 = 0.7.
    if (entry.score > 0.0f) {
        meanScore = (static_cast<float>(scoreCount) * meanScore + entry.score) / static_cast<float>(scoreCount + 1);
        ++scoreCount;
    }
    trimToLimit(history, historyLimit);
}

void BoxTrack::addSecondaryEntry(const BoxTrackEntry& entry) {
    secondaryHistory.push_back(entry);
    // Borrows the score only when the secondary entry belongs to the same frame as the newest
    // primary entry.
    if (!history.empty() && history.back().frameNumber == entry.frameNumber) {
        secondaryHistory.back().score = history.back().score;
    }
    trimToLimit(secondaryHistory, historyLimit);
}

// Rows are the a boxes (tracks), columns the b boxes (candidates); lower cost means more overlap.
cv::Mat boxIoUCost(const std::vector<cv::Rect2f>& a, const std::vector<cv::Rect2f>& b) {
    cv::Mat costs(static_cast<int>(a.size()), static_cast<int>(b.size()), CV_32F);
    for (size_t i = 0; i < a.size(); ++i) {
        float* row = costs.ptr<float>(static_cast<int>(i));
        for (size_t j = 0; j < b.size(); ++j) {
            row[j] = 1.0f - rectIoU(a[i], b[j]);
        }
    }
    return costs;
}

BorderMargins computeBorderMargins(const cv::Rect2f& box, const cv::Rect2f& region) {
    BorderMargins margins(-1.0f, -1.0f, -1.0f, -1.0f);
    const float boxRight = box.x + box.width;
    const float boxBottom = box.y + box.height;
    const float regionRight = region.x + region.width;
    const float regionBottom = region.y + region.height;
    // Near the left border when the box starts within 3 % of the region width from it, e.g. region
    // x 0 width 1000 and box x 20 width 50 gives 20 <= 30 and margin 0.4; a box reaching outside
    // clamps to 0.
    if (box.x <= region.x + kBorderShare * region.width) {
        margins[0] = std::max((box.x - region.x) / box.width, 0.0f);
    }
    if (box.y <= region.y + kBorderShare * region.height) {
        margins[1] = std::max((box.y - region.y) / box.height, 0.0f);
    }
    if (boxRight >= regionRight - kBorderShare * region.width) {
        margins[2] = std::max((regionRight - boxRight) / box.width, 0.0f);
    }
    if (boxBottom >= regionBottom - kBorderShare * region.height) {
        margins[3] = std::max((regionBottom - boxBottom) / box.height, 0.0f);
    }
    return margins;
}

cv::Rect2f extendByMargins(const BorderMargins& margins, const cv::Rect2f& box) {
    // A side near a border grows by its margin in box sizes, i.e. exactly to the region edge; the
    // other sides open out to kFarAway.
    const float left = margins[0] < 0.0f ? -kFarAway : box.x - margins[0] * box.width;
    const float top = margins[1] < 0.0f ? -kFarAway : box.y - margins[1] * box.height;
    const float right = margins[2] < 0.0f ? kFarAway : box.x + box.width + margins[2] * box.width;
    const float bottom = margins[3] < 0.0f ? kFarAway : box.y + box.height + margins[3] * box.height;
    return cv::Rect2f(left, top, right - left, bottom - top);
}

float borderAwareOverlap(const cv::Rect2f& trackBox, const BorderMargins& margins, const cv::Rect2f& candidate) {
    // The candidate is cut to the track box grown up to the region edges, so candidate parts
    // beyond the borders do not count, and the result is the IoU of that cut candidate with the
    // track box.
    const cv::Rect2f q = candidate & extendByMargins(margins, trackBox);
    const cv::Rect2f r = trackBox & q;
    const float unionArea = area(q) + area(trackBox) - area(r);
    // An empty union gives 0 instead of a division by zero.
    return unionArea > 0.0f ? area(r) / unionArea : 0.0f;
}

cv::Mat borderAwareCost(const cv::Rect2f& trackBox, const BorderMargins& margins,
                        const std::vector<cv::Rect2f>& candidates) {
    cv::Mat row(1, static_cast<int>(candidates.size()), CV_32F);
    for (size_t j = 0; j < candidates.size(); ++j) {
        row.at<float>(0, static_cast<int>(j)) = 1.0f - borderAwareOverlap(trackBox, margins, candidates[j]);
    }
    return row;
}

BoxTracker::BoxTracker(int32_t maxMissed, float minIoU, int32_t historyLimit)
    : maxMissed_(maxMissed), minIoU_(minIoU), historyLimit_(historyLimit) {}

void BoxTracker::update(double time, uint64_t frameNumber, const std::vector<cv::Rect2f>& boxes) {
    std::vector<BoxCandidate> candidates;
    candidates.reserve(boxes.size());
    for (const cv::Rect2f& box : boxes) {
        candidates.push_back({box, 0.0f});
    }
    assignAndUpdate(time, frameNumber, candidates);
}

cv::Mat BoxTracker::costMatrix(const std::vector<cv::Rect2f>& trackBoxes,
                               const std::vector<cv::Rect2f>& candidateBoxes) const {
    // With all margins zero the boxes are compared as they are; any nonzero margin pads both lists
    // before the IoU, so close but separate boxes can still get a cost below 1.
    if (margins_.x == 0.0f && margins_.y == 0.0f && margins_.width == 0.0f && margins_.height == 0.0f) {
        return boxIoUCost(trackBoxes, candidateBoxes);
    }
    const auto padded = [this](const std::vector<cv::Rect2f>& boxes) {
        std::vector<cv::Rect2f> result;
        result.reserve(boxes.size());
        for (const cv::Rect2f& box : boxes) {
            result.push_back(padRect(box, margins_, true));
        }
        return result;
    };
    return boxIoUCost(padded(trackBoxes), padded(candidateBoxes));
}

BoxTrackEntry BoxTracker::makeEntry(double time, uint64_t frameNumber, const BoxCandidate& candidate) const {
    BoxTrackEntry entry;
    entry.frameNumber = frameNumber;
    entry.time = time;
    entry.box = candidate.box;
    entry.anchor = rectBottomCenter(candidate.box);
    entry.score = candidate.score;
    entry.flag = false;
    return entry;
}

double BoxTracker::assignAndUpdate(double time, uint64_t frameNumber, const std::vector<BoxCandidate>& candidates) {
    const size_t trackCount = tracks_.size();
    std::vector<cv::Rect2f> trackBoxes;
    trackBoxes.reserve(trackCount);
    for (const BoxTrack& track : tracks_) {
        // Every track holds at least one entry: it is created with one, and trimming with a
        // positive limit always keeps some.
        trackBoxes.push_back(track.history.back().box);
    }
    std::vector<cv::Rect2f> candidateBoxes;
    candidateBoxes.reserve(candidates.size());
    for (const BoxCandidate& candidate : candidates) {
        candidateBoxes.push_back(candidate.box);
    }
    cv::Mat costs = costMatrix(trackBoxes, candidateBoxes);

    std::vector<uint8_t> handicapped(trackCount, 0);
    // The handicap raises an unconfirmed track's costs by 0.5, so the solver prefers confirmed
    // tracks; the flag lets the overlap test below remove it again.
    if (confirmLength_ > 0) {
        for (size_t i = 0; i < trackCount; ++i) {
            if (!tracks_[i].confirmed) {
                costs.row(static_cast<int>(i)) += kUnconfirmedHandicap;
                handicapped[i] = 1;
            }
        }
    }

    std::vector<int32_t> assignment(trackCount, -1);
    // With no tracks or no candidates the solver is skipped and every assignment stays -1.
    if (trackCount * candidates.size() != 0) {
        AssignmentSolver solver(0, 1000);
        solver.solveAssignment(costs, assignment);
    }

    std::vector<uint8_t> taken(candidates.size(), 0);
    for (size_t i = 0; i < trackCount; ++i) {
        BoxTrack& track = tracks_[i];
        // Counted as missed first; addEntry resets it to 0 when the pair is accepted.
        ++track.missed;
        const int32_t j = assignment[i];
        if (j < 0) {
            continue;
        }
        // Recovers the true overlap, e.g. a handicapped cost of 0.8 gives 1 - 0.8 + 0.5 = 0.7.
        const float overlap =
            1.0f - costs.at<float>(static_cast<int>(i), j) + (handicapped[i] ? kUnconfirmedHandicap : 0.0f);
        // Written negated so a NaN overlap is refused as well.
        if (!(overlap >= minIoU_)) {
            continue;  // refused: the track stays missed, the candidate free
        }
        taken[static_cast<size_t>(j)] = 1;
        track.addEntry(makeEntry(time, frameNumber, candidates[static_cast<size_t>(j)]), nullptr, kHighScore);
        // With confirmLength_ at 0 a single entry already confirms the track.
        track.confirmed = static_cast<int64_t>(track.history.size()) > confirmLength_;
    }

    for (size_t j = 0; j < candidates.size(); ++j) {
        if (taken[j]) {
            continue;
        }
        BoxTrack track;
        track.id = nextId_++;
        track.missed = 0;
        track.historyLimit = historyLimit_;
        track.addEntry(makeEntry(time, frameNumber, candidates[j]), nullptr, kHighScore);
        track.confirmed = static_cast<int64_t>(track.history.size()) > confirmLength_;
        tracks_.push_back(std::move(track));
    }

    // Removes tracks missed more than maxMissed_ times that are confirmed or whose missed count is
    // still at most pruneLimit_; with confirmLength_ 0 every track is confirmed, so maxMissed_
    // alone decides.
    tracks_.erase(std::remove_if(tracks_.begin(), tracks_.end(),
                                 [this](const BoxTrack& track) {
                                     return track.missed > maxMissed_ &&
                                            (track.confirmed || track.missed <= pruneLimit_);
                                 }),
                  tracks_.end());
    return 0.0;
}

}  // namespace an::core
