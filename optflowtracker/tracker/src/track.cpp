#include "optflowtracker/tracker/src/track.h"

#include <algorithm>

namespace OptFlowTracker {

// Track::mark_bad_tracking lives in occlusion_area.cpp, beside the drop search
// it uses.

void Track::add_point(const TrackPoint& point, int32_t tagValue) {
    history.push_back(point);
    tag = tagValue;
    const size_t limit = static_cast<size_t>(std::max(max_history, 1));
    while (history.size() > limit && history.size() > 1) {
        history.erase(history.begin() + 1);
        if (revived_at > -1) --revived_at;
    }
    if (point.confidence > 0.0f) {
        mean_confidence = (confidence_count * mean_confidence + point.confidence) /
                          static_cast<float>(confidence_count + 1);
        ++confidence_count;
    }
}

void Track::replace_last_point(const TrackPoint& point) {
    if (history.empty()) {
        add_point(point, tag);
        return;
    }
    TrackPoint& last = history.back();
    const float oldConfidence = last.confidence;
    last = point;
    if (point.confidence > 0.0f) {
        if (oldConfidence != 0.0f && confidence_count > 0) --confidence_count;
        mean_confidence = (confidence_count * mean_confidence + point.confidence) /
                          static_cast<float>(confidence_count + 1);
        ++confidence_count;
    }
}

}  // namespace OptFlowTracker
