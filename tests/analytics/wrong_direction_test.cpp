// The wrong-direction analytic: refused parameters, the begin and end events
// of a wrong-way driver, the lanes it is reported for, the box-share
// threshold, the watched classes, the event image and the bookkeeping of
// tracks that go away.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "src/core/frame/mat_core.h"
#include "src/core/modules/common/drawing.h"
#include "src/core/modules/common/geometry.h"
#include "src/core/modules/wrong_direction/wrong_direction_analytic.h"
#include "support/analytics_kit.h"

namespace {

using an::core::ObjectClass;
using an::core::RoadLane;
using an::core::TrackMetainfo;
using an::core::WrongDirectionAnalytic;
using an::core::WrongDirectionParams;
using an::test::AnalyticRunner;
using an::test::EventPtr;
using an::test::FrameBuilder;
using an::test::FrameClock;
using an::test::FramePtr;
using an::test::ScriptedTrack;
using an::v1::AnalyticEventType;

const cv::Size kSize(640, 480);
const FrameClock kClock = FrameClock::zeroBased(25);
const cv::Point2f kRight(1, 0);

RoadLane rectLane(const std::string& id, const cv::Rect2f& r, cv::Point2f direction = kRight) {
    return an::test::rectLane(id, r, direction);
}

WrongDirectionParams params(std::vector<RoadLane> lanes, float portion = 0.05f, float minAngle = 150.0f,
                            std::unordered_set<int32_t> classes = {0}) {
    WrongDirectionParams p;
    p.lanes = std::move(lanes);
    p.boxAreaPortionInsideLaneForEventRaise = portion;
    p.minAngle = minAngle;
    p.objectClasses = std::move(classes);
    return p;
}

// A car that drives left (against lanes pointing right) at 4 px a frame,
// 18 km/h under the kit's 20 px/m calibration.
ScriptedTrack leftDriver(uint64_t id = 7, cv::Rect2f box = {560, 200, 60, 40}, cv::Point2f velocity = {-4, 0}) {
    ScriptedTrack car(id, box, velocity);
    car.clock(kClock).measuredWith(an::test::pixelCalibration());
    return car;
}

class Scene {
public:
    explicit Scene(const WrongDirectionParams& p, bool images = false) {
        analytic_ = &runner_.adopt(std::make_shared<WrongDirectionAnalytic>(
            runner_.analyticId(), runner_.eventQueue(), images ? 1 : 0, p, runner_.logger()));
    }

    // Frames of one size share the pixels of one builder, as a host's frames
    // share its memory (a fresh picture per frame would cost more than the
    // analytic).
    FramePtr frame(uint64_t n, std::vector<TrackMetainfo> tracks, std::optional<uint64_t> ms = std::nullopt,
                   cv::Size size = kSize) {
        if (!builder_ || builderSize_ != size) {
            builder_.emplace(size, cv::Scalar(40, 40, 40));
            builder_->calibration(an::test::pixelCalibration());
            builderSize_ = size;
        }
        builder_->at(n, kClock).tracks(std::move(tracks));
        if (ms) builder_->timeMs(*ms);
        return builder_->build();
    }
    // The scripted tracks on frames [from, to]; returns the frame numbers of the events.
    std::vector<std::pair<uint64_t, EventPtr>> run(const std::vector<ScriptedTrack>& tracks, uint64_t from,
                                                   uint64_t to) {
        std::vector<std::pair<uint64_t, EventPtr>> raised;
        for (uint64_t n = from; n <= to; ++n) {
            for (EventPtr& e : runner_.process(frame(n, an::test::recordsAt(tracks, n)))) raised.emplace_back(n, e);
        }
        return raised;
    }
    std::vector<EventPtr> process(FramePtr f) { return runner_.process(std::move(f)); }

    AnalyticRunner& runner() { return runner_; }
    WrongDirectionAnalytic& analytic() { return *analytic_; }

private:
    AnalyticRunner runner_;
    WrongDirectionAnalytic* analytic_ = nullptr;
    std::optional<FrameBuilder> builder_;
    cv::Size builderSize_;
};

std::vector<std::string> zoneIds(const an::v1::AnalyticEvent& event) {
    std::vector<std::string> ids;
    for (const auto& zone : event.zones) ids.push_back(zone.zoneId);
    return ids;
}

TEST(WrongDirectionParameters, RangesAreCheckedAngleFirst) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float minAngle;
        float portion;
        const char* error;  // null: accepted
    };
    const char* angleError = "minAngle should be in range (0, 360)";
    const char* portionError = "boxAreaPortionInsideLaneForEventRaise should be in range [0, 1]";
    const std::vector<Case> cases = {
        {0.0f, 0.0f, nullptr},        {360.0f, 1.0f, nullptr},     {150.0f, 0.05f, nullptr},
        {-0.5f, 0.5f, angleError},    {360.5f, 0.5f, angleError},  {nan, 0.5f, angleError},
        {150.0f, -0.1f, portionError}, {150.0f, 1.5f, portionError}, {150.0f, nan, portionError},
        {400.0f, 2.0f, angleError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.minAngle) + " / " + std::to_string(c.portion));
        AnalyticRunner runner;
        const auto make = [&] {
            WrongDirectionAnalytic(runner.analyticId(), runner.eventQueue(), 0,
                                   params({rectLane("road", {0, 0, 640, 480})}, c.portion, c.minAngle),
                                   runner.logger());
        };
        if (c.error == nullptr) {
            EXPECT_NO_THROW(make());
        } else {
            try {
                make();
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
    }
}

TEST(WrongDirectionParameters, TheHostBlockDefaultsReachTheAnalyticBlock) {
    const WrongDirectionParams internal;
    const an::v1::WrongDirectionSettings host;
    EXPECT_EQ(internal.minAngle, host.minAngle);
    EXPECT_EQ(internal.boxAreaPortionInsideLaneForEventRaise, host.boxAreaPortionInsideLaneForEventRaise);
    EXPECT_EQ(internal.minAngle, 150.0f);
    EXPECT_EQ(internal.boxAreaPortionInsideLaneForEventRaise, 0.05f);
}

TEST(WrongDirectionEvents, AWrongWayDriverGetsOneBeginAndAnEndMoreThanTwoAndAHalfSecondsAfterItLeft) {
    Scene scene(params({rectLane("road", {0, 0, 640, 480})}));
    const ScriptedTrack car = leftDriver();
    const auto raised = scene.run({car}, 0, 60);
    ASSERT_EQ(raised.size(), 1u);
    const auto& [beginFrame, begin] = raised[0];
    EXPECT_LT(beginFrame, 20u) << "flagged once a second of its history voted";
    EXPECT_EQ(begin->type, AnalyticEventType::WrongDirectionEvent);
    EXPECT_EQ(begin->state, an::v1::kEventStateBegin);
    EXPECT_EQ(begin->beginEventId, begin->eventId);
    EXPECT_EQ(begin->eventKind, 0);
    EXPECT_EQ(begin->analyticId, scene.runner().analyticId());
    EXPECT_EQ(begin->frameNum, beginFrame);
    EXPECT_EQ(begin->timestampMs, kClock.ms(beginFrame));
    EXPECT_TRUE(begin->trajectory.empty());
    EXPECT_EQ(begin->box, car.boxAt(beginFrame));
    EXPECT_EQ(begin->objectValue, 180);
    EXPECT_EQ(zoneIds(*begin), std::vector<std::string>{"road"});
    EXPECT_FALSE(begin->hasFrame);
    EXPECT_EQ(begin->objectCode, 8);
    EXPECT_EQ(begin->objectCategory, 8);
    EXPECT_EQ(begin->objectVehicleClass, 100);

    // Gone from frame 61 on (time 2440 ms): 2.5 s later exactly nothing ends.
    EXPECT_TRUE(scene.process(scene.frame(61, {})).empty());
    EXPECT_TRUE(scene.process(scene.frame(62, {}, 2440 + 2500)).empty());
    const auto ended = scene.process(scene.frame(63, {}, 2440 + 2501));
    ASSERT_EQ(ended.size(), 1u);
    const EventPtr& end = ended[0];
    EXPECT_EQ(end->state, an::v1::kEventStateEnd);
    EXPECT_EQ(end->beginEventId, begin->eventId);
    EXPECT_NE(end->eventId, begin->eventId);
    EXPECT_EQ(end->frameNum, 63u);
    EXPECT_EQ(end->box, car.boxAt(60));
    EXPECT_EQ(end->objectValue, 180);
    EXPECT_EQ(zoneIds(*end), std::vector<std::string>{"road"});
    // One point per frame on which the box moved off the last point (IoU
    // below 0.9: 4 px a frame on a 60 px box makes every other frame), frame
    // numbers for times, the first one the frame of the begin.
    ASSERT_GE(end->trajectory.size(), 2u);
    EXPECT_EQ(end->trajectory.front().time, beginFrame);
    EXPECT_EQ(end->trajectory.front().box, car.boxAt(beginFrame));
    for (std::size_t i = 1; i < end->trajectory.size(); ++i) {
        EXPECT_LT(an::core::rectIoU(end->trajectory[i - 1].box, end->trajectory[i].box), 0.9f);
        EXPECT_GT(end->trajectory[i].time, end->trajectory[i - 1].time);
    }
    EXPECT_TRUE(scene.analytic().wrongWayRecords().empty());
    EXPECT_TRUE(an::test::pairEvents(scene.runner().events()).complete());
}

TEST(WrongDirectionEvents, TheFlagsStayInTheAnalyticsOwnCopies) {
    Scene scene(params({rectLane("road", {0, 0, 640, 480})}));
    const ScriptedTrack car = leftDriver();
    for (uint64_t n = 0; n <= 30; ++n) {
        const FramePtr frame = scene.frame(n, an::test::recordsAt({car}, n));
        scene.process(frame);
        for (const TrackMetainfo& t : frame->metainfo_.allTracks_) EXPECT_EQ(t.analyticFlags, 0);
        for (const TrackMetainfo& t : frame->metainfo_.vehicleTracks_) EXPECT_EQ(t.analyticFlags, 0);
    }
    EXPECT_EQ(scene.analytic().wrongWayRecords().size(), 1u);
}

TEST(WrongDirectionEvents, WrongWayMovementSeenAgainKeepsTheEventOpen) {
    Scene scene(params({rectLane("road", {0, 0, 640, 480})}));
    const ScriptedTrack car = leftDriver();
    ASSERT_EQ(scene.run({car}, 0, 30).size(), 1u);
    // Two seconds without the car, then it is back, still driving the wrong way.
    for (uint64_t n = 31; n <= 80; ++n) EXPECT_TRUE(scene.process(scene.frame(n, {})).empty()) << n;
    EXPECT_TRUE(scene.run({car}, 81, 120).empty());
    // A driver going the right way never opens one.
    Scene right(params({rectLane("road", {0, 0, 640, 480})}));
    EXPECT_TRUE(right.run({leftDriver(7, {20, 200, 60, 40}, {4, 0})}, 0, 100).empty());
}

TEST(WrongDirectionEvents, ASecondLaneIsReportedOnlyAfterTheFirstEventEnded) {
    // Lanes side by side; the car drives left through "east" into "west",
    // stands still for three seconds in "west", then drives on.
    Scene scene(params({rectLane("west", {0, 0, 320, 480}), rectLane("east", {320, 0, 320, 480})}));
    ScriptedTrack car = leftDriver(7, {560, 200, 60, 40}, {-4, 0});
    car.then(70, {0, 0}).then(150, {-4, 0});
    std::vector<std::pair<uint64_t, EventPtr>> raised = scene.run({car}, 0, 200);
    ASSERT_EQ(raised.size(), 3u);
    EXPECT_EQ(raised[0].second->state, an::v1::kEventStateBegin);
    EXPECT_EQ(zoneIds(*raised[0].second), std::vector<std::string>{"east"});
    EXPECT_LT(raised[0].first, 30u);
    // Into "west" at frame 68 (its anchor crosses x = 320): nothing new while open.
    EXPECT_EQ(raised[1].second->state, an::v1::kEventStateEnd);
    EXPECT_GT(raised[1].first, 70u + 62u);
    EXPECT_EQ(raised[1].second->beginEventId, raised[0].second->eventId);
    EXPECT_EQ(raised[2].second->state, an::v1::kEventStateBegin);
    EXPECT_GT(raised[2].first, 150u);
    EXPECT_EQ(zoneIds(*raised[2].second), std::vector<std::string>{"west"});
    EXPECT_EQ(scene.analytic().reportedLanes().at(7), (std::set<std::string>{"east", "west"}));
}

TEST(WrongDirectionEvents, TheShareOfTheBoxInTheLaneMustReachTheThreshold) {
    // The lane holds the lower half of the car's 40 px box: a share of 0.5.
    struct Case {
        float threshold;
        bool raised;
    };
    for (const Case& c : {Case{0.5f, true}, Case{0.51f, false}, Case{0.0f, true}, Case{1.0f, false}}) {
        SCOPED_TRACE(c.threshold);
        Scene scene(params({rectLane("lower", {0, 220, 640, 260})}, c.threshold));
        const auto raised = scene.run({leftDriver()}, 0, 40);
        EXPECT_EQ(raised.size(), c.raised ? 1u : 0u);
        EXPECT_FLOAT_EQ(scene.analytic().portionInfo().at(7).at("lower").maxPortion, 0.5f);
    }
}

TEST(WrongDirectionEvents, TheClassSetChoosesTheTracksAndAnEmptySetTakesEveryClass) {
    struct Case {
        std::unordered_set<int32_t> classes;
        ObjectClass trackClass;
        bool raised;
    };
    const std::vector<Case> cases = {
        {{0}, ObjectClass::Car, true},
        {{0}, ObjectClass::Motorcycle, false},
        {{0, 4}, ObjectClass::Motorcycle, true},
        {{}, ObjectClass::Person, true},
        {{2}, ObjectClass::Car, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(an::core::objectClassName(an::core::toInt(c.trackClass)));
        Scene scene(params({rectLane("road", {0, 0, 640, 480})}, 0.05f, 150.0f, c.classes));
        ScriptedTrack track = leftDriver();
        track.ofClass(c.trackClass);
        EXPECT_EQ(scene.run({track}, 0, 40).size(), c.raised ? 1u : 0u);
    }
}

TEST(WrongDirectionEvents, ALongDirectionVectorVotesAsAShortOneOfTheSameWay) {
    // Cars driving left and a little up; the default minimum angle of 150
    // (votes from 142 degrees on). Against [1, 1] the first drives at 149
    // degrees, against [1, 0] the second at 152: both wrong, whatever the
    // length of the lane's vector.
    struct Case {
        cv::Point2f velocity;
        cv::Point2f direction;
        bool raised;
    };
    const std::vector<Case> cases = {
        {{-4, -1}, {1, 1}, true},
        {{-4, -1}, {3e38f, 3e38f}, true},
        {{-4, -1}, {std::numeric_limits<float>::max(), std::numeric_limits<float>::max()}, true},
        {{-4, -1}, {1e-40f, 1e-40f}, true},
        {{-4, -2.1f}, {1, 0}, true},
        {{-4, -2.1f}, {3e38f, 0}, true},
        {{4, 1}, {3e38f, 3e38f}, false},  // the right way
    };
    std::optional<int32_t> reportedAngle;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "velocity " << c.velocity << ", direction " << c.direction);
        Scene scene(params({rectLane("road", {0, 0, 640, 480}, c.direction)}));
        const cv::Rect2f start = c.velocity.x < 0 ? cv::Rect2f(560, 300, 60, 40) : cv::Rect2f(20, 100, 60, 40);
        const auto raised = scene.run({leftDriver(7, start, c.velocity)}, 0, 40);
        EXPECT_EQ(raised.size(), c.raised ? 1u : 0u);
        if (raised.size() == 1 && c.velocity == cv::Point2f(-4, -1)) {
            // The angle the event reports is the same too.
            if (!reportedAngle) reportedAngle = raised[0].second->objectValue;
            EXPECT_EQ(raised[0].second->objectValue, *reportedAngle);
        }
    }
}

TEST(WrongDirectionEvents, NothingWithoutLanesAndNothingForTracksWithoutHistory) {
    Scene noLanes(params({}));
    EXPECT_TRUE(noLanes.run({leftDriver()}, 0, 40).empty());
    EXPECT_TRUE(noLanes.analytic().portionInfo().empty());

    Scene scene(params({rectLane("road", {0, 0, 640, 480})}));
    TrackMetainfo bare(9, 0);
    for (uint64_t n = 0; n < 5; ++n) EXPECT_TRUE(scene.process(scene.frame(n, {bare})).empty());
    EXPECT_TRUE(scene.analytic().portionInfo().empty());
}

TEST(WrongDirectionEvents, NormalisedLanesAreMeasuredOnTheSizeOfEachFrame) {
    // The lower half of the frame, whatever its size.
    RoadLane lower("lower", {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, {{0, 0.5f}, {1, 0.5f}, {1, 1}, {0, 1}}, true, kRight);
    Scene scene(params({lower}));
    TrackMetainfo first = *ScriptedTrack(1, {100, 300, 60, 40}, {0, 0}).recordAt(0);
    scene.process(scene.frame(0, {first}, std::nullopt, {640, 480}));
    EXPECT_FLOAT_EQ(scene.analytic().portionInfo().at(1).at("lower").maxPortion, 1.0f);
    // At 1280 x 960 the same box lies in the upper half.
    TrackMetainfo second = *ScriptedTrack(2, {100, 300, 60, 40}, {0, 0}).recordAt(1);
    scene.process(scene.frame(1, {second}, std::nullopt, {1280, 960}));
    EXPECT_FLOAT_EQ(scene.analytic().portionInfo().at(2).at("lower").maxPortion, 0.0f);
}

TEST(WrongDirectionEvents, AnUnseenTrackIsForgottenAfter26FramesAndStartsAfresh) {
    Scene scene(params({rectLane("road", {0, 0, 640, 480})}));
    const ScriptedTrack car = leftDriver();
    ASSERT_EQ(scene.run({car}, 0, 30).size(), 1u);
    for (uint64_t n = 31; n <= 55; ++n) scene.process(scene.frame(n, {}));
    EXPECT_EQ(scene.analytic().portionInfo().count(7), 1u) << "25 frames after";
    EXPECT_EQ(scene.analytic().reportedLanes().count(7), 1u);
    scene.process(scene.frame(56, {}));
    EXPECT_EQ(scene.analytic().portionInfo().count(7), 0u) << "26 frames after";
    EXPECT_EQ(scene.analytic().reportedLanes().count(7), 0u);
    // Its event ends 2.5 s after it went (frame 31 at 1240 ms), and the same
    // id driving the wrong way again gets a new one for the same lane.
    std::vector<EventPtr> raised;
    for (uint64_t n = 57; n <= 100; ++n) {
        for (EventPtr& e : scene.process(scene.frame(n, {}))) raised.push_back(e);
    }
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0]->state, an::v1::kEventStateEnd);
    EXPECT_EQ(raised[0]->frameNum, 94u);  // 3760 ms - 1240 ms = 2.52 s
    ScriptedTrack again = leftDriver(7, {560, 200, 60, 40});
    again.from(101);
    const auto second = scene.run({again}, 101, 140);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].second->state, an::v1::kEventStateBegin);
}

TEST(WrongDirectionImages, BeginAndEndCarryAnAnnotatedCopyOfTheFrame) {
    const RoadLane lane = rectLane("carriageway-north", {0, 0, 640, 480});
    Scene scene(params({lane}), true);
    const ScriptedTrack car = leftDriver();
    std::vector<std::pair<uint64_t, EventPtr>> raised;
    FramePtr beginFrame;
    for (uint64_t n = 0; n <= 40 && raised.empty(); ++n) {
        FramePtr frame = scene.frame(n, an::test::recordsAt({car}, n));
        for (EventPtr& e : scene.process(frame)) raised.emplace_back(n, e);
        beginFrame = frame;
    }
    ASSERT_EQ(raised.size(), 1u);
    const EventPtr& begin = raised[0].second;
    ASSERT_TRUE(begin->hasFrame);
    EXPECT_EQ(begin->frame.format, an::v1::ImageFormat::BGR);

    cv::Mat expected = beginFrame->getBgrMat().clone();
    an::core::drawClosedPolygon(expected, lane.points, {255, 239, 0}, 1);
    cv::arrowedLine(expected, cv::Point(320, 240), cv::Point(440, 240), {255, 239, 0}, 2, cv::LINE_8, 0, 0.1);
    const cv::Rect2f box = car.boxAt(raised[0].first);
    const cv::Rect rounded(cvRound(box.x), cvRound(box.y), cvRound(box.width), cvRound(box.height));
    an::core::drawRect(expected, rounded, {21, 212, 87});
    an::core::drawLabel(expected, "IN_AREA (lane:carri...) Car", {21, 212, 87}, rounded.tl() + cv::Point(0, 8), 0.5,
                        {255, 255, 255});
    const cv::Mat image = an::core::MatCore(begin->frame).mat;
    ASSERT_EQ(image.size(), kSize);
    EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0);
    // The frame itself is left as it was.
    EXPECT_EQ(cv::norm(beginFrame->getBgrMat(), cv::Mat(kSize, CV_8UC3, cv::Scalar(40, 40, 40)), cv::NORM_INF), 0.0);

    for (uint64_t n = 41; n <= 120; ++n) {
        for (EventPtr& e : scene.process(scene.frame(n, {}))) raised.emplace_back(n, e);
    }
    ASSERT_EQ(raised.size(), 2u);
    const EventPtr& end = raised[1].second;
    ASSERT_TRUE(end->hasFrame);
    const cv::Mat endImage = an::core::MatCore(end->frame).mat;
    // The end's label starts "OUT_AREA (": inside its background the image
    // holds what that label alone gives.
    const cv::Rect2f last = end->box;
    const cv::Point labelOrigin(cvRound(last.x), cvRound(last.y) + 8);
    const auto labelArea = [&](const std::string& text) {
        int baseline = 0;
        const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 0.45, 1, &baseline);
        cv::Mat alone(kSize, CV_8UC3, cv::Scalar(40, 40, 40));
        an::core::drawLabel(alone, text, {21, 212, 87}, labelOrigin, 0.5, {255, 255, 255});
        const cv::Rect inner = cv::Rect(labelOrigin.x + 1, labelOrigin.y - size.height + 1, size.width - 1,
                             size.height + baseline - 1) & cv::Rect(cv::Point(), kSize);
        return cv::norm(alone(inner), endImage(inner), cv::NORM_INF);
    };
    EXPECT_EQ(labelArea("OUT_AREA (lane:carri...) Car"), 0.0);
    EXPECT_GT(labelArea("IN_AREA (lane:carri...) Car"), 0.0);
    // The trajectory's dots (radius 6, colour (252, 132, 3)) sit on the box centres.
    const cv::Rect2f p0 = end->trajectory.front().box;
    const cv::Point c0(cvRound(p0.x) + cvRound(p0.width) / 2, cvRound(p0.y) + cvRound(p0.height) / 2);
    EXPECT_EQ(endImage.at<cv::Vec3b>(c0 + cv::Point(0, 3)), cv::Vec3b(252, 132, 3));
}

TEST(WrongDirectionImages, TheArrowOfALongDirectionPointsItsWay) {
    // 120 times the vector from the middle of the lane, (320, 240): a long
    // vector's arrow runs out of the image the way it points, and one too
    // long for a float to hold 120 times is drawn all the same.
    struct Case {
        cv::Point2f direction;
        cv::Point along;    // on the arrow's line
        cv::Point against;  // the other way from the middle
    };
    const std::vector<Case> cases = {
        {{1, 0}, {400, 240}, {240, 240}},
        {{1e8f, 0}, {620, 240}, {20, 240}},
        {{-1e30f, 0}, {20, 240}, {620, 240}},
        {{3e38f, 3e38f}, {460, 380}, {180, 100}},
        {{1, 1}, {360, 280}, {280, 200}},
    };
    const cv::Vec3b lane(255, 239, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "direction " << c.direction);
        // The car drives at right angles to every direction here, so that
        // it is flagged: lanes pointing up (0, -1) are not among them.
        Scene scene(params({rectLane("road", {0, 0, 640, 480}, c.direction)}, 0.05f, 0.0f), true);
        const auto raised = scene.run({leftDriver(7, {560, 20, 60, 40}, {-4, 0})}, 0, 40);
        ASSERT_FALSE(raised.empty());
        ASSERT_TRUE(raised[0].second->hasFrame);
        const cv::Mat image = an::core::MatCore(raised[0].second->frame).mat;
        EXPECT_EQ(image.at<cv::Vec3b>(c.along), lane);
        EXPECT_NE(image.at<cv::Vec3b>(c.against), lane);
    }
}

TEST(WrongDirectionImages, NoImagesUnlessAsked) {
    Scene scene(params({rectLane("road", {0, 0, 640, 480})}), false);
    const auto raised = scene.run({leftDriver()}, 0, 40);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_FALSE(raised[0].second->hasFrame);
    EXPECT_TRUE(raised[0].second->frame.empty());
}

TEST(WrongDirectionNames, ClassNamesOfTheImageLabel) {
    const std::vector<std::pair<int32_t, std::string>> names = {
        {0, "Car"},  {1, "Bicycle"}, {2, "Person"}, {3, "Roadsign"}, {4, "Motorcycle"},
        {5, "Animal"}, {6, "Fire"},  {7, "Smoke"},  {8, "Unknown"},  {-1, "Unknown"}};
    for (const auto& [code, name] : names) EXPECT_EQ(an::core::objectClassName(code), name) << code;
}

}  // namespace
