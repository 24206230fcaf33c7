// Every event of the demo run on the real camera video (the shared run of
// demo_run.h, all analytics of tools/an-host/demo-config.json), whatever
// analytic raised it: a well-formed record, end events that close a begin
// event of their own analytic, and images that open where they are given.
// The kinds the footage shows raise events; the kinds it cannot show (no
// cargo is lost, no car crashes, stops or jams in these 38 s) raise none.

#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "demo_run.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;

// The configuration's analytic kinds and the event type each raises.
const std::map<std::string, std::string> kEventType = {
    {"sterileArea", "SterileAreaEvent"},
    {"lostCargo", "LostCargoEvent"},
    {"vehicleStop", "VehicleStopEvent"},
    {"wrongDirection", "WrongDirectionEvent"},
    {"trafficJam", "TrafficJamEvent"},
    {"averageSpeedDecrease", "SpeedDecreaseEvent"},
    {"roadAccident", "RoadAccidentEvent"},
    {"overspeed", "OverspeedEvent"},
    {"vehicleTransit", "VehicleTransitEvent"},
    {"statistics", "StatisticsCollectionEvent"},
};

json demoConfig() {
    std::ifstream in(an::test::sourceDir() + "/tools/an-host/demo-config.json");
    return json::parse(in);
}

TEST(RealVideoEvents, EveryEventIsWellFormedPairedAndItsImageOpens) {
    const an::test::DemoRun& run = an::test::demoRun();
    if (!run.available) GTEST_SKIP() << run.skipReason;
    ASSERT_EQ(run.exitCode, 0) << run.err;

    std::map<std::string, std::string> kindOf;  // analytic id -> kind
    const json config = demoConfig();
    for (const json& analytic : config.at("analytics")) kindOf[analytic.at("id")] = analytic.at("kind");
    ASSERT_EQ(kindOf.size(), 12u) << "the demo adds every kind, some twice";

    std::set<std::string> ids;
    std::map<std::string, std::string> openBegins;  // begin id -> analytic id, until its end
    std::map<std::string, int> eventsOfKind;
    std::size_t images = 0;
    for (const json& event : run.events) {
        SCOPED_TRACE(event.dump());
        const std::string analyticId = event.at("analyticId");
        ASSERT_EQ(kindOf.count(analyticId), 1u);
        const std::string& kind = kindOf[analyticId];
        ++eventsOfKind[kind];
        EXPECT_EQ(event.at("type"), kEventType.at(kind));
        EXPECT_EQ(event.at("streamId"), "parking-lot");
        const std::string eventId = event.at("eventId");
        EXPECT_EQ(eventId.size(), 36u) << "a UUID";
        EXPECT_TRUE(ids.insert(eventId).second) << "event ids are unique";
        EXPECT_LT(event.at("frameNum").get<uint64_t>(), run.decodedFrames);

        const std::string state = event.at("state");
        const std::string beginId = event.at("beginEventId");
        if (state == "begin") {
            // A wrong-direction begin event names itself; the others leave it empty.
            EXPECT_EQ(beginId, kind == "wrongDirection" ? eventId : "");
            openBegins[eventId] = analyticId;
        } else {
            ASSERT_EQ(state, "end");
            const auto begin = openBegins.find(beginId);
            ASSERT_NE(begin, openBegins.end()) << "an end event closes an open begin event raised before it";
            EXPECT_EQ(begin->second, analyticId) << "of its own analytic";
            openBegins.erase(begin);
        }

        if (event.at("image").is_string()) {
            ++images;
            const cv::Mat image = cv::imread((run.outDir / event.at("image").get<std::string>()).string());
            EXPECT_EQ(image.size(), cv::Size(768, 432));
        } else {
            // Images where asked: statistics events never carry one, nor do
            // sterile-area begin events (their picture comes with the end).
            const bool imageLess = kind == "statistics" || (kind == "sterileArea" && state == "begin");
            EXPECT_TRUE(imageLess) << "an event of an analytic that asks for images came without one";
        }
    }
    EXPECT_EQ(run.summary.at("eventImages").get<std::size_t>(), images);
    EXPECT_EQ(run.summary.at("eventsTotal").get<std::size_t>(), run.events.size());

    for (const char* shown : {"sterileArea", "overspeed", "vehicleTransit", "wrongDirection", "statistics"}) {
        EXPECT_GT(eventsOfKind[shown], 0) << shown << " raises events on this footage";
    }
    for (const char* absent : {"lostCargo", "roadAccident", "trafficJam", "vehicleStop", "averageSpeedDecrease"}) {
        EXPECT_EQ(eventsOfKind[absent], 0) << absent << " has nothing to report on this footage";
    }
    // Situations still open at the end of the video: the statistics reports,
    // overspeed and transit events are single-shot, the others all closed.
    for (const auto& [beginId, analyticId] : openBegins) {
        const std::string& kind = kindOf[analyticId];
        EXPECT_TRUE(kind == "statistics" || kind == "overspeed" || kind == "vehicleTransit")
            << analyticId << " left " << beginId << " open";
    }
}

}  // namespace
