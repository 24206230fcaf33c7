/*
 * Turns the tracker's per-frame vehicle speeds into overspeed events. For each track, process
 * folds every measured speed into the track's TrackSpeedState and decides whether the track
 * qualifies. It builds the event through makeEvent and pushes the frame's events once both track
 * loops are done. All per-track state lives in trackStates_, which process and trackedCount read
 * and write only under mutex_.
 */
#include "src/core/modules/overspeed/overspeed_analytic.h"

#include <chrono>
#include <exception>
#include <ratio>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "benchmark/qbenchmark.h"
#include "src/core/frame/frame_core.h"
#include "src/core/modules/common/drawing.h"
#include "src/core/modules/common/event_kit.h"
#include "src/core/modules/common/geometry.h"
#include "src/core/frame/track_metainfo.h"

namespace an::core {

namespace {

using Ticks100ns = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
// Ten million ticks per second, so an interval of 3 s becomes 30,000,000 ticks.
constexpr int64_t kTicksPerSecond = Ticks100ns::period::den;

// Wall-clock time, not frame time: the interval between a track's events is measured on the system
// clock.
int64_t systemTicksNow() {
    return std::chrono::duration_cast<Ticks100ns>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The label of a speeding vehicle: larger than other analytics' labels.
constexpr double kOverspeedLabelScale = 1.0;

}  // namespace

// The lanes and the limits are copied from the block. The calibration pointer is shared with the
// block, not copied.
OverspeedAnalytic::OverspeedAnalytic(std::string id, std::shared_ptr<EventQueue> eventQueue, bool attachImages,
                                     const OverspeedParams& params, std::shared_ptr<spdlog::logger> logger)
    : Analytic(std::move(id), std::move(eventQueue), attachImages, std::move(logger)),
      calibration_(params.calibration),
      lanes_(params.lanes),
      speedLimitKmh_(params.speedLimitKmh),
      minIntervalSec_(params.minIntervalSec) {}

OverspeedAnalytic::~OverspeedAnalytic() = default;

std::size_t OverspeedAnalytic::trackedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trackStates_.size();
}

void OverspeedAnalytic::process(std::shared_ptr<FrameCore>& frame) {
    if (!frame) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    QBenchmark::BenchmarkScope scope("overspeed_detection");
    // Re-fits the lane polygons to this frame's size before any box centre is tested against them.
    lanes_.fitTo(frame->getSize());

    const uint64_t frameNum = frame->frameNum_;
    // Both sides in 64 bits: the interval in ticks and the clock overflow 32.
    const int64_t minIntervalTicks = static_cast<int64_t>(minIntervalSec_) * kTicksPerSecond;
    // A negative limit becomes a very large unsigned value, for example -1 becomes 2^64 - 1.
    const uint64_t limit = static_cast<uint64_t>(static_cast<int64_t>(speedLimitKmh_));

    std::vector<std::shared_ptr<AnalyticEvent>> events;
    for (const TrackMetainfo& track : frame->metainfo_.vehicleTracks_) {
        // Unmeasured (-1, and NaN): neither counts nor advances the run. The
        // tracker keeps measured vehicle speeds within 0..450 km/h.
        if (!(track.speed >= 0.0)) {
            continue;
        }
        // operator[] creates a zeroed state on a track's first measured speed, so tracks that are
        // never measured get no state.
        TrackSpeedState& state = trackStates_[track.id];

        const auto speed = static_cast<int32_t>(track.speed);
        state.speeds.push_back(speed);
        state.speedSum += speed;
        if (state.speeds.size() > window_) {
            state.speedSum -= state.speeds.front();
            state.speeds.pop_front();
        }
        // Always divided by the full window, for example 90, 95 and 100 give 285 / 5 = 57. By the
        // time a run reaches 5 updates, each update has pushed a speed, so the window is full
        // whenever this mean is compared with the limit.
        const int32_t mean = state.speedSum / static_cast<int32_t>(window_);

        // The subtraction is unsigned. The first update sees lastFrameNum 0, so its gap is the
        // frame number itself, and a frame number below the previous one wraps to a huge gap.
        // Example: updates at frames 10 to 14 give runs of 1, 2, 3, 4 and 5, and only the fifth
        // can raise.
        const uint64_t gap = frameNum - state.lastFrameNum;
        state.lastFrameNum = frameNum;
        if (gap > window_) {
            // A new run; the speeds before the gap stay in the window.
            state.consecutiveFrames = 1;
            continue;
        }
        ++state.consecutiveFrames;

        // historyEmpty is tested here so that history.back() below always has an element.
        if (state.raised || state.consecutiveFrames < window_ ||
            static_cast<uint64_t>(static_cast<int64_t>(mean)) <= limit || track.historyEmpty()) {
            continue;
        }
        // The interval counts from the track's previous event; a track
        // without one (lastRaiseTicks still 0) is never held back, whatever
        // the interval.
        const int64_t now = systemTicksNow();
        if (state.lastRaiseTicks != 0 && now - state.lastRaiseTicks < minIntervalTicks) {
            continue;
        }
        const cv::Rect2f box = track.history.back().box;
        // A vehicle outside every lane raises nothing on this frame, but raised stays false, so it
        // may still raise on a later one.
        std::vector<std::string> zoneIds = zoneIdsContainingPoint(rectCenter(box), lanes_.zones());
        if (zoneIds.empty()) {
            continue;
        }
        state.raised = true;
        state.lastRaiseTicks = now;
        events.push_back(makeEvent(*frame, track, box, mean, std::move(zoneIds)));
    }

    // The tracker reports a finished track once, in the list of all tracks.
    for (const TrackMetainfo& track : frame->metainfo_.allTracks_) {
        // Erasing an id that has no state, such as a track never measured, changes nothing.
        if (track.finished) {
            trackStates_.erase(track.id);
        }
    }

    // The events go out after both loops, still under mutex_, in the order the tracks were
    // visited.
    for (auto& event : events) {
        generateEvent(std::move(event));
    }
}

// Builds one begin-state event carrying the window mean, the box and one event zone per lane id.
// The drawing lambda captures box and mean by reference, and the formatted text naming the track
// goes to attachEventImage with the logger.
std::shared_ptr<AnalyticEvent> OverspeedAnalytic::makeEvent(FrameCore& frame, const TrackMetainfo& track,
                                                            const cv::Rect2f& box, int32_t mean,
                                                            std::vector<std::string> zoneIds) {
    auto event =
        createEvent(EventSource{an::v1::AnalyticEventType::OverspeedEvent, 0, id_}, an::v1::kEventStateBegin, frame);
    event->measuredSpeed = mean;
    event->box = box;
    event->zones = eventZones(zoneIds);
    if (attachImages_) {
        attachEventImage(
            *event, frame,
            [&](cv::Mat& image) {
                const cv::Rect rounded(box);  // each value rounded to the nearest integer
                drawRect(image, rounded, palette::kOverspeed);
                drawLabel(image, std::to_string(mean) + "km/h | max " + std::to_string(speedLimitKmh_),
                          palette::kVehicle, rounded.tl(), kOverspeedLabelScale, kLabelTextColor);
            },
            *logger_, fmt::format("Overspeed of track {}", track.id));
    }
    return event;
}

}  // namespace an::core
