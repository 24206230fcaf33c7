#pragma once

// Follows boxes from one run to the next by their overlap alone (no motion
// model: a track is where its last box was), with the optimal assignment of
// tracks to boxes. The lost-cargo segmentation follows its still foreground
// blobs with it.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace an::core {

// One box handed to the tracker, in frame pixels, with a score (0 for boxes
// given through BoxTracker::update).
struct BoxCandidate {
    cv::Rect2f box;
    float score = 0.0f;
};

// One matched box of a track.
struct BoxTrackEntry {
    uint64_t frameNumber = 0;
    double time = 0.0;  // frame time, s
    cv::Rect2f box;
    cv::Point2f anchor;  // bottom centre of the box
    float score = 0.0f;
    bool flag = false;  // not used by the tracker (always false)
};

// Distances of a box to the borders of a region, in box sizes: left, top,
// right, bottom; -1 where the box is not near that border.
using BorderMargins = cv::Vec4f;

struct BoxTrack {
    uint64_t id = 0;
    int32_t missed = 0;  // consecutive updates without a match
    std::vector<BoxTrackEntry> history;           // matched boxes, oldest first
    std::vector<BoxTrackEntry> secondaryHistory;  // filled only by addSecondaryEntry
    bool confirmed = false;
    float meanScore = 0.0f;  // running mean of the positive entry scores
    int32_t scoreCount = 0;  // number of positive entry scores
    int32_t historyLimit = -1;  // above 0: both histories keep only this many newest entries
    BorderMargins borderMargins{-1.0f, -1.0f, -1.0f, -1.0f};
    cv::Mat image;               // patch under the last box when addEntry got an image
    int32_t highScoreCount = 0;  // entries whose score exceeded addEntry's threshold

    // Records a match: missed back to 0, the entry appended (the oldest
    // dropped beyond historyLimit), the high-score count and the running mean
    // of positive scores updated, and with an image a copy of the patch under
    // the entry's box (rounded to whole pixels and cut to the image; empty
    // when nothing of it is inside).
    void addEntry(const BoxTrackEntry& entry, const cv::Mat* image, float threshold);
    // Appends to the second history; an entry of the frame of the last
    // history entry takes that entry's score. Trimmed like the history.
    void addSecondaryEntry(const BoxTrackEntry& entry);
};

// R x N CV_32F matrix of 1 - IoU of boxes a[i] and b[j]; 0 x N without a.
cv::Mat boxIoUCost(const std::vector<cv::Rect2f>& a, const std::vector<cv::Rect2f>& b);

// Near a region border (within 3 % of the region's size) the distance of the
// box to that border in box sizes (never negative), elsewhere -1.
BorderMargins computeBorderMargins(const cv::Rect2f& box, const cv::Rect2f& region);
// The box grown by the margins in box sizes; a side with a negative margin
// reaches out to -99999 or 99999.
cv::Rect2f extendByMargins(const BorderMargins& margins, const cv::Rect2f& box);
// Overlap of a candidate with a track box whose border sides are extended:
// q = candidate & extended track box, r = track box & q, area(r) / (area(q) +
// area(track box) - area(r)); 0 when that union has no area.
float borderAwareOverlap(const cv::Rect2f& trackBox, const BorderMargins& margins, const cv::Rect2f& candidate);
// The matching cost row of a track box: 1 x N CV_32F of 1 - borderAwareOverlap.
cv::Mat borderAwareCost(const cv::Rect2f& trackBox, const BorderMargins& margins,
                        const std::vector<cv::Rect2f>& candidates);

// The tracker. Not thread-safe: one thread builds, updates, reads and resets it.
class BoxTracker {
public:
    // Tracks unmatched in more than `maxMissed` updates in a row are removed;
    // a pair is matched only with an overlap of at least `minIoU`. With
    // `historyLimit` above 0 every new track keeps only that many newest
    // entries (unbounded otherwise).
    BoxTracker(int32_t maxMissed, float minIoU, int32_t historyLimit = -1);

    // One step with the boxes of a run (each a candidate of score 0).
    void update(double time, uint64_t frameNumber, const std::vector<cv::Rect2f>& boxes);
    // One step: tracks are matched to candidates by minimal summed 1 - IoU;
    // a pair below the minimum overlap is refused. A matched track gets the
    // candidate's entry, every untaken candidate starts a track (ids count up
    // and are never reused, also across reset), and tracks unmatched more than
    // maxMissed times in a row are removed. Returns 0.
    double assignAndUpdate(double time, uint64_t frameNumber, const std::vector<BoxCandidate>& candidates);

    const std::vector<BoxTrack>& tracks() const { return tracks_; }
    // Removes all tracks; ids continue.
    void reset() { tracks_.clear(); }

    // The cost matrix of a step: boxIoUCost of the two lists, after growing
    // every box by margins_ (relative) when any margin is set.
    cv::Mat costMatrix(const std::vector<cv::Rect2f>& trackBoxes, const std::vector<cv::Rect2f>& candidateBoxes) const;

private:
    BoxTrackEntry makeEntry(double time, uint64_t frameNumber, const BoxCandidate& candidate) const;

    cv::Rect2f margins_{0.0f, 0.0f, 0.0f, 0.0f};  // left, top, right, bottom
    int32_t confirmLength_ = 0;
    int32_t pruneLimit_ = 0;
    uint64_t nextId_ = 0;
    int32_t maxMissed_;
    float minIoU_;
    int32_t historyLimit_;
    std::vector<BoxTrack> tracks_;
};

}  // namespace an::core
