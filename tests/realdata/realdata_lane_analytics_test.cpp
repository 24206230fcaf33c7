// The lane analytics of the demo configuration on the real camera video
// (the shared an-host run of demo_run.h): the car that drives left through
// the aisle is over the low limit of "aisle-overspeed", and
// "aisle-statistics" reports every 5 s, with the car's speed and count once
// it has driven through.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "demo_run.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The demo's aisle lane and the limit the demo gives the overspeed analytic.
const cv::Rect2f kAisle(0, 40, 320, 260);
constexpr int kLimitKmh = 3;
// Speeds the demo's calibration gives a car driving through the parking lot
// at walking pace or a little faster.
constexpr int kMaxPlausibleKmh = 30;

cv::Rect2f boxOf(const json& value) {
    return cv::Rect2f(value.at(0).get<float>(), value.at(1).get<float>(), value.at(2).get<float>(),
                      value.at(3).get<float>());
}

cv::Point2f centre(const cv::Rect2f& box) { return {box.x + box.width / 2, box.y + box.height / 2}; }

bool inAisle(const cv::Point2f& p) {
    return p.x >= kAisle.x && p.x <= kAisle.br().x && p.y >= kAisle.y && p.y <= kAisle.br().y;
}

// The id of the track whose box on the frame is the event's box.
std::optional<uint64_t> trackWithBox(const an::test::DemoRun& run, uint64_t frameNum, const cv::Rect2f& box) {
    if (frameNum >= run.frames.size()) return std::nullopt;
    for (const json& track : run.frames[frameNum].at("tracks")) {
        const cv::Rect2f b = boxOf(track.at("box"));
        if (std::abs(b.x - box.x) <= 1 && std::abs(b.y - box.y) <= 1 && std::abs(b.width - box.width) <= 1 &&
            std::abs(b.height - box.height) <= 1) {
            return track.at("trackId").get<uint64_t>();
        }
    }
    return std::nullopt;
}

TEST(RealVideoLanes, OverspeedRaisesOnceForTheCarDrivingThroughTheAisle) {
    const an::test::DemoRun& run = an::test::demoRun();
    if (!run.available) GTEST_SKIP() << run.skipReason;
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const std::vector<json> events = an::test::eventsOf(run, "aisle-overspeed");
    ASSERT_FALSE(events.empty()) << "the car crossing the aisle (frames 382-405) is over " << kLimitKmh << " km/h";
    std::set<uint64_t> tracks;
    for (const json& event : events) {
        const uint64_t frameNum = event.at("frameNum");
        SCOPED_TRACE("event on frame " + std::to_string(frameNum));
        EXPECT_EQ(event.at("type"), "OverspeedEvent");
        EXPECT_EQ(event.at("state"), "begin");
        const int speed = event.at("measuredSpeed");
        EXPECT_GT(speed, kLimitKmh);
        EXPECT_LE(speed, kMaxPlausibleKmh);
        ASSERT_EQ(event.at("zones").size(), 1u);
        EXPECT_EQ(event.at("zones").at(0).at("zoneId"), "aisle");
        const cv::Rect2f box = boxOf(event.at("box"));
        EXPECT_TRUE(inAisle(centre(box))) << box;

        // The box is a vehicle track's box on that frame; each track raises once.
        const std::optional<uint64_t> track = trackWithBox(run, frameNum, box);
        ASSERT_TRUE(track.has_value()) << "no track has the event's box " << box;
        EXPECT_TRUE(tracks.insert(*track).second) << "track " << *track << " raised twice";

        // The image is the whole frame with the box and label drawn in.
        ASSERT_TRUE(event.at("image").is_string());
        const cv::Mat image = cv::imread((run.outDir / event.at("image").get<std::string>()).string());
        ASSERT_FALSE(image.empty());
        EXPECT_EQ(image.size(), cv::Size(768, 432));
    }
    // The car of frames 382-405 is among them (the bicycles ride outside the aisle).
    bool carSeen = false;
    for (const json& event : events) {
        const uint64_t frameNum = event.at("frameNum");
        carSeen = carSeen || (frameNum >= 382 && frameNum <= 405);
    }
    EXPECT_TRUE(carSeen);
}

TEST(RealVideoLanes, StatisticsReportEveryPeriodWithTheAislesSpeedAndCount) {
    const an::test::DemoRun& run = an::test::demoRun();
    if (!run.available) GTEST_SKIP() << run.skipReason;
    ASSERT_EQ(run.exitCode, 0) << run.err;

    constexpr uint64_t kPeriodMs = 5000;
    const std::vector<json> reports = an::test::eventsOf(run, "aisle-statistics");
    // 38 s of video: a report at 5 s, 10 s, ... 35 s.
    ASSERT_EQ(reports.size(), 7u);
    uint64_t lastMs = 0;
    bool aisleReported = false;
    for (const json& report : reports) {
        const uint64_t frameNum = report.at("frameNum");
        const uint64_t timeMs = report.at("timestampMs");
        SCOPED_TRACE("report on frame " + std::to_string(frameNum));
        EXPECT_EQ(report.at("type"), "StatisticsCollectionEvent");
        EXPECT_EQ(report.at("eventKind"), 2);
        EXPECT_TRUE(report.at("image").is_null());
        EXPECT_GE(timeMs - lastMs, kPeriodMs);
        EXPECT_LT(timeMs - lastMs, kPeriodMs + 100) << "the first frame of the next period reports";
        lastMs = timeMs;
        for (const json& zone : report.at("zones")) {
            ASSERT_EQ(zone.at("zoneId"), "aisle");
            const std::vector<int> values = zone.at("values");
            EXPECT_GT(values[0], 0);
            EXPECT_LE(values[0], kMaxPlausibleKmh);
            EXPECT_EQ(values[1] + values[2] + values[3], 0);
            EXPECT_LE(values[4], 3);
            EXPECT_EQ(values[5], 0) << "no jam in the parking lot";
            // The car drives through the aisle from frame 382 to 405.
            if (frameNum > 382 && frameNum - 60 <= 405) {
                EXPECT_GE(values[4], 1) << "the car is counted in its period";
                aisleReported = true;
            }
        }
    }
    EXPECT_TRUE(aisleReported) << "the period of the car reports the aisle";
}

}  // namespace
