// an-host run on configurations a user can get wrong: one that could never
// raise anything, or that cannot be read as it stands, ends with exit status
// 2, one line naming its place and no output; one that is valid but cannot
// raise events on this video runs, with one warning line per reason.

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/run_program.h"
#include "support/test_models.h"
#include "support/test_support.h"
#include "support/test_videos.h"

namespace {

namespace fs = std::filesystem;
using an::test::ProgramResult;
using an::test::TempDir;
using an::test::TestModels;
using nlohmann::json;
using testing::HasSubstr;

// Splits on '\n' and drops each newline; a last line without one is still kept, and an empty text
// gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// an-host's warning lines in a standard error text.
std::vector<std::string> warningLinesOf(const std::string& text) {
    // Keeps only lines starting with the prefix, since rfind from position 0 matches nowhere else,
    // so the library's own log lines on standard error are left out.
    std::vector<std::string> warnings;
    for (const auto& line : linesOf(text)) {
        if (line.rfind("an-host: warning", 0) == 0) warnings.push_back(line);
    }
    return warnings;
}

// Suite-wide state (the test video and its folder) is made once and shared, while dir_ is fresh
// for each test because gtest builds a new fixture per test.
class HostConfigProgram : public testing::Test {
protected:
    // Runs once before the suite's tests; run() later reads the networks folder from the same
    // TestModels instance.
    static void SetUpTestSuite() {
        TestModels::get();  // the networks folder and AN_MODEL_KEY_FILE
        // Heap-allocated so the folder outlives each test's fixture; TearDownTestSuite deletes it.
        assets_ = new TempDir;
        // 320x176 is the frame size that the expected messages and warnings name; the result gates
        // every test through SetUp.
        videoWritten_ =
            an::test::writeTestCarVideo(assets_->file("car.avi"), cv::Size(320, 176), 8, cv::Point(16, 58), 4);
    }
    static void TearDownTestSuite() {
        delete assets_;
        // Reset so no later use reaches a deleted folder.
        assets_ = nullptr;
    }

    void SetUp() override {
        // Every test runs an-host on car.avi, so none can run without it.
        if (!videoWritten_) GTEST_SKIP() << "OpenCV cannot write an MJPG video here";
    }

    // an-host on the test video with the configuration text.
    ProgramResult run(const std::string& configText, const fs::path& out) {
        // Each call overwrites the same c.json, whose name the expected messages quote, as in
        // `c.json": (top level)`.
        an::test::writeFileBytes(dir_.file("c.json"), configText);
        // The output folder is only named here; the refusal test checks an-host never creates it.
        return an::test::runProgram({AN_HOST_PROGRAM, "--video", assets_->file("car.avi"), "--models",
                                     TestModels::get().networksFolder(), "--config", dir_.file("c.json"), "--out",
                                     out.string(), "--max-frames", "4"});
    }

    TempDir dir_;
    static TempDir* assets_;
    static bool videoWritten_;
};

// Definitions of the static members; both are set in SetUpTestSuite.
TempDir* HostConfigProgram::assets_ = nullptr;
bool HostConfigProgram::videoWritten_ = false;

// Every required field of the kinds used here, but the lanes.
json requiredFields(const std::string& kind) {
    // Only the kinds these tests call through oneAnalytic or analytic have entries; wrongDirection
    // and roadAccident get an empty object and rely on their own defaults or on settings written
    // in full.
    if (kind == "overspeed") return {{"speedLimitKmh", 60}, {"minIntervalSec", 0}};
    if (kind == "sterileArea") {
        return {{"classes", {"Person"}}, {"previewDelaySec", 0}, {"minConfidence", 0.5}, {"maxWidth", 0}, {"maxHeight", 0}};
    }
    if (kind == "vehicleStop") {
        return {{"maxWidthM", 0}, {"maxHeightM", 0}, {"stopDurationSec", 10}, {"ignoreInJammedLane", false}};
    }
    if (kind == "statistics") return {{"intervalSec", 60}};
    return json::object();
}

// Lanes are set after the required fields, so they replace any "lanes" key the fields might hold.
json analytic(const std::string& id, const std::string& kind, const json& lanes) {
    json settings = requiredFields(kind);
    settings["lanes"] = lanes;
    return {{"id", id}, {"kind", kind}, {"settings", settings}};
}

// The analytic id "a" is the one the expected messages name, as in `the zone "l" of "a"`.
std::string oneAnalytic(const std::string& kind, const json& lanes) {
    return json{{"analytics", json::array({analytic("a", kind, lanes)})}}.dump();
}

TEST_F(HostConfigProgram, ConfigurationsThatCouldNeverRaiseOrCannotBeReadAreRefused) {
    // A 100x100 pixel square with a direction; every bad lane below changes one key of a copy of
    // it.
    const json square = {{"id", "l"}, {"points", {{0, 0}, {100, 0}, {100, 100}, {0, 100}}}, {"direction", {1, 0}}};
    json noDirection = square;
    noDirection.erase("direction");
    json zeroDirection = square;
    zeroDirection["direction"] = {0, 0};
    json flat = square;
    // Three points on one diagonal enclose no area.
    flat["points"] = {{0, 0}, {50, 50}, {100, 100}};
    json unnamed = square;
    unnamed["id"] = "";
    json onePixel = square;
    // A 1x1 square is valid as JSON and as a polygon; it is refused only once the 320x176 frame
    // size is known, since it covers at most one square pixel.
    onePixel["points"] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    const struct {
        const char* name;
        std::string config;
        const char* message;
    } cases[] = {
        {"no lane", oneAnalytic("overspeed", json::array()),
         "analytics[0].settings.lanes: no lane given: the analytic would watch nothing and never raise an event"},
        {"a zone of no area", oneAnalytic("sterileArea", json::array({flat})),
         "analytics[0].settings.lanes[0].points: the zone encloses no area"},
        // Fractions of the frame without "normalized": true, checked once the
        // frame size is known.
        {"a zone of one pixel", oneAnalytic("sterileArea", json::array({onePixel})),
         "c.json\": analytics[0].settings.lanes[0].points: the zone \"l\" of \"a\" (sterileArea) encloses at most 1 "
         "square pixel of the 320x176 frame, so nothing is ever found in it; points given in fractions of the frame "
         "size need \"normalized\": true"},
        {"a wrong-direction lane without direction", oneAnalytic("wrongDirection", json::array({noDirection})),
         "analytics[0].settings.lanes[0]: the key \"direction\" is missing: a wrong-direction lane needs the "
         "direction [dx, dy] of its traffic"},
        {"a wrong-direction lane with direction [0, 0]", oneAnalytic("wrongDirection", json::array({zeroDirection})),
         "analytics[0].settings.lanes[0].direction: [0, 0] is no direction"},
        {"a class set the tracker never follows",
         json{{"analytics",
               {{{"id", "a"},
                 {"kind", "sterileArea"},
                 {"settings", {{"lanes", json::array({square})}, {"classes", {"Fire"}}, {"previewDelaySec", 0},
                               {"minConfidence", 0.5}, {"maxWidth", 0}, {"maxHeight", 0}}}}}}}
             .dump(),
         "analytics[0].settings.classes: [\"Fire\"] holds no class the tracker follows"},
        // As the file writes it, not as a double prints it.
        {"a number out of a field's range",
         "{\"analytics\": [{\"id\": \"a\", \"kind\": \"wrongDirection\", \"settings\": {\"lanes\": [" + square.dump() +
             "], \"minAngle\": 1e308}}]}",
         "analytics[0].settings.minAngle: the value 1e308 is out of range"},
        {"an accident threshold out of reach",
         json{{"analytics",
               {{{"id", "a"},
                 {"kind", "roadAccident"},
                 {"settings", {{"lanes", json::array({square})}, {"scoreThreshold", 100}, {"stopWeight", 1},
                               {"pedestriansAroundWeight", 1}, {"vehiclesOverlapWeight", 1}, {"speedSpikeWeight", 1},
                               {"dangerZoneWeight", 1}}}}}}}
             .dump(),
         "analytics[0].settings.scoreThreshold: 100 is out of reach"},
        {"an empty lane id", oneAnalytic("statistics", json::array({unnamed})),
         "analytics[0].settings.lanes[0].id: the lane id is empty"},
        {"a misspelt required key",
         json{{"analytics",
               {{{"id", "a"},
                 {"kind", "overspeed"},
                 {"settings", {{"lanes", json::array({square})}, {"speedLimtKmh", 60}, {"minIntervalSec", 0}}}}}}}
             .dump(),
         "analytics[0].settings: unknown key \"speedLimtKmh\" (did you mean \"speedLimitKmh\"?)"},
        {"a top-level array", "[]", "c.json\": (top level): expected an object, got an array"},
        {"a top-level number", "7", "c.json\": (top level): expected an object, got an integer"},
        {"a number out of range", "{\"queueCapacity\": 1e400}",
         "not valid JSON: number overflow parsing '1e400' at line 1, column 19"},
        {"200000 nested arrays",
         "{\"analytics\": " + std::string(200000, '[') + std::string(200000, ']') + "}",
         "c.json\": line 1, column 78: arrays and objects nested more than 64 deep"},
    };
    // Every case uses the same out path; as no case may create it, an earlier case cannot hide a
    // later one's output.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = fs::path(dir_.path()) / "out";
        const ProgramResult result = run(c.config, out);
        // 0 means the process ended by exiting, so the 2 below is its real exit status.
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitCode, 2) << result.err;
        // The message is whole on its one line.
        const auto lines = linesOf(result.err);
        // Exactly one line must hold the whole message: a message broken across lines or printed
        // twice both fail.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.find(c.message) != std::string::npos; }),
                  1)
            << result.err;
        EXPECT_THAT(result.err, HasSubstr("an-host: nothing was written"));
        // A refusal ends the run before any warning is printed.
        EXPECT_THAT(result.err, testing::Not(HasSubstr("warning")));
        EXPECT_FALSE(fs::exists(out));
    }
}

// Without a calibration the overspeed analytic measures no speed, and a lane
// in pixels right of the 320-pixel frame holds nothing: the run goes on with
// one line for each (the library's own log lines share standard error).
TEST_F(HostConfigProgram, AnalyticsThatCannotRaiseOnThisVideoAreWarnedAboutOnce) {
    // The near triangle lies in the frame; the far one starts at x 400, past the 320-pixel width.
    const json inFrame = {{"id", "near"}, {"points", {{0, 0}, {100, 0}, {100, 100}}}};
    const json beyond = {{"id", "far"}, {"points", {{400, 0}, {500, 0}, {500, 100}}}};
    // No calibration is given, so both overspeed and vehicleStop also fall under the calibration
    // warning, while only far is outside the frame.
    const json config = {{"analytics",
                          json::array({analytic("speed", "overspeed", json::array({inFrame, beyond})),
                                       analytic("stop", "vehicleStop", json::array({beyond}))})}};
    const fs::path out = fs::path(dir_.path()) / "out";
    const ProgramResult result = run(config.dump(), out);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("an-host: done"));
    const std::vector<std::string> warnings = warningLinesOf(result.err);
    // Exactly two lines, in this order: the calibration reason first, then the outside-frame
    // reason, each listing both analytics.
    EXPECT_THAT(warnings,
                testing::ElementsAre(
                    "an-host: warning: without a calibration there are no ground speeds or sizes: \"speed\" "
                    "(overspeed) never raises an event; \"stop\" (vehicleStop) never raises an event (give "
                    "\"calibration\" in the configuration)",
                    "an-host: warning: wholly outside the 320x176 frame, so nothing is ever found in them: lane "
                    "\"far\" of \"speed\"; lane \"far\" of \"stop\""))
        << result.err;
}

// Settings the library takes that make an analytic raise whatever the
// traffic does, or never, run with a warning line for each.
TEST_F(HostConfigProgram, SettingsThatRaiseWhateverTheTrafficOrNeverRunWithAWarning) {
    const json square = {{"id", "l"}, {"points", {{0, 0}, {100, 0}, {100, 100}, {0, 100}}}, {"direction", {1, 0}}};
    // Builds an analytic from the one setting under test plus the square lane, leaving every other
    // field at its default.
    const auto with = [&](const std::string& id, const std::string& kind, const json& settings) {
        json all = settings;
        all["lanes"] = json::array({square});
        return json{{"id", id}, {"kind", kind}, {"settings", all}};
    };
    // Only crash (scoreThreshold 0) and wd (minAngle 360) are expected to warn; near (185, below
    // 188), pass (mode 2) and stats (intervalSec -1) run silently.
    const json config = {{"analytics", json::array({with("wd", "wrongDirection", {{"minAngle", 360}}),
                                                     with("near", "wrongDirection", {{"minAngle", 185}}),
                                                     with("crash", "roadAccident", {{"scoreThreshold", 0}}),
                                                     with("pass", "vehicleTransit", {{"mode", 2}}),
                                                     with("stats", "statistics", {{"intervalSec", -1}})})},
                         {"calibration", {{"homography", {0.15, 0, 0, 0, 0.15, 0, 0, 0, 1}}}}};
    const fs::path out = fs::path(dir_.path()) / "out";
    const ProgramResult result = run(config.dump(), out);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::vector<std::string> warnings = warningLinesOf(result.err);
    // The "whatever the traffic" line comes before the "never" line even though wd is listed first
    // in the configuration.
    EXPECT_THAT(warnings,
                testing::ElementsAre(
                    "an-host: warning: settings with which an analytic raises events whatever the traffic does: "
                    "\"crash\" (roadAccident) scoreThreshold 0: every watched car is recorded as an accident on its "
                    "first decided frame",
                    "an-host: warning: settings with which an analytic never raises an event: \"wd\" "
                    "(wrongDirection) minAngle 360: no motion votes for the wrong way, since two directions differ by "
                    "at most 180 degrees and a vote takes angles less than 8 degrees below minAngle"))
        << result.err;
    // summary.json shows the run went on to the end despite the warnings.
    EXPECT_TRUE(fs::exists(out / "summary.json"));
}

// Lanes that share an id are one lane to the analytics, and a statistics
// analytic without lanes reports on none: both run, the latter with a
// warning line.
TEST_F(HostConfigProgram, LanesSharingAnIdAndStatisticsWithoutLanesRun) {
    // Both rectangles share the id "aisle" and lie inside the 320x176 frame (x up to 310, y up to
    // 170), so only the shared id and the empty statistics lanes are under test.
    const json left = {{"id", "aisle"}, {"points", {{0, 0}, {150, 0}, {150, 170}, {0, 170}}}, {"direction", {1, 0}}};
    json right = left;
    right["points"] = {{160, 0}, {310, 0}, {310, 170}, {160, 170}};
    // vehicleStop and sterileArea both take the two same-id lanes; only stats has no lanes.
    const json config = {{"analytics",
                          json::array({analytic("stop", "vehicleStop", json::array({left, right})),
                                       analytic("walk", "sterileArea", json::array({left, right})),
                                       analytic("stats", "statistics", json::array())})},
                         {"calibration", {{"homography", {0.15, 0, 0, 0, 0.15, 0, 0, 0, 1}}}}};
    const fs::path out = fs::path(dir_.path()) / "out";
    const ProgramResult result = run(config.dump(), out);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::vector<std::string> warnings = warningLinesOf(result.err);
    // The single expected warning shows that lanes sharing an id are not warned about.
    EXPECT_THAT(warnings, testing::ElementsAre("an-host: warning: no lanes given, so their reports list no lane: "
                                               "\"stats\" (statistics)"))
        << result.err;
    // The run still writes its summary with a lane-less statistics analytic.
    EXPECT_TRUE(fs::exists(out / "summary.json"));
}

}  // namespace
