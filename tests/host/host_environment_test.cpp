// an-host started as a user starts it, with no setting of the environment
// but the model key, runs its networks. In a sanitizer build the OpenVINO
// runtime's TBB opens its topology helper in a way the sanitizers' runtimes
// refuse unless TBB_ENABLE_SANITIZERS is set; the build sets it itself as the
// program loads (cmake/sanitizer_tbb.cpp), so a run without it must work.
// Elsewhere the variable means nothing and the run is a plain one.

#include <fstream>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/run_program.h"
#include "support/test_models.h"
#include "support/test_support.h"
#include "support/test_videos.h"

namespace {

TEST(HostEnvironment, RunsItsNetworksWithoutTheSanitizerSettingOfTbb) {
    const an::test::TestModels& models = an::test::TestModels::get();  // the networks and AN_MODEL_KEY_FILE
    an::test::TempDir dir;
    const std::string video = dir.file("car.avi");
    if (!an::test::writeTestCarVideo(video, cv::Size(320, 176), 8, cv::Point(16, 58), 4)) {
        GTEST_SKIP() << "OpenCV cannot write an MJPG video here";
    }
    const an::test::ProgramResult result =
        an::test::runProgram({AN_HOST_PROGRAM, "--video", video, "--models", models.networksFolder(), "--out",
                              dir.file("out")},
                             {{"TBB_ENABLE_SANITIZERS", std::nullopt}});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.out, testing::HasSubstr("an-host: done"));
    // The detector ran on every frame it picked.
    std::ifstream summaryFile(dir.file("out/summary.json"));
    const nlohmann::json stream = nlohmann::json::parse(summaryFile).at("streams").at(0);
    EXPECT_GT(stream.at("detectedFrames").get<int>(), 0);
}

}  // namespace
