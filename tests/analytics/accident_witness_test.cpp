/*
 * Tests for the road-accident witnesses and for the candidate that adds up their scores. An
 * instant witness keeps its weight for a fixed number of frame numbers after a trigger that arms
 * it. A continuous witness scores once its cycle has lasted the duration, and keeps the score
 * until the duration plus the grace has passed. runSteps drives either kind through scripted calls
 * and checks the score after each one. Within a frame the update comes before the trigger, so a
 * score dropped by the update can come back on that same frame.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/modules/road_accident/accident_detector.h"
#include "src/core/modules/road_accident/accident_witness.h"
#include "support/log_capture.h"

namespace {

using RA::AccidentCandidate;
using RA::ContinuousAccidentWitness;
using RA::InstantAccidentWitness;
using RA::WitnessClock;

// One call on a witness and the score it leaves.
struct Step {
    // Reset is an update with the reset flag set. Trigger uses the weight given to runSteps, not a
    // value from the step.
    enum Kind { Update, Reset, Trigger } kind;
    uint64_t frameNum;
    double timeSec;
    // Checked right after this step is applied, not at the end of the script.
    int32_t expectedScore;
};

// Templated so one script format covers both witness kinds, since each of them exposes update,
// trigger and score. The failure message names the step index so a wrong row in the table is easy
// to find.
template <class Witness>
void runSteps(Witness& witness, const std::vector<Step>& steps, int32_t weight) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        switch (step.kind) {
            case Step::Update:
                witness.update(WitnessClock{step.frameNum, step.timeSec, false});
                break;
            case Step::Reset:
                witness.update(WitnessClock{step.frameNum, step.timeSec, true});
                break;
            case Step::Trigger:
                witness.trigger(weight, step.frameNum, step.timeSec);
                break;
        }
        EXPECT_EQ(witness.score(), step.expectedScore) << "step " << i << " (frame " << step.frameNum << ", time "
                                                       << step.timeSec << ")";
    }
}

// Trace of the steps: the trigger on 100 arms a hold through 600. The trigger on 300 falls inside
// it and re-arms nothing, so the score drops at 601. The trigger on 601 arms a hold through 1101.
// After the reset on 1101, the trigger on that frame is still inside the hold and scores nothing,
// while 1102 re-arms.
TEST(InstantAccidentWitness, HoldsItsScoreForTheHoldFramesAfterTheTrigger) {
    // Hold of 500 frame numbers, triggered on frame 100.
    InstantAccidentWitness witness("Vehicles overlap", 500);
    EXPECT_EQ(witness.score(), 0);
    runSteps(witness,
             {
                 {Step::Update, 99, 0, 0},
                 {Step::Trigger, 100, 0, 5},
                 {Step::Update, 300, 0, 5},
                 {Step::Trigger, 300, 0, 5},  // during the hold: no new hold
                 {Step::Update, 600, 0, 5},   // n + hold: still held
                 {Step::Update, 601, 0, 0},   // n + hold + 1: dropped, although triggered on 300
                 {Step::Trigger, 601, 0, 5},  // the same frame's trigger scores again
                 {Step::Update, 1101, 0, 5},
                 {Step::Reset, 1101, 0, 0},    // a reset drops the score ...
                 {Step::Trigger, 1101, 0, 0},  // ... but not the hold
                 {Step::Update, 1102, 0, 0},
                 {Step::Trigger, 1102, 0, 5},
             },
             5);
    // The trigger on 1102 is the last one that armed a hold; the trigger on 1101 did not arm one.
    EXPECT_EQ(witness.lastTriggerFrame(), 1102u);
}

TEST(InstantAccidentWitness, TriggeredOnEveryFrameKeepsItsScoreWithoutAGap) {
    InstantAccidentWitness witness("Speed spike", 2000);
    // On 2002 (1 + 2000 + 1) the update drops the score and the trigger restores it before the
    // ASSERT runs, so the ASSERT never sees a gap.
    for (uint64_t n = 1; n <= 4500; ++n) {
        witness.update(WitnessClock{n, 0.0, false});
        witness.trigger(7, n, 0.0);
        ASSERT_EQ(witness.score(), 7) << "frame " << n;
    }
    // Re-armed on 2002 and 4003: each time one frame after the hold ran out.
    EXPECT_EQ(witness.lastTriggerFrame(), 4003u);
}

TEST(InstantAccidentWitness, FrameZeroAndBackwardFrameNumbers) {
    // A trigger on frame 0 records 0, which reads as "never triggered".
    InstantAccidentWitness witness("Pedestrians around", 1000);
    runSteps(witness,
             {
                 {Step::Trigger, 0, 0, 7},
                 {Step::Trigger, 5, 0, 7},
             },
             7);
    // A recorded 0 counts as no trigger, so the trigger on 5 arms a new hold instead of being
    // absorbed by the one from frame 0.
    EXPECT_EQ(witness.lastTriggerFrame(), 5u);

    // Numbers that go backwards: the unsigned distance is huge, the next
    // update drops the score and the next trigger scores again.
    InstantAccidentWitness back("Pedestrians around", 1000);
    // 10 - 500 as uint64_t wraps to almost 2^64, which is far beyond the hold of 1000.
    runSteps(back,
             {
                 {Step::Trigger, 500, 0, 7},
                 {Step::Update, 10, 0, 0},
                 {Step::Trigger, 10, 0, 7},
                 {Step::Update, 11, 0, 7},
             },
             7);
}

// In every case, kStopGraceSec gives 60 s of grace. The score comes once the cycle is at least
// durationSec old and lasts through durationSec + 60. The first update after that starts a new
// cycle.
TEST(ContinuousAccidentWitness, TimingTable) {
    struct Case {
        std::string name;
        double durationSec;
        std::vector<Step> steps;
    };
    // A large, epoch-like start time. The case names set it against small zero-based times, where
    // an update alone does not start a cycle.
    const double epoch = 1.7e9;
    // Second case: the cycle starts with the trigger at 100, scores at 280, is kept at 340 (100 +
    // 180 + 60) and drops at 340.001. Last case: the reset at 31 and the update at 40 start
    // nothing, so the trigger at 45 begins the cycle and 55 is the first time that scores.
    const std::vector<Case> cases = {
        {"epoch times: the first update starts the cycle",
         180,
         {
             {Step::Update, 1, epoch, 0},
             {Step::Trigger, 1, epoch, 0},
             {Step::Update, 2, epoch + 179.9, 0},
             {Step::Trigger, 2, epoch + 179.9, 0},
             {Step::Update, 3, epoch + 180, 0},
             {Step::Trigger, 3, epoch + 180, 16},      // 180 s into the cycle
             {Step::Update, 4, epoch + 240, 16},       // cycle 240 s old: kept
             {Step::Update, 5, epoch + 240.5, 0},      // past duration + grace: new cycle now
             {Step::Trigger, 5, epoch + 240.5, 0},
             {Step::Trigger, 6, epoch + 420.5, 16},
         }},
        {"zero-based times: the first trigger starts the cycle",
         180,
         {
             {Step::Update, 1, 10, 0},
             {Step::Update, 2, 50, 0},
             {Step::Trigger, 3, 100, 0},
             {Step::Trigger, 4, 279, 0},
             {Step::Trigger, 5, 280, 16},
             {Step::Update, 6, 340, 16},
             {Step::Update, 7, 340.001, 0},
         }},
        {"duration 0 scores on the first trigger",
         0,
         {
             {Step::Update, 1, 5, 0},
             {Step::Trigger, 1, 5, 16},
             {Step::Update, 2, 65, 16},
             {Step::Update, 3, 65.5, 0},  // the cycle of 5 s ended (0 + 60 s grace)
             {Step::Trigger, 3, 65.5, 16},
         }},
        {"a reset with a late time starts a new cycle at once",
         180,
         {
             {Step::Update, 1, epoch, 0},
             {Step::Trigger, 2, epoch + 200, 16},
             {Step::Reset, 3, epoch + 201, 0},
             {Step::Trigger, 4, epoch + 202, 0},    // the new cycle started on epoch + 201
             {Step::Trigger, 5, epoch + 381, 16},
         }},
        {"a reset with an early time waits for the next trigger",
         10,
         {
             {Step::Trigger, 1, 20, 0},
             {Step::Trigger, 2, 30, 16},
             {Step::Reset, 3, 31, 0},
             {Step::Update, 4, 40, 0},
             {Step::Trigger, 5, 45, 0},  // the cycle starts here
             {Step::Trigger, 6, 54.9, 0},
             {Step::Trigger, 7, 55, 16},
         }},
    };
    // Each case gets a fresh witness, and the trace labels any failure with the case name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ContinuousAccidentWitness witness("Danger zone", c.durationSec, RA::kStopGraceSec);
        runSteps(witness, c.steps, 16);
    }
}

// Only witnessDurationSec differs from the default parameters.
an::core::RoadAccidentParams withDuration(int32_t durationSec) {
    an::core::RoadAccidentParams params;
    params.witnessDurationSec = durationSec;
    return params;
}

TEST(AccidentCandidateWitnesses, FiveWitnessesInOrderWithTheirHoldTimes) {
    // The order of the witnesses also fixes their indices, which findWitness and the score sum
    // rely on.
    const AccidentCandidate candidate(an::core::TrackMetainfo(1, 0), withDuration(180));
    std::vector<std::string> names;
    for (const auto& witness : candidate.witnesses()) names.push_back(witness->name());
    EXPECT_EQ(names, (std::vector<std::string>{"Speed spike", "Vehicles overlap", "Danger zone", "Stop",
                                               "Pedestrians around"}));

    // Each instant witness triggered on frame 1 is held through 1 + hold.
    const std::vector<std::pair<std::string, uint64_t>> holds = {
        {"Speed spike", 2000}, {"Vehicles overlap", 500}, {"Pedestrians around", 1000}};
    // A fresh candidate for each witness keeps the other witnesses silent. For Vehicles overlap,
    // frame 501 is kept and 502 drops.
    for (const auto& [name, hold] : holds) {
        AccidentCandidate fresh(an::core::TrackMetainfo(1, 0), withDuration(180));
        fresh.triggerWitness(name, 1, 0.0, 3);
        fresh.updateWitnesses(1 + hold, 0.0);
        EXPECT_EQ(fresh.score(), 3) << name;
        fresh.updateWitnesses(2 + hold, 0.0);
        EXPECT_EQ(fresh.score(), 0) << name;
    }

    // Both stop witnesses run for witnessDurationSec with 60 s of grace.
    AccidentCandidate stop(an::core::TrackMetainfo(1, 0), withDuration(30));
    stop.triggerWitness("Stop", 1, 100.0, 7);
    stop.triggerWitness("Danger zone", 1, 100.0, 16);
    EXPECT_EQ(stop.score(), 0);
    stop.triggerWitness("Stop", 2, 130.0, 7);
    stop.triggerWitness("Danger zone", 2, 130.0, 16);
    EXPECT_EQ(stop.score(), 23);
    stop.updateWitnesses(3, 190.0);
    EXPECT_EQ(stop.score(), 23);
    stop.updateWitnesses(4, 190.5);
    EXPECT_EQ(stop.score(), 0);
}

TEST(AccidentCandidateWitnesses, CopiesShareTheirWitnesses) {
    AccidentCandidate candidate(an::core::TrackMetainfo(1, 0), withDuration(0));
    // The copy reads the same witness objects, so a trigger through the original changes the
    // copy's score.
    const AccidentCandidate copy = candidate;
    candidate.triggerWitness("Stop", 1, 1.0, 7);
    EXPECT_EQ(copy.score(), 7);
}

TEST(AccidentCandidateWitnesses, UnknownNameOnlyWarns) {
    an::test::LogCapture capture;
    AccidentCandidate candidate(an::core::TrackMetainfo(1, 0), withDuration(0));
    // findWitness returns an iterator into witnesses(). "Stop" is at index 3, and a name that
    // differs only in case is not found.
    EXPECT_EQ(candidate.findWitness("stop"), candidate.witnesses().end());  // names match byte for byte
    EXPECT_EQ(candidate.findWitness("Stop"), candidate.witnesses().begin() + 3);

    // The name is an argument of the message, never its format.
    candidate.triggerWitness("Crash {} {:>99999}", 1, 1.0, 7);
    EXPECT_EQ(candidate.score(), 0);
    EXPECT_EQ(capture.find(spdlog::level::warn, {"Crash {} {:>99999} is absent in the accident witnesses"}).size(),
              1u);
}

// Scores with the host's default weights, every witness scoring on its first
// trigger (witnessDurationSec 0): which sets reach the default threshold.
TEST(AccidentCandidateWitnesses, DefaultWeightsAgainstTheDefaultThreshold) {
    const an::core::RoadAccidentParams defaults;
    // The sets checked below depend on a threshold of 20, so the test stops here if that default
    // changes.
    ASSERT_EQ(defaults.scoreThreshold, 20);
    const std::vector<std::pair<std::string, int32_t>> weights = {
        {"Speed spike", defaults.speedSpikeWeight},
        {"Vehicles overlap", defaults.vehiclesOverlapWeight},
        {"Danger zone", defaults.dangerZoneWeight},
        {"Stop", defaults.stopWeight},
        {"Pedestrians around", defaults.pedestriansAroundWeight},
    };
    // Each call builds a fresh candidate and triggers each named witness once with its default
    // weight. Because the duration is 0, every trigger scores at once.
    auto total = [&](const std::vector<std::string>& names) {
        AccidentCandidate candidate(an::core::TrackMetainfo(1, 0), withDuration(0));
        for (const auto& name : names) {
            for (const auto& [witness, weight] : weights) {
                if (witness == name) candidate.triggerWitness(name, 1, 1.0, weight);
            }
        }
        return candidate.score();
    };
    // No witness reaches the threshold alone, and "Danger zone" together with any other witness
    // does.
    for (const auto& [name, weight] : weights) {
        EXPECT_LT(total({name}), defaults.scoreThreshold) << name;
        if (name != "Danger zone") {
            EXPECT_GE(total({"Danger zone", name}), defaults.scoreThreshold) << "Danger zone + " << name;
        }
    }
    // A set without "Danger zone" can reach the threshold with the default weights; swapping in
    // "Vehicles overlap" for "Speed spike" falls short.
    EXPECT_EQ(total({"Stop", "Pedestrians around", "Speed spike"}), 21);
    EXPECT_LT(total({"Stop", "Pedestrians around", "Vehicles overlap"}), defaults.scoreThreshold);
}

// Weights are int32_t, so the sums 260 and 560 pass any 8-bit limit.
TEST(AccidentCandidateWitnesses, ScoresAboveOneByteDoNotWrap) {
    AccidentCandidate candidate(an::core::TrackMetainfo(1, 0), withDuration(0));
    candidate.triggerWitness("Danger zone", 1, 1.0, 250);
    candidate.triggerWitness("Vehicles overlap", 1, 1.0, 10);
    EXPECT_EQ(candidate.score(), 260);
    candidate.triggerWitness("Speed spike", 1, 1.0, 300);
    EXPECT_EQ(candidate.score(), 560);
}

// In the high case, 1 + kMax + kMax clamps at kMax instead of wrapping to a negative value.
TEST(AccidentCandidateWitnesses, ScoresNearTheEndsOfTheRangeHoldThereInsteadOfWrapping) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    AccidentCandidate high(an::core::TrackMetainfo(1, 0), withDuration(0));
    high.triggerWitness("Danger zone", 1, 1.0, kMax);
    high.triggerWitness("Vehicles overlap", 1, 1.0, kMax);
    high.triggerWitness("Speed spike", 1, 1.0, 1);
    EXPECT_EQ(high.score(), kMax) << "a threshold at the top of the range is still reached";

    AccidentCandidate low(an::core::TrackMetainfo(1, 0), withDuration(0));
    low.triggerWitness("Danger zone", 1, 1.0, kMin);
    low.triggerWitness("Vehicles overlap", 1, 1.0, -1);
    EXPECT_EQ(low.score(), kMin);
    low.triggerWitness("Speed spike", 1, 1.0, kMax);
    // The expected -2 follows from adding in witnesses() order with clamping after each step: kMax
    // + (-1) = kMax - 1, then adding kMin gives -2.
    EXPECT_EQ(low.score(), -2);
}

}  // namespace
