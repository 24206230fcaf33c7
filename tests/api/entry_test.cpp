// AnalyticApi's rules: settings, stream ids, calibrations, unknown and
// duplicate ids, analytics this build does not hold, and its log lines.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/analytic_api.h"
#include "api_test_util.h"
#include "common/shown_text.h"
#include "support/log_capture.h"

namespace an::test {
namespace {

using an::v1::AnalyticApi;
using an::v1::AnalyticParams;
using an::v1::StreamSettings;
using ::testing::HasSubstr;

// The nine values go into the homography as given, in a fresh shared calibration.
std::shared_ptr<an::v1::GroundCalibration> calibration(std::array<float, 9> values) {
    auto result = std::make_shared<an::v1::GroundCalibration>();
    result->homography = values;
    return result;
}

// Returns the runtime_error message the call throws, or an empty string when it returns normally.
// Other exception types are not caught here and fail the test.
std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// HasSubstr is case-sensitive, so "queueCapacity" does not match the detector's message. For {8,
// 0}, queue is 8, so the expected text is "detectorQueueCapacity". For {0, 2}, queue is below 1,
// so it is "queueCapacity".
TEST(ApiSettings, RefusedSettings) {
    auto noFolder = apiSettings();
    noFolder.networksFolderPath.clear();
    EXPECT_THAT(messageOf([&] { AnalyticApi api(noFolder); }), HasSubstr("networksFolderPath"));

    for (auto [queue, detector] : {std::pair{0, 2}, std::pair{-1, 2}, std::pair{8, 0}, std::pair{8, -5}}) {
        EXPECT_THAT(messageOf([&] { AnalyticApi api(apiSettings(queue, detector)); }),
                    HasSubstr(queue < 1 ? "queueCapacity" : "detectorQueueCapacity"))
            << queue << "/" << detector;
    }
}

// Both calls return the same queue. tryPush does not block, so the 101st push fails once the 100
// slots are full.
TEST(ApiSettings, OneEventQueueOfCapacity100) {
    AnalyticApi api(apiSettings());
    const auto events = api.getEventQueue();
    ASSERT_NE(events, nullptr);
    EXPECT_EQ(events, api.getEventQueue());
    EXPECT_EQ(events->getName(), "EventQueueFirst");
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(events->tryPush(std::make_shared<an::v1::AnalyticEvent>()));
    }
    EXPECT_FALSE(events->tryPush(std::make_shared<an::v1::AnalyticEvent>()));
}

TEST(ApiStreams, EmptyStreamIdIsRefused) {
    AnalyticApi api(apiSettings());
    // The message must match exactly, and the refused id must leave no stream behind.
    EXPECT_EQ(messageOf([&] { api.addStream("", StreamSettings{}); }), "streamId should be initialized");
    EXPECT_TRUE(api.getCurrentState().streams.empty());
}

// An empty error is compared with messageOf's empty result, so it means the call did not throw.
struct CalibrationCase {
    const char* name;
    std::array<float, 9> values;
    const char* error;  // empty: accepted
};

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The all-zero case gets its own message, not the first-row one. A NaN in the first row is
// reported as non-finite, not as a zero first row. In the singular case the second row is twice
// the first, so the determinant is 0.
const std::vector<CalibrationCase> kCalibrations = {
    {"valid", {0.05f, 0, 0, 0, 0.05f, 0, 0, 0, 1}, ""},
    {"normalised valid", {20, 0, 0, 0, 10, 0, 0, 0.5f, 1}, ""},
    {"all zero", {0, 0, 0, 0, 0, 0, 0, 0, 0}, "Calibration coordinates should not be all equal to zero"},
    {"first row zero", {0, 0, 0, 1, 2, 3, 4, 5, 6},
     "First 3 parameters of matrix cause crashes in underlying math operations"},
    {"NaN", {1, 0, 0, 0, kNan, 0, 0, 0, 1}, "Calibration coordinates should be finite numbers"},
    {"NaN in first row", {kNan, 0, 0, 0, 1, 0, 0, 0, 1}, "Calibration coordinates should be finite numbers"},
    {"infinite", {1, 0, 0, 0, 1, 0, 0, 0, kInf}, "Calibration coordinates should be finite numbers"},
    {"singular", {1, 2, 3, 2, 4, 6, 0, 0, 1}, "Calibration matrix should be invertible"},
};

// Each case is tried on a new id through addStream and on "base" through setStreamSettings, with
// the same expected message. The new stream's input queue exists only when the calibration was
// accepted.
TEST(ApiStreams, CalibrationsOfAddStreamAndSetStreamSettings) {
    AnalyticApi api(apiSettings());
    api.addStream("base", StreamSettings{});
    for (const auto& c : kCalibrations) {
        StreamSettings settings;
        settings.calibration = calibration(c.values);
        const std::string id = std::string("cal-") + c.name;
        EXPECT_EQ(messageOf([&] { api.addStream(id, settings); }), c.error) << c.name;
        EXPECT_EQ(api.getInputQueue(id) != nullptr, std::string(c.error).empty()) << c.name;
        EXPECT_EQ(messageOf([&] { api.setStreamSettings("base", settings); }), c.error) << c.name;
        // An unknown stream: nothing happens, not even the check.
        EXPECT_EQ(messageOf([&] { api.setStreamSettings("unknown", settings); }), "") << c.name;
    }
    // A null calibration is not checked.
    EXPECT_NO_THROW(api.setStreamSettings("base", StreamSettings{}));
}

// A second add with the same id logs one warning and keeps the first stream's queue and callback.
// One pushed frame counts down the first recorder's latch of 1, and the second callback gets
// nothing.
TEST(ApiStreams, ASecondAddOfAnIdKeepsTheFirstStream) {
    LogCapture capture;
    AnalyticApi api(apiSettings());
    ResultRecorder first(1);
    ResultRecorder second(1);
    api.addStream("dup", StreamSettings{}, first.callback());
    const auto queue = api.getInputQueue("dup");
    api.addStream("dup", StreamSettings{}, second.callback());
    EXPECT_EQ(capture.find(spdlog::level::warn, {"attempt to add already existing stream"}).size(), 1u);
    EXPECT_EQ(api.getInputQueue("dup"), queue);
    EXPECT_EQ(api.getCurrentState().streams.size(), 1u);

    api.startStream("dup");
    queue->pushBlocking(sceneFrame("dup", 0, an::v1::ImageFormat::BGR, 64, 32));
    ASSERT_TRUE(first.wait());
    EXPECT_TRUE(second.frames().empty());
}

// With an unknown id, addAnalytic returns false and the other calls return quietly. Only
// startStream, removeStream and removeAnalytic leave a warning. setStreamSettings leaves not even
// its trace line, and no stream or statistics entry appears.
TEST(ApiStreams, UnknownStreamIdsAreNotErrors) {
    LogCapture capture;
    AnalyticApi api(apiSettings());
    AnalyticParams params;
    params.analyticId = "a";
    params.overspeed = std::make_unique<an::v1::OverspeedSettings>();
    EXPECT_FALSE(api.addAnalytic("zz", params));
    EXPECT_EQ(api.getInputQueue("zz"), nullptr);
    api.startStream("zz");
    api.removeStream("zz");
    api.removeAnalytic("zz", "a");
    api.setStreamSettings("zz", StreamSettings{});

    EXPECT_EQ(capture.find(spdlog::level::warn, {"AnalyticApi::startStream--"}).size(), 1u);
    EXPECT_EQ(capture.find(spdlog::level::warn, {"Attempt to remove non-existent stream: \"zz\""}).size(), 1u);
    EXPECT_EQ(capture
                  .find(spdlog::level::warn,
                        {"removeAnalytic failed. StreamId: \"zz\" analyticId \"a\". StreamId not found"})
                  .size(),
              1u);
    EXPECT_TRUE(capture.find(spdlog::level::trace, {"an::AnalyticApi::setStreamSettings--"}).empty());
    EXPECT_TRUE(api.getCurrentState().streams.empty());
    EXPECT_TRUE(api.getPerformanceStats().streams.empty());
}

// A stream can be removed after it has started, and only "r2" remains.
TEST(ApiStreams, RemovedStreamIsGone) {
    AnalyticApi api(apiSettings());
    api.addStream("r1", StreamSettings{});
    api.addStream("r2", StreamSettings{});
    api.startStream("r1");
    api.removeStream("r1");
    EXPECT_EQ(api.getInputQueue("r1"), nullptr);
    const auto state = api.getCurrentState();
    ASSERT_EQ(state.streams.size(), 1u);
    EXPECT_EQ(state.streams[0].streamId, "r2");
    // The id can be used again.
    api.addStream("r1", StreamSettings{});
    EXPECT_NE(api.getInputQueue("r1"), nullptr);
}

// PairSettings alone names no analytic this build builds. addAnalytic therefore returns false
// instead of throwing, logs one error and records nothing.
TEST(ApiAnalytics, ParametersWithoutAnAnalyticAreRefused) {
    LogCapture capture;
    AnalyticApi api(apiSettings());
    const std::string id = uniqueStreamId("an");
    api.addStream(id, StreamSettings{});

    AnalyticParams none;
    none.analyticId = "n";
    none.pairBlock = std::make_unique<an::v1::PairSettings>();
    EXPECT_FALSE(api.addAnalytic(id, none));
    EXPECT_EQ(capture.find(spdlog::level::err, {"Unknown analytic type"}).size(), 1u);

    const auto state = api.getCurrentState();
    ASSERT_EQ(state.streams.size(), 1u);
    EXPECT_TRUE(state.streams[0].analytics.empty());
}

// The lost-cargo analytic is built from its block, runs in the stream's chain
// (every frame reaches the callback after it) and raises nothing for a car
// driving through; a block its constructor refuses leaves the running one.
TEST(ApiAnalytics, LostCargoRunsInTheStreamAndRefusesItsBadBlock) {
    // The recorder's latch counts 30 results, so wait returns only after every pushed frame has
    // reached the callback.
    constexpr int kFrames = 30;
    AnalyticApi api(apiSettings());
    ResultRecorder recorder(kFrames);
    const std::string id = uniqueStreamId("cargo");
    api.addStream(id, StreamSettings{}, recorder.callback());

    // One normalised lane covers the whole frame.
    an::v1::RoadLane whole;
    whole.id = "whole";
    whole.normalized = true;
    whole.normalizedPoints = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    AnalyticParams params;
    params.analyticId = "cargo";
    params.attachImages = true;
    params.lostCargo = std::make_unique<an::v1::LostCargoSettings>(std::vector<an::v1::RoadLane>{whole});
    ASSERT_TRUE(api.addAnalytic(id, params));
    auto state = api.getCurrentState();
    ASSERT_EQ(state.streams.size(), 1u);
    ASSERT_EQ(state.streams[0].analytics.size(), 1u);
    EXPECT_EQ(state.streams[0].analytics[0].typeName, "LostCargo");
    EXPECT_EQ(state.streams[0].analytics[0].analyticId, "cargo");

    api.startStream(id);
    const auto input = api.getInputQueue(id);
    for (int i = 0; i < kFrames; ++i) {
        input->pushBlocking(sceneFrame(id, static_cast<uint64_t>(i), an::v1::ImageFormat::BGR));
    }
    ASSERT_TRUE(recorder.wait());
    // Every frame arrives, in push order 0..29, after passing through the analytic.
    EXPECT_EQ(recorder.frames(), numbers(kFrames));
    // A car driving through raises no lost-cargo event.
    EXPECT_TRUE(api.getEventQueue()->empty());

    // A minConfidence of 2 is outside [0, 1], so the constructor throws. The already running
    // "cargo" analytic stays listed.
    params.lostCargo->minConfidence = 2.0f;
    EXPECT_EQ(messageOf([&] { api.addAnalytic(id, params); }), "minConfidence should be in range [0; 1]");
    state = api.getCurrentState();
    ASSERT_EQ(state.streams.size(), 1u);
    ASSERT_EQ(state.streams[0].analytics.size(), 1u);
    EXPECT_EQ(state.streams[0].analytics[0].typeName, "LostCargo");
}

// A replacement the library refuses (a lane it cannot convert, parameters
// that name no analytic) leaves the running analytic of that id in place; one it
// builds takes over.
TEST(ApiAnalytics, ARefusedReplacementKeepsTheRunningAnalytic) {
    // Two road-accident analytics, "x" then "y", are added first, so that the order of the list
    // shows any replacement.
    AnalyticApi api(apiSettings());
    const std::string id = uniqueStreamId("re");
    api.addStream(id, StreamSettings{});
    const auto accident = [](const std::string& analyticId) {
        AnalyticParams params;
        params.analyticId = analyticId;
        params.roadAccident = std::make_unique<an::v1::RoadAccidentSettings>();
        return params;
    };
    ASSERT_TRUE(api.addAnalytic(id, accident("x")));
    ASSERT_TRUE(api.addAnalytic(id, accident("y")));

    // The lane is marked normalised but has an empty normalizedPoints list. Building the
    // replacement for "x" throws.
    AnalyticParams badLane = accident("x");
    an::v1::RoadLane lane;
    lane.id = "lane";
    lane.normalized = true;  // without normalised points
    badLane.roadAccident->lanes.push_back(lane);
    EXPECT_THAT(messageOf([&] { api.addAnalytic(id, badLane); }), HasSubstr("has no normalized points"));

    // Parameters that name no analytic are refused as well.
    AnalyticParams none;
    none.analyticId = "y";
    none.pairBlock = std::make_unique<an::v1::PairSettings>();
    // Parameters that name no analytic return false instead of throwing, and "y" is kept.
    EXPECT_FALSE(api.addAnalytic(id, none));

    // Lists each analytic as "id type" in the order getCurrentState reports them.
    auto ids = [&api] {
        std::vector<std::string> result;
        const auto state = api.getCurrentState();
        for (const auto& analytic : state.streams.at(0).analytics) {
            result.push_back(analytic.analyticId + " " + analytic.typeName);
        }
        return result;
    };
    EXPECT_EQ(ids(), (std::vector<std::string>{"x RoadAccident", "y RoadAccident"}));

    // Built: the old "x" leaves, the new one goes to the end.
    ASSERT_TRUE(api.addAnalytic(id, accident("x")));
    // After a successful replacement, the old "x" is removed and the new one is appended after
    // "y".
    EXPECT_EQ(ids(), (std::vector<std::string>{"y RoadAccident", "x RoadAccident"}));
}

TEST(ApiInfo, ProviderInfoWithoutAnInstance) {
    // getProviderInfo is static, so it works without an instance. The build id must be 8
    // characters of digits or lowercase a-f, and it must be the same on every call.
    const auto info = AnalyticApi::getProviderInfo();
    EXPECT_EQ(info.providerCode, 0);
    ASSERT_EQ(info.buildId.size(), 8u);
    for (char c : info.buildId) {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << info.buildId;
    }
    EXPECT_EQ(AnalyticApi::getProviderInfo().buildId, info.buildId);
}

TEST(ApiLogging, TraceLinesOfAddAndRemove) {
    LogCapture capture;
    {
        AnalyticApi api(apiSettings());
        api.addStream("lg", StreamSettings{});
        api.removeStream("lg");
    }
    std::vector<std::string> lines;
    // Only trace lines that mention AnalyticApi or "addStream called" are kept. Other library
    // output would make the exact comparison below fail.
    for (const auto& line : capture.lines()) {
        if (line.level == spdlog::level::trace &&
            (line.text.find("AnalyticApi") != std::string::npos ||
             line.text.find("addStream called") != std::string::npos)) {
            lines.push_back(line.text);
        }
    }
    ASSERT_FALSE(lines.empty());
    // The constructor, destructor and addStream steps name the object by its
    // address, the other lines name the stream.
    const std::string address = lines.front().substr(std::string("AnalyticApi constructed 1: ").size());
    ASSERT_EQ(lines.front(), "AnalyticApi constructed 1: " + address);
    // addStream logs steps 1 to 8 before its entry line and step 9 after it. removeStream logs its
    // entry and exit. The destructor comes last.
    const std::vector<std::string> expected = {
        "AnalyticApi constructed 1: " + address, "AnalyticApi constructed 2: " + address,
        "addStream called on 1: " + address,     "addStream called on 2: " + address,
        "addStream called on 3: " + address,     "addStream called on 4: " + address,
        "addStream called on 5: " + address,     "addStream called on 6: " + address,
        "addStream called on 7: " + address,     "addStream called on 8: " + address,
        "++an::AnalyticApi::addStream: \"lg\"", "addStream called on 9: " + address,
        "++an::AnalyticApi::removeStream: \"lg\"", "--an::AnalyticApi::removeStream: \"lg\"",
        "AnalyticApi destructed: " + address};
    EXPECT_EQ(lines, expected);
}

// Host-given strings reach the log quoted and escaped as an-host shows them,
// never as raw control bytes: in the lines' texts, and in the names of the
// stream's loggers, which spdlog writes into every line as they are.
TEST(ApiLogging, HostGivenStringsReachTheLogEscaped) {
    // The explicit length of 7 keeps the embedded NUL and the trailing 'x'. Building the string
    // from the literal alone would stop at the NUL.
    const std::string controls("\x1b[2J\a\0x", 7);  // ESC, BEL and NUL
    LogCapture capture;
    AnalyticApi api(apiSettings());
    const std::string stream = uniqueStreamId("esc") + controls;
    const std::string transit = "transit" + controls;
    const std::string sterile = "sterile" + controls;
    const std::string zone = "zone" + controls;
    api.addStream(stream, StreamSettings{});

    AnalyticParams transitParams;
    transitParams.analyticId = transit;
    // The transit analytic gets no lanes and 0 as its second argument.
    transitParams.vehicleTransit =
        std::make_unique<an::v1::VehicleTransitSettings>(std::vector<an::v1::RoadLane>{}, 0);
    ASSERT_TRUE(api.addAnalytic(stream, transitParams));
    // A zone of two points, which the sterile area warns about.
    an::v1::RoadLane line;
    line.id = zone;
    line.points = {{0, 0}, {10, 10}};
    AnalyticParams sterileParams;
    sterileParams.analyticId = sterile;
    sterileParams.sterileArea = std::make_unique<an::v1::SterileAreaSettings>(
        std::vector<an::v1::RoadLane>{line}, std::unordered_set<int32_t>{2}, 0, 0.5f, 0.0f, 0.0f);
    ASSERT_TRUE(api.addAnalytic(stream, sterileParams));

    api.startStream(stream);
    auto frame = sceneFrame(stream, 3, an::v1::ImageFormat::BGR);
    // 7 is outside the named device types, so the pipeline drops the frame with a warning. Waiting
    // for that warning ensures the frame was processed before the lines are checked.
    frame->device = static_cast<an::v1::DeviceType>(7);
    api.getInputQueue(stream)->pushBlocking(frame);
    ASSERT_TRUE(capture.waitFor(spdlog::level::warn, "unknown device type 7"));
    // These ids are unknown and contain controls, so they test the escaping of the warnings for
    // failed removals.
    api.removeAnalytic("gone" + controls, transit);
    api.removeStream("gone" + controls);

    // Texts are expected in shown() form, and logger names in withoutControls() form. The
    // pipeline's logger name has "Pipeline " in front, and an empty logger means the default
    // logger.
    const std::string shownStream = an::common::shown(stream);
    const struct {
        spdlog::level::level_enum level;
        std::string text;
        std::string logger;  // empty: the default logger
    } expected[] = {
        {spdlog::level::trace, "++an::AnalyticApi::addStream: " + shownStream, ""},
        {spdlog::level::trace, "++an::AnalyticApi::addAnalytic: " + shownStream, ""},
        {spdlog::level::debug, "Creating analytic " + an::common::shown(transit), an::common::withoutControls(stream)},
        {spdlog::level::info,
         "Vehicle transit analytic " + an::common::shown(transit) +
             " follows the vehicles of the stream's object detector",
         an::common::withoutControls(stream)},
        {spdlog::level::warn,
         "Sterile area " + an::common::shown(sterile) + ": the zone " + an::common::shown(zone) +
             " has 2 points and can never be entered",
         an::common::withoutControls(stream)},
        {spdlog::level::warn, "Stream " + shownStream + ": dropped frame 3: unknown device type 7",
         "Pipeline " + an::common::withoutControls(stream)},
        {spdlog::level::warn,
         "removeAnalytic failed. StreamId: " + an::common::shown("gone" + controls) + " analyticId " +
             an::common::shown(transit) + ". StreamId not found",
         ""},
        {spdlog::level::warn, "Attempt to remove non-existent stream: " + an::common::shown("gone" + controls), ""},
    };
    const auto lines = capture.lines();
    // Each expected line is looked up by level and exact text, and then its logger name is
    // compared. A miss prints the whole capture.
    for (const auto& line : expected) {
        SCOPED_TRACE(line.text);
        const auto found = std::find_if(lines.begin(), lines.end(), [&](const LogLine& l) {
            return l.level == line.level && l.text == line.text;
        });
        ASSERT_NE(found, lines.end()) << capture.text();
        EXPECT_EQ(found->logger, line.logger);
    }
    // Every captured line, not only the expected ones, must be free of bytes below 0x20 and of
    // 0x7f, both in its text and in its logger name.
    for (const auto& line : lines) {
        for (const std::string* text : {&line.text, &line.logger}) {
            EXPECT_TRUE(std::none_of(text->begin(), text->end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
            })) << an::common::shown(*text);
        }
    }
}

}  // namespace
}  // namespace an::test
