// The scenario clips (tools/scenarios/clips/<name>.json): clips composed from
// the demo video in which what its footage lacks happens on its real pixels
// (a car stops in the aisle, a crate is left on the lot, ...), each run
// through an-host with the real detector, the demo's networks and the
// scenario's analytics. A scenario names the events its clip must raise:
// the analytic, the begin (and end) frame window, the scripted object the
// begin event's box must cover and (for events about a lane) the lane it must
// name; its analytics must raise nothing else.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "demo_run.h"
#include "src/core/modules/common/geometry.h"
#include "support/run_program.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;

double iou(const json& a, const json& b) {
    const auto box = [](const json& v) { return cv::Rect2f(v[0], v[1], v[2], v[3]); };
    return an::core::rectIoU(box(a), box(b));
}

// The scripted box of an object on a frame; null when it cannot be seen.
json truthBox(const an::test::DemoRun& run, uint64_t frame, const std::string& object) {
    if (frame >= run.truth.size()) return nullptr;
    for (const json& o : run.truth[frame].at("objects")) {
        if (o.at("id") == object) return o.at("box");
    }
    return nullptr;
}

bool within(const json& event, const json& window) {
    const uint64_t frame = event.at("frameNum");
    return frame >= window[0].get<uint64_t>() && frame <= window[1].get<uint64_t>();
}

std::string listed(const std::vector<json>& events) {
    std::string text;
    for (const json& e : events) {
        text += "\n  " + e.value("state", std::string()) + " at frame " + std::to_string(e.value("frameNum", 0)) +
                " box " + e.value("box", json::array()).dump();
    }
    return text.empty() ? " none" : text;
}

class ScenarioClip : public ::testing::TestWithParam<std::string> {};

TEST_P(ScenarioClip, RaisesTheScriptedEventsAndNoOthers) {
    const an::test::DemoRun& run = an::test::scenarioRun(GetParam());
    if (!run.available) GTEST_SKIP() << run.skipReason;
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(run.frames.size(), run.truth.size()) << "every frame of the clip comes back";

    const json& expected = run.description.at("expect");
    for (const json& analytic : run.description.at("analytics")) {
        const std::string id = analytic.at("id");
        SCOPED_TRACE("analytic " + id);
        EXPECT_EQ(an::test::framesMissing(run, id), std::vector<uint64_t>{}) << "frames that did not pass it";
        const std::vector<json> events = an::test::eventsOf(run, id);
        std::vector<json> begins;
        std::vector<json> ends;
        for (const json& e : events) (e.at("state") == "end" ? ends : begins).push_back(e);
        std::vector<json> wanted;
        for (const json& w : expected) {
            if (w.at("analytic") == id) wanted.push_back(w);
        }
        const auto wantedEnds = std::count_if(wanted.begin(), wanted.end(), [](const json& w) { return w.contains("end"); });
        ASSERT_EQ(begins.size(), wanted.size()) << "its events:" << listed(events);
        EXPECT_EQ(ends.size(), static_cast<std::size_t>(wantedEnds)) << "its events:" << listed(events);

        for (std::size_t i = 0; i < wanted.size(); ++i) {
            const json& w = wanted[i];
            const json& begin = begins[i];
            EXPECT_TRUE(within(begin, w.at("begin")))
                << "begin at frame " << begin.at("frameNum") << ", expected in " << w.at("begin");
            if (w.contains("object")) {
                const std::string object = w.at("object");
                const json box = truthBox(run, begin.at("frameNum"), object);
                ASSERT_FALSE(box.is_null()) << object << " cannot be seen on the begin event's frame";
                EXPECT_GT(iou(begin.at("box"), box), 0.3)
                    << "begin box " << begin.at("box") << " against " << object << "'s " << box;
            }
            if (w.contains("zone")) {
                const json& zones = begin.at("zones");
                EXPECT_TRUE(std::any_of(zones.begin(), zones.end(), [&](const json& z) { return z.at("zoneId") == w.at("zone"); }))
                    << "begin zones " << zones << ", expected " << w.at("zone");
            }
            if (!w.contains("end")) continue;
            const auto end = std::find_if(ends.begin(), ends.end(), [&](const json& e) {
                return e.value("beginEventId", std::string()) == begin.at("eventId");
            });
            ASSERT_NE(end, ends.end()) << "no end event for the begin at frame " << begin.at("frameNum")
                                       << "; its events:" << listed(events);
            EXPECT_TRUE(within(*end, w.at("end")))
                << "end at frame " << end->at("frameNum") << ", expected in " << w.at("end");
        }
    }
}

// The ground speeds the tracker measures through the demo calibration on the
// clips' real pixels, against the speeds the scenarios scripted (steady for
// a second, the object wholly in the picture); the README gives the figures.
TEST(ScenarioClips, MeasuredSpeedsFollowTheScriptedOnes) {
    std::vector<std::string> args = {"/usr/bin/python3", an::test::sourceDir() + "/tools/scenarios/scenarios.py",
                                     "speed-error"};
    for (const std::string& name : an::test::scenarioNames()) {
        const an::test::DemoRun& run = an::test::scenarioRun(name);
        if (!run.available) GTEST_SKIP() << run.skipReason;
        ASSERT_EQ(run.exitCode, 0) << name << ": " << run.err;
        args.push_back(run.clipDir.string());
        args.push_back(run.outDir.string());
    }
    const an::test::ProgramResult result = an::test::runProgram(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const json figures = json::parse(result.out);
    std::cout << "speed error on the scenario clips: " << figures.dump() << "\n";
    ASSERT_GE(figures.at("samples").get<int>(), 20);
    EXPECT_LT(figures.at("meanAbsErrorPercent").get<double>(), 10.0);
    EXPECT_LT(std::abs(figures.at("meanErrorKmh").get<double>()), 2.0);
}

std::string scenarioTestName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ScenarioClip, ::testing::ValuesIn(an::test::scenarioNames()), scenarioTestName);

}  // namespace
