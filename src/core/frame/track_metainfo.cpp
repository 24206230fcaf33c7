/*
 * Bounds-checked access to a track's history, plus a mean box over part of it. Each rejected
 * access throws std::out_of_range with a message that names the operation and, for an index, the
 * index and the history size.
 */
#include "src/core/frame/track_metainfo.h"

#include <stdexcept>
#include <string>

namespace an::core {

namespace {

[[noreturn]] void throwEmptyHistory(const char* operation) {
    throw std::out_of_range(std::string("TrackMetainfo::") + operation + ": the history is empty");
}

// For example, historyAt(5) on three entries throws "TrackMetainfo::historyAt: index 5 outside a
// history of 3 entries".
[[noreturn]] void throwBadIndex(const char* operation, std::size_t index, std::size_t size) {
    throw std::out_of_range(std::string("TrackMetainfo::") + operation + ": index " +
                            std::to_string(index) + " outside a history of " +
                            std::to_string(size) + " entries");
}

}  // namespace

TrackHistoryEntry TrackMetainfo::getHistoryBack() const {
    if (history.empty()) {
        throwEmptyHistory("getHistoryBack");
    }
    return history.back();
}

TrackHistoryEntry TrackMetainfo::getHistoryFront() const {
    if (history.empty()) {
        throwEmptyHistory("getHistoryFront");
    }
    return history.front();
}

TrackHistoryEntry TrackMetainfo::historyAt(std::size_t index) const {
    if (index >= history.size()) {
        throwBadIndex("historyAt", index, history.size());
    }
    return history[index];
}

std::optional<TrackHistoryEntry> TrackMetainfo::findHistoryByFrame(uint64_t frameNum) const {
    if (history.empty()) {
        return std::nullopt;
    }
    // The newest entry is the one asked for almost always.
    if (history.back().frameNum == frameNum) {
        return history.back();
    }
    // When several entries share the frame number, the oldest matching one is returned, unless the
    // newest entry matches, which wins through the test above.
    for (const auto& entry : history) {
        if (entry.frameNum == frameNum) {
            return entry;
        }
    }
    return std::nullopt;
}

cv::Rect2f TrackMetainfo::meanBoxOverRange(int start, int end) const {
    // This test comes before the range check. An empty history, or a range whose start equals its
    // end, therefore gives a zero box even when the range lies outside the history, e.g. (7, 7) on
    // three entries.
    if (history.empty() || start == end) {
        return {0.0f, 0.0f, 0.0f, 0.0f};
    }
    if (start < 0 || end < start || static_cast<std::size_t>(end) > history.size()) {
        throw std::out_of_range("TrackMetainfo::meanBoxOverRange: range [" + std::to_string(start) +
                                ", " + std::to_string(end) + ") outside a history of " +
                                std::to_string(history.size()) + " entries");
    }
    // Sums in float, in index order.
    float sumCx = 0.0f;
    float sumCy = 0.0f;
    float sumWidth = 0.0f;
    float sumHeight = 0.0f;
    for (int i = start; i < end; ++i) {
        const cv::Rect2f& box = history[static_cast<std::size_t>(i)].box;
        sumCx += box.x + box.width / 2.0f;
        sumCy += box.y + box.height / 2.0f;
        sumWidth += box.width;
        sumHeight += box.height;
    }
    const auto n = static_cast<float>(end - start);
    const float width = sumWidth / n;
    const float height = sumHeight / n;
    // The mean centre is turned back into a top-left corner. Boxes (0, 0, 10, 10) and (10, 0, 20,
    // 10) have centres (5, 5) and (20, 5), a mean centre of (12.5, 5) and a mean size of 15 by 10,
    // giving (5, 0, 15, 10).
    return {sumCx / n - width / 2.0f, sumCy / n - height / 2.0f, width, height};
}

void TrackMetainfo::setHistoryAt(std::size_t index, const TrackHistoryEntry& entry) {
    if (index >= history.size()) {
        throwBadIndex("setHistoryAt", index, history.size());
    }
    history[index] = entry;
}

void TrackMetainfo::setHistoryBack(const TrackHistoryEntry& entry) {
    if (history.empty()) {
        throwEmptyHistory("setHistoryBack");
    }
    history.back() = entry;
}

}  // namespace an::core
