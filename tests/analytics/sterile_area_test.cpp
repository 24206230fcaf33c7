// The sterile-area analytic: refused parameters, the begin and end events of
// an object that enters a zone and leaves it, comes back, disappears or is
// lost inside; the person size limits, crop and classifier; the path and the
// end event's snapshot; normalised and degenerate zones; and one run through
// the exported interface.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/analytic_api.h"
#include "src/core/frame/frame_core.h"
#include "src/core/frame/mat_core.h"
#include "src/core/modules/sterile_area/sterile_area_analytic.h"
#include "frames/frame_test_util.h"
#include "support/analytics_kit.h"
#include "support/log_capture.h"
#include "support/sync.h"
#include "support/synthetic_images.h"
#include "support/test_models.h"
#include "support/test_support.h"

namespace {

using an::core::ObjectClass;
using an::core::SterileAreaAnalytic;
using an::v1::AnalyticEvent;
using an::v1::AnalyticEventType;
using namespace an::test;

// Class codes as the records and the events' objectCode carry them.
constexpr int32_t kCar = an::core::toInt(ObjectClass::Car);
constexpr int32_t kBicycle = an::core::toInt(ObjectClass::Bicycle);
constexpr int32_t kPerson = an::core::toInt(ObjectClass::Person);

// The default frame size; square() lies well inside it.
const cv::Size kSize(640, 480);
// On a white background the test person classifier confirms a person; on black it does not, as the
// dark crop case shows.
const cv::Scalar kWhite = cv::Scalar::all(255);
const cv::Scalar kBlack = cv::Scalar::all(0);

// Zone points in pixels, not normalised.
an::v1::RoadLane hostZone(std::string id, std::vector<cv::Point2f> points) {
    an::v1::RoadLane zone;
    zone.id = std::move(id);
    zone.points = std::move(points);
    return zone;
}

// Points as fractions of the frame's width and height, scaled to each frame's own size.
an::v1::RoadLane normalisedZone(std::string id, std::vector<cv::Point2f> fractions) {
    an::v1::RoadLane zone;
    zone.id = std::move(id);
    zone.normalizedPoints = std::move(fractions);
    zone.normalized = true;
    return zone;
}

// Corners in order around the rectangle: top-left, top-right, bottom-right, bottom-left.
an::v1::RoadLane rectangleZone(std::string id, float x0, float y0, float x1, float y1) {
    return hostZone(std::move(id), {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
}

// The zone of the main scenario: the square (100, 100) - (300, 300).
an::v1::RoadLane square() { return rectangleZone("square", 100, 100, 300, 300); }
// A zone beyond every edge of the frame.
an::v1::RoadLane everywhere() { return rectangleZone("everywhere", -10, -10, 650, 490); }

// What the analytic is built with (the host's block and image flag).
struct Watch {
    // One zone, the square, by default.
    std::vector<an::v1::RoadLane> zones = {square()};
    std::unordered_set<int32_t> classes = {kCar};
    // Seconds after the first frame inside during which the end image keeps following the object;
    // 0 keeps the first frame.
    int64_t previewDelaySec = 0;
    float minConfidence = 0.3f;
    // 0 means no width limit; a limit also needs a calibration to apply.
    float maxWidth = 0.0f;
    float maxHeight = 0.0f;
    // The host's attachImages flag: only end events carry an image, and only when this is set.
    bool images = false;
    // Null by default, so the size limits are not applied unless a test sets pixelCalibration.
    std::shared_ptr<an::core::GroundCalibration> calibration;
};

// The settings take the fields in this order; analyticId is left unset here, and the API test sets
// its own.
an::v1::AnalyticParams hostParams(const Watch& watch) {
    an::v1::AnalyticParams params;
    params.attachImages = watch.images;
    params.sterileArea = std::make_unique<an::v1::SterileAreaSettings>(
        watch.zones, watch.classes, watch.previewDelaySec, watch.minConfidence, watch.maxWidth, watch.maxHeight);
    return params;
}

// Built through the library's factory, as addAnalytic builds it.
SterileAreaAnalytic& build(AnalyticRunner& runner, const Watch& watch) {
    // The build throws here on refused parameters, which the parameter tests read through
    // messageOf.
    an::core::Analytic& analytic =
        runner.build(an::core::AnalyticSpecificParams(hostParams(watch)), watch.calibration);
    // The reference dynamic_cast throws std::bad_cast if the factory built another type.
    return dynamic_cast<SterileAreaAnalytic&>(analytic);
}

// The frames of a run: size, clock and background. The frames of a run share
// one picture; numbered frames each have a picture of their own (a host does
// not write into a frame's buffer while the library holds it), its top-left
// 16 x 16 corner stamped with the frame number (blue = number modulo 256),
// which tells which frame an event image was made from.
struct Scene {
    cv::Size size = kSize;
    // Epoch-based times at 25 frames a second.
    FrameClock clock = FrameClock::epochBased(25);
    cv::Scalar background = cv::Scalar(90, 90, 90);
    // Off by default, so every frame of a run shares one picture.
    bool numbered = false;
};

// The image checks read the stamp at pixel (5, 5).
const cv::Rect kStamp(0, 0, 16, 16);

struct Raised {
    uint64_t onFrame;  // the frame whose processing raised it
    EventPtr event;
};

std::vector<Raised> run(AnalyticRunner& runner, const std::vector<ScriptedTrack>& tracks, uint64_t first,
                        uint64_t last, const Scene& scene = {}) {
    std::vector<Raised> raised;
    // Built once per run; frames that are not numbered copy it and so share its picture.
    const FrameBuilder shared(scene.size, scene.background);
    for (uint64_t n = first; n <= last; ++n) {
        FrameBuilder builder = scene.numbered ? FrameBuilder(scene.size, scene.background) : shared;
        const FramePtr frame = builder.at(n, scene.clock).tracks(recordsAt(tracks, n)).build();
        // Blue holds n modulo 256, green 50, red 60, so frame 10 reads (10, 50, 60); it is written
        // before process, so the analytic sees it.
        if (scene.numbered) frame->getBgrMat()(kStamp).setTo(cv::Scalar(static_cast<double>(n % 256), 50, 60));
        // Each event is tagged with the frame whose process call returned it, which can differ
        // from the event's own frameNum.
        for (EventPtr& event : runner.process(frame)) raised.push_back({n, std::move(event)});
    }
    return raised;
}

// Keeps the order of raised.
std::vector<Raised> withState(const std::vector<Raised>& raised, int32_t state) {
    std::vector<Raised> selected;
    for (const Raised& r : raised) {
        if (r.event->state == state) selected.push_back(r);
    }
    return selected;
}

// Wraps plane 0 of the event's BGR image with its stride and without copying, so it is valid only
// while the event lives.
cv::Mat imageOf(const AnalyticEvent& event) {
    return cv::Mat(event.frame.rows, event.frame.cols, CV_8UC3, event.frame.planes[0],
                   static_cast<std::size_t>(event.frame.strides[0]));
}

// A car of the main scenario: 40 x 30, moving 3 px right and 3 px down per
// frame along a line that cuts the square's bottom-left corner. Its centre
// is inside on frames 10 to 20 only: (98, 265) on frame 9, (101, 268) on
// frame 10, (131, 298) on frame 20, (134, 301) on frame 21.
ScriptedTrack cornerCar(const FrameClock& clock) {
    // The centre on frame n is (71 + 3n, 238 + 3n), a move of about 4.24 px per frame.
    return ScriptedTrack(7, cv::Rect2f(51, 223, 40, 30), {3, 3}).clock(clock);
}

// A standing object whose reference point is (200, 200), the square's centre.
ScriptedTrack standingAtCentre(uint64_t id, int32_t objectClass = kCar) {
    // Its feet, (200, 215), are inside the square too, so it stands inside as a car and as a
    // person.
    return ScriptedTrack(id, cv::Rect2f(180, 185, 40, 30), {0, 0}).ofClass(objectClass);
}

// ---------------------------------------------------------------------------
// Parameters

TEST(SterileAreaParameters, RefusedWithTheirTextsAndAcceptedAtTheLimits) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float floatMax = std::numeric_limits<float>::max();
    const std::string preview = "previewDelaySec should be positive";
    const std::string confidence = "minConfidence should be in range [0; 1]";
    const std::string size = "maxWidth and maxHeight should be in range [0; float_max]";
    struct Case {
        std::string name;
        // Applies one case's change to a default Watch.
        std::function<void(Watch&)> change;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"previewDelaySec -1", [](Watch& w) { w.previewDelaySec = -1; }, preview},
        {"previewDelaySec lowest", [](Watch& w) { w.previewDelaySec = std::numeric_limits<int64_t>::min(); }, preview},
        {"minConfidence -0.01", [](Watch& w) { w.minConfidence = -0.01f; }, confidence},
        {"minConfidence 1.01", [](Watch& w) { w.minConfidence = 1.01f; }, confidence},
        {"minConfidence NaN", [&](Watch& w) { w.minConfidence = nan; }, confidence},
        {"maxWidth -1", [](Watch& w) { w.maxWidth = -1.0f; }, size},
        {"maxHeight -0.5", [](Watch& w) { w.maxHeight = -0.5f; }, size},
        {"maxWidth NaN", [&](Watch& w) { w.maxWidth = nan; }, size},
        {"maxHeight NaN", [&](Watch& w) { w.maxHeight = nan; }, size},
        {"maxWidth infinite", [&](Watch& w) { w.maxWidth = inf; }, size},
        {"the first failure is reported", [&](Watch& w) {
             // Both are wrong; the preview message wins, so previewDelaySec is checked before
             // minConfidence.
             w.previewDelaySec = -1;
             w.minConfidence = nan;
         }, preview},
        {"previewDelaySec 0, minConfidence 0, no size limits", [](Watch& w) { w.minConfidence = 0.0f; }, ""},
        {"minConfidence 1", [](Watch& w) { w.minConfidence = 1.0f; }, ""},
        {"largest values", [&](Watch& w) {
             // The largest values are accepted, float max included, though infinity is refused.
             w.previewDelaySec = std::numeric_limits<int64_t>::max();
             w.maxWidth = floatMax;
             w.maxHeight = floatMax;
         }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Watch watch;
        // Every case starts from the defaults, which build.
        c.change(watch);
        AnalyticRunner runner;
        // An empty expected text marks a case that must build.
        if (c.error.empty()) {
            EXPECT_NO_THROW(build(runner, watch));
        } else {
            // messageOf gives the text of what the build throws; it must match word for word.
            EXPECT_EQ(messageOf([&] { build(runner, watch); }), c.error);
        }
    }
}

TEST(SterileAreaParameters, TheModelIsLoadedBeforeTheBlockIsChecked) {
    // An empty directory: its networks path holds no model.
    TempDir empty;
    Watch watch;
    watch.minConfidence = 2.0f;  // refused, but only once the model has loaded
    an::v1::AnalyticParams params = hostParams(watch);
    an::core::AnalyticSpecificParams specific(params);
    AnalyticRunner runner;
    const std::string message = messageOf([&] {
        // Built directly with that path, so loading the model fails before the block's
        // minConfidence of 2 is looked at.
        SterileAreaAnalytic(runner.analyticId(), runner.eventQueue(), false,
                            std::move(*specific.block<an::core::SterileAreaParams>()), empty.file("networks"),
                            an::core::kSterileAreaModelName, runner.logger());
    });
    EXPECT_FALSE(message.empty());
    // The failure must be the model's, not the refused parameter's.
    EXPECT_EQ(message.find("minConfidence"), std::string::npos) << message;
}

// ---------------------------------------------------------------------------
// Begin and end

class SterileAreaImages : public ::testing::TestWithParam<bool> {};

TEST_P(SterileAreaImages, ACarCuttingTheZonesCornerGivesOneBeginAndOneEnd) {
    // Run once with event images and once without; only the end image checks depend on it.
    const bool images = GetParam();
    AnalyticRunner runner;
    Watch watch;
    watch.images = images;
    SterileAreaAnalytic& analytic = build(runner, watch);
    Scene scene;
    // Numbered pictures only when images are checked, so the stamp tells which frame the end image
    // came from.
    scene.numbered = images;
    // The car's times follow the scene's clock.
    const ScriptedTrack car = cornerCar(scene.clock);

    // Frames 0 to 60: the car crosses the square on frames 10 to 20, and its end comes on 52.
    const std::vector<Raised> raised = run(runner, {car}, 0, 60, scene);
    const EventPairs pairs = pairEvents(runner.events());
    ASSERT_TRUE(pairs.complete()) << pairs.describe();
    // Exactly one begin and one end across all 61 frames.
    ASSERT_EQ(raised.size(), 2u) << pairs.describe();
    ASSERT_EQ(pairs.closed.size(), 1u);
    const AnalyticEvent& begin = *pairs.closed[0].begin;
    const AnalyticEvent& end = *pairs.closed[0].end;

    // The begin event: raised on the first frame inside, with its number and time.
    EXPECT_EQ(raised[0].onFrame, 10u);
    EXPECT_EQ(begin.type, AnalyticEventType::SterileAreaEvent);
    EXPECT_EQ(begin.state, an::v1::kEventStateBegin);
    EXPECT_EQ(begin.eventKind, 2);
    EXPECT_EQ(begin.frameNum, 10u);
    // The begin takes the time of frame 10 under the scene's clock.
    EXPECT_EQ(begin.timestampMs, scene.clock.ms(10));
    EXPECT_EQ(begin.streamId, "s1");
    EXPECT_EQ(begin.analyticId, runner.analyticId());
    EXPECT_EQ(begin.extraId, "tag");
    // A begin names no earlier event.
    EXPECT_TRUE(begin.beginEventId.empty());
    EXPECT_FALSE(begin.hasFrame) << "a begin event never carries an image";
    // The frame 10 box: (51 + 30, 223 + 30).
    EXPECT_EQ(begin.box, cv::Rect2f(81, 253, 40, 30));
    EXPECT_EQ(begin.objectId, 7u);
    EXPECT_EQ(begin.objectCode, kCar);
    EXPECT_EQ(begin.objectCategory, 8);
    EXPECT_EQ(begin.objectVehicleClass, 100);
    ASSERT_EQ(begin.zones.size(), 1u);
    EXPECT_EQ(begin.zones[0].zoneId, "square");
    // All zone values are zero for this analytic.
    EXPECT_EQ(begin.zones[0].values, (std::array<int32_t, 6>{}));
    ASSERT_EQ(begin.trajectory.size(), 1u);
    // The begin's path holds its first point only.
    EXPECT_EQ(begin.trajectory[0].time, scene.clock.ms(10));
    EXPECT_EQ(begin.trajectory[0].box, cv::Rect2f(81, 253, 40, 30));

    // The end event: 31 frames after the first frame outside (21), with the
    // number and time of the last path point.
    EXPECT_EQ(raised[1].onFrame, 52u);
    EXPECT_EQ(end.state, an::v1::kEventStateEnd);
    EXPECT_EQ(end.eventKind, 2);
    EXPECT_EQ(end.frameNum, 20u);
    EXPECT_EQ(end.timestampMs, scene.clock.ms(20));
    // The end names its begin by id.
    EXPECT_EQ(end.beginEventId, begin.eventId);
    EXPECT_NE(end.eventId, begin.eventId);
    // The frame 20 box, (51 + 60, 223 + 60), the last one inside.
    EXPECT_EQ(end.box, cv::Rect2f(111, 283, 40, 30));
    EXPECT_EQ(end.objectId, 7u);
    EXPECT_EQ(end.objectCode, kCar);
    ASSERT_EQ(end.zones.size(), 1u);
    EXPECT_EQ(end.zones[0].zoneId, "square");
    // The car moves about 4.24 px every frame, more than 2 px, so each of frames 10 to 20 adds a
    // point.
    ASSERT_EQ(end.trajectory.size(), 11u);
    for (uint64_t i = 0; i < 11; ++i) {
        // Point i is frame 10 + i, with the track's own box on that frame.
        EXPECT_EQ(end.trajectory[i].time, scene.clock.ms(10 + i));
        EXPECT_EQ(end.trajectory[i].box, car.boxAt(10 + i));
    }
    EXPECT_EQ(analytic.recordCount(), 0u) << "the closed record is released";

    ASSERT_EQ(end.hasFrame, images);
    if (!images) return;
    // The snapshot of the stay's first frame (previewDelaySec 0) with the
    // box, the zone and the path drawn on it.
    EXPECT_EQ(end.frame.format, an::v1::ImageFormat::BGR);
    EXPECT_EQ(cv::Size(end.frame.cols, end.frame.rows), kSize);
    EXPECT_EQ(end.frame.frameNum, 10u) << "the metadata of the snapshot's frame";
    const cv::Mat image = imageOf(end);
    // Blue 10 marks frame 10's stamp.
    EXPECT_EQ(image.at<cv::Vec3b>(5, 5), cv::Vec3b(10, 50, 60)) << "frame 10's picture";
    // Row 253 from column 81 to 121 is the top edge of frame 10's box, not of the end box at row
    // 283: the box is drawn as it stood on the snapshot's frame.
    EXPECT_EQ(image.at<cv::Vec3b>(253, 111), cv::Vec3b(0, 0, 255)) << "the box's top edge";
    EXPECT_EQ(image.at<cv::Vec3b>(100, 200), cv::Vec3b(246, 125, 1)) << "the zone's top edge";
    // (101, 268) is the centre on frame 10, the first path point; marks are green.
    EXPECT_EQ(image.at<cv::Vec3b>(268, 101), cv::Vec3b(0, 255, 0)) << "a mark on the first path point";
    // (131, 298) is the centre on frame 20.
    EXPECT_EQ(image.at<cv::Vec3b>(298, 131), cv::Vec3b(0, 255, 0)) << "a mark on the last path point";
    // (108, 275) lies on the diagonal from (101, 268) to (131, 298), clear of both marks.
    EXPECT_EQ(image.at<cv::Vec3b>(275, 108), cv::Vec3b(0, 0, 255)) << "the path between the marks";
}

// Names the two instances NoImages and Images.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutEventImages, SterileAreaImages, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Images" : "NoImages"; });

TEST(SterileAreaEvents, ComingBackWithin30FramesContinuesTheSamePair) {
    struct Case {
        uint64_t returnsOn;  // left on frame 21
        std::vector<uint64_t> beginsOn;
        std::vector<uint64_t> endsOn;
    };
    // Positions are placed before records close: coming back on the very
    // frame the record would close (52) still continues it.
    const std::vector<Case> cases = {
        {40, {0}, {71}},
        {52, {0}, {83}},
        {53, {0, 53}, {52, 84}},
    };
    // Back on 40 or 52: one pair, whose end comes the frame after the track finishes (71, 83).
    // Back on 53: the first record closed on 52, 31 frames after leaving on 21, so a second pair
    // begins on 53 and ends on 84.
    for (const Case& c : cases) {
        SCOPED_TRACE("back on frame " + std::to_string(c.returnsOn));
        AnalyticRunner runner;
        build(runner, Watch{});
        // Velocity changes: one 300 px step down on 21, standing still, one step back up on
        // returnsOn, standing still; the track finishes 30 frames after it returns.
        const ScriptedTrack car = standingAtCentre(3)
                                      .then(21, {0, 300})  // out of the zone
                                      .then(22, {0, 0})
                                      .then(c.returnsOn, {0, -300})  // back in
                                      .then(c.returnsOn + 1, {0, 0})
                                      .finishedAt(c.returnsOn + 30);
        // Ten frames past the finish, enough for the last end event.
        const std::vector<Raised> raised = run(runner, {car}, 0, c.returnsOn + 40);
        std::vector<uint64_t> begins;
        std::vector<uint64_t> ends;
        for (const Raised& r : withState(raised, an::v1::kEventStateBegin)) begins.push_back(r.onFrame);
        for (const Raised& r : withState(raised, an::v1::kEventStateEnd)) ends.push_back(r.onFrame);
        EXPECT_EQ(begins, c.beginsOn);
        EXPECT_EQ(ends, c.endsOn);
        const EventPairs pairs = pairEvents(runner.events());
        EXPECT_TRUE(pairs.complete()) << pairs.describe();
    }
}

TEST(SterileAreaEvents, ATrackThatIsGoneOrLostInsideCloses) {
    struct Case {
        std::string name;
        ScriptedTrack track;
        uint64_t endsOn;
    };
    const std::vector<Case> cases = {
        // Listed as finished on frame 10, gone from frame 11.
        {"finished", standingAtCentre(1).finishedAt(10), 11},
        // Listed as lost from frame 10 on; last updated inside on frame 9.
        {"lost inside", standingAtCentre(1).lostFrom(10), 100},
    };
    // The finished track ends on the next frame, 11; the lost one stays open until frame 100
    // though it is last updated on 9.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnalyticRunner runner;
        SterileAreaAnalytic& analytic = build(runner, Watch{});
        const std::vector<Raised> ends = withState(run(runner, {c.track}, 0, c.endsOn + 5), an::v1::kEventStateEnd);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].onFrame, c.endsOn);
        EXPECT_EQ(ends[0].event->frameNum, 0u) << "a standing object keeps its first path point";
        EXPECT_EQ(analytic.recordCount(), 0u);
        EXPECT_TRUE(pairEvents(runner.events()).complete());
    }
}

TEST(SterileAreaEvents, ATrackInTwoZonesGetsAPairOfEventsForEach) {
    AnalyticRunner runner;
    Watch watch;
    // Zone b spans 150 to 350 and also holds the centre (200, 200); it is listed before the
    // square.
    watch.zones = {rectangleZone("b", 150, 150, 350, 350), square()};
    build(runner, watch);
    // Finished on 5, so both ends come on frame 6 within the run of 0 to 8.
    const std::vector<Raised> raised = run(runner, {standingAtCentre(4).finishedAt(5)}, 0, 8);
    const EventPairs pairs = pairEvents(runner.events());
    ASSERT_TRUE(pairs.complete()) << pairs.describe();
    ASSERT_EQ(raised.size(), 4u);
    EXPECT_EQ(raised[0].event->zones[0].zoneId, "b") << "begin events in zone order";
    EXPECT_EQ(raised[1].event->zones[0].zoneId, "square");
    for (const EventPairs::Pair& pair : pairs.closed) {
        // Each end names the zone of its own begin.
        EXPECT_EQ(pair.begin->zones[0].zoneId, pair.end->zones[0].zoneId);
    }
}

TEST(SterileAreaEvents, TheEndEventNamesTheBeginIdTheAnalyticKeptNotTheSentEvent) {
    AnalyticRunner runner;
    build(runner, Watch{});
    const ScriptedTrack car = standingAtCentre(2).finishedAt(5);
    // Only frame 0: the begin alone.
    const std::vector<Raised> begins = run(runner, {car}, 0, 0);
    ASSERT_EQ(begins.size(), 1u);
    // Copied before the host's changes below.
    const std::string beginId = begins[0].event->eventId;
    // The host owns what it pops and may change or drop it.
    begins[0].event->eventId = "changed by the host";
    begins[0].event->trajectory.clear();

    // The same track from frame 1: it finishes on 5 and its end comes on 6.
    const std::vector<Raised> ends = run(runner, {car}, 1, 6);
    ASSERT_EQ(ends.size(), 1u);
    // The end names the id the analytic kept, so changes to the popped event do not reach it.
    EXPECT_EQ(ends[0].event->beginEventId, beginId);
}

// ---------------------------------------------------------------------------
// Which tracks count

TEST(SterileAreaInterest, ClassesAndConfidence) {
    struct Case {
        std::string name;
        std::unordered_set<int32_t> classes;
        float minConfidence;
        int32_t objectClass;
        float confidence;
        bool raises;
    };
    const std::vector<Case> cases = {
        {"confidence at the minimum", {kCar}, 0.3f, kCar, 0.3f, true},
        {"confidence below the minimum", {kCar}, 0.3f, kCar, 0.29f, false},
        {"minConfidence 1, confidence 1", {kCar}, 1.0f, kCar, 1.0f, true},
        {"minConfidence 1, confidence 0.99", {kCar}, 1.0f, kCar, 0.99f, false},
        {"no class watched", {}, 0.0f, kCar, 0.9f, false},
        {"another class", {kPerson}, 0.3f, kCar, 0.9f, false},
        {"a bicycle among the classes", {kCar, kBicycle}, 0.3f, kBicycle, 0.9f, true},
    };
    // The confidence limit is inclusive (0.3 passes at 0.3, 1 at 1), and an empty class set
    // watches nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnalyticRunner runner;
        Watch watch;
        watch.classes = c.classes;
        watch.minConfidence = c.minConfidence;
        build(runner, watch);
        // Frames 0 to 3 of an object standing inside give its begin only.
        run(runner, {standingAtCentre(1, c.objectClass).confidence(c.confidence)}, 0, 3);
        EXPECT_EQ(runner.events().size(), c.raises ? 1u : 0u);
    }
}

TEST(SterileAreaInterest, VehiclesStandAtTheirCentreAndPersonsAtTheirFeet) {
    struct Case {
        std::string name;
        cv::Rect2f box;
        bool carInside;
        bool personInside;
    };
    const std::vector<Case> cases = {
        {"centre inside, feet below the zone", cv::Rect2f(180, 260, 40, 60), true, false},
        {"centre above the zone, feet inside", cv::Rect2f(180, 60, 40, 60), false, true},
        {"centre on the top edge", cv::Rect2f(180, 85, 40, 30), false, true},
        {"feet on the top edge", cv::Rect2f(180, 40, 40, 60), false, false},
    };
    Scene scene;
    scene.background = kWhite;  // persons pass the classifier
    // Box (180, 85, 40, 30) has its centre at row 100, the square's top edge, which counts as
    // outside, and its feet at row 115, inside; box (180, 40, 40, 60) has its feet at row 100 and
    // is outside either way.
    for (const Case& c : cases) {
        for (const int32_t objectClass : {kCar, kPerson}) {
            SCOPED_TRACE(c.name + (objectClass == kCar ? " (car)" : " (person)"));
            AnalyticRunner runner;
            Watch watch;
            watch.classes = {kCar, kPerson};
            build(runner, watch);
            // A standing object over frames 0 to 2 gives one begin when inside.
            run(runner, {ScriptedTrack(1, c.box, {0, 0}).ofClass(objectClass)}, 0, 2, scene);
            const bool inside = objectClass == kCar ? c.carInside : c.personInside;
            EXPECT_EQ(runner.events().size(), inside ? 1u : 0u);
        }
    }
}

TEST(SterileAreaInterest, PersonsWithinTheSizeLimitsWhomTheClassifierConfirms) {
    struct Case {
        std::string name;
        cv::Rect2f box;  // feet at (200, 220)
        float maxWidth;
        float maxHeight;
        bool calibrated;
        cv::Scalar background;
        bool raises;
    };
    // 20 px per metre: 1 px is 5 cm.
    const std::vector<Case> cases = {
        {"60 px wide, maxWidth 3 m", cv::Rect2f(170, 100, 60, 120), 3.0f, 0.0f, true, kWhite, true},
        {"61 px wide, maxWidth 3 m", cv::Rect2f(170, 100, 61, 120), 3.0f, 0.0f, true, kWhite, false},
        {"200 px wide, no width limit", cv::Rect2f(100, 100, 200, 120), 0.0f, 0.0f, true, kWhite, true},
        {"61 px wide, no calibration", cv::Rect2f(170, 100, 61, 120), 3.0f, 0.0f, false, kWhite, true},
        {"2 m wide and 3 m high, maxHeight 3 m", cv::Rect2f(180, 160, 40, 60), 0.0f, 3.0f, true, kWhite, true},
        {"2 m wide and 3.05 m high, maxHeight 3 m", cv::Rect2f(180, 159, 40, 61), 0.0f, 3.0f, true, kWhite, false},
        {"a dark crop", cv::Rect2f(170, 100, 60, 120), 3.0f, 0.0f, true, kBlack, false},
        // The test classifier gives p1 = sigmoid(20 (g - 0.5)) for a crop of
        // mean green g: 0.51 at green 128, 0.49 at green 127. The analytic
        // judges class 1 at 0.5, not at the classifier's own threshold.
        {"class 1 at 0.51", cv::Rect2f(170, 100, 60, 120), 3.0f, 0.0f, true, cv::Scalar(0, 128, 0), true},
        {"class 1 at 0.49", cv::Rect2f(170, 100, 60, 120), 3.0f, 0.0f, true, cv::Scalar(0, 127, 0), false},
    };
    // At 20 px per metre, 60 px is 3 m and passes maxWidth 3, while 61 px is 3.05 m and fails;
    // without a calibration the same 61 px box passes, and 0 sets no limit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnalyticRunner runner;
        Watch watch;
        watch.classes = {kPerson};
        watch.maxWidth = c.maxWidth;
        watch.maxHeight = c.maxHeight;
        if (c.calibrated) watch.calibration = pixelCalibration();
        build(runner, watch);
        Scene scene;
        // The background fills the crop the classifier sees.
        scene.background = c.background;
        run(runner, {ScriptedTrack(1, c.box, {0, 0}).ofClass(kPerson)}, 0, 2, scene);
        EXPECT_EQ(runner.events().size(), c.raises ? 1u : 0u);
    }
}

TEST(SterileAreaInterest, OnlyPersonsWhoseAnswerCanMatterAreClassified) {
    // A frame in device memory cannot give its pixels in this build: the
    // crop for the person classifier cannot be read. A person who is in no
    // zone and was in none is never classified; one standing in the zone is.
    struct Case {
        const char* what;
        ScriptedTrack person;
        bool classified;
    };
    const std::vector<Case> cases = {
        {"walking past the zone", ScriptedTrack(1, cv::Rect2f(400, 40, 20, 50), {3, 0}).ofClass(kPerson), false},
        {"standing in the zone", standingAtCentre(2, kPerson), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AnalyticRunner runner;
        Watch watch;
        watch.classes = {kPerson};
        build(runner, watch);
        bool read = false;
        for (uint64_t n = 0; n <= 5; ++n) {
            // A device frame throws once the person crop is read; the catch records the throw and
            // lets the loop go on.
            try {
                runner.process(FrameBuilder::device(kSize).at(n, FrameClock::zeroBased()).tracks(
                    recordsAt({c.person}, n)).build());
            } catch (const std::exception&) {
                read = true;
            }
        }
        // The walking person's feet start at (410, 90) and stay on row 90, above the square, so
        // its crop is never read.
        EXPECT_EQ(read, c.classified);
        // Neither person is confirmed: the standing one's classification throws.
        EXPECT_TRUE(runner.events().empty());
    }
}

TEST(SterileAreaInterest, ThePersonCropIsClippedToTheFrameAndRefusedUnder5Pixels) {
    struct Case {
        std::string name;
        cv::Rect2f box;
        cv::Rect crop;
    };
    const cv::Size image(640, 480);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases = {
        {"inside", cv::Rect2f(10.4f, 20.6f, 30, 40), cv::Rect(10, 21, 30, 40)},
        {"half outside on the left", cv::Rect2f(-20, 100, 40, 80), cv::Rect(0, 100, 20, 80)},
        {"5 px inside the last column", cv::Rect2f(635, 100, 20, 100), cv::Rect(635, 100, 5, 100)},
        {"5 px inside the last row", cv::Rect2f(300, 475, 20, 100), cv::Rect(300, 475, 20, 5)},
        {"4.9 px inside the top", cv::Rect2f(300, -95.1f, 40, 100), cv::Rect()},
        {"4.9 px wide", cv::Rect2f(300, 100, 4.9f, 100), cv::Rect()},
        {"half pixels at the last column", cv::Rect2f(633.5f, 10.5f, 6.6f, 10), cv::Rect(634, 10, 6, 10)},
        {"outside", cv::Rect2f(700, 100, 40, 80), cv::Rect()},
        {"no width", cv::Rect2f(300, 100, 0, 80), cv::Rect()},
        {"negative size", cv::Rect2f(300, 100, -40, -80), cv::Rect()},
        {"NaN", cv::Rect2f(nan, 100, 40, 80), cv::Rect()},
    };
    // Edges are rounded, a .5 going to the even neighbour: (10.4, 20.6) to (40.4, 60.6) gives (10,
    // 21) to (40, 61), and (633.5, 10.5) to (640.1, 20.5) gives columns 634 to 640 and rows 10 to
    // 20. A crop 4.9 px tall is refused although its edge would round to 5.
    for (const Case& c : cases) {
        EXPECT_EQ(SterileAreaAnalytic::personCrop(image, c.box), c.crop) << c.name;
    }
    // A 1 x 1 image can never hold a 5 px crop.
    EXPECT_EQ(SterileAreaAnalytic::personCrop(cv::Size(1, 1), cv::Rect2f(0, 0, 10, 10)), cv::Rect());
    // An empty image gives no crop.
    EXPECT_EQ(SterileAreaAnalytic::personCrop(cv::Size(0, 0), cv::Rect2f(0, 0, 10, 10)), cv::Rect());

    // On a white frame the classifier accepts every crop it is given: what
    // is refused here is refused before it runs.
    struct Person {
        std::string name;
        cv::Rect2f box;
        bool raises;
    };
    const std::vector<Person> persons = {
        {"5 px inside the top", cv::Rect2f(300, -95, 40, 100), true},
        {"4.9 px inside the top", cv::Rect2f(300, -95.1f, 40, 100), false},
        {"5 px inside the last column", cv::Rect2f(635, 100, 20, 100), true},
    };
    Scene scene;
    scene.background = kWhite;
    for (const Person& p : persons) {
        SCOPED_TRACE(p.name);
        AnalyticRunner runner;
        Watch watch;
        // The zone covers the whole frame and beyond, so only the crop decides.
        watch.zones = {everywhere()};
        watch.classes = {kPerson};
        build(runner, watch);
        run(runner, {ScriptedTrack(1, p.box, {0, 0}).ofClass(kPerson)}, 0, 1, scene);
        EXPECT_EQ(runner.events().size(), p.raises ? 1u : 0u);
    }
}

// A person classifier that fails on every crop (its outputs are NaN on any
// picture that is not black) confirms no person, and nothing else on the
// frames changes: the car that crosses the zone beside the person standing in
// it is raised as with the working classifier, process never throws, every
// crop given is counted as failed in the frame's results, and one warning
// names the network.
TEST(SterileAreaInterest, AFailingPersonClassifierCostsOnlyThePersonsConfirmation) {
    struct Case {
        const char* what;
        const char* model;  // the generated model in the person classifier's place
        bool fails;
    };
    const std::vector<Case> cases = {
        {"the working classifier", TestModels::kPerson, false},
        {"a classifier overflowing on real pictures", "person_overflow", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // Writes the chosen model under the person classifier's name in a fresh folder.
        TestModels::get().writeModel(dir.path(), TestModels::kPerson, c.model);
        LogCapture log;
        AnalyticRunner runner;
        runner.setNetworksFolder(dir.path());
        Watch watch;
        watch.classes = {kCar, kPerson};
        build(runner, watch);
        Scene scene;
        scene.background = kWhite;  // a crop the working classifier confirms
        // The corner car of the main scenario and a person standing at the square's centre.
        const std::vector<ScriptedTrack> tracks = {cornerCar(scene.clock), standingAtCentre(2, kPerson)};
        an::core::CropClassifications person;
        for (uint64_t n = 0; n <= 60; ++n) {
            const FramePtr frame = FrameBuilder(scene.size, scene.background).at(n, scene.clock)
                                       .tracks(recordsAt(tracks, n)).build();
            ASSERT_NO_THROW(runner.process(frame)) << "frame " << n;
            // The frame's results list crop counts by network; only the person classifier may
            // appear.
            for (const auto& [network, counts] : frame->metainfo_.classifications_) {
                EXPECT_EQ(network, TestModels::kPerson);
                person.crops += counts.crops;
                person.failed += counts.failed;
            }
        }

        std::map<uint64_t, std::pair<uint64_t, uint64_t>> pairsByObject;  // begin and end frame
        const EventPairs pairs = pairEvents(runner.events());
        EXPECT_TRUE(pairs.consistent()) << pairs.describe();
        for (const auto& pair : pairs.closed) {
            // Keyed by object id; a later pair for the same object would replace an earlier one.
            pairsByObject[pair.begin->objectId] = {pair.begin->frameNum, pair.end->frameNum};
        }
        EXPECT_EQ(pairsByObject.count(7), 1u) << pairs.describe();
        if (pairsByObject.count(7) != 0) {
            // The car's pair is the same as in the main scenario: frames 10 to 20.
            EXPECT_EQ(pairsByObject[7], std::make_pair(uint64_t{10}, uint64_t{20}));
        }
        EXPECT_GT(person.crops, 0u);
        const auto warnings = linesWith(*log.sink(), spdlog::level::warn, "not finite");
        if (c.fails) {
            EXPECT_EQ(pairsByObject.count(2), 0u) << "the person is never confirmed";
            // With the person never confirmed, nothing is left open.
            EXPECT_TRUE(pairs.open.empty()) << pairs.describe();
            EXPECT_EQ(person.failed, person.crops);
            // One warning over all 61 frames, not one per failed crop.
            ASSERT_EQ(warnings.size(), 1u) << log.text();
            EXPECT_THAT(warnings.front(), ::testing::HasSubstr("Network person_2025_04_11 (" +
                                                               TestModels::modelFilesOf(dir.path(), TestModels::kPerson) +
                                                               ") gives outputs that are not finite"));
        } else {
            // The confirmed person never leaves or finishes, so its pair stays open.
            EXPECT_EQ(pairs.open.size(), 1u) << "the person standing in the zone: " << pairs.describe();
            EXPECT_EQ(person.failed, 0u);
            EXPECT_TRUE(warnings.empty()) << log.text();
        }
    }
}

// ---------------------------------------------------------------------------
// Path and snapshot

TEST(SterileAreaPath, APointIsAddedOnlyWhenTheBoxMovedMoreThan2Pixels) {
    struct Case {
        cv::Point2f velocity;
        std::size_t points;  // over frames 0 to 9
    };
    const std::vector<Case> cases = {
        {{0, 0}, 1},
        {{3, 0}, 10},
        {{2, 0}, 5},       // 2 px is not enough: every second frame
        {{1.5f, 1.5f}, 10},  // 2.12 px
    };
    // A point is added when the box has moved more than 2 px from the last point added: at 2 px
    // per frame, frame 1 is 2 px away and frame 2 is 4 px, so points fall on frames 0, 2, 4, 6 and
    // 8.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.velocity));
        AnalyticRunner runner;
        build(runner, Watch{});
        const ScriptedTrack car =
            ScriptedTrack(1, cv::Rect2f(180, 185, 40, 30), c.velocity).finishedAt(10);
        const std::vector<Raised> ends = withState(run(runner, {car}, 0, 11), an::v1::kEventStateEnd);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].event->trajectory.size(), c.points);
    }
}

TEST(SterileAreaPath, ALongStayKeepsABoundedPathFromItsFirstToItsLastPoint) {
    AnalyticRunner runner;
    Watch watch;
    watch.zones = {everywhere()};
    SterileAreaAnalytic& analytic = build(runner, watch);
    // 1500 frames, each adding a point, while the end path holds at most kMaxPathPoints.
    constexpr uint64_t kFrames = 1500;
    // Back and forth along 300 px, 3 px per frame: a new path point on every frame.
    ScriptedTrack car(1, cv::Rect2f(100, 200, 40, 30), {3, 0});
    // Velocity turns every 100 frames, -3 after odd hundreds and +3 after even ones, so the car
    // sweeps 300 px each way.
    for (uint64_t n = 100; n < kFrames; n += 100) car.then(n, {(n / 100) % 2 == 1 ? -3.0f : 3.0f, 0});
    car.finishedAt(kFrames);
    Scene scene;
    // The everywhere zone covers this smaller frame too.
    scene.size = cv::Size(320, 240);
    scene.background = kBlack;

    const std::vector<Raised> ends = withState(run(runner, {car}, 0, kFrames + 1, scene), an::v1::kEventStateEnd);
    ASSERT_EQ(ends.size(), 1u);
    const auto& trajectory = ends[0].event->trajectory;
    // The bound holds, and the path keeps at least half of it.
    EXPECT_LE(trajectory.size(), SterileAreaAnalytic::kMaxPathPoints);
    EXPECT_GE(trajectory.size(), SterileAreaAnalytic::kMaxPathPoints / 2);
    // The first and last points survive whatever points are dropped.
    EXPECT_EQ(trajectory.front().time, scene.clock.ms(0));
    EXPECT_EQ(trajectory.back().time, scene.clock.ms(kFrames - 1));
    // The end event takes the last point's frame, 1499.
    EXPECT_EQ(ends[0].event->frameNum, kFrames - 1);
    for (std::size_t i = 1; i < trajectory.size(); ++i) {
        // The kept points stay in time order.
        ASSERT_LT(trajectory[i - 1].time, trajectory[i].time) << i;
    }
    EXPECT_EQ(analytic.recordCount(), 0u);
}

TEST(SterileAreaSnapshot, TheEndImageFollowsTheObjectWhileFramesComeWithinThePreviewDelay) {
    struct Case {
        std::string name;
        int64_t previewDelaySec;
        double fps;
        uint64_t imageOfFrame;
    };
    const std::vector<Case> cases = {
        {"delay 0: the first frame inside", 0, 25, 10},
        {"delay 5 s at 25 fps: the last frame inside", 5, 25, 20},
        {"delay 1 s with frames 2 s apart: the first frame inside", 1, 0.5, 10},
        {"the largest delay: the last frame inside", std::numeric_limits<int64_t>::max(), 25, 20},
    };
    // The car is inside on frames 10 to 20, 0.4 s at 25 fps, so a 5 s delay has the image follow
    // it to frame 20. At 0.5 fps frame 11 comes 2 s after frame 10, past the 1 s delay, so frame
    // 10's image stays. The largest delay behaves like a long one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnalyticRunner runner;
        Watch watch;
        watch.images = true;
        watch.previewDelaySec = c.previewDelaySec;
        build(runner, watch);
        Scene scene;
        scene.clock = FrameClock::epochBased(c.fps);
        scene.numbered = true;
        const ScriptedTrack car = cornerCar(scene.clock);
        // Frames 0 to 52 reach the end event raised on 52.
        const std::vector<Raised> ends = withState(run(runner, {car}, 0, 52, scene), an::v1::kEventStateEnd);
        ASSERT_EQ(ends.size(), 1u);
        const AnalyticEvent& end = *ends[0].event;
        ASSERT_TRUE(end.hasFrame);
        // The image's own metadata is that frame's number and time.
        EXPECT_EQ(end.frame.frameNum, c.imageOfFrame);
        EXPECT_EQ(end.frame.timestampMs, scene.clock.ms(c.imageOfFrame));
        const cv::Mat image = imageOf(end);
        // The stamp's blue is the frame number, below 256 here.
        EXPECT_EQ(image.at<cv::Vec3b>(5, 5)[0], c.imageOfFrame) << "the picture of that frame";
        const cv::Rect box(car.boxAt(c.imageOfFrame));
        // A point on the top edge, three quarters of the way along that frame's box, drawn red.
        EXPECT_EQ(image.at<cv::Vec3b>(box.y, box.x + 3 * box.width / 4), cv::Vec3b(0, 0, 255))
            << "the box of that frame";
    }
}

// Only what is needed of a frame is converted, and the end image is made when
// the record closes, from the frame held since: the same scene pushed in every
// layout, and as BGR pictures made by converting each of its frames whole,
// raises the same events (persons judged on the same crops) with images of the
// same pixels. Nothing is drawn into the host's pixels nor into a BGR image
// that another stage had the frame make.
TEST(SterileAreaSnapshot, EveryLayoutGivesTheImagesOfTheWholeFramesConversion) {
    constexpr int kWide = 160;
    constexpr int kHigh = 120;
    constexpr uint64_t kLast = 42;
    Watch watch;
    // The yard spans columns 20 to 140 and rows 20 to 100 in a 160 x 120 frame.
    watch.zones = {rectangleZone("yard", 20, 20, 140, 100)};
    watch.classes = {kCar, kPerson};
    watch.images = true;
    watch.previewDelaySec = 5;  // the image follows the object to its last frame inside
    const FrameClock clock = FrameClock::epochBased(25);
    // A car and two persons, each finishing before frame 42, so each pair opened closes within the
    // run.
    const std::vector<ScriptedTrack> tracks = {
        ScriptedTrack(1, cv::Rect2f(0, 50, 20, 14), {3, 0}).finishedAt(40),
        ScriptedTrack(2, cv::Rect2f(70, 30, 16, 40), {1, 0}).ofClass(kPerson).finishedAt(30),
        ScriptedTrack(3, cv::Rect2f(100, 60, 12, 30), {-1, 1}).ofClass(kPerson).finishedAt(36),
    };

    // Repeated for every image format the frames can come in.
    for (an::v1::ImageFormat format : allFormats()) {
        SCOPED_TRACE(formatName(format));
        HostMemory memory;
        std::vector<an::v1::FrameApi> hosts;
        std::vector<PlaneBytes> hostBytes;
        for (uint64_t n = 0; n <= kLast; ++n) {
            // Each frame gets its own random content, seeded by its number, laid out in one buffer
            // with odd strides.
            hosts.push_back(makeFrame(kWide, kHigh, format, Layout::OneBufferOddStrides, memory,
                                      randomContent(kWide, kHigh, format, static_cast<uint32_t>(100 * n) + 7)));
            // The host's bytes as pushed, compared after the run.
            hostBytes.push_back(readPlanes(hosts.back()));
        }

        AnalyticRunner inLayout;
        build(inLayout, watch);
        std::vector<std::pair<FramePtr, cv::Mat>> madeBgr;  // frames whose BGR image another stage made
        for (uint64_t n = 0; n <= kLast; ++n) {
            const FramePtr frame = FrameBuilder::fromHost(hosts[n]).at(n, clock).tracks(recordsAt(tracks, n)).build();
            // Every third frame makes its BGR image before the analytic runs, and a copy is kept
            // to check that nothing was drawn into it.
            if (n % 3 == 0) madeBgr.emplace_back(frame, frame->getBgrMat().clone());
            inLayout.process(frame);
        }
        AnalyticRunner converted;
        build(converted, watch);
        for (uint64_t n = 0; n <= kLast; ++n) {
            // The reference run: each host frame converted whole to BGR, then built as a plain BGR
            // frame.
            const cv::Mat whole = an::core::FrameCore(hosts[n]).getBgrMat().clone();
            converted.process(FrameBuilder(whole).at(n, clock).tracks(recordsAt(tracks, n)).build());
        }

        const std::vector<EventPtr>& actual = inLayout.events();
        const std::vector<EventPtr>& expected = converted.events();
        // Same events, in the same order.
        ASSERT_EQ(actual.size(), expected.size());
        // At least one pair.
        EXPECT_GE(actual.size(), 2u);
        std::size_t images = 0;
        for (std::size_t i = 0; i < actual.size(); ++i) {
            SCOPED_TRACE("event " + std::to_string(i));
            EXPECT_EQ(actual[i]->state, expected[i]->state);
            EXPECT_EQ(actual[i]->objectId, expected[i]->objectId);
            EXPECT_EQ(actual[i]->frameNum, expected[i]->frameNum);
            ASSERT_EQ(actual[i]->hasFrame, expected[i]->hasFrame);
            if (!actual[i]->hasFrame) continue;
            ++images;
            EXPECT_EQ(actual[i]->frame.format, an::v1::ImageFormat::BGR);
            EXPECT_EQ(actual[i]->frame.frameNum, expected[i]->frame.frameNum);
            EXPECT_EQ(actual[i]->frame.timestampMs, expected[i]->frame.timestampMs);
            const cv::Mat image = imageOf(*actual[i]);
            ASSERT_EQ(image.size(), imageOf(*expected[i]).size());
            // The end images match pixel for pixel.
            EXPECT_EQ(cv::norm(image, imageOf(*expected[i]), cv::NORM_INF), 0.0);
        }
        // Every pair closes, so half the events are ends, and each carries an image.
        EXPECT_EQ(images, actual.size() / 2) << "every end event has its image";
        for (uint64_t n = 0; n <= kLast; ++n) {
            EXPECT_EQ(readPlanes(hosts[n]), hostBytes[n]) << "the host's pixels of frame " << n;
        }
        for (const auto& [frame, before] : madeBgr) {
            EXPECT_EQ(cv::norm(frame->getBgrMat(), before, cv::NORM_INF), 0.0)
                << "the BGR image of frame " << frame->frameNum_;
        }
    }
}

TEST(SterileAreaSnapshot, WithoutEventImagesTheFramesPixelsAreNeverRead) {
    // A frame in device memory cannot give its pixels in this build: any
    // copy of the frame would fail.
    AnalyticRunner runner;
    // Images are off, so the end event needs no copy of the frame.
    build(runner, Watch{});
    const ScriptedTrack car = standingAtCentre(1).finishedAt(4);
    for (uint64_t n = 0; n <= 5; ++n) {
        EXPECT_NO_THROW(runner.process(FrameBuilder::device(kSize).at(n, FrameClock::zeroBased()).tracks(
            recordsAt({car}, n)).build()));
    }
    // The car still gets its full pair from the records alone.
    const EventPairs pairs = pairEvents(runner.events());
    EXPECT_EQ(pairs.closed.size(), 1u) << pairs.describe();
    EXPECT_TRUE(pairs.complete());
}

TEST(SterileAreaSnapshot, AFrameWithoutPixelsGivesNoImageAndNoPerson) {
    AnalyticRunner runner;
    Watch watch;
    watch.images = true;
    watch.classes = {kCar, kPerson};
    build(runner, watch);
    // A car and a person, both standing at the centre and finishing on 4.
    const std::vector<ScriptedTrack> tracks = {standingAtCentre(1).finishedAt(4),
                                               standingAtCentre(2, kPerson).finishedAt(4)};
    for (uint64_t n = 0; n <= 5; ++n) {
        // Frames with no pixels at all.
        EXPECT_NO_THROW(runner.process(FrameBuilder::empty().at(n, FrameClock::zeroBased()).tracks(
            recordsAt(tracks, n)).build()));
    }
    const EventPairs pairs = pairEvents(runner.events());
    ASSERT_EQ(pairs.closed.size(), 1u) << pairs.describe();
    EXPECT_EQ(pairs.closed[0].begin->objectId, 1u) << "a person without a crop is refused";
    // The car's end goes without an image although images are on.
    EXPECT_FALSE(pairs.closed[0].end->hasFrame);
}

// ---------------------------------------------------------------------------
// Zones

TEST(SterileAreaZones, ANormalisedZoneFollowsTheFrameSize) {
    AnalyticRunner runner;
    Watch watch;
    watch.zones = {normalisedZone("quarter", {{0.25f, 0.25f}, {0.5f, 0.25f}, {0.5f, 0.5f}, {0.25f, 0.5f}})};
    build(runner, watch);
    // At 640 x 480 the zone spans (160, 120) - (320, 240), at 1280 x 960
    // (320, 240) - (640, 480). Car 1 stands at (240, 180), car 2 at (480, 360).
    const ScriptedTrack car1(1, cv::Rect2f(220, 165, 40, 30), {0, 0});
    const ScriptedTrack car2 = ScriptedTrack(2, cv::Rect2f(460, 345, 40, 30), {0, 0}).from(10);
    // Frames 0 to 9 at 640 x 480, then 10 to 45 at 1280 x 960.
    std::vector<Raised> raised = run(runner, {car1}, 0, 9);
    Scene large;
    large.size = cv::Size(1280, 960);
    for (Raised& r : run(runner, {car1, car2}, 10, 45, large)) raised.push_back(std::move(r));

    // Car 1's begin on 0, car 2's begin on 10, and car 1's end on 41, 31 frames after it is first
    // outside on 10.
    ASSERT_EQ(raised.size(), 3u) << pairEvents(runner.events()).describe();
    EXPECT_EQ(raised[0].onFrame, 0u);
    EXPECT_EQ(raised[0].event->objectId, 1u);
    EXPECT_EQ(raised[1].onFrame, 10u);
    EXPECT_EQ(raised[1].event->objectId, 2u) << "inside the zone at the larger size only";
    EXPECT_EQ(raised[2].onFrame, 41u) << "car 1 is outside from frame 10 on";
    EXPECT_EQ(raised[2].event->state, an::v1::kEventStateEnd);
    EXPECT_EQ(raised[2].event->objectId, 1u);
}

TEST(SterileAreaZones, EmptyAndDegenerateZonesNeverStopTheStream) {
    LogCapture log;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    AnalyticRunner runner;
    Watch watch;
    watch.images = true;
    watch.zones = {
        hostZone("empty", {}),
        hostZone("two points", {{0, 0}, {640, 480}}),
        hostZone("on a line", {{0, 0}, {320, 240}, {640, 480}}),
        hostZone("one point repeated", {{200, 200}, {200, 200}, {200, 200}}),
        hostZone("a NaN corner", {{100, 100}, {nan, 100}, {300, 300}, {100, 300}}),
        hostZone("an infinite corner", {{100, 100}, {inf, 100}, {300, 300}, {100, 300}}),
        normalisedZone("normalised, one point", {{0.5f, 0.5f}}),
        square(),
    };
    build(runner, watch);
    // Three of the zones draw the warning at build time.
    const std::vector<std::string> warnings = linesWith(*runner.logSink(), spdlog::level::warn, "can never be entered");
    EXPECT_EQ(warnings.size(), 3u);

    std::vector<ScriptedTrack> cars;
    uint64_t id = 1;
    // An 8 x 8 grid of cars, 80 px apart across and 60 px down, each drifting 1 px each way per
    // frame and finishing on 20.
    for (float y = 0; y < 480; y += 60) {
        for (float x = 0; x < 640; x += 80) {
            cars.push_back(ScriptedTrack(id++, cv::Rect2f(x, y, 40, 30), {1, 1}).finishedAt(20));
        }
    }
    // The degenerate zones must never throw, whatever the cars cross.
    EXPECT_NO_THROW(run(runner, cars, 0, 22));
    const EventPairs pairs = pairEvents(runner.events());
    EXPECT_TRUE(pairs.complete()) << pairs.describe();
    ASSERT_FALSE(pairs.closed.empty());
    for (const EventPairs::Pair& pair : pairs.closed) {
        // Only the square gives events.
        EXPECT_EQ(pair.begin->zones[0].zoneId, "square");
        EXPECT_TRUE(pair.end->hasFrame);
    }
}

// ---------------------------------------------------------------------------
// Through the exported interface

TEST(SterileAreaThroughTheApi, ACarDrivingThroughAZoneRaisesOnePairWithAnImage) {
    constexpr int kFrames = 60;
    const cv::Size size(320, 176);
    an::v1::AnalyticsApiSettings settings;
    settings.networksFolderPath = TestModels::get().networksFolder();
    an::v1::AnalyticApi api(settings);
    const std::string stream = uniqueStreamId("sterile");
    // The latch opens once each of the 60 frames has given its result callback.
    Latch processed(kFrames);
    api.addStream(stream, an::v1::StreamSettings{}, [&](an::v1::FrameResult) { processed.countDown(); });

    // The test car drives right, 4 px per frame, its centre from (40, 74);
    // it leaves the zone on frame 15.
    Watch watch;
    // The zone covers the left 100 columns over the full height.
    watch.zones = {rectangleZone("left", 0, 0, 100, 176)};
    watch.images = true;
    an::v1::AnalyticParams params = hostParams(watch);
    params.analyticId = "no-entry";
    // addAnalytic returns true for the accepted block.
    ASSERT_TRUE(api.addAnalytic(stream, params));

    // A copy with NaN minConfidence is refused by addAnalytic with the same text as the direct
    // build.
    Watch refused = watch;
    refused.minConfidence = std::numeric_limits<float>::quiet_NaN();
    an::v1::AnalyticParams refusedParams = hostParams(refused);
    refusedParams.analyticId = "refused";
    EXPECT_EQ(messageOf([&] { api.addAnalytic(stream, refusedParams); }), "minConfidence should be in range [0; 1]");

    // The refused analytic is not in the stream's state; only no-entry remains.
    const auto state = api.getCurrentState();
    ASSERT_EQ(state.streams.size(), 1u);
    ASSERT_EQ(state.streams[0].analytics.size(), 1u);
    // The factory registers it under the type name SterileArea.
    EXPECT_EQ(state.streams[0].analytics[0].typeName, "SterileArea");
    EXPECT_EQ(state.streams[0].analytics[0].analyticId, "no-entry");

    api.startStream(stream);
    const auto input = api.getInputQueue(stream);
    const cv::Mat car = testCar();
    for (int i = 0; i < kFrames; ++i) {
        cv::Mat bgr(size, CV_8UC3, cv::Scalar::all(0));
        // The test car is pasted 4 px further right each frame from column 16, a third of the way
        // down; pasteClipped cuts it at the frame's edge.
        pasteClipped(car, cv::Point(16 + 4 * i, size.height / 3), bgr);
        auto frame = std::make_shared<an::v1::FrameApi>(an::core::frameFromMat(bgr));
        frame->setMetadata(stream, static_cast<uint64_t>(i), 0, 1000 + 40 * static_cast<uint64_t>(i), "cam");
        input->pushBlocking(frame);
    }
    ASSERT_TRUE(processed.waitFor(std::chrono::seconds(60)));

    std::vector<EventPtr> events;
    while (auto event = api.getEventQueue()->popWithTimeout(0)) events.push_back(*event);
    const EventPairs pairs = pairEvents(events);
    EXPECT_TRUE(pairs.complete()) << pairs.describe();
    ASSERT_EQ(pairs.closed.size(), 1u) << pairs.describe();
    const AnalyticEvent& begin = *pairs.closed[0].begin;
    const AnalyticEvent& end = *pairs.closed[0].end;
    EXPECT_EQ(begin.analyticId, "no-entry");
    EXPECT_EQ(begin.streamId, stream);
    EXPECT_EQ(begin.objectCode, kCar);
    // The begin carries no image.
    EXPECT_FALSE(begin.hasFrame);
    // The last path point comes before the car leaves on frame 15.
    EXPECT_LT(end.frameNum, 15u);
    ASSERT_TRUE(end.hasFrame);
    EXPECT_EQ(cv::Size(end.frame.cols, end.frame.rows), size);
    EXPECT_EQ(end.frame.format, an::v1::ImageFormat::BGR);
}

}  // namespace
