// The lost-cargo foreground segmentation: still blobs in a zone become
// regions, moving blobs, blobs under detections and blobs outside the zones do
// not; the motion mask; the pause on crowded frames; odd and changing frame
// sizes.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "src/core/modules/lost_cargo/cargo_segmentation.h"
#include "support/core_frames.h"
#include "support/log_capture.h"
#include "support/synthetic_images.h"

namespace {

using an::core::BoxTrack;
using an::core::BoxTrackEntry;
using an::core::CargoRegion;
using an::core::CargoSegmentation;
using an::core::Detection;
using an::core::DetectionHistory;
using an::core::ObjectClass;
using an::core::RoadLane;

RoadLane zoneOf(const cv::Rect& area) {
    const std::vector<cv::Point2f> points = {
        cv::Point2f(area.x, area.y), cv::Point2f(area.x + area.width, area.y),
        cv::Point2f(area.x + area.width, area.y + area.height), cv::Point2f(area.x, area.y + area.height)};
    return RoadLane("zone", points, {}, false, cv::Point2f(0, 0));
}

Detection detection(const cv::Rect2f& box, ObjectClass cls, float score) {
    return Detection(box, an::core::toInt(cls), score, 0);
}

// A stream as the lost-cargo analytic feeds the segmentation: one call every
// 9 frame numbers (0.75 s at 12 fps, on a camera's clock) over a fixed
// background texture.
const an::test::FrameClock kClock = an::test::FrameClock::epochBased(12);

class Stream {
public:
    explicit Stream(cv::Size size, std::shared_ptr<spdlog::logger> logger = nullptr)
        : segmentation(0.5f, std::move(logger)), size_(size), background_(an::test::makeTexture(size, 3, 4.0, 4)) {
        background_ = background_ * 0.4 + 100;  // a light road: dark blobs stand out everywhere
        segmentation.zones() = {zoneOf(cv::Rect(0, 0, size.width, size.height))};
    }

    cv::Mat background() const { return background_.clone(); }

    // The background with filled rectangles of the given gray level.
    cv::Mat withBoxes(const std::vector<cv::Rect>& boxes, int level = 20) const {
        cv::Mat image = background();
        for (const cv::Rect& box : boxes) cv::rectangle(image, box, cv::Scalar(level), cv::FILLED);
        return image;
    }

    std::vector<CargoRegion> run(const cv::Mat& image, const DetectionHistory& history = {}) {
        const uint64_t frameNum = 9 * calls_;
        ++calls_;
        const auto frame = an::test::FrameBuilder(image).at(frameNum, kClock).detected().build();
        return segmentation.findStaticRegions(frame, history);
    }

    // Runs the plain background until the models have settled.
    void learn(int calls = 21) {
        for (int i = 0; i < calls; ++i) ASSERT_TRUE(run(background_).empty());
    }

    uint64_t nextFrameNum() const { return 9 * calls_; }

    CargoSegmentation segmentation;

private:
    cv::Size size_;
    cv::Mat background_;
    uint64_t calls_ = 0;
};

double iou(const cv::Rect2f& a, const cv::Rect2f& b) {
    const float inter = (a & b).area();
    return inter / (a.area() + b.area() - inter);
}

// A still blob in the zone becomes a region once its track has 5 entries in
// place; the region is reported for 1.4 s of frame time, and a new entry
// with a new id follows after it expired.
TEST(CargoSegmentationTest, StillBlobBecomesARegion) {
    Stream stream(cv::Size(320, 180));
    stream.learn();
    const cv::Rect cargo(150, 100, 24, 24);
    const cv::Mat scene = stream.withBoxes({cargo});
    std::vector<std::vector<CargoRegion>> calls;
    for (int i = 0; i < 12; ++i) calls.push_back(stream.run(scene));

    int first = -1;
    for (int i = 0; i < static_cast<int>(calls.size()) && first < 0; ++i) {
        if (!calls[i].empty()) first = i;
    }
    ASSERT_GE(first, 4) << "a track needs 5 entries";
    ASSERT_LE(first, 6);
    ASSERT_EQ(calls[first].size(), 1u);
    const CargoRegion region = calls[first][0];
    EXPECT_GT(iou(region.box, cv::Rect2f(cargo)), 0.5) << region.box;
    EXPECT_EQ(region.id.size(), 36u);
    // Reported while younger than 1.4 s (0 and 0.75 s), then erased; the
    // expired entry still blocks a new one in the call that erases it.
    ASSERT_EQ(calls[first + 1].size(), 1u);
    EXPECT_EQ(calls[first + 1][0].id, region.id);
    EXPECT_DOUBLE_EQ(calls[first + 1][0].time, region.time);
    EXPECT_TRUE(calls[first + 2].empty());
    ASSERT_EQ(calls[first + 3].size(), 1u);
    EXPECT_NE(calls[first + 3][0].id, region.id);
    EXPECT_GT(calls[first + 3][0].time, region.time);
    // A blob standing for long keeps a bounded track history.
    ASSERT_EQ(stream.segmentation.tracker().tracks().size(), 1u);
    EXPECT_EQ(stream.segmentation.tracker().tracks()[0].history.size(), 8u);
}

// A blob that keeps moving, a blob under a confident detection and a blob
// outside every zone give no region; the same blob under an unsure detection
// (score 0.5) does.
TEST(CargoSegmentationTest, MovingCoveredOrOutsideBlobsGiveNoRegion) {
    const cv::Rect cargo(150, 100, 24, 24);
    struct Case {
        const char* name;
        int stepPx;
        float detectionScore;  // 0: no detection
        bool outsideZone;
        bool expectRegion;
    };
    const std::vector<Case> cases = {
        {"still", 0, 0.0f, false, true},
        {"moving", 6, 0.0f, false, false},
        {"under a confident detection", 0, 0.9f, false, false},
        {"under an unsure detection", 0, 0.5f, false, true},
        {"outside the zones", 0, 0.0f, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream stream(cv::Size(320, 180));
        if (c.outsideZone) stream.segmentation.zones() = {zoneOf(cv::Rect(0, 0, 100, 180))};
        stream.learn();
        DetectionHistory history;
        bool anyRegion = false;
        for (int i = 0; i < 12; ++i) {
            const cv::Rect box = cargo + cv::Point(c.stepPx * i, 0);
            if (c.detectionScore > 0) {
                history.push_back({detection(cv::Rect2f(box.x + 4, box.y - 20, 30, 30), ObjectClass::Car,
                                             c.detectionScore)});
                if (history.size() > 7) history.pop_front();
            }
            anyRegion = anyRegion || !stream.run(stream.withBoxes({box}), history).empty();
        }
        EXPECT_EQ(anyRegion, c.expectRegion);
    }
}

// More than 100 counted components (outside the zones too) pause the tracking
// for 450 frame numbers and remove all tracks; exactly 100 do not.
TEST(CargoSegmentationTest, CrowdedFramesPauseTheTracking) {
    const auto grid = [](int count) {
        std::vector<cv::Rect> boxes;
        for (int i = 0; i < count; ++i) boxes.emplace_back(10 + 44 * (i % 11), 50 + 44 * (i / 11), 16, 16);
        return boxes;
    };
    for (const int count : {100, 101}) {
        SCOPED_TRACE(count);
        Stream stream(cv::Size(480, 480));
        stream.segmentation.zones() = {zoneOf(cv::Rect(0, 0, 480, 40))};  // no blob lies in it
        stream.learn();
        const cv::Mat crowded = stream.withBoxes(grid(count));
        stream.run(crowded);  // the change itself is motion: masked
        const uint64_t frameNum = stream.nextFrameNum();
        stream.run(crowded);
        EXPECT_EQ(stream.segmentation.paused(), count > 100);
        if (count > 100) {
            EXPECT_EQ(stream.segmentation.resumeFrameNum(), frameNum + 450);
        }
    }
}

TEST(CargoSegmentationTest, PauseRemovesTracksAndHoldsForItsFrames) {
    Stream stream(cv::Size(480, 480));
    stream.learn();
    const cv::Rect cargo(240, 450, 24, 24);
    for (int i = 0; i < 3; ++i) stream.run(stream.withBoxes({cargo}));
    ASSERT_FALSE(stream.segmentation.tracker().tracks().empty());

    std::vector<cv::Rect> crowd = {cargo};
    for (int i = 0; i < 110; ++i) crowd.emplace_back(10 + 44 * (i % 11), 10 + 44 * (i / 11), 16, 16);
    const cv::Mat crowded = stream.withBoxes(crowd);
    stream.run(crowded);
    stream.run(crowded);
    ASSERT_TRUE(stream.segmentation.paused());
    EXPECT_TRUE(stream.segmentation.tracker().tracks().empty());
    const uint64_t resume = stream.segmentation.resumeFrameNum();

    // Back to the single blob: paused (no tracking, no regions) until the
    // frame number reaches the resume point.
    while (stream.nextFrameNum() < resume) {
        EXPECT_TRUE(stream.run(stream.withBoxes({cargo})).empty());
        EXPECT_TRUE(stream.segmentation.paused());
        EXPECT_TRUE(stream.segmentation.tracker().tracks().empty());
    }
    stream.run(stream.withBoxes({cargo}));
    EXPECT_FALSE(stream.segmentation.paused());
}

// The motion mask marks the detections of the newest frame: a car by its box,
// a person by its box widened by 8 % a side and by the ground around its feet
// (three box widths wide, one and a half high, from the bottom square down).
TEST(CargoSegmentationTest, MotionMaskCoversTheNewestDetections) {
    Stream stream(cv::Size(640, 360));
    const cv::Mat still = stream.background();
    DetectionHistory history;
    history.push_back({detection(cv::Rect2f(20, 20, 40, 40), ObjectClass::Car, 0.9f)});  // older frame: ignored
    history.push_back({detection(cv::Rect2f(200, 100, 40, 80), ObjectClass::Person, 0.9f),
                       detection(cv::Rect2f(500, 200, 60, 30), ObjectClass::Car, 0.3f)});
    stream.run(still, history);
    stream.run(still, history);

    cv::Mat expected = cv::Mat::zeros(180, 320, CV_8UC1);
    expected(cv::Rect(80, 70, 60, 30)).setTo(255);   // around the feet: half-scale box (100, 50, 20, 40)
    expected(cv::Rect(98, 50, 23, 40)).setTo(255);   // (98.4, 50, 23.2, 40) rounded
    expected(cv::Rect(250, 100, 30, 15)).setTo(255);  // the car, whatever its score
    const cv::Mat& mask = stream.segmentation.motionMask();
    ASSERT_EQ(mask.size(), expected.size());
    EXPECT_EQ(cv::countNonZero(mask != expected), 0);
}

// An 854 x 480 stream works at 427 x 240: a detection box reaching the right
// edge rounds to one pixel beyond the image unless it is rounded before it
// is cut.
TEST(CargoSegmentationTest, OddWorkingSizeRunsWithoutError) {
    Stream stream(cv::Size(854, 480));
    DetectionHistory history;
    history.push_back({detection(cv::Rect2f(3, 100, 851, 100), ObjectClass::Car, 0.9f),
                       detection(cv::Rect2f(820, 300, 34, 90), ObjectClass::Person, 0.9f)});
    for (int i = 0; i < 3; ++i) {
        ASSERT_NO_THROW(stream.run(stream.withBoxes({cv::Rect(400, 380, 20, 20)}), history));
    }
    const cv::Mat& mask = stream.segmentation.motionMask();
    ASSERT_EQ(mask.size(), cv::Size(427, 240));
    EXPECT_EQ(mask.at<uchar>(60, 426), 255);
    EXPECT_EQ(mask.at<uchar>(60, 1), 0);  // (1.5, 50, 425.5, 50) rounds to x 2
}

// A frame of another size starts the segmentation again with one warning:
// that frame is only stored, tracks and regions are gone.
TEST(CargoSegmentationTest, FrameSizeChangeStartsAgain) {
    auto sink = std::make_shared<an::test::CaptureSink>();
    Stream stream(cv::Size(320, 180), an::test::captureLogger(sink, "s1"));
    stream.learn(10);
    const cv::Rect cargo(150, 100, 24, 24);
    for (int i = 0; i < 3; ++i) stream.run(stream.withBoxes({cargo}));
    ASSERT_FALSE(stream.segmentation.tracker().tracks().empty());

    cv::Mat larger;
    cv::resize(stream.withBoxes({cargo}), larger, cv::Size(400, 226));
    EXPECT_TRUE(stream.run(larger).empty());
    EXPECT_TRUE(stream.segmentation.tracker().tracks().empty());
    EXPECT_EQ(stream.segmentation.current().size(), cv::Size(200, 113));
    for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(stream.run(larger));
    const auto warnings = an::test::linesWith(*sink, spdlog::level::warn, "frame size changed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("320x180"), std::string::npos);
    EXPECT_NE(warnings[0].find("400x226"), std::string::npos);
}

// What the analytic calls when it starts again itself: tracks, pause and
// images are dropped, and the next frame, of any size, is only stored,
// without the size-change warning.
TEST(CargoSegmentationTest, RestartDropsEverythingButTheZones) {
    auto sink = std::make_shared<an::test::CaptureSink>();
    Stream stream(cv::Size(480, 480), an::test::captureLogger(sink, "s1"));
    stream.learn(10);
    const cv::Rect cargo(240, 400, 24, 24);
    for (int i = 0; i < 3; ++i) stream.run(stream.withBoxes({cargo}));
    std::vector<cv::Rect> crowd;
    for (int i = 0; i < 110; ++i) crowd.emplace_back(10 + 44 * (i % 11), 10 + 44 * (i / 11), 16, 16);
    stream.run(stream.withBoxes(crowd));
    stream.run(stream.withBoxes(crowd));
    ASSERT_TRUE(stream.segmentation.paused());

    stream.segmentation.restart();
    EXPECT_FALSE(stream.segmentation.paused());
    EXPECT_EQ(stream.segmentation.resumeFrameNum(), 0u);
    EXPECT_TRUE(stream.segmentation.current().empty());
    EXPECT_EQ(stream.segmentation.zones().size(), 1u);
    cv::Mat smaller;
    cv::resize(stream.background(), smaller, cv::Size(240, 240));
    EXPECT_TRUE(stream.run(smaller).empty());
    EXPECT_TRUE(stream.segmentation.motionMask().empty());
    EXPECT_EQ(stream.segmentation.current().size(), cv::Size(120, 120));
    stream.run(smaller);
    EXPECT_EQ(stream.segmentation.motionMask().size(), cv::Size(120, 120));
    EXPECT_TRUE(an::test::linesWith(*sink, spdlog::level::warn, "frame size changed").empty());
}

TEST(CargoSegmentationTest, FirstCallOnlyStoresTheImage) {
    Stream stream(cv::Size(64, 36));
    EXPECT_TRUE(stream.run(stream.background()).empty());
    EXPECT_EQ(stream.segmentation.current().size(), cv::Size(32, 18));
    EXPECT_TRUE(stream.segmentation.motionMask().empty());
    stream.run(stream.background());
    EXPECT_EQ(stream.segmentation.motionMask().size(), cv::Size(32, 18));
}

// A frame too small to keep a pixel at the working scale gives no regions and
// leaves the segmentation as it was; a frame without pixels fails with the
// frame's own error and changes nothing either.
TEST(CargoSegmentationTest, FramesWithoutWorkingPixelsChangeNothing) {
    Stream stream(cv::Size(64, 36));
    stream.run(stream.background());
    const auto tiny = an::test::FrameBuilder(cv::Mat(1, 1, CV_8UC1, cv::Scalar(7))).number(9).build();
    EXPECT_TRUE(stream.segmentation.findStaticRegions(tiny, {}).empty());
    EXPECT_EQ(stream.segmentation.current().size(), cv::Size(32, 18));
    const auto empty = an::test::FrameBuilder::empty().number(18).build();
    EXPECT_THROW(stream.segmentation.findStaticRegions(empty, {}), std::runtime_error);
    EXPECT_EQ(stream.segmentation.current().size(), cv::Size(32, 18));
    stream.run(stream.background());  // no size change on the way: the motion mask follows
    EXPECT_EQ(stream.segmentation.motionMask().size(), cv::Size(32, 18));
}

BoxTrack trackThrough(const std::vector<cv::Point2f>& topLefts, int missed = 0) {
    BoxTrack track;
    track.missed = missed;
    for (const cv::Point2f& p : topLefts) {
        BoxTrackEntry entry;
        entry.box = cv::Rect2f(p.x, p.y, 30, 30);
        track.history.push_back(entry);
    }
    return track;
}

TEST(CargoSegmentationTest, StillTrackTests) {
    struct Case {
        const char* name;
        BoxTrack track;
        bool moved;
        bool still;
    };
    const cv::Point2f p(100, 100);
    const std::vector<Case> cases = {
        {"five in place", trackThrough({p, p, p, p, p}), false, true},
        {"four in place", trackThrough({p, p, p, p}), false, false},
        {"missed in the last update", trackThrough({p, p, p, p, p}, 1), false, false},
        {"moved 1.9 px", trackThrough({p, p, p, p + cv::Point2f(1.9f, 0), p + cv::Point2f(1.9f, 0)}), false, true},
        {"moved 2 px", trackThrough({p, p, p, p, p + cv::Point2f(0, 2)}), true, false},
        {"moved 2 px and back", trackThrough({p, p, p + cv::Point2f(0, 2), p, p}), true, false},
        {"moved long ago", trackThrough({p + cv::Point2f(40, 0), p, p, p, p}), false, true},
        {"two entries", trackThrough({p, p + cv::Point2f(9, 9)}), false, false},
    };
    CargoSegmentation segmentation(0.5f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(an::core::trackHasMoved(c.track), c.moved);
        EXPECT_EQ(segmentation.isStaticTrack(c.track, {}), c.still);
    }
    DetectionHistory history{{detection(cv::Rect2f(125, 125, 10, 10), ObjectClass::Person, 0.8f)}, {}};
    EXPECT_FALSE(segmentation.isStaticTrack(cases[0].track, history));
}

TEST(CargoSegmentationTest, RecentDetectionOverlap) {
    const cv::Rect2f box(100, 100, 20, 20);
    struct Case {
        const char* name;
        DetectionHistory history;
        bool overlaps;
    };
    const std::vector<Case> cases = {
        {"empty history", {}, false},
        {"confident, inside", {{detection({110, 110, 50, 50}, ObjectClass::Car, 0.51f)}}, true},
        {"score exactly 0.5", {{detection({110, 110, 50, 50}, ObjectClass::Car, 0.5f)}}, false},
        {"touching edge only", {{detection({120, 100, 50, 50}, ObjectClass::Car, 0.9f)}}, false},
        {"in the oldest frame", {{detection({90, 90, 20, 20}, ObjectClass::Bicycle, 0.9f)}, {}, {}}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(an::core::overlapsRecentDetection(box, c.history), c.overlaps) << c.name;
    }
}

}  // namespace
