// The sterile-area analytics of the demo's configuration on the real camera
// video (the shared run of demo_run.h): the pedestrian who walks along the
// top of the picture enters the "walkway" zone (persons), the car that
// drives out on the left enters the "aisle" zone (cars); each raises a begin
// and an end event that pair up, the end event with its image.
//
// The walkway's persons are confirmed by the demo's person classifier, cut
// out of the real detector (demo_run.h). Without the real detector and video
// the test is skipped.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "demo_run.h"

namespace {

using nlohmann::json;

struct ZoneWatch {
    std::string analyticId;
    std::string zoneId;
    int objectCode;       // ObjectClass of the intruder
    uint64_t firstFrame;  // the frames in which the intruder is in the picture
    uint64_t lastFrame;
};

// A begin event with the end event that names it (null when none does).
struct Pair {
    const json* begin;
    const json* end;
};

TEST(RealVideoSterileArea, PedestrianAndCarRaiseBeginAndEndEventsWithImages) {
    const an::test::DemoRun& run = an::test::demoRun();
    if (!run.available) GTEST_SKIP() << run.skipReason;
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const std::vector<ZoneWatch> watches = {
        {"walkway", "walkway", 2, 297, 360},
        {"aisle-sterile", "aisle", 0, 382, 405},
    };
    for (const ZoneWatch& watch : watches) {
        SCOPED_TRACE(watch.analyticId);
        const std::vector<json> events = an::test::eventsOf(run, watch.analyticId);

        std::map<std::string, Pair> byBegin;
        std::vector<const json*> ends;
        std::set<std::string> ids;
        for (const json& event : events) {
            EXPECT_EQ(event.at("type"), "SterileAreaEvent");
            EXPECT_EQ(event.at("typeCode"), 0);
            EXPECT_EQ(event.at("eventKind"), 2);
            EXPECT_EQ(event.at("objectCode"), watch.objectCode) << event.dump();
            ASSERT_EQ(event.at("zones").size(), 1u);
            EXPECT_EQ(event.at("zones")[0].at("zoneId"), watch.zoneId);
            EXPECT_FALSE(event.at("trajectory").empty());
            EXPECT_TRUE(ids.insert(event.at("eventId").get<std::string>()).second) << "an id used twice";
            if (event.at("state") == "begin") {
                EXPECT_EQ(event.at("beginEventId"), "");
                EXPECT_TRUE(event.at("image").is_null()) << "a begin event carries no image";
                byBegin[event.at("eventId").get<std::string>()] = Pair{&event, nullptr};
            } else {
                ASSERT_EQ(event.at("state"), "end") << event.dump();
                ends.push_back(&event);
            }
        }
        for (const json* end : ends) {
            const auto found = byBegin.find(end->at("beginEventId").get<std::string>());
            ASSERT_NE(found, byBegin.end()) << "an end event without its begin event: " << end->dump();
            EXPECT_EQ(found->second.end, nullptr) << "a second end event: " << end->dump();
            found->second.end = end;
        }

        ASSERT_FALSE(byBegin.empty()) << "no begin event";
        for (const auto& entry : byBegin) {
            const json& begin = *entry.second.begin;
            const uint64_t beginFrame = begin.at("frameNum").get<uint64_t>();
            EXPECT_GE(beginFrame, watch.firstFrame);
            EXPECT_LE(beginFrame, watch.lastFrame);
            // Every stay ends at the latest 90 frames after its last frame
            // inside, well before the video ends.
            ASSERT_NE(entry.second.end, nullptr) << "a begin event without an end event: " << begin.dump();
            const json& end = *entry.second.end;
            EXPECT_EQ(end.at("objectId"), begin.at("objectId"));
            EXPECT_GE(end.at("frameNum").get<uint64_t>(), beginFrame);
            EXPECT_LE(end.at("frameNum").get<uint64_t>(), watch.lastFrame);
            EXPECT_EQ(end.at("timestampMs"), end.at("trajectory").back().at("time"))
                << "the end event is stamped with its last path point";
            EXPECT_EQ(begin.at("timestampMs"), begin.at("trajectory").front().at("time"));

            ASSERT_TRUE(end.at("image").is_string()) << "the end event carries the snapshot";
            const cv::Mat image = cv::imread((run.outDir / end.at("image").get<std::string>()).string());
            ASSERT_FALSE(image.empty());
            EXPECT_EQ(image.size(), cv::Size(768, 432));
        }
    }
}

}  // namespace
