/*
 * Both witness kinds are implemented here. An instant witness scores on a trigger and loses the
 * score at the first update after its hold of frame numbers has passed. A continuous witness
 * scores on a trigger that comes at least durationSec into its cycle, and loses the score when an
 * update finds the cycle older than duration plus grace.
 */
#include "src/core/modules/road_accident/accident_witness.h"

#include <utility>

namespace RA {

InstantAccidentWitness::InstantAccidentWitness(std::string name, uint64_t holdFrames)
    : AccidentWitness(std::move(name)), holdFrames_(holdFrames) {}

void InstantAccidentWitness::update(const WitnessClock& clock) {
    if (clock.reset) {
        score_ = 0;
    }
    if (holdExpired(clock.frameNum)) {
        score_ = 0;
    }
}

void InstantAccidentWitness::trigger(const int32_t& score, const uint64_t& frameNum, const double&) {
    // Without the lastTriggerFrame_ == 0 test, a first trigger within holdFrames of frame 0 could
    // not score. For example, a trigger on frame 100 with a hold of 2000 makes 100 - 0 > 2000
    // false.
    if (holdExpired(frameNum) || lastTriggerFrame_ == 0) {
        score_ = score;
        lastTriggerFrame_ = frameNum;
    }
}

ContinuousAccidentWitness::ContinuousAccidentWitness(std::string name, double durationSec, double graceSec)
    : AccidentWitness(std::move(name)), durationSec_(durationSec), graceSec_(graceSec) {}

void ContinuousAccidentWitness::update(const WitnessClock& clock) {
    if (clock.reset) {
        score_ = 0;
        startTimeSec_ = 0.0;
    }
    if (clock.timeSec - startTimeSec_ > durationSec_ + graceSec_) {
        score_ = 0;
        startTimeSec_ = clock.timeSec;
    }
}

void ContinuousAccidentWitness::trigger(const int32_t& score, const uint64_t&, const double& timeSec) {
    if (startTimeSec_ == 0.0) {
        startTimeSec_ = timeSec;
    }
    if (timeSec - startTimeSec_ >= durationSec_) {
        score_ = score;
    }
}

}  // namespace RA
