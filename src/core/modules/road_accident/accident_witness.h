#pragma once

// Accident witnesses: single pieces of evidence that a vehicle has had an
// accident. Each accident candidate owns five of them; each holds a score that
// is either 0 or the weight it was last triggered with, and the candidate's
// accident score is their sum.
//
// Two kinds exist. An instant witness is triggered by a momentary event and
// holds its score for a number of frame numbers. A continuous witness scores
// once its cycle has run for a set duration of frame time and keeps the score
// until the cycle ends (duration + grace after its start).
//
// The owner updates every witness once per frame and then triggers those
// whose condition holds on that frame. No locks: witnesses are used by their
// candidate only, on the road-accident analytic's thread.

#include <cstdint>
#include <string>
#include <utility>

namespace RA {

// The argument of AccidentWitness::update.
struct WitnessClock {
    uint64_t frameNum = 0;
    double timeSec = 0.0;  // frame time in seconds
    bool reset = false;    // drop the score (and a continuous witness's cycle)
};

class AccidentWitness {
public:
    explicit AccidentWitness(std::string name) : name_(std::move(name)) {}
    virtual ~AccidentWitness() = default;

    AccidentWitness(const AccidentWitness&) = delete;
    AccidentWitness& operator=(const AccidentWitness&) = delete;

    // Once per frame, before the triggers of that frame.
    virtual void update(const WitnessClock& clock) = 0;
    // The witness's condition holds on this frame; score is the weight it
    // takes when the trigger counts.
    virtual void trigger(const int32_t& score, const uint64_t& frameNum, const double& timeSec) = 0;

    const std::string& name() const { return name_; }
    int32_t score() const { return score_; }

protected:
    std::string name_;
    // An int, not a byte: weights above 255 keep their value.
    int32_t score_ = 0;
};

// Scores on a trigger and holds the score for holdFrames frame numbers after
// that trigger; a trigger during the hold neither refreshes the score nor
// extends the hold. A trigger on frame number 0 records 0 and so counts as
// never triggered. Frame numbers that go backwards make the (unsigned)
// distance huge: the score drops at the next update and the next trigger
// scores again.
class InstantAccidentWitness : public AccidentWitness {
public:
    InstantAccidentWitness(std::string name, uint64_t holdFrames);

    void update(const WitnessClock& clock) override;
    void trigger(const int32_t& score, const uint64_t& frameNum, const double& timeSec) override;

    uint64_t lastTriggerFrame() const { return lastTriggerFrame_; }

private:
    bool holdExpired(uint64_t frameNum) const { return frameNum - lastTriggerFrame_ > holdFrames_; }

    uint64_t lastTriggerFrame_ = 0;  // 0: never triggered
    uint64_t holdFrames_;
};

// A cycle starts at the first trigger (or at the update that finds the
// previous cycle over, which with epoch-based frame times is the very first
// update). A trigger at least durationSec into the cycle scores; the score is
// kept until the cycle is durationSec + graceSec old, when the update drops it
// and starts a new, unscored cycle at that frame's time. A reset drops score
// and cycle.
class ContinuousAccidentWitness : public AccidentWitness {
public:
    ContinuousAccidentWitness(std::string name, double durationSec, double graceSec);

    void update(const WitnessClock& clock) override;
    void trigger(const int32_t& score, const uint64_t& frameNum, const double& timeSec) override;

    double startTimeSec() const { return startTimeSec_; }

private:
    double startTimeSec_ = 0.0;  // 0: no cycle
    double durationSec_;
    double graceSec_;
};

}  // namespace RA
