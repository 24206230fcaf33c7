#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core/types.hpp>

#include "api/detail/core_aliases.h"

namespace an::core {

// Where a track was on one frame: the detection record (frame number, box,
// class, frame time, confidence) plus the anchor point that stands for the
// object's position on the ground. Positions are in full-frame pixels; the
// score is 0 for a point the tracker followed without a detection.
struct TrackHistoryEntry : Detection {
    cv::Point2f anchor{-1.0f, -1.0f};

    TrackHistoryEntry() = default;
    // Takes the detection's fields; the anchor is unknown (-1, -1).
    explicit TrackHistoryEntry(const Detection& detection) : Detection(detection) {}
    TrackHistoryEntry(const cv::Rect2f& box, const cv::Point2f& anchor, int32_t classId, float score,
                      uint64_t frameNum, uint64_t timestampMs)
        : Detection(box, classId, score, frameNum, timestampMs), anchor(anchor) {}
};

// One tracked object as the stages after the tracker see it. A plain value:
// copies own copies of the flow vectors and the history.
struct TrackMetainfo {
    // Bits of analyticFlags. The tracker step writes 0 on every frame; the
    // lane analytics set and clear them to tell each other about a track.
    static constexpr int32_t FLAG_WRONG_DIRECTION = 1;
    static constexpr int32_t FLAG_STOPPED = 2;
    static constexpr int32_t FLAG_NOT_VEHICLE = 4;

    uint64_t id = 0;
    int32_t classId = 0;                // ObjectClass
    bool finished = false;              // the track ended (reported on one frame only)
    bool lost = false;                  // the track was lost on this frame
    double speed = -1.0;                // ground speed in km/h, -1 when not measured
    int32_t analyticFlags = 0;          // FLAG_* bits
    int32_t category = 8;               // vehicle category 0..7, 8 for none
    int32_t vehicleClass = 100;         // vehicle class 0..22, 100 for none
    float typeConfidence = 0.0f;        // confidence of the vehicle type
    float meanScore = 0.0f;             // mean detection confidence of the history
    // Per feature point: position now minus position on the previous frame,
    // in pixels of the tracker's working scale (not full-frame pixels).
    std::vector<cv::Point2f> flowVectors;
    std::vector<TrackHistoryEntry> history;  // oldest first

    TrackMetainfo() = default;
    TrackMetainfo(uint64_t id, int32_t classId) : id(id), classId(classId) {}

    std::size_t historySize() const { return history.size(); }
    bool historyEmpty() const { return history.empty(); }

    // Copies of single entries. They throw std::out_of_range instead of
    // reading outside the history (empty history, index past the end).
    TrackHistoryEntry getHistoryBack() const;
    TrackHistoryEntry getHistoryFront() const;
    TrackHistoryEntry historyAt(std::size_t index) const;

    // The entry of the given frame: the newest entry is tested first, then the
    // history from the oldest on; nothing when no entry has that frame number.
    std::optional<TrackHistoryEntry> findHistoryByFrame(uint64_t frameNum) const;

    // Mean box over the entries [start, end): its width and height are the
    // mean widths and heights and its centre is the mean centre. A zero box for
    // an empty history or an empty range; std::out_of_range for a range that
    // does not lie within the history.
    cv::Rect2f meanBoxOverRange(int start, int end) const;

    void addHistory(const TrackHistoryEntry& entry) { history.push_back(entry); }
    // Replace an entry; std::out_of_range when there is no such entry.
    void setHistoryAt(std::size_t index, const TrackHistoryEntry& entry);
    void setHistoryBack(const TrackHistoryEntry& entry);
};

}  // namespace an::core
