// an-host run as a user runs it, on a generated video with the generated
// test models: a whole run writes a track line for every frame of every
// stream, and every input a user can get wrong ends with one clear message,
// a non-zero exit and no output.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <csignal>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "src/core/nn/model_file.h"
#include "support/run_program.h"
#include "support/test_models.h"
#include "support/test_support.h"
#include "support/test_videos.h"
#include "tools/an-host/host_annotate.h"
#include "tools/an-host/host_output.h"
#include "tools/an-host/host_run.h"

namespace {

namespace fs = std::filesystem;
using an::test::ProgramResult;
using an::test::TempDir;
using an::test::TestModels;
using nlohmann::json;
using testing::HasSubstr;

constexpr int kFrames = 16;
constexpr int kLongFrames = 300;

// The test car moving to the right over black, the picture the test
// detector reads as one car. False when no video can be written here.
bool writeVideo(const std::string& path, int cols, int rows) {
    return an::test::writeTestCarVideo(path, cv::Size(cols, rows), kFrames, cv::Point(16, rows / 3), 4);
}

std::vector<json> readJsonLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<json> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(json::parse(line));
    return lines;
}

std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

class HostProgram : public testing::Test {
protected:
    static void SetUpTestSuite() {
        TestModels::get();  // the networks folder and AN_MODEL_KEY_FILE
        assets_ = new TempDir;
        videoWritten_ = writeVideo(assets_->file("car.avi"), 320, 176) &&
                        an::test::writeTestCarVideo(assets_->file("long.avi"), cv::Size(320, 176), kLongFrames,
                                                    cv::Point(16, 176 / 3), 4);
    }
    static void TearDownTestSuite() {
        delete assets_;
        assets_ = nullptr;
    }

    void SetUp() override {
        if (!videoWritten_) GTEST_SKIP() << "OpenCV cannot write an MJPG video here";
    }

    static std::string video() { return assets_->file("car.avi"); }
    // kLongFrames frames, 30 s with --realtime: the car crosses in the first
    // eight seconds.
    static std::string longVideo() { return assets_->file("long.avi"); }

    ProgramResult run(std::vector<std::string> args,
                      const std::map<std::string, std::optional<std::string>>& environment = {}) {
        args.insert(args.begin(), AN_HOST_PROGRAM);
        return an::test::runProgram(args, environment);
    }

    std::string writeConfig(const json& config) {
        const std::string path = dir_.file("config-" + std::to_string(configs_++) + ".json");
        an::test::writeFileBytes(path, config.dump(2));
        return path;
    }

    TempDir dir_;
    int configs_ = 0;
    static TempDir* assets_;
    static bool videoWritten_;
};

TempDir* HostProgram::assets_ = nullptr;
bool HostProgram::videoWritten_ = false;

TEST_F(HostProgram, WritesATrackLineForEveryFrameOfEveryStream) {
    // 0.15 m per pixel, given by the corners of the picture: the 48 x 32
    // pixel car is then large enough on the ground for a car, and its 40
    // pixels per second are 21.6 km/h.
    const std::string config = writeConfig(
        {{"streamId", "cam"},
         {"calibration",
          {{"imagePoints", {{0, 0}, {320, 0}, {320, 176}, {0, 176}}},
           {"groundPoints", {{0, 0}, {48, 0}, {48, 26.4}, {0, 26.4}}}}}});
    const fs::path out = dir_.file("out");
    const ProgramResult result = run({"--video", video(), "--models", TestModels::get().networksFolder(), "--out",
                                      out.string(), "--config", config, "--streams", "2", "--format", "yuv420"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("an-host: done"));
    EXPECT_THAT(filesIn(out), testing::UnorderedElementsAre("events.jsonl", "tracks.jsonl", "summary.json"));
    EXPECT_EQ(fs::file_size(out / "events.jsonl"), 0u);

    // Every frame once per stream, in order, with its own time.
    const auto lines = readJsonLines((out / "tracks.jsonl").string());
    ASSERT_EQ(lines.size(), 2u * kFrames);
    std::map<std::string, std::vector<uint64_t>> frames;
    std::map<std::string, std::vector<uint64_t>> times;
    std::map<uint64_t, int> trackFrames;
    std::vector<double> speeds;
    for (const auto& line : lines) {
        const std::string stream = line.at("streamId");
        frames[stream].push_back(line.at("frameNum"));
        times[stream].push_back(line.at("timestampMs"));
        for (const auto& track : line.at("tracks")) {
            if (stream == "cam-1") ++trackFrames[track.at("trackId").get<uint64_t>()];
            const double speed = track.at("speedKmh");
            if (speed != -1.0) speeds.push_back(speed);
            EXPECT_EQ(track.at("box").size(), 4u);
        }
    }
    std::vector<uint64_t> expected(kFrames);
    for (int i = 0; i < kFrames; ++i) expected[static_cast<std::size_t>(i)] = static_cast<uint64_t>(i);
    EXPECT_EQ(frames["cam-1"], expected);
    EXPECT_EQ(frames["cam-2"], expected);
    EXPECT_EQ(times["cam-1"], times["cam-2"]);
    EXPECT_TRUE(std::is_sorted(times["cam-1"].begin(), times["cam-1"].end()));
    EXPECT_EQ(times["cam-1"].back(), 1500u) << "10 fps";
    // The moving rectangle is followed as one vehicle over most frames.
    int longest = 0;
    for (const auto& [id, count] : trackFrames) longest = std::max(longest, count);
    EXPECT_GE(longest, kFrames / 2);
    // Ground speeds through the configured calibration.
    EXPECT_FALSE(speeds.empty());
    for (double speed : speeds) {
        EXPECT_GT(speed, 15.0);
        EXPECT_LT(speed, 35.0);
    }

    std::ifstream summaryFile(out / "summary.json");
    const json summary = json::parse(summaryFile);
    EXPECT_EQ(summary.at("frames"), kFrames);
    EXPECT_EQ(summary.at("format"), "yuv420");
    EXPECT_EQ(summary.at("interrupted"), false);
    ASSERT_EQ(summary.at("streams").size(), 2u);
    for (const auto& stream : summary.at("streams")) {
        EXPECT_EQ(stream.at("framesReturned"), kFrames);
        EXPECT_EQ(stream.at("totalFrames"), kFrames);
        EXPECT_EQ(stream.at("cols"), 320);
        EXPECT_EQ(stream.at("rows"), 176);
        EXPECT_EQ(stream.at("maxTimestampGapMs"), 100);
        // The car is on every frame: one detection kept per detected frame,
        // and the tracks started are those tracks.jsonl names.
        EXPECT_GT(stream.at("detectedFrames").get<uint64_t>(), 0u);
        EXPECT_EQ(stream.at("keptDetections"), stream.at("detectedFrames"));
        std::set<uint64_t> ids;
        for (const auto& line : lines) {
            if (line.at("streamId") != stream.at("streamId")) continue;
            for (const auto& track : line.at("tracks")) ids.insert(track.at("trackId").get<uint64_t>());
        }
        EXPECT_GE(ids.size(), 1u);
        EXPECT_EQ(stream.at("startedTracks"), ids.size());
        // The vehicle-type network answered every crop of the car.
        ASSERT_EQ(stream.at("classifiers").size(), 1u);
        const json& types = stream.at("classifiers").at(0);
        EXPECT_EQ(types.at("network"), TestModels::kVehicleType);
        EXPECT_GT(types.at("crops").get<uint64_t>(), 0u);
        EXPECT_EQ(types.at("failedCrops"), 0);
        EXPECT_EQ(stream.at("failedClassifications"), 0);
        const uint64_t crops = types.at("crops");
        EXPECT_THAT(result.out, HasSubstr(" picked frames, classification failed on 0 of " + std::to_string(crops) +
                                          (crops == 1 ? " crop, " : " crops, ") +
                                          std::to_string(stream.at("keptDetections").get<uint64_t>()) +
                                          " detections kept, " + std::to_string(ids.size()) +
                                          (ids.size() == 1 ? " track started" : " tracks started")));
    }
    EXPECT_THAT(result.err, testing::Not(HasSubstr("an-host: warning")));
}

// A classifier network that fails on every crop it is given (the
// vehicle-type network, its outputs NaN on any picture that is not black)
// costs the run nothing else: it exits 0 with its outputs, every track stays
// without a type, the stream line and summary.json count the failed crops,
// the library warns once, and the last line on standard error names the
// network and the stream.
TEST_F(HostProgram, AClassifierThatFailsOnEveryCropIsNamedAndTheRunStands) {
    const std::string models = dir_.file("models");
    TestModels::get().writeAllModels(models);
    TestModels::get().writeModel(models, TestModels::kVehicleType, "vehicle_type_overflow");
    const fs::path out = dir_.file("out");
    const ProgramResult result = run({"--video", video(), "--models", models, "--out", out.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(filesIn(out), testing::UnorderedElementsAre("events.jsonl", "tracks.jsonl", "summary.json"));

    std::size_t tracks = 0;
    for (const auto& line : readJsonLines((out / "tracks.jsonl").string())) {
        for (const auto& track : line.at("tracks")) {
            ++tracks;
            EXPECT_EQ(track.at("vehicleClass"), 100);
        }
    }
    EXPECT_GT(tracks, 0u);
    std::ifstream summaryFile(out / "summary.json");
    const json stream = json::parse(summaryFile).at("streams").at(0);
    const uint64_t failed = stream.at("failedClassifications");
    EXPECT_GT(failed, 0u);
    const json types = {{"network", TestModels::kVehicleType}, {"crops", failed}, {"failedCrops", failed}};
    EXPECT_EQ(stream.at("classifiers"), json::array({types}));
    EXPECT_THAT(result.out, HasSubstr(", classification failed on " + std::to_string(failed) + " of " +
                                      std::to_string(failed) + " crops, "));
    const std::string warning = "gives outputs that are not finite";
    EXPECT_NE(result.err.find(warning), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(warning), result.err.rfind(warning)) << "said once\n" << result.err;
    EXPECT_THAT(result.err, testing::Not(HasSubstr("classification failed on frame")));
    EXPECT_THAT(result.err, testing::EndsWith("an-host: warning: the network " + std::string(TestModels::kVehicleType) +
                                              " failed on every crop it was given, on stream \"camera\" (" +
                                              std::to_string(failed) + " crops): none of its crops counted as "
                                              "confirmed, and the other results stand (the library's log says why)\n"));
}

// A detector that fails on every frame of every stream fails the run, and
// the message names every stream, not only the first.
TEST_F(HostProgram, DetectionFailingOnEveryFrameNamesEveryStream) {
    const std::string models = dir_.file("models");
    TestModels::get().writeAllModels(models);
    TestModels::get().writeModel(models, TestModels::kDetector, "detector_overflow");
    const fs::path out = dir_.file("out");
    const ProgramResult result =
        run({"--video", video(), "--models", models, "--out", out.string(), "--streams", "2"});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_THAT(result.err, testing::ContainsRegex("an-host: the detection failed on every frame picked for it on "
                                                   "streams \"camera-1\" \\([0-9]+ frames\\) and \"camera-2\" "
                                                   "\\([0-9]+ frames\\); the library's log says why\n"
                                                   "an-host: nothing was written\n$"));
    EXPECT_FALSE(fs::exists(out));
}

// A video without anything the detector takes for a vehicle: the summary
// shows at a glance that the detector found nothing, whatever the analytics.
TEST_F(HostProgram, TheSummaryShowsWhenTheDetectorFoundNothing) {
    const std::string dark = dir_.file("dark.avi");
    cv::VideoWriter writer(dark, cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0,
                           cv::Size(320, 176));
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < 8; ++i) writer.write(cv::Mat(176, 320, CV_8UC3, cv::Scalar::all(0)));
    writer.release();
    const fs::path out = dir_.file("out");
    const ProgramResult result =
        run({"--video", dark, "--models", TestModels::get().networksFolder(), "--out", out.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr(" picked frames, classification failed on 0 of 0 crops, 0 detections kept, 0 "
                                      "tracks started"));
    std::ifstream summaryFile(out / "summary.json");
    const json stream = json::parse(summaryFile).at("streams").at(0);
    EXPECT_GT(stream.at("detectedFrames").get<uint64_t>(), 0u);
    EXPECT_EQ(stream.at("keptDetections"), 0);
    EXPECT_EQ(stream.at("startedTracks"), 0);
}

// Standard output carries the summary alone (and each stream's tracker's
// print of its calibration, which the library writes there, whole however
// many streams start at once); the library's log lines go to standard error
// with the progress.
TEST_F(HostProgram, StandardOutputCarriesOnlyTheSummary) {
    const fs::path out = dir_.file("out");
    const ProgramResult result = run({"--video", video(), "--models", TestModels::get().networksFolder(), "--out",
                                      out.string(), "--max-frames", "4", "--streams", "4"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("Successfully Opened Network")) << "an info line of the library";
    const std::string summary =
        std::regex_replace(result.out, std::regex(R"(Tracker uses ground: \[[^\]]*\]; Data:\n\[[^\]]*\]\n)"), "");
    ASSERT_THAT(summary, testing::StartsWith("an-host: done\n"));
    std::istringstream lines(summary.substr(summary.find('\n') + 1));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_THAT(line, testing::StartsWith("  ")) << "not a line of the summary";
    }
    EXPECT_GE(count, 6);
}

TEST_F(HostProgram, MaxFramesStopsEarly) {
    const fs::path out = dir_.file("out");
    const ProgramResult result = run({"--video", video(), "--models", TestModels::get().networksFolder(), "--out",
                                      out.string(), "--max-frames", "5", "--format", "bgr"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(readJsonLines((out / "tracks.jsonl").string()).size(), 5u);
}

// The library's average frame rate is 0 until more than 2 frames and more
// than 1 s have passed: a run that short says so in its summary line instead
// of showing 0.0 as a speed, while summary.json keeps the library's figure.
// Counts of one take the singular.
TEST_F(HostProgram, TheSummaryGivesAnAverageFrameRateOnlyWhenTheLibraryHasOne) {
    const std::string none =
        " counted, no fps average (the run was too short: the library averages over more than 2 frames and 1 s), "
        "largest time gap ";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> said;
        bool average;
    } cases[] = {
        {"one frame",
         {"--max-frames", "1"},
         {": 1 frame back, ", none, "(events.jsonl, tracks.jsonl, 0 event images, "},
         false},
        {"two frames", {"--max-frames", "2"}, {": 2 frames back, 2 counted, ", none}, false},
        {"1.5 s of video at its frame rate", {"--realtime"}, {": 16 frames back, 16 counted, "}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir_.file("out");
        std::vector<std::string> args = {"--video", video(), "--models", TestModels::get().networksFolder(),
                                         "--out", out.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramResult result = run(args);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        for (const std::string& text : c.said) EXPECT_THAT(result.out, HasSubstr(text));
        std::ifstream summaryFile(out / "summary.json");
        const double average = json::parse(summaryFile).at("streams").at(0).at("avgFps");
        if (c.average) {
            EXPECT_GT(average, 0.0);
            EXPECT_THAT(result.out, testing::ContainsRegex(" counted, [0-9]+\\.[0-9] fps average, "));
        } else {
            EXPECT_EQ(average, 0.0);
            EXPECT_THAT(result.out, testing::Not(HasSubstr("fps average,")));
        }
    }
}

// A mistake of the user: the input, the exit code and what the one message
// must say.
struct BadInput {
    std::string name;
    std::function<std::vector<std::string>(TempDir&)> args;  // besides --out
    int exitCode;
    std::string message;
    std::map<std::string, std::optional<std::string>> environment;
};

void writeKeyFile(const std::string& path, const std::string& hex) {
    an::test::writeFileBytes(path, hex + "\n");
    ::chmod(path.c_str(), 0600);
}

// A networks folder with every test model, except that the model `slot`
// holds the model `contents`.
std::string modelsWithSwap(TempDir& dir, const std::string& slot, const std::string& contents) {
    const std::string folder = dir.file("nets");
    TestModels::get().writeAllModels(folder);
    TestModels::get().writeModel(folder, slot, contents);
    return folder;
}

TEST_F(HostProgram, EveryUserMistakeGivesOneMessageAndWritesNothing) {
    const std::string models = TestModels::get().networksFolder();
    const json overspeed = {{"lanes", {{{"id", "l"}, {"points", {{0, 0}, {100, 0}, {100, 100}}}}}},
                            {"speedLimitKmh", 60},
                            {"minIntervalSec", 10}};
    auto withVideo = [&](std::vector<std::string> extra) {
        return [extra, models](TempDir&) {
            std::vector<std::string> args = {"--video", video(), "--models", models};
            args.insert(args.end(), extra.begin(), extra.end());
            return args;
        };
    };
    auto withConfigText = [&](std::string text) {
        return [text, withVideo](TempDir& d) {
            an::test::writeFileBytes(d.file("c.json"), text);
            return withVideo({"--config", d.file("c.json")})(d);
        };
    };
    auto withSwappedModel = [](std::string slot, std::string contents) {
        return [slot, contents](TempDir& d) {
            return std::vector<std::string>{"--video", video(), "--models", modelsWithSwap(d, slot, contents)};
        };
    };
    // One analytic of the kind with the settings, on the models of `folder`.
    auto withAnalytic = [&](std::string kind, json settings, std::string folder = "") {
        return [kind, settings, folder, models](TempDir& d) {
            const json analytic = {{"id", "a"}, {"kind", kind}, {"settings", settings}};
            an::test::writeFileBytes(d.file("c.json"), json{{"analytics", {analytic}}}.dump());
            return std::vector<std::string>{"--video",  video(), "--models", folder.empty() ? models : folder,
                                            "--config", d.file("c.json")};
        };
    };
    // Two analytics of one id: the message shows the id.
    auto idUsedTwice = [&](const std::string& id) {
        const json analytic = {{"id", id}, {"kind", "overspeed"}, {"settings", overspeed}};
        return withConfigText(json{{"analytics", {analytic, analytic}}}.dump());
    };
    const std::vector<BadInput> cases = {
        {"missing video",
         [&](TempDir& d) { return std::vector<std::string>{"--video", d.file("none.mp4"), "--models", models}; },
         2, "the video \"", {}},
        {"not a video",
         [&](TempDir& d) {
             an::test::writeFileBytes(d.file("text.mp4"), std::string(4000, 'x'));
             return std::vector<std::string>{"--video", d.file("text.mp4"), "--models", models};
         },
         2, "video", {}},
        {"broken config",
         [&](TempDir& d) {
             an::test::writeFileBytes(d.file("c.json"), "{\"analytics\": [}");
             return withVideo({"--config", d.file("c.json")})(d);
         },
         2, "not valid JSON: parse error at line 1", {}},
        {"missing config",
         [&](TempDir& d) { return withVideo({"--config", d.file("none.json")})(d); }, 2, "cannot read the file", {}},
        // Opened without waiting for a writer: the run ends at once.
        {"config is a FIFO",
         [&](TempDir& d) {
             if (::mkfifo(d.file("c.json").c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo";
             return withVideo({"--config", d.file("c.json")})(d);
         },
         2, "c.json\": is a FIFO, not a regular file", {}},
        {"config is a folder", [&](TempDir& d) { return withVideo({"--config", d.path()})(d); }, 2,
         "is a folder, not a regular file", {}},
        {"number out of range", withConfigText("{\"queueCapacity\": 1e400}"), 2,
         "not valid JSON: number overflow parsing '1e400'", {}},
        {"NUL and ESC in an id", idUsedTwice(std::string("a\0b\x1b[31mc", 9)), 2,
         "analytics[1].id: the id \"a\\x00b\\x1b[31mc\" is used twice", {}},
        {"very long id", idUsedTwice(std::string(5000, 'i')), 2, "\" (5000 bytes) is used twice", {}},
        {"unknown analytic kind",
         [&](TempDir& d) {
             an::test::writeFileBytes(
                 d.file("c.json"),
                 json{{"analytics", {{{"id", "x"}, {"kind", "teleport"}, {"settings", json::object()}}}}}.dump());
             return withVideo({"--config", d.file("c.json")})(d);
         },
         2, "analytics[0].kind: unknown analytic kind \"teleport\"", {}},
        {"unknown option", withVideo({"--fast"}), 2, "unknown option \"--fast\"", {}},
        {"unknown format", withVideo({"--format", "yuyv"}), 2, "unknown --format \"yuyv\"", {}},
        {"missing models folder",
         [&](TempDir& d) { return std::vector<std::string>{"--video", video(), "--models", d.file("nets")}; }, 2,
         "the models folder \"", {}},
        {"models folder without the models",
         [&](TempDir& d) {
             fs::create_directories(d.file("nets"));
             return std::vector<std::string>{"--video", video(), "--models", d.file("nets")};
         },
         1, "cannot add stream \"camera\": Fail to find files for: ", {}},
        // --models naming the subfolder the build reads instead of the
        // folder above it.
        {"models folder one level too deep",
         [&](TempDir&) {
             const std::string subfolder =
                 fs::path(TestModels::modelFileOf(models, TestModels::kDetector)).parent_path().string();
             return std::vector<std::string>{"--video", video(), "--models", subfolder};
         },
         1, "; --models names the folder that holds openvino/ and onnx/, not one of them", {}},
        {"no model key", withVideo({}), 1, "AN_MODEL_KEY_FILE", {{"AN_MODEL_KEY_FILE", std::nullopt}}},
        // A wrong key is noticed by the padding check, or (once in about 256
        // runs, the files' IVs being random) only when the contents are no
        // model: the message names the likely causes either way.
        {"wrong model key",
         [&](TempDir& d) {
             writeKeyFile(d.file("other.key"), std::string(64, '7'));
             return withVideo({})(d);
         },
         1, "(wrong model key or damaged file)", {}},
        {"classifier in the detector's place", withSwappedModel(TestModels::kDetector, TestModels::kVehicleType), 1,
         "takes an input of [1,3,128,128], but the library feeds it [1,3,448,768]", {}},
        {"detector in the classifier's place", withSwappedModel(TestModels::kVehicleType, TestModels::kDetector), 1,
         "takes an input of [1,3,448,768], but the library feeds it [1,3,128,128]", {}},
        // Values out of range are mistakes of the configuration, whether the
        // analytic would refuse them (a negative count) or take them to no
        // purpose (a negative size limit, which nothing fits).
        {"value an analytic refuses",
         withAnalytic("trafficJam", {{"lanes", overspeed["lanes"]}, {"minSlowVehicles", -1}, {"slowSpeedKmh", 10}}), 2,
         "analytics[0].settings.minSlowVehicles: -1 is out of range: it takes 0 or more", {}},
        {"value that could never raise an event",
         withAnalytic("vehicleStop", {{"lanes", overspeed["lanes"]}, {"maxWidthM", -5}, {"maxHeightM", 0},
                                      {"stopDurationSec", 5}, {"ignoreInJammedLane", false}}),
         2, "analytics[0].settings.maxWidthM: -5 is out of range: it takes 0 or more", {}},
        {"key given twice", withConfigText(R"({"streamId": "a", "streamId": "b"})"), 2,
         "(top level): the key \"streamId\" is given twice", {}},
        {"analytic the library cannot build",
         [&](TempDir& d) {
             const std::string folder = d.file("nets");
             TestModels::get().writeAllModels(folder);
             fs::remove(TestModels::modelFileOf(folder, TestModels::kPerson));
             return withAnalytic("sterileArea", {{"lanes", overspeed["lanes"]}, {"classes", {"Person"}},
                                                 {"previewDelaySec", 0}, {"minConfidence", 0.5}, {"maxWidth", 0},
                                                 {"maxHeight", 0}},
                                 folder)(d);
         },
         1, "cannot add analytic \"a\" (sterileArea) on stream \"camera\": Fail to find files for: ", {}},
        // Every calibration the library would refuse is a mistake of the
        // configuration.
        {"calibration with a zero first row",
         withConfigText(json{{"calibration", {{"homography", {0, 0, 0, 0, 1, 0, 0, 0, 1}}}}}.dump()), 2,
         "calibration.homography: the first row of the matrix is all zeros", {}},
        {"singular calibration matrix",
         withConfigText(json{{"calibration", {{"homography", {{1, 2, 0}, {2, 4, 0}, {0, 0, 1}}}}}}.dump()), 2,
         "calibration.homography: the matrix is singular", {}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.name == "wrong model key") c.environment["AN_MODEL_KEY_FILE"] = dir.file("other.key");
        std::vector<std::string> args = c.args(dir);
        const fs::path out = fs::path(dir.path()) / "out";
        args.push_back("--out");
        args.push_back(out.string());
        const ProgramResult result = run(args, c.environment);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.message));
        EXPECT_THAT(result.err, HasSubstr("an-host: nothing was written"));
        // No control character from a host-given string reaches the terminal.
        EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
        EXPECT_LT(result.err.size(), 4000u) << "a long id is shortened";
        EXPECT_FALSE(fs::exists(out)) << "the output folder was made";
    }
}

TEST_F(HostProgram, AFailedRunLeavesAnExistingOutputFolderAsItWas) {
    const fs::path out = dir_.file("out");
    fs::create_directories(out);
    an::test::writeFileBytes((out / "notes.txt").string(), "mine");
    const ProgramResult result = run({"--video", video(), "--models", TestModels::get().networksFolder(), "--out",
                                      out.string()},
                                     {{"AN_MODEL_KEY_FILE", std::nullopt}});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(filesIn(out), testing::ElementsAre("notes.txt"));

    // An output path that is a file is refused before anything runs.
    const ProgramResult onFile = run({"--video", video(), "--models", TestModels::get().networksFolder(), "--out",
                                      (out / "notes.txt").string()});
    EXPECT_EQ(onFile.exitCode, 2);
    EXPECT_THAT(onFile.err, HasSubstr("exists and is not a folder"));
    EXPECT_EQ(an::test::readFileBytes((out / "notes.txt").string()), "mine");
}

// The largest difference of one channel between a pixel and a colour.
int colourDistance(const cv::Vec3b& pixel, const cv::Scalar& colour) {
    int distance = 0;
    for (int c = 0; c < 3; ++c) distance = std::max(distance, std::abs(pixel[c] - static_cast<int>(colour[c])));
    return distance;
}

bool mp4Writable(const std::string& folder) {
    cv::VideoWriter probe(folder + "/probe.mp4", cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 10.0,
                          cv::Size(64, 64));
    const bool opened = probe.isOpened();
    probe.release();
    fs::remove(folder + "/probe.mp4");
    return opened;
}

// The test car's ground and a sterile area over the whole picture, which the
// car enters.
json intrusionConfig() {
    const json zone = {{"id", "yard"}, {"points", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}}, {"normalized", true}};
    return {{"streamId", "cam"},
            {"calibration",
             {{"imagePoints", {{0, 0}, {320, 0}, {320, 176}, {0, 176}}},
              {"groundPoints", {{0, 0}, {48, 0}, {48, 26.4}, {0, 26.4}}}}},
            {"analytics",
             {{{"id", "intrusion"},
               {"kind", "sterileArea"},
               {"settings",
                {{"lanes", {zone}}, {"classes", {"Car"}}, {"previewDelaySec", 0}, {"minConfidence", 0.1},
                 {"maxWidth", 0}, {"maxHeight", 0}}}}}}};
}

// --annotate: the written video, decoded again, shows each track's box in its
// id's colour where tracks.jsonl says the track was, and the event's marker
// on the event's frame; the contact sheet comes with it.
TEST_F(HostProgram, AnnotateDrawsTheTracksWhereTheyWere) {
    if (!mp4Writable(dir_.path())) GTEST_SKIP() << "OpenCV cannot write an mp4v video here";
    const std::string config = writeConfig(intrusionConfig());
    const fs::path out = dir_.file("out");
    const ProgramResult result = run({"--video", video(), "--models", TestModels::get().networksFolder(), "--out",
                                      out.string(), "--config", config, "--streams", "2", "--format", "yuv420", "--annotate"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("annotated.mp4, contact-sheet.png"));
    EXPECT_THAT(filesIn(out), testing::IsSupersetOf({"annotated.mp4", "contact-sheet.png"}));

    cv::VideoCapture capture((out / "annotated.mp4").string());
    std::vector<cv::Mat> frames;
    for (cv::Mat frame; capture.read(frame);) frames.push_back(frame.clone());
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames)) << "every frame of the first stream";
    EXPECT_NEAR(capture.get(cv::CAP_PROP_FPS), 10.0, 0.01);

    int boxes = 0;
    for (const auto& line : readJsonLines((out / "tracks.jsonl").string())) {
        if (line.at("streamId") != "cam-1") continue;
        const cv::Mat& frame = frames.at(line.at("frameNum").get<std::size_t>());
        ASSERT_EQ(frame.size(), cv::Size(320, 176));
        for (const auto& track : line.at("tracks")) {
            const std::vector<int> box = track.at("box");
            const cv::Scalar colour = an::host::colorForId(track.at("trackId").get<uint64_t>());
            // The left and right sides of the box, away from the label above it.
            for (int y = box[1] + 4; y < box[1] + box[3] - 4; y += 4) {
                EXPECT_LE(colourDistance(frame.at<cv::Vec3b>(y, box[0]), colour), 70)
                    << "frame " << line.at("frameNum") << " y " << y;
                EXPECT_LE(colourDistance(frame.at<cv::Vec3b>(y, box[0] + box[2] - 1), colour), 70);
            }
            ++boxes;
        }
    }
    EXPECT_GE(boxes, kFrames / 2);

    // The event's marker (red, at the bottom left, where the video is black)
    // from the event's frame on (from the next frame written when the event
    // came in after its frame had been written).
    const auto events = readJsonLines((out / "events.jsonl").string());
    bool marked = false;
    for (const auto& event : events) {
        if (event.at("streamId") != "cam-1" || event.at("state") != "begin") continue;
        const std::size_t first = event.at("frameNum");
        bool shown = false;
        for (std::size_t f = first; f < std::min<std::size_t>(first + 4, frames.size()) && !shown; ++f) {
            cv::Mat red;
            cv::inRange(frames[f](cv::Rect(0, 120, 200, 56)), cv::Scalar(0, 0, 170), cv::Scalar(90, 90, 255), red);
            shown = cv::countNonZero(red) > 300;
        }
        EXPECT_TRUE(shown) << event.dump();
        marked = true;
    }
    EXPECT_TRUE(marked) << "the sterile area raises an event for the car";

    std::ifstream summaryFile(out / "summary.json");
    const json summary = json::parse(summaryFile);
    EXPECT_EQ(summary.at("annotated").at("frames"), kFrames);
    EXPECT_EQ(summary.at("annotated").at("streamId"), "cam-1");
    const cv::Mat sheet = cv::imread((out / "contact-sheet.png").string());
    EXPECT_GE(sheet.cols, 3 * 320);
}

// intrusionConfig with an overspeed analytic that attaches its image: the
// car drives at some 22 km/h, over the limit of 10.
json eventImageConfig() {
    json config = intrusionConfig();
    config["analytics"].push_back({{"id", "speeding"},
                                   {"kind", "overspeed"},
                                   {"attachImages", true},
                                   {"settings",
                                    {{"lanes", config["analytics"][0]["settings"]["lanes"]},
                                     {"speedLimitKmh", 10},
                                     {"minIntervalSec", 0}}}});
    return config;
}

std::map<std::string, std::string> folderContents(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        contents[name] = entry.is_regular_file() ? an::test::readFileBytes(entry.path().string()) : "(folder)";
    }
    return contents;
}

// An earlier run's outputs, as an-host records them in summary.json, with
// files of the user's beside them.
const std::map<std::string, std::string> kEarlierRun = {
    {"events.jsonl", "{\"earlier\": \"events\"}\n"},
    {"tracks.jsonl", "{\"earlier\": \"tracks\"}\n"},
    {"annotated.mp4", "earlier video"},
    {"contact-sheet.png", std::string("\x89PNG earlier sheet", 18)},
    {"event-0a1b2c3d-0000-4000-8000-00000000abcd.png", std::string("\x89PNG earlier", 12)},
};
const std::map<std::string, std::string> kUsersFiles = {
    {"notes.txt", "mine"},
    {"event-notes.txt", "mine too"},
    {"annotated.mp4.old", "an older video of mine"},
};

void writeFiles(const fs::path& folder, const std::map<std::string, std::string>& files) {
    fs::create_directories(folder);
    for (const auto& [name, bytes] : files) an::test::writeFileBytes((folder / name).string(), bytes);
}

// kEarlierRun's files with the summary.json that records them.
void writeEarlierRun(const fs::path& folder) {
    writeFiles(folder, kEarlierRun);
    std::vector<an::host::PendingFile> files;
    for (const auto& [name, bytes] : kEarlierRun) files.push_back({(folder / name).string(), (folder / name).string()});
    an::test::writeFileBytes((folder / "summary.json").string(),
                             json{{"frames", 3}, {"outputs", an::host::outputsJson(an::host::recordOutputs(files))}}
                                 .dump(2));
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& [name, bytes] : folderContents(folder)) names.insert(name);
    return names;
}

// The event images events.jsonl names.
std::set<std::string> eventImagesOf(const fs::path& folder) {
    std::set<std::string> images;
    for (const auto& line : readJsonLines((folder / "events.jsonl").string())) {
        if (!line.at("image").is_null()) images.insert(line.at("image").get<std::string>());
    }
    return images;
}

// A run replaces the outputs of fixed names it writes and removes only what
// the earlier run recorded as its own and this run does not write again,
// while each file is still what that run wrote. Nothing else in the folder is
// touched, and a run never writes over one of its own inputs.
TEST_F(HostProgram, ARunRemovesOnlyWhatAnEarlierRunRecordedAsItsOwn) {
    const bool annotate = mp4Writable(dir_.path());
    const std::string models = TestModels::get().networksFolder();
    const std::string imagesConfig = writeConfig(eventImageConfig());
    const std::map<std::string, std::string> usersOwn = {
        {"annotated.mp4", "my holiday video"},
        {"contact-sheet.png", "my contact sheet"},
        {"event-birthday.png", "my birthday"},
        {"notes.txt", "my notes"},
    };
    struct Case {
        std::string name;
        // Prepares the folder `out` (in the case's own dir) and gives the
        // arguments of the run under test, besides --models and --out.
        std::function<std::vector<std::string>(TempDir&, const fs::path&)> prepare;
        int exitCode;
        std::string message;
        // The folder's names afterwards, besides this run's event images.
        std::set<std::string> names;
        // Files that must hold these bytes afterwards.
        std::map<std::string, std::string> kept;
    };
    const std::vector<Case> cases = {
        {"an earlier run's images and video go; a file the user put there after it stays",
         [&](TempDir&, const fs::path& out) {
             std::vector<std::string> earlier = {"--video", video(), "--models", models, "--out", out.string(),
                                                 "--config", imagesConfig, "--format", "bgr"};
             if (annotate) earlier.push_back("--annotate");
             const ProgramResult first = run(earlier);
             EXPECT_EQ(first.exitCode, 0) << first.err;
             EXPECT_FALSE(eventImagesOf(out).empty()) << "the earlier run wrote event images";
             an::test::writeFileBytes((out / "event-mine.png").string(), "mine");
             return std::vector<std::string>{"--video", video(), "--max-frames", "3", "--format", "bgr"};
         },
         0, "", {"events.jsonl", "tracks.jsonl", "summary.json", "event-mine.png"}, {{"event-mine.png", "mine"}}},
        {"a folder without a record keeps every file of a name the run does not write",
         [&](TempDir&, const fs::path& out) {
             writeFiles(out, usersOwn);
             return std::vector<std::string>{"--video", video(), "--max-frames", "3", "--format", "bgr"};
         },
         0, "", {"events.jsonl", "tracks.jsonl", "summary.json", "annotated.mp4", "contact-sheet.png",
                 "event-birthday.png", "notes.txt"}, usersOwn},
        {"the input video in the output folder stays, though the earlier run recorded it",
         [&](TempDir&, const fs::path& out) {
             // As an earlier run with --annotate leaves it, the video being
             // a copy of the test video.
             fs::create_directories(out);
             fs::copy_file(video(), out / "annotated.mp4");
             an::test::writeFileBytes((out / "contact-sheet.png").string(), "earlier sheet");
             std::vector<an::host::PendingFile> files;
             for (const char* name : {"annotated.mp4", "contact-sheet.png"}) {
                 files.push_back({(out / name).string(), (out / name).string()});
             }
             an::test::writeFileBytes(
                 (out / "summary.json").string(),
                 json{{"outputs", an::host::outputsJson(an::host::recordOutputs(files))}}.dump());
             return std::vector<std::string>{"--video", (out / "annotated.mp4").string(), "--max-frames", "3",
                                             "--format", "bgr"};
         },
         0, "", {"events.jsonl", "tracks.jsonl", "summary.json", "annotated.mp4"},
         {{"annotated.mp4", an::test::readFileBytes(video())}}},
        {"a run that would write over its video is refused",
         [&](TempDir&, const fs::path& out) {
             fs::create_directories(out);
             fs::copy_file(video(), out / "annotated.mp4");
             return std::vector<std::string>{"--video", (out / "annotated.mp4").string(), "--annotate"};
         },
         2, "annotated.mp4\", which is its video (--video); a run never writes over its own inputs",
         {"annotated.mp4"}, {{"annotated.mp4", an::test::readFileBytes(video())}}},
        {"a run that would write over its video under another name is refused",
         [&](TempDir& d, const fs::path& out) {
             fs::create_directories(out);
             fs::copy_file(video(), d.file("input.avi"));
             fs::create_hard_link(d.file("input.avi"), out / "tracks.jsonl");
             return std::vector<std::string>{"--video", d.file("input.avi")};
         },
         2, "tracks.jsonl\", which is its video (--video)", {"tracks.jsonl"},
         {{"tracks.jsonl", an::test::readFileBytes(video())}}},
        {"a run that would write over its configuration is refused",
         [&](TempDir&, const fs::path& out) {
             fs::create_directories(out);
             an::test::writeFileBytes((out / "summary.json").string(), "{}");
             return std::vector<std::string>{"--video", video(), "--config", (out / "summary.json").string()};
         },
         2, "summary.json\", which is its configuration (--config)", {"summary.json"}, {{"summary.json", "{}"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path out = fs::path(dir.path()) / "out";
        std::vector<std::string> args = c.prepare(dir, out);
        args.insert(args.end(), {"--models", models, "--out", out.string()});
        const ProgramResult result = run(args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.message));
        std::set<std::string> expected = c.names;
        if (c.exitCode == 0) {
            const std::set<std::string> images = eventImagesOf(out);
            expected.insert(images.begin(), images.end());
        }
        EXPECT_EQ(namesIn(out), expected);
        for (const auto& [name, bytes] : c.kept) {
            EXPECT_EQ(an::test::readFileBytes((out / name).string()), bytes) << name;
        }
    }
}

// The library's line when it sets up its detector: the run got that far.
constexpr const char* kLibraryStarted = "Detector Created";

// A run never replaces a file that an-host cannot show it wrote: anything
// under a fixed name it writes is refused with exit 2 before the library is
// set up, unless it is absent, the file an earlier run recorded in
// summary.json (unchanged since), or for summary.json an an-host summary
// holding that record. The message names the file and says how to go on.
TEST_F(HostProgram, AFileAnHostCannotShowItWroteIsNeverReplaced) {
    const std::string models = TestModels::get().networksFolder();
    const auto advice = [](const std::string& name, const std::string& problem) {
        return "/" + name + "\": this run writes its " + name + " there, but " + problem +
               "; move it away, or choose another --out";
    };
    const std::string notRecorded = "no earlier run of an-host recorded it as its own";
    struct Case {
        std::string name;
        std::function<void(TempDir&, const fs::path&)> prepare;
        bool annotate;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a user's summary.json and events.jsonl",
         [](TempDir&, const fs::path& out) {
             writeFiles(out, {{"summary.json", "precious\n"}, {"events.jsonl", "mine\n"}});
         },
         false, advice("events.jsonl", notRecorded)},
        {"a user's summary.json alone",
         [](TempDir&, const fs::path& out) { writeFiles(out, {{"summary.json", "{\"mine\": true}\n"}}); }, false,
         advice("summary.json", "it is no summary of an-host's holding the record of the files it wrote")},
        {"a summary that records nothing",
         [](TempDir&, const fs::path& out) { writeFiles(out, {{"summary.json", "{\"outputs\": []}\n"}}); }, false,
         advice("summary.json", "it is no summary of an-host's holding the record of the files it wrote")},
        {"the outputs of an an-host from before the record",
         [](TempDir&, const fs::path& out) {
             writeFiles(out, {{"summary.json", json{{"interrupted", false}, {"frames", 3}}.dump(2)},
                              {"events.jsonl", ""},
                              {"tracks.jsonl", "{\"frameNum\": 0}\n"}});
         },
         false, advice("events.jsonl", notRecorded)},
        {"a recorded video written over since, with --annotate",
         [](TempDir&, const fs::path& out) {
             writeEarlierRun(out);
             an::test::writeFileBytes((out / "annotated.mp4").string(), "my holiday video");
         },
         true, advice("annotated.mp4", notRecorded)},
        {"a user's contact sheet, with --annotate",
         [](TempDir&, const fs::path& out) { writeFiles(out, {{"contact-sheet.png", "my sheet"}}); }, true,
         advice("contact-sheet.png", notRecorded)},
        {"a folder named summary.json",
         [](TempDir&, const fs::path& out) {
             fs::create_directories(out / "summary.json");
             writeFiles(out, {{"summary.json/notes.txt", "mine"}});
         },
         false,
         advice("summary.json", "it is a folder")},
        {"a symbolic link in place of a recorded file",
         [](TempDir& d, const fs::path& out) {
             writeEarlierRun(out);
             an::test::writeFileBytes(d.file("mine.jsonl"), "mine\n");
             fs::remove(out / "tracks.jsonl");
             fs::create_symlink(d.file("mine.jsonl"), out / "tracks.jsonl");
         },
         false, advice("tracks.jsonl", "it is a symbolic link")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path out = fs::path(dir.path()) / "out";
        c.prepare(dir, out);
        const auto before = folderContents(out);
        std::vector<std::string> args = {"--video", video(), "--models", models, "--out", out.string(),
                                         "--max-frames", "3"};
        if (c.annotate) args.push_back("--annotate");
        const ProgramResult result = run(args);
        EXPECT_EQ(result.exitCode, 2) << result.err;
        EXPECT_THAT(result.err, HasSubstr(out.string() + c.message));
        EXPECT_THAT(result.err, testing::EndsWith("an-host: nothing was written\n"));
        EXPECT_THAT(result.err, testing::Not(HasSubstr(kLibraryStarted))) << "refused before the library was set up";
        EXPECT_EQ(folderContents(out), before);
        if (fs::is_directory(out / "summary.json")) {
            EXPECT_EQ(filesIn(out / "summary.json"), std::vector<std::string>{"notes.txt"});
        }
    }
}

// The earlier run's outputs are replaced only when the whole new set can take
// their place: a write that fails (here at the file size limit, with SIGXFSZ
// ignored, as a full disk fails it) leaves every file as it was and no
// temporary file behind, and the message gives the system's reason.
TEST_F(HostProgram, AWriteFailureLeavesTheEarlierRunsFilesAsTheyWere) {
    const std::string config = writeConfig(eventImageConfig());
    const struct {
        const char* name;
        std::vector<std::string> args;  // besides --models and --out
        rlim_t limit;                   // more than standard error gets
        std::string failed;             // what fails, as the message names it, before the folder
        std::string pattern;            // its name in the folder, a regular expression
    } cases[] = {
        {"tracks.jsonl", {"--video", longVideo(), "--format", "bgr"}, 16384, "", R"(tracks\.jsonl)"},
        {"an event image", {"--video", video(), "--config", config, "--format", "bgr"}, 4096, "the event image ",
         R"(event-[-0-9a-f]+\.png)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path out = fs::path(dir.path()) / "out";
        writeEarlierRun(out);
        writeFiles(out, kUsersFiles);
        const auto before = folderContents(out);
        std::vector<std::string> args = {AN_HOST_PROGRAM, "--models", TestModels::get().networksFolder(), "--out",
                                         out.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        an::test::ChildStart start;
        start.limits = {{RLIMIT_FSIZE, c.limit}};
        start.ignored = {SIGXFSZ};
        an::test::ChildProgram child(args, {}, an::test::ChildProgram::Output::File, start);
        const ProgramResult result = child.wait();
        EXPECT_EQ(result.exitCode, 1) << result.err;
        EXPECT_THAT(result.err, testing::ContainsRegex("an-host: cannot write " + c.failed + out.string() + "/" +
                                                       c.pattern + ": File too large\nan-host: nothing was written\n$"));
        EXPECT_EQ(folderContents(out), before);
    }
}

// A dangling --out link (or one on the way to it) is found before the
// library is set up, and the message says what it is; nothing is made.
TEST_F(HostProgram, ADanglingOutputLinkIsFoundAtTheStart) {
    struct Case {
        std::string name;
        std::string out;          // in the case's folder
        std::string message;      // after the folder's path
    };
    const std::vector<Case> cases = {
        {"the output folder", "link",
         "/link\" is a symbolic link to \"nowhere\", which does not exist (a dangling link): make the folder it "
         "names, or choose another --out"},
        {"a folder on the way", "link/run-1",
         "/link\" (on the way to the output folder "},
        {"a link to itself", "loop",
         "/loop\" is a symbolic link to \"loop\", which cannot be followed (Too many levels of symbolic links): mend "
         "the link, or choose another --out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_symlink("nowhere", dir.file("link"));
        fs::create_symlink("loop", dir.file("loop"));
        const ProgramResult result = run({"--video", video(), "--models", TestModels::get().networksFolder(),
                                          "--out", dir.file(c.out), "--max-frames", "3"});
        EXPECT_EQ(result.exitCode, 2) << result.err;
        EXPECT_THAT(result.err, HasSubstr(dir.path() + c.message));
        EXPECT_THAT(result.err, testing::Not(HasSubstr(kLibraryStarted)));
        EXPECT_FALSE(fs::exists(dir.file("nowhere")));
    }
}

constexpr const char* kFirstInterruptLine = "an-host: interrupted: finishing the frames already pushed";

// Waits until the run of an-host is well under way: its temporary files (an
// event image's among them) are there.
void waitUntilUnderWay(an::test::ChildProgram& child, const fs::path& out) {
    const auto underWay = [&out] {
        std::error_code ec;
        bool eventImage = false;
        bool tracks = false;
        for (fs::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            eventImage = eventImage || (name.rfind("event-", 0) == 0 && name.find(".png.") != std::string::npos);
            tracks = tracks || (name.rfind("tracks.jsonl.", 0) == 0 && it->file_size(ec) > 0);
        }
        return eventImage && tracks;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!underWay()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the run never got under way: " << child.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Sends one or two stop signals to an-host once the run is well under way.
// The second goes once an-host has said that it took the first: a signal sent
// while the same one still waits to be taken would be merged with it.
void interruptWhenUnderWay(an::test::ChildProgram& child, const fs::path& out, const std::vector<int>& signals) {
    waitUntilUnderWay(child, out);
    child.signal(signals.front());
    ASSERT_TRUE(child.waitForErr(kFirstInterruptLine, std::chrono::seconds(60))) << child.err();
    if (signals.size() > 1) child.signal(signals.at(1));
}

std::vector<std::string> interruptArgs(const std::string& video, const std::string& config, const fs::path& out,
                                       bool annotate) {
    std::vector<std::string> args = {"--video", video, "--models", TestModels::get().networksFolder(), "--out",
                                     out.string(), "--config", config, "--format", "bgr", "--realtime"};
    if (annotate) args.push_back("--annotate");
    return args;
}

// A second interrupt stops the run at once: the temporary files of the run
// are removed, the earlier outputs stay as they were (and a folder the run
// made goes), standard error says that nothing was written, and the exit
// code is 3.
TEST_F(HostProgram, ASecondInterruptStopsAtOnceAndWritesNothing) {
    const bool annotate = mp4Writable(dir_.path());
    const std::string config = writeConfig(eventImageConfig());
    const struct {
        const char* name;
        int first;
        int second;
        bool earlierRun;
    } cases[] = {
        {"Ctrl-C twice", SIGINT, SIGINT, true},
        {"Ctrl-C then SIGTERM, into new folders", SIGINT, SIGTERM, false},
        {"SIGTERM twice", SIGTERM, SIGTERM, true},
        {"SIGHUP (a closed terminal), then Ctrl-C", SIGHUP, SIGINT, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path out = fs::path(dir.path()) / (c.earlierRun ? "out" : "n1/n2/out");
        std::map<std::string, std::string> before;
        if (c.earlierRun) {
            writeEarlierRun(out);
            writeFiles(out, kUsersFiles);
            before = folderContents(out);
        }
        std::vector<std::string> args = interruptArgs(longVideo(), config, out, annotate);
        args.insert(args.begin(), AN_HOST_PROGRAM);
        an::test::ChildProgram child(args);
        interruptWhenUnderWay(child, out, {c.first, c.second});
        const ProgramResult result = child.wait();
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitCode, 3) << result.err;
        EXPECT_THAT(result.err, HasSubstr("an-host: interrupted a second time: stopped at once\nan-host: nothing was written\n"));
        EXPECT_THAT(result.out, testing::Not(HasSubstr("an-host:"))) << "no summary";
        if (c.earlierRun) {
            EXPECT_EQ(folderContents(out), before);
        } else {
            EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "n1")) << "the folders the run made";
        }
    }
}

// One interrupt ends the run with what it processed until then: its own set
// of outputs, complete, in place of the earlier run's, and exit code 130. A
// closed terminal or login (SIGHUP) is an interrupt too.
TEST_F(HostProgram, AnInterruptedRunWritesItsOwnSet) {
    const bool annotate = mp4Writable(dir_.path());
    const std::string config = writeConfig(eventImageConfig());
    for (const int signal : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        const fs::path out = fs::path(dir.path()) / "out";
        writeEarlierRun(out);
        writeFiles(out, kUsersFiles);
        std::vector<std::string> args = interruptArgs(longVideo(), config, out, annotate);
        args.insert(args.begin(), AN_HOST_PROGRAM);
        an::test::ChildProgram child(args);
        interruptWhenUnderWay(child, out, {signal});
        const ProgramResult result = child.wait();
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitCode, 130) << result.err;
        // Standard output: the tracker's print of its ground matrix (on the
        // stream's first frame), then the summary, which says so first.
        EXPECT_THAT(result.out, testing::StartsWith("Tracker uses ground: "));
        const std::string summaryText =
            std::regex_replace(result.out, std::regex(R"(Tracker uses ground: \[[^\]]*\]; Data:\n\[[^\]]*\]\n)"), "");
        EXPECT_THAT(summaryText, testing::StartsWith("an-host: interrupted\n"));

        std::ifstream summaryFile(out / "summary.json");
        const json summary = json::parse(summaryFile);
        EXPECT_EQ(summary.at("interrupted"), true);
        const uint64_t frames = summary.at("frames");
        EXPECT_GT(frames, 0u);
        EXPECT_LT(frames, static_cast<uint64_t>(kLongFrames));
        EXPECT_EQ(readJsonLines((out / "tracks.jsonl").string()).size(), frames);
        std::set<std::string> expected = {"events.jsonl", "tracks.jsonl", "summary.json"};
        if (annotate) expected.insert({"annotated.mp4", "contact-sheet.png"});
        for (const auto& line : readJsonLines((out / "events.jsonl").string())) {
            if (!line.at("image").is_null()) expected.insert(line.at("image").get<std::string>());
        }
        for (const auto& [name, bytes] : kUsersFiles) expected.insert(name);
        EXPECT_EQ(namesIn(out), expected) << "no temporary file is left";
    }
}

// An interrupt before the first frame went in (here one already waiting as
// an-host starts) ends the run with 130 and nothing written: an earlier
// run's files stay as they were, the folders the run made go, and standard
// error says so. A configuration refused meanwhile is refused as ever, and no
// line speaks of frames that never were.
TEST_F(HostProgram, AnInterruptBeforeTheFirstFrameWritesNothing) {
    const bool annotate = mp4Writable(dir_.path());
    const std::string config = writeConfig(eventImageConfig());
    const std::string refused = writeConfig(
        {{"analytics", {{{"id", "x"}, {"kind", "teleport"}, {"settings", json::object()}}}}});
    const struct {
        const char* name;
        int signal;
        bool earlierRun;
        bool configRefused;
        int exitCode;
    } cases[] = {
        {"Ctrl-C into an earlier run's folder", SIGINT, true, false, 130},
        {"SIGTERM into new folders", SIGTERM, false, false, 130},
        {"SIGHUP into an earlier run's folder", SIGHUP, true, false, 130},
        {"SIGTERM while the configuration is refused", SIGTERM, false, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path out = fs::path(dir.path()) / (c.earlierRun ? "out" : "n1/n2/out");
        if (c.earlierRun) {
            // A whole run, with its video and contact sheet.
            std::vector<std::string> earlierArgs = {"--video", video(), "--models",
                                                    TestModels::get().networksFolder(), "--out", out.string(),
                                                    "--config", config, "--format", "bgr"};
            if (annotate) earlierArgs.push_back("--annotate");
            const ProgramResult earlier = run(earlierArgs);
            ASSERT_EQ(earlier.exitCode, 0) << earlier.err;
        }
        const auto before = c.earlierRun ? folderContents(out) : std::map<std::string, std::string>{};
        std::vector<std::string> args = {AN_HOST_PROGRAM, "--video", video(), "--models",
                                         TestModels::get().networksFolder(), "--out", out.string(), "--config",
                                         c.configRefused ? refused : config, "--format", "bgr"};
        if (annotate) args.push_back("--annotate");
        an::test::ChildStart start;
        start.pending = {c.signal};
        an::test::ChildProgram child(args, {}, an::test::ChildProgram::Output::File, start);
        const ProgramResult result = child.wait();
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        if (c.exitCode == 130) {
            EXPECT_THAT(result.err, HasSubstr("an-host: interrupted before the first frame: stopping, nothing will "
                                              "be written"));
        }
        EXPECT_THAT(result.err, testing::Not(HasSubstr("frames already pushed")));
        EXPECT_THAT(result.err, testing::EndsWith("an-host: nothing was written\n"));
        EXPECT_THAT(result.out, testing::Not(HasSubstr("an-host:"))) << "no summary";
        if (c.earlierRun) {
            EXPECT_EQ(folderContents(out), before);
        } else {
            EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "n1")) << "the folders the run made";
        }
    }
}

// An interrupt once the outputs are in place ends an-host at once with the
// exit code its summary tells (130 after an earlier interrupt, else 0) and a
// line that says so; the outputs stay whole. an-host is held right after its
// commit: its standard output is a full pipe, and the summary that it prints
// after the commit waits for room.
TEST_F(HostProgram, AnInterruptAfterTheCommitEndsTheRunAsItsSummarySays) {
    const std::string config = writeConfig(eventImageConfig());
    const struct {
        const char* name;
        bool interruptedBefore;
        int signal;
        const char* line;
        int exitCode;
    } cases[] = {
        {"a second interrupt", true, SIGINT,
         "an-host: interrupted a second time: the outputs are complete and in place\n", 130},
        {"a first interrupt", false, SIGTERM,
         "an-host: interrupted after the outputs were complete and in place: the run is done", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path out = fs::path(dir.path()) / "out";
        std::vector<std::string> args = interruptArgs(longVideo(), config, out, false);
        args.insert(args.begin(), AN_HOST_PROGRAM);
        // Uninterrupted, the run ends after 10 s of video.
        if (!c.interruptedBefore) args.insert(args.end(), {"--max-frames", "100"});
        an::test::ChildProgram child(args, {}, an::test::ChildProgram::Output::Pipe);
        waitUntilUnderWay(child, out);
        child.fillStandardOutput();  // the tracker's print of its calibration came before
        if (c.interruptedBefore) {
            child.signal(SIGINT);
            ASSERT_TRUE(child.waitForErr(kFirstInterruptLine, std::chrono::seconds(60))) << child.err();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(out / "summary.json")) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no commit: " << child.err();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        child.signal(c.signal);
        // Read while an-host still waits to print its summary: the line comes
        // from the interrupt, not from the end of the run.
        EXPECT_TRUE(child.waitForErr(c.line, std::chrono::seconds(60))) << child.err();
        const ProgramResult result = child.wait();
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        std::ifstream summaryFile(out / "summary.json");
        const json summary = json::parse(summaryFile);
        EXPECT_EQ(summary.at("interrupted"), c.interruptedBefore);
        EXPECT_EQ(readJsonLines((out / "tracks.jsonl").string()).size(), summary.at("frames").get<std::size_t>());
        std::set<std::string> recorded;
        for (const auto& output : summary.at("outputs")) recorded.insert(output.at("file").get<std::string>());
        recorded.insert("summary.json");
        EXPECT_EQ(namesIn(out), recorded);
    }
}

// A reader of standard output that goes away (`an-host ... | head -1`) costs
// the lines printed there, not the run: no SIGPIPE ends it, and the outputs
// are written whole.
TEST_F(HostProgram, AClosedStandardOutputCostsOnlyThePrintedLines) {
    const bool annotate = mp4Writable(dir_.path());
    const std::string config = writeConfig(eventImageConfig());
    const fs::path out = dir_.file("out");
    std::vector<std::string> args = {AN_HOST_PROGRAM, "--video", video(), "--models",
                                     TestModels::get().networksFolder(), "--out", out.string(), "--config", config,
                                     "--format", "bgr"};
    if (annotate) args.push_back("--annotate");
    an::test::ChildProgram child(args, {}, an::test::ChildProgram::Output::Pipe);
    child.closeStandardOutput();
    const ProgramResult result = child.wait();
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::ifstream summaryFile(out / "summary.json");
    const json summary = json::parse(summaryFile);
    EXPECT_EQ(summary.at("interrupted"), false);
    EXPECT_EQ(readJsonLines((out / "tracks.jsonl").string()).size(), static_cast<std::size_t>(kFrames));
    std::set<std::string> recorded;
    for (const auto& output : summary.at("outputs")) recorded.insert(output.at("file").get<std::string>());
    recorded.insert("summary.json");
    EXPECT_EQ(namesIn(out), recorded) << "no temporary file is left";
}

// The interrupt watcher stops whatever the signal queue holds: with no room
// for a queued signal's data at all (RLIMIT_SIGPENDING 0, as `ulimit -i 0`
// sets it), a run ends when it is done, and an interrupt still stops it.
TEST_F(HostProgram, TheRunEndsWithNoRoomForQueuedSignals) {
    const struct {
        const char* name;
        std::vector<int> pending;
        int exitCode;
    } cases[] = {
        {"a whole run", {}, 0},
        {"an interrupt as it starts", {SIGINT}, 130},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path out = fs::path(dir.path()) / "out";
        an::test::ChildStart start;
        start.limits = {{RLIMIT_SIGPENDING, 0}};
        start.pending = c.pending;
        an::test::ChildProgram child({AN_HOST_PROGRAM, "--video", video(), "--models",
                                      TestModels::get().networksFolder(), "--out", out.string(), "--max-frames", "4"},
                                     {}, an::test::ChildProgram::Output::File, start);
        const std::optional<ProgramResult> result = child.waitWithin(std::chrono::seconds(120));
        ASSERT_TRUE(result.has_value()) << "an-host still runs: " << child.err();
        EXPECT_EQ(result->signal, 0);
        EXPECT_EQ(result->exitCode, c.exitCode) << result->err;
        EXPECT_EQ(fs::exists(out / "summary.json"), c.exitCode == 0);
    }
}

// The signals of a terminal, a login or a pipe never end an-host the default
// way, also once runHost has returned and the program is on its way out.
TEST(HostProgramDeathTest, SignalsAfterTheRunDoNotEndTheProgram) {
    an::test::TempDir dir;
    EXPECT_EXIT(
        {
            std::ostringstream out;
            std::ostringstream err;
            const int code = an::host::runHost(
                {"--video", dir.file("none.mp4"), "--models", dir.path(), "--out", dir.file("out")}, out, err);
            for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::raise(signal);
            std::_Exit(code);
        },
        testing::ExitedWithCode(2), "");
}

// The process's umask for the life of the object.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

// Every output file gets the mode of any file a program writes: 0666 less
// the umask (which an-host inherits), not the 0600 of a temporary file.
TEST_F(HostProgram, OutputFilesFollowTheUmask) {
    const bool annotate = mp4Writable(dir_.path());
    const std::string config = writeConfig(eventImageConfig());
    for (const mode_t mask : {mode_t{022}, mode_t{002}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        const fs::path out = dir_.file("out-" + std::to_string(mask));
        std::vector<std::string> args = {"--video", video(), "--models", TestModels::get().networksFolder(),
                                         "--out", out.string(), "--config", config, "--format", "bgr"};
        if (annotate) args.push_back("--annotate");
        ProgramResult result;
        {
            ScopedUmask scoped(mask);
            result = run(args);
        }
        ASSERT_EQ(result.exitCode, 0) << result.err;
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(out)) {
            struct stat st {};
            ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << entry.path();
            names.push_back(entry.path().filename().string());
        }
        EXPECT_THAT(names, testing::IsSupersetOf({"events.jsonl", "tracks.jsonl", "summary.json"}));
        EXPECT_THAT(names, testing::Contains(testing::StartsWith("event-"))) << "an event image";
        if (annotate) {
            EXPECT_THAT(names, testing::IsSupersetOf({"annotated.mp4", "contact-sheet.png"}));
        }
    }
}

// A failed run with --annotate writes no annotated file either: an earlier
// run's stay as they were, and no temporary file is left.
TEST_F(HostProgram, AFailedAnnotatedRunWritesNothing) {
    if (!mp4Writable(dir_.path())) GTEST_SKIP() << "OpenCV cannot write an mp4v video here";
    const fs::path out = dir_.file("out");
    writeEarlierRun(out);
    writeFiles(out, kUsersFiles);
    const auto before = folderContents(out);

    // A write fails at the file size limit (SIGXFSZ ignored), after the
    // annotated video has grown past it.
    an::test::ChildStart start;
    start.limits = {{RLIMIT_FSIZE, 16384}};
    start.ignored = {SIGXFSZ};
    an::test::ChildProgram child({AN_HOST_PROGRAM, "--video", longVideo(), "--models",
                                  TestModels::get().networksFolder(), "--out", out.string(), "--annotate"},
                                 {}, an::test::ChildProgram::Output::File, start);
    ProgramResult result = child.wait();
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_THAT(result.err, HasSubstr("an-host: nothing was written"));
    EXPECT_EQ(folderContents(out), before);

    // Failing before any frame: no output folder at all.
    const fs::path fresh = dir_.file("fresh/out");
    result = run({"--video", video(), "--models", TestModels::get().networksFolder(), "--out", fresh.string(),
                  "--annotate"},
                 {{"AN_MODEL_KEY_FILE", std::nullopt}});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_FALSE(fs::exists(dir_.file("fresh")));
}

// FFmpeg reads a name that starts with "word:" as a protocol: a video file
// named "pipe:0" given by a relative path is still the file, not standard
// input, and so is an output folder named "pipe:1" (annotated.mp4 lands in
// it, nothing on standard output).
TEST_F(HostProgram, PathsThatLookLikeProtocolsAreFiles) {
    const fs::path previous = fs::current_path();
    fs::current_path(dir_.path());
    fs::copy_file(video(), "pipe:0");
    const bool annotate = mp4Writable(dir_.path());
    std::vector<std::string> args = {"--video", "pipe:0", "--models", TestModels::get().networksFolder(),
                                     "--out",   "pipe:1", "--max-frames", "4", "--format", "bgr"};
    if (annotate) args.push_back("--annotate");
    const ProgramResult result = run(args);
    fs::current_path(previous);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out.find("ftyp"), std::string::npos) << "no video on standard output";
    EXPECT_EQ(readJsonLines(dir_.file("pipe:1/tracks.jsonl")).size(), 4u);
    if (annotate) {
        cv::VideoCapture capture(dir_.file("pipe:1/annotated.mp4"));
        int frames = 0;
        for (cv::Mat frame; capture.read(frame);) ++frames;
        EXPECT_EQ(frames, 4);
    }
}

TEST_F(HostProgram, OddFrameSizesNeedAFormatWithoutHalfSizeChroma) {
    const std::string odd = dir_.file("odd.avi");
    if (!writeVideo(odd, 191, 111)) GTEST_SKIP() << "OpenCV cannot write an MJPG video here";
    cv::VideoCapture probe(odd);
    cv::Mat first;
    if (!probe.read(first) || first.cols % 2 == 0) GTEST_SKIP() << "the writer rounded the odd size";

    const fs::path out = dir_.file("out");
    ProgramResult result =
        run({"--video", odd, "--models", TestModels::get().networksFolder(), "--out", out.string()});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_THAT(result.err, HasSubstr("cannot be carried in nv12"));
    EXPECT_FALSE(fs::exists(out));

    result = run({"--video", odd, "--models", TestModels::get().networksFolder(), "--out", out.string(), "--format",
                  "bgr"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST_F(HostProgram, HelpListsTheOptionsAndTheExitCodes) {
    const ProgramResult result = run({"--help"});
    EXPECT_EQ(result.exitCode, 0);
    for (const char* option : {"--video", "--models", "--config", "--streams", "--out", "--format", "--realtime",
                               "--max-frames", "--annotate"}) {
        EXPECT_THAT(result.out, HasSubstr(option));
    }
    for (const char* code : {"0 done", "1 the run failed", "2 bad command line", "130 interrupted", "3 interrupted\na second time",
                              "SIGINT, SIGTERM and SIGHUP interrupt; SIGPIPE is ignored"}) {
        EXPECT_THAT(result.out, HasSubstr(code));
    }
}

}  // namespace
