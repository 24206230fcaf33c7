// an-host --annotate on the real camera video (the shared run of
// demo_run.h): annotated.mp4, decoded again, has every frame the library
// returned, each vehicle track's box in its id's colour where tracks.jsonl
// puts it, and the red marker of every event on the event's frame; the
// contact sheet shows the frames on which events about an object start.

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "demo_run.h"
#include "src/core/modules/common/drawing.h"

namespace {

using nlohmann::json;

TEST(RealDataAnnotate, TheAnnotatedVideoMatchesTheTracksAndEvents) {
    const an::test::DemoRun& run = an::test::demoRun();
    if (!run.available) GTEST_SKIP() << run.skipReason;
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_TRUE(run.summary.contains("annotated")) << run.summary.dump();

    cv::VideoCapture capture((run.outDir / "annotated.mp4").string());
    std::vector<cv::Mat> frames;
    for (cv::Mat frame; capture.read(frame);) frames.push_back(frame.clone());
    ASSERT_EQ(frames.size(), run.frames.size()) << "one picture per frame returned";
    EXPECT_EQ(run.summary.at("annotated").at("frames"), frames.size());

    // Along the left and right sides of each box the picture has the track's
    // colour (the library's rule for its event images), up to the video
    // codec's losses.
    std::size_t boxes = 0;
    for (const json& line : run.frames) {
        const cv::Mat& frame = frames.at(line.at("frameNum").get<std::size_t>());
        for (const json& track : line.at("tracks")) {
            const std::vector<int> box = track.at("box");
            const cv::Scalar colour = an::core::colorForId(track.at("trackId").get<uint64_t>());
            std::vector<int> distances;
            for (int y = std::max(box[1] + 4, 0); y < std::min(box[1] + box[3] - 4, frame.rows); y += 3) {
                for (int x : {box[0], box[0] + box[2] - 1}) {
                    if (x < 0 || x >= frame.cols) continue;
                    const cv::Vec3b pixel = frame.at<cv::Vec3b>(y, x);
                    int distance = 0;
                    for (int c = 0; c < 3; ++c) {
                        distance = std::max(distance, std::abs(pixel[c] - static_cast<int>(colour[c])));
                    }
                    distances.push_back(distance);
                }
            }
            if (distances.empty()) continue;  // a box (nearly) outside the picture
            std::nth_element(distances.begin(), distances.begin() + distances.size() / 2, distances.end());
            EXPECT_LE(distances[distances.size() / 2], 40)
                << "track " << track.at("trackId") << " on frame " << line.at("frameNum");
            ++boxes;
        }
    }
    EXPECT_GT(boxes, 30u);

    // Every event's marker: red text lines above the header at the bottom
    // left, from the frame that raised it on: an-host draws a frame only once
    // the events queued before the frame came back are in. That frame is the
    // event's own, but for the sterile area's events, which carry the frame
    // of the stay's snapshot or of its last point, earlier than the frame
    // that raised them.
    const auto marked = [&frames](std::size_t index) {
        const cv::Mat& frame = frames.at(index);
        cv::Mat red;
        cv::inRange(frame(cv::Rect(0, frame.rows - 80, 260, 80)), cv::Scalar(0, 0, 190), cv::Scalar(70, 70, 255),
                    red);
        return cv::countNonZero(red) > 400;
    };
    std::set<uint64_t> objectEventFrames;
    for (const json& event : run.events) {
        const uint64_t frameNum = event.at("frameNum");
        if (event.at("type") == "SterileAreaEvent") {
            bool shown = false;
            for (std::size_t f = frameNum; f < std::min<std::size_t>(frameNum + 6, frames.size()) && !shown; ++f) {
                shown = marked(f);
            }
            EXPECT_TRUE(shown) << event.at("type") << " from frame " << frameNum;
        } else {
            EXPECT_TRUE(marked(frameNum)) << event.at("type") << " on frame " << frameNum;
        }
        const std::vector<double> box = event.at("box");
        if (box[2] > 0 && box[3] > 0) objectEventFrames.insert(frameNum);
    }
    ASSERT_FALSE(objectEventFrames.empty());

    // The contact sheet: a readable image whose frames include the first
    // frames of events about an object, as many as it has room for.
    const cv::Mat sheet = cv::imread((run.outDir / "contact-sheet.png").string());
    EXPECT_FALSE(sheet.empty());
    const std::vector<uint64_t> shown = run.summary.at("annotated").at("contactSheetFrames");
    EXPECT_GE(shown.size(), 6u);
    std::size_t eventFramesShown = 0;
    for (uint64_t frameNum : shown) eventFramesShown += objectEventFrames.count(frameNum);
    EXPECT_GE(eventFramesShown, std::min<std::size_t>(3, objectEventFrames.size()));
}

}  // namespace
