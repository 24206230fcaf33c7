// The two inference backends give one answer on the real detector and the
// real video: the raw outputs agree on a frame, and the detections decoded
// from each agree over a stretch of the video. Built with OpenVINO only (the
// build without it has one backend).
#ifdef AN_WITH_OPENVINO

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "demo_run.h"
#include "src/core/nn/detector.h"
#include "src/core/nn/network.h"
#include "support/core_frames.h"
#include "support/test_models.h"
#include "support/test_support.h"

namespace {

using an::core::Detection;
using an::core::Detector;
using an::test::TempDir;
using an::test::TestModels;

// The demo's detector, as the library opens it (OpenVINO), or the same
// network opened on OpenCV's DNN module.
class DemoDetector : public Detector {
public:
    DemoDetector(const std::string& folder, int backendType)
        : Detector(folder, TestModels::kDetector, an::core::kYoloNetworkType, 0, 0.36f, "VinoDetectorKT",
                   {{0, 0.75f}, {2, 0.8f}}) {
        if (backendType != an::core::OPENVINO) {
            createBackend(an::core::makeNetworkSettings(folder, TestModels::kDetector, kInputWidth, kInputHeight,
                                                        backendType));
        }
    }
};

// Raw outputs: the boxes (rows 0..3, in network pixels of 768 x 448) within
// kBoxTolerance, the class scores (rows 4..8, 0..1) within kScoreTolerance.
// (Seen here: 0.011 and 2e-6 at most; the order of the float sums differs.)
constexpr double kBoxTolerance = 0.05;
constexpr double kScoreTolerance = 1e-4;

class BothBackends : public ::testing::Test {
protected:
    void SetUp() override {
        const an::test::DemoClassifiers& assets = an::test::demoClassifiers();
        if (!assets.available) GTEST_SKIP() << assets.skipReason;
        video_ = assets.videoPath;
        TestModels::get().writeModelFile(networks_.path(), TestModels::kDetector, assets.detectorPath);
    }

    std::string video_;
    TempDir networks_;
};

TEST_F(BothBackends, RawOutputsOfTheDetectorAgreeOnARealFrame) {
    const std::map<uint64_t, cv::Mat> frames = an::test::decodeFrames(video_, {30, 400});
    ASSERT_EQ(frames.size(), 2u) << "the video cannot be decoded here";
    an::core::Network vino(an::core::makeNetworkSettings(networks_.path(), TestModels::kDetector, 768, 448));
    an::core::Network dnn(
        an::core::makeNetworkSettings(networks_.path(), TestModels::kDetector, 768, 448, an::core::OPENCV));
    ASSERT_EQ(vino.backendType(), an::core::OPENVINO);
    ASSERT_EQ(dnn.backendType(), an::core::OPENCV);
    for (const auto& [number, frame] : frames) {
        SCOPED_TRACE(number);
        cv::Mat resized, rgb;
        cv::resize(frame, resized, cv::Size(768, 448));
        cv::cvtColor(resized, rgb, cv::COLOR_BGR2RGB);
        std::vector<cv::Mat> fromVino, fromDnn;
        vino.forward(rgb, fromVino);
        dnn.forward(cv::dnn::blobFromImage(rgb, 1.0 / 255, cv::Size(768, 448)), fromDnn);
        ASSERT_EQ(fromVino.size(), 1u);
        ASSERT_EQ(fromDnn.size(), 1u);
        ASSERT_EQ(fromVino[0].dims, 3);
        ASSERT_EQ(fromDnn[0].dims, 3);
        const cv::Mat a(9, 7056, CV_32F, fromVino[0].ptr<float>());
        const cv::Mat b(9, 7056, CV_32F, fromDnn[0].ptr<float>());
        const double boxes = cv::norm(a.rowRange(0, 4), b.rowRange(0, 4), cv::NORM_INF);
        const double scores = cv::norm(a.rowRange(4, 9), b.rowRange(4, 9), cv::NORM_INF);
        EXPECT_LE(boxes, kBoxTolerance);
        EXPECT_LE(scores, kScoreTolerance);
        RecordProperty("maxBoxDifference" + std::to_string(number), std::to_string(boxes));
        RecordProperty("maxScoreDifference" + std::to_string(number), std::to_string(scores));
        double best = 0;
        cv::minMaxLoc(b.rowRange(4, 9), nullptr, &best);
        EXPECT_GT(best, 0.36) << "the frame shows road users";
    }
}

// Frame by frame over the whole video (every sixth frame), each backend's
// detector finds the same road users: as many records, the same classes,
// boxes within a pixel.
TEST_F(BothBackends, DetectionsAgreeOverAStretchOfTheVideo) {
    std::set<uint64_t> wanted;
    for (uint64_t n = 0; n < 450; n += 6) wanted.insert(n);
    const std::map<uint64_t, cv::Mat> frames = an::test::decodeFrames(video_, wanted);
    ASSERT_EQ(frames.size(), wanted.size()) << "the video cannot be decoded here";
    DemoDetector vino(networks_.path(), an::core::OPENVINO);
    DemoDetector dnn(networks_.path(), an::core::OPENCV);
    ASSERT_EQ(vino.backendType(), an::core::OPENVINO);
    ASSERT_EQ(dnn.backendType(), an::core::OPENCV);

    std::size_t found = 0;
    double worst = 0;
    for (const auto& [number, bgr] : frames) {
        SCOPED_TRACE(number);
        std::vector<Detection> results[2];
        DemoDetector* detectors[2] = {&vino, &dnn};
        for (int i = 0; i < 2; ++i) {
            auto frame = an::test::FrameBuilder(bgr).number(number).build();
            frame->labeled_ = true;
            detectors[i]->detect(frame);
            results[i] = frame->metainfo_.detections_;
        }
        ASSERT_EQ(results[0].size(), results[1].size());
        found += results[0].size();
        for (std::size_t k = 0; k < results[0].size(); ++k) {
            const Detection& a = results[0][k];
            const Detection& b = results[1][k];
            EXPECT_EQ(a.classId, b.classId) << k;
            for (const double d : {a.box.x - b.box.x, a.box.y - b.box.y, a.box.width - b.box.width,
                                   a.box.height - b.box.height}) {
                EXPECT_LE(std::abs(d), 1.0) << k;
                worst = std::max(worst, std::abs(d));
            }
            EXPECT_NEAR(a.score, b.score, kScoreTolerance) << k;
        }
    }
    EXPECT_GT(found, 20u) << "the video shows road users";
    RecordProperty("detections", std::to_string(found));
    RecordProperty("worstBoxDifference", std::to_string(worst));
}

}  // namespace

#endif  // AN_WITH_OPENVINO
