// The README's loop that converts and encrypts a networks folder, run as a
// user copies it, on the test models: the files it makes load and run.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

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
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

// The converter of this build's OpenVINO environment; none without OpenVINO.
#ifdef AN_OVC
const char* const kConverter = AN_OVC;
#else
const char* const kConverter = nullptr;
#endif

// The first shell block after the README heading `heading`.
std::string readmeShellBlock(const std::string& heading) {
    std::ifstream readme(an::test::sourceDir() + "/README.md");
    std::string line;
    while (std::getline(readme, line) && line != heading) {
    }
    while (std::getline(readme, line) && line != "```sh") {
    }
    std::string block;
    while (std::getline(readme, line) && line != "```") block += line + "\n";
    return block;
}

// Replaces the line of `text` that starts with `start` by `line`; false when
// there is not exactly one such line.
bool replaceLine(std::string& text, const std::string& start, const std::string& line) {
    std::istringstream in(text);
    std::string result;
    int found = 0;
    for (std::string current; std::getline(in, current);) {
        const bool match = current.compare(0, start.size(), start) == 0;
        found += match ? 1 : 0;
        result += (match ? line : current) + "\n";
    }
    text = result;
    return found == 1;
}

TEST(ReadmeModelFiles, TheLoopAsPrintedMakesFilesThatRun) {
    if (kConverter == nullptr) {
        GTEST_SKIP() << "the loop makes OpenVINO's files; this build runs the networks without OpenVINO";
    }
    std::string loop = readmeShellBlock("### Making the files");
    ASSERT_FALSE(loop.empty()) << "no shell block under \"### Making the files\"";
    TempDir dir;
    const std::string key = dir.file("secure/model.key");
    // The key where the test may write it (its folder made by the block),
    // and the converter of this build.
    ASSERT_TRUE(replaceLine(loop, "K=", "K=" + key)) << loop;
    ASSERT_TRUE(replaceLine(loop, "OVC=", std::string("OVC=") + kConverter)) << loop;
    loop = std::regex_replace(loop, std::regex("/secure/place"), dir.file("secure"));

    // The ONNX files the loop starts from, under the names it gives them:
    // the test models, whose converted weights are smaller than a model file
    // may be.
    const std::regex pair("([A-Za-z-]+):([a-z0-9_]+)");
    int models = 0;
    for (auto it = std::sregex_iterator(loop.begin(), loop.end(), pair); it != std::sregex_iterator(); ++it) {
        fs::copy_file(std::string(AN_TEST_MODELS_DIR) + "/" + (*it)[2].str() + ".onnx",
                      dir.file((*it)[1].str() + ".onnx"));
        ++models;
    }
    ASSERT_EQ(models, 5) << loop;
    an::test::writeFileBytes(dir.file("loop.sh"), loop);

    const std::string toolFolder = fs::path(AN_MODEL_TOOL_PROGRAM).parent_path().string();
    const ProgramResult made = an::test::runProgram(
        {"/bin/bash", "-c", "cd \"$1\" && exec bash -e loop.sh", "bash", dir.path()},
        {{"PATH", toolFolder + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin")}});
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    EXPECT_EQ(fs::status(dir.file("secure")).permissions(), fs::perms::owner_all) << "an owner-only key folder";
    EXPECT_EQ(fs::status(key).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_THAT(made.err, Not(HasSubstr("an-model-tool: warning"))) << "an-model-tool warns of a file too small to load";

    // Every network of the folder loads: the stream's two, and one analytic
    // for each classifier.
    const json zone = {{"id", "all"}, {"normalized", true}, {"points", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}}};
    const json config = {
        {"analytics",
         {{{"id", "person"},
           {"kind", "sterileArea"},
           {"settings",
            {{"lanes", {zone}},
             {"classes", {"Person"}},
             {"previewDelaySec", 0},
             {"minConfidence", 0.5},
             {"maxWidth", 0},
             {"maxHeight", 0}}}},
          {{"id", "stop"},
           {"kind", "vehicleStop"},
           {"settings",
            {{"lanes", {zone}},
             {"maxWidthM", 0},
             {"maxHeightM", 0},
             {"stopDurationSec", 20},
             {"ignoreInJammedLane", true}}}},
          {{"id", "cargo"},
           {"kind", "lostCargo"},
           {"settings",
            {{"lanes", {zone}},
             {"minConfidence", 0.5},
             {"minCargoWidth", 0.1},
             {"maxCargoWidth", 5.0},
             {"minCargoHeight", 0.1},
             {"maxCargoHeight", 5.0}}}}}}};
    an::test::writeFileBytes(dir.file("config.json"), config.dump());
    ASSERT_TRUE(an::test::writeTestCarVideo(dir.file("car.avi"), cv::Size(320, 176), 8, cv::Point(16, 60), 4))
        << "OpenCV cannot write an MJPG video here";
    const ProgramResult run = an::test::runProgram(
        {AN_HOST_PROGRAM, "--video", dir.file("car.avi"), "--models", dir.file("networks"), "--config",
         dir.file("config.json"), "--out", dir.file("out")},
        {{"AN_MODEL_KEY_FILE", key}});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    for (const char* name : {"vehicle_type_analytics_2025_04_11", "person_2025_04_11",
                             "vehicle_background_2025_04_14", "cargo_2024_07_29"}) {
        EXPECT_THAT(run.err, HasSubstr(std::string("Successfully Opened Network ") + name));
    }
    EXPECT_THAT(run.err, HasSubstr("Use PrePostProcessor for yolov8n_2025_05_26")) << "the detector on OpenVINO";
}

}  // namespace
