// Ground speeds of the Tracker's active tracks.

#include <vector>

#include "optflowtracker/tracker/src/ground_geometry.h"
#include "optflowtracker/tracker/src/tracker.h"

namespace OptFlowTracker {

// Returns at once without ground, so speeds stay as they were. Otherwise each active track's speed
// comes from speed_from_points over its last ten history entries (or all of them when there are
// fewer), taken as anchor and time pairs. The point buffer is reused from one track to the next.
void Tracker::update_speeds() {
    if (!has_ground()) return;
    std::vector<TimedPoint> points;
    for (Track& track : active_) {
        const size_t count = track.history.size();
        const size_t first = count > 10 ? count - 10 : 0;
        points.clear();
        for (size_t k = first; k < count; ++k) {
            points.push_back(TimedPoint{track.history[k].anchor, track.history[k].time});
        }
        track.speed = speed_from_points(ground_, points, frame_size_);
    }
}

}  // namespace OptFlowTracker
