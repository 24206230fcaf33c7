// The lane model and the history and motion measures of the track analyzer.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "src/core/modules/track_analyzer/analyzed_lane.h"
#include "src/core/modules/track_analyzer/track_motion.h"

namespace {

using an::core::AnalyzedLane;
using an::core::GroundCalibration;
using an::core::LaneSpeedSample;
using an::core::LaneSpeedStats;
using an::core::TrackHistoryEntry;
using an::core::TrackMetainfo;

// 20 px per metre.
GroundCalibration pixelCalibration() {
    auto host = std::make_shared<an::v1::GroundCalibration>();
    host->homography = {0.05f, 0, 0, 0, 0.05f, 0, 0, 0, 1};
    return GroundCalibration(host);
}

// A track standing in one box, one entry per 40 ms; `confident` entries
// (the newest ones) have score 0.9, the others 0.2.
TrackMetainfo standingTrack(int entries, const cv::Rect2f& box, int confident) {
    TrackMetainfo track(1, 0);
    for (int i = 0; i < entries; ++i) {
        const float score = i >= entries - confident ? 0.9f : 0.2f;
        track.addHistory(TrackHistoryEntry(box, {box.x + box.width / 2, box.y + box.height}, 0, score,
                                           static_cast<uint64_t>(i), static_cast<uint64_t>(i) * 40));
    }
    return track;
}

LaneSpeedSample sample(uint64_t id, float speed, double time, bool valid = true) {
    LaneSpeedSample s;
    s.trackId = id;
    s.speed = speed;
    s.time = time;
    s.valid = valid;
    return s;
}

LaneSpeedStats statsOf(const std::vector<LaneSpeedSample>& samples) {
    LaneSpeedStats stats;
    for (const auto& s : samples) stats.samples[s.trackId] = s;
    return stats;
}

TEST(AnalyzedLane, DefaultsAndRecentJam) {
    AnalyzedLane lane;
    EXPECT_EQ(lane.lastJamTime, -1.0);
    EXPECT_EQ(lane.slowCount, 0);
    EXPECT_EQ(lane.speedStats.firstSampleTime, -1.0);
    EXPECT_TRUE(lane.lane.id.empty());
    EXPECT_EQ(lane.lane.direction, cv::Point2f(0, 0));

    struct Case {
        double lastJam;
        double now;
        bool recent;
    };
    for (const Case c : {Case{-1.0, 0.0, false}, Case{-1.0, 5.0, false}, Case{100.0, 100.0, true},
                         Case{100.0, 119.9, true}, Case{100.0, 120.0, false}, Case{0.0, 0.0, false},
                         Case{0.0, 10.0, false}}) {
        lane.lastJamTime = c.lastJam;
        EXPECT_EQ(lane.isRecentlyJammed(c.now), c.recent) << "jam at " << c.lastJam << ", now " << c.now;
    }
}

TEST(LaneSpeedQueries, AverageOverHalfOpenWindowOfValidMeasuredSamples) {
    const LaneSpeedStats stats = statsOf({
        sample(1, 30.0f, 10.0),               // exactly at `from`: outside
        sample(2, 40.0f, 12.0),               // inside
        sample(3, 50.0f, 20.0),               // exactly at `to`: inside
        sample(4, 90.0f, 15.0, false),        // invalid
        sample(5, -1.0f, 15.0),               // not measured
        sample(6, 70.0f, 20.5),               // after `to`
    });
    const auto summary = an::core::laneSpeedAverage(stats, 10.0, 20.0);
    EXPECT_EQ(summary.count, 2);
    EXPECT_FLOAT_EQ(summary.meanSpeed, 45.0f);
    EXPECT_EQ(summary.until, 20.0);
    EXPECT_EQ(stats.samples.size(), 6u) << "averaging removes nothing";

    const auto empty = an::core::laneSpeedAverage(stats, 100.0, 200.0);
    EXPECT_EQ(empty.count, 0);
    EXPECT_EQ(empty.meanSpeed, 0.0f);
    EXPECT_EQ(empty.until, 200.0);
}

TEST(LaneSpeedQueries, MeanPrunesAfterOneHourAndSkipsUnmeasured) {
    LaneSpeedStats none;
    EXPECT_EQ(an::core::laneMeanSpeed(none, 10.0), -1.0f);

    // At now = 3700: a sample 3600 s old stays, one 3600.5 s old goes first.
    LaneSpeedStats stats = statsOf({sample(1, 20.0f, 100.0), sample(2, 80.0f, 99.5),
                                    sample(3, 40.0f, 3000.0, false) /* valid is not consulted */,
                                    sample(4, -1.0f, 3600.0) /* not measured: not a speed */});
    EXPECT_FLOAT_EQ(an::core::laneMeanSpeed(stats, 3700.0), 30.0f);
    EXPECT_EQ(stats.samples.count(1), 1u);
    EXPECT_EQ(stats.samples.count(2), 0u);
    EXPECT_EQ(stats.samples.count(4), 1u);

    LaneSpeedStats unmeasured = statsOf({sample(1, -1.0f, 10.0)});
    EXPECT_EQ(an::core::laneMeanSpeed(unmeasured, 10.0), -1.0f);
}

TEST(LaneSpeedQueries, PruneWithLongerRetention) {
    LaneSpeedStats stats = statsOf({sample(1, 20.0f, 0.0), sample(2, 20.0f, 5000.0)});
    an::core::pruneLaneSpeedSamples(stats, 7200.0, 7200.0);
    EXPECT_EQ(stats.samples.size(), 2u);
    an::core::pruneLaneSpeedSamples(stats, 7200.5, 7200.0);
    EXPECT_EQ(stats.samples.size(), 1u);
    EXPECT_EQ(stats.samples.count(2), 1u);
}

TEST(TrackMotion, HistoryIndexAtTime) {
    const TrackMetainfo empty;
    EXPECT_EQ(an::core::historyIndexAtTime(empty, 100.0), -1);

    const TrackMetainfo track = standingTrack(5, {0, 0, 10, 10}, 5);  // times 0, 0.04, ..., 0.16 s
    struct Case {
        double t;
        int32_t index;
    };
    for (const Case c : {Case{-0.01, -1}, Case{0.0, 0}, Case{0.04, 1}, Case{0.05, 1}, Case{0.16, 4}, Case{9.0, 4}}) {
        EXPECT_EQ(an::core::historyIndexAtTime(track, c.t), c.index) << "t = " << c.t;
    }
}

TEST(TrackMotion, MedianOf) {
    struct Case {
        std::vector<float> values;
        float median;
    };
    for (const Case& c : {Case{{1, 5, 2, 8}, 3.5f}, Case{{3, 1, 2}, 2.0f}, Case{{}, 0.0f}, Case{{-4}, -4.0f},
                          Case{{7, 7, 1, 9, 7, 2}, 7.0f}, Case{{2, 1}, 1.5f}}) {
        EXPECT_FLOAT_EQ(an::core::medianOf(c.values), c.median);
    }
}

TEST(TrackMotion, AngleBetweenAndAngleExceeds) {
    const cv::Point2f up(0, -1);
    struct AngleCase {
        cv::Point2f v;
        float degrees;
    };
    for (const AngleCase& c : {AngleCase{{0, -5}, 0.0f}, AngleCase{{0, 4}, 180.0f}, AngleCase{{3, 0}, 90.0f},
                               AngleCase{{-3, 0}, 90.0f}, AngleCase{{1, 1}, 135.0f}, AngleCase{{0, 0}, 0.0f}}) {
        EXPECT_NEAR(an::core::angleBetween(c.v, up), c.degrees, 1e-4) << c.v;
    }

    // Minimum angle 120 with a margin of 8.
    struct ExceedCase {
        double angle;
        bool wrong;
    };
    for (const ExceedCase c : {ExceedCase{113.0, true}, ExceedCase{112.0, false}, ExceedCase{150.0, true},
                               ExceedCase{120.0, true}, ExceedCase{112.5, true}, ExceedCase{0.0, false}}) {
        EXPECT_EQ(an::core::angleExceeds(c.angle, 120.0, 8.0), c.wrong) << c.angle;
    }
}

// A lane's direction is any vector the host gives; only its way counts. The
// angle of a motion to it is the same whatever its length, from the smallest
// float to the largest, and either way round (the votes pass the motion
// first, the transit's lane choice the direction first).
TEST(TrackMotion, AngleBetweenIsTheSameForEveryLengthOfTheDirection) {
    struct Case {
        cv::Point2f motion;
        cv::Point2f direction;  // small whole numbers, scaled below
        float degrees;
    };
    const float degrees152 = static_cast<float>(180.0 - std::atan2(2.1, 4.0) * 180.0 / CV_PI);
    const std::vector<Case> cases = {
        {{-4, -2.1f}, {1, 0}, degrees152},  // the car that gave 135 degrees against [3e38, 0]
        {{-4, 0}, {1, 1}, 135.0f},
        {{-4, -1}, {1, 1}, static_cast<float>(180.0 - std::atan2(3.0, 5.0) * 180.0 / CV_PI)},
        {{3, 4}, {3, 4}, 0.0f},
        {{0, 4}, {0, -1}, 180.0f},
        {{0.1f, 0}, {0, 1}, 90.0f},
        {{250, -130}, {-2, 3}, static_cast<float>(std::acos((-500.0 - 390.0) / (std::hypot(250.0, 130.0) *
                                                                                  std::hypot(2.0, 3.0))) *
                                                    180.0 / CV_PI)},
    };
    const float largest = std::numeric_limits<float>::max();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "motion " << c.motion << ", direction " << c.direction);
        const float ordinary = an::core::angleBetween(c.motion, c.direction);
        EXPECT_NEAR(ordinary, c.degrees, 1e-4);
        // Powers of two change no digit of the vector: the very same angle.
        for (const int exponent : {125, 100, 60, -60, -120, -140}) {
            const cv::Point2f scaled(std::ldexp(c.direction.x, exponent), std::ldexp(c.direction.y, exponent));
            EXPECT_EQ(an::core::angleBetween(c.motion, scaled), ordinary) << "direction x 2^" << exponent;
            EXPECT_EQ(an::core::angleBetween(scaled, c.motion), ordinary) << "direction x 2^" << exponent;
        }
        // Other factors up to the largest float: the same angle but for rounding.
        const float longest = std::max(std::fabs(c.direction.x), std::fabs(c.direction.y));
        for (const float factor : {3e38f / longest, std::nextafter(largest / longest, 0.0f), 1e30f, 1e-30f, 1e-44f}) {
            const cv::Point2f scaled = c.direction * factor;
            ASSERT_TRUE(std::isfinite(scaled.x) && std::isfinite(scaled.y)) << factor;
            EXPECT_NEAR(an::core::angleBetween(c.motion, scaled), ordinary, 1e-4) << "direction x " << factor;
            EXPECT_NEAR(an::core::angleBetween(scaled, c.motion), ordinary, 1e-4) << "direction x " << factor;
        }
    }
    // The direction of the report: [3e38, 3e38] as [1, 1].
    EXPECT_NEAR(an::core::angleBetween({-4, -1}, {3e38f, 3e38f}), an::core::angleBetween({-4, -1}, {1, 1}), 1e-4);
    EXPECT_NEAR(an::core::angleBetween({-4, -2.1f}, {3e38f, 0}), degrees152, 1e-4);
    // No direction, and a direction that is no number, stay as they were:
    // (0, 0) gives 0 or 180 as the signs of its zero products fall (the
    // transit's lane choice folds both to 0), a NaN gives no number.
    EXPECT_EQ(an::core::angleBetween({4, 1}, {0, 0}), 0.0f);
    EXPECT_EQ(an::core::angleBetween({-4, -1}, {0, 0}), 180.0f);
    EXPECT_EQ(an::core::angleBetween({0, 0}, {1, 1}), 0.0f);
    EXPECT_TRUE(std::isnan(an::core::angleBetween({-4, -1}, {std::nanf(""), 1})));
    // An infinite component keeps the float products: 45-degree steps, or
    // no number where infinities cancel or meet a zero.
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(an::core::angleBetween({-4, -1}, {inf, 0}), 135.0f);
    EXPECT_TRUE(std::isnan(an::core::angleBetween({-1, 20}, {inf, 3e38f})));
    EXPECT_TRUE(std::isnan(an::core::angleBetween({0, 1}, {inf, 0})));
}

TEST(TrackMotion, MeanTrackMetricSize) {
    const GroundCalibration calibration = pixelCalibration();
    TrackMetainfo track = standingTrack(3, {0, 0, 40, 20}, 3);      // 2 m x 1 m
    track.addHistory(TrackHistoryEntry({0, 0, 80, 40}, {40, 40}, 0, 0.9f, 3, 120));  // 4 m x 2 m
    const cv::Size2f lastTwo = an::core::meanTrackMetricSize(track, calibration, 2);
    EXPECT_NEAR(lastTwo.width, 3.0f, 1e-4);
    EXPECT_NEAR(lastTwo.height, 1.5f, 1e-4);
    const cv::Size2f all = an::core::meanTrackMetricSize(track, calibration, 100);
    EXPECT_NEAR(all.width, 2.5f, 1e-4);
    EXPECT_EQ(an::core::meanTrackMetricSize(TrackMetainfo(), calibration, 14), cv::Size2f(0, 0));
    EXPECT_EQ(an::core::meanTrackMetricSize(track, calibration, 0), cv::Size2f(0, 0));
}

TEST(TrackMotion, StationaryNeedsLongConfidentStill) {
    const GroundCalibration calibration;  // not used
    const cv::Size frame(1280, 720);
    const cv::Rect2f box(600, 300, 70, 42);
    EXPECT_FALSE(an::core::isTrackStationary(standingTrack(105, box, 105), calibration, frame));
    EXPECT_TRUE(an::core::isTrackStationary(standingTrack(106, box, 5), calibration, frame));
    EXPECT_FALSE(an::core::isTrackStationary(standingTrack(106, box, 4), calibration, frame));
    EXPECT_FALSE(an::core::isTrackStationary(TrackMetainfo(), calibration, frame));
}

TEST(TrackMotion, StationaryComparesEdgesWithinASeventhOfTheBox) {
    const cv::Size frame(1280, 720);
    const GroundCalibration calibration;
    // The newest 15 entries moved by (dx, dy) against the 15 about 100 back.
    auto moved = [&](const cv::Rect2f& box, float dx, float dy, float dh) {
        TrackMetainfo track = standingTrack(120, box, 120);
        for (std::size_t i = 105; i < 120; ++i) {
            track.history[i].box = cv::Rect2f(box.x + dx, box.y + dy, box.width, box.height + dh);
        }
        return an::core::isTrackStationary(track, calibration, frame);
    };
    const cv::Rect2f middle(600, 300, 70, 42);  // a seventh: 10 px wide, 6 px high
    EXPECT_TRUE(moved(middle, 9.9f, 5.9f, 0));
    EXPECT_FALSE(moved(middle, 10.0f, 0, 0));
    EXPECT_FALSE(moved(middle, 0, 6.0f, 0));
    // Growing upwards moves only the top edge: the bottom decides away from the border.
    EXPECT_TRUE(moved(middle, 0, -20.0f, 20.0f));

    // At the lower border (bottom below 0.97 x 720) the border cuts the box:
    // the top edge decides instead.
    const cv::Rect2f atBorder(600, 680, 70, 40);
    EXPECT_FALSE(moved(atBorder, 0, -20.0f, 20.0f));
    EXPECT_TRUE(moved(atBorder, 0, -5.0f, 5.0f));
}

}  // namespace
