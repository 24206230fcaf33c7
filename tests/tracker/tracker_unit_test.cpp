// Construction, geometry and the single steps of the tracker on hand-made
// states.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "optflowtracker/tracker/src/ground_geometry.h"
#include "tracker_test_util.h"

namespace {

using namespace tracker_test;

// Quiet NaN fed into boxes, confidences and matrices to check that the tracker neither throws nor
// spreads non-finite values.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// True only when all four fields are finite, so a NaN or an infinity in any one of them fails the
// check.
bool finite(const cv::Rect2f& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}
bool finite(const cv::Point2f& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Walks every track that all_tracks returns and checks its speed, each border gap and, for each
// history entry, the box, anchor, anchor box and flow. The messages carry the track id and frame
// number so a failing value can be traced back.
void expectNoNaN(const Tracker& tracker) {
    for (const Track& t : tracker.all_tracks()) {
        EXPECT_TRUE(std::isfinite(t.speed)) << "track " << t.id;
        for (float g : t.border) EXPECT_TRUE(std::isfinite(g)) << "track " << t.id;
        for (const TrackPoint& p : t.history) {
            EXPECT_TRUE(finite(p.box) && finite(p.anchor) && finite(p.anchor_box) && finite(p.flow))
                << "track " << t.id << " frame " << p.frame_number;
        }
    }
}

// Builds a history entry by hand. Its time is frame / kFps, and its anchor is the bottom centre of
// the box, so box (100, 100, 40, 60) gives anchor (120, 160). The anchor box equals the box, and
// the flow defaults to zero.
TrackPoint entry(int64_t frame, const cv::Rect2f& box, float confidence = 0.9f, cv::Point2f flow = {0, 0}) {
    TrackPoint p;
    p.frame_number = frame;
    p.time = frame / kFps;
    p.box = box;
    p.confidence = confidence;
    p.anchor = cv::Point2f(box.x + 0.5f * box.width, box.y + box.height);
    p.anchor_box = box;
    p.flow = flow;
    return p;
}

// Takes the next id from the tracker through the test access, so hand-made tracks get ids the same
// way the tracker hands them out. The class's anchor parameters are read with at(), so a class
// without a record throws out_of_range here. max_history is copied before the entries are added in
// order, each with 0 as the second argument.
Track makeTrack(Tracker& tracker, int32_t classId, const std::vector<TrackPoint>& history) {
    Track t(classId, tracker.settings().class_params.at(classId).anchor, TrackerTestAccess::take_id(tracker));
    t.max_history = tracker.settings().max_history;
    for (const auto& p : history) t.add_point(p, 0);
    return t;
}

// ---------------------------------------------------------------------------
// Construction and settings
// ---------------------------------------------------------------------------

TEST(TrackerSettings, PrintsTheGroundMatrixAndMakesItsParts) {
    // The constructor prints the ground matrix, so stdout must be captured before the tracker is
    // built.
    testing::internal::CaptureStdout();
    // With false as the second argument, the parameters carry an empty ground, which prints as a 0
    // x 0 matrix.
    const Tracker without(makeParams(1.0f, false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Tracker uses ground: [0 x 0]; Data:\n[]\n");
    EXPECT_FALSE(without.has_ground());
    EXPECT_TRUE(without.to_ground().empty() && without.from_ground().empty());
    // The filter, optical flow and points source are built even without ground; the frame adapter,
    // occlusion area and reid stay unset for these parameters.
    EXPECT_TRUE(without.filter() && without.optical_flow() && without.points_source());
    EXPECT_FALSE(without.frame_adapter());
    EXPECT_FALSE(without.occlusion_area());
    EXPECT_FALSE(without.reid());

    testing::internal::CaptureStdout();
    TrackerParams params = makeParams(0.5f);
    params.occlusion = true;
    const Tracker with(params);
    const std::string printed = testing::internal::GetCapturedStdout();
    // rfind with position 0 only tests that the output starts with this text, so the rest of the
    // printed matrix is not pinned.
    EXPECT_EQ(printed.rfind("Tracker uses ground: [3 x 3]; Data:\n[0.050000001, 0, 0;", 0), 0u) << printed;
    EXPECT_TRUE(with.has_ground());
    EXPECT_TRUE(with.frame_adapter());
    EXPECT_TRUE(with.occlusion_area());
    EXPECT_EQ(with.next_id(), 0u);
    // A freshly built tracker reports -1 as its last time before any frame has been tracked.
    EXPECT_EQ(with.last_time(), -1.0);
}

TEST(TrackerSettings, RejectsScalesOutsideTheUnitInterval) {
    // Zero, negative, NaN, above-one and infinite scales all throw invalid_argument; 1.0 and
    // fractions such as 0.5 are accepted elsewhere in this file.
    for (float scale : {0.0f, -0.5f, kNaN, 1.5f, std::numeric_limits<float>::infinity()}) {
        EXPECT_THROW(Tracker(makeParams(scale)), std::invalid_argument) << scale;
    }
}

// A homography that cannot be inverted must not stop the stream: the tracker
// runs without ground.
TEST(TrackerSettings, DegenerateGroundLeavesTheTrackerWithoutGround) {
    // Four ways to be unusable: all zeros, a second row that is twice the first, a NaN entry, and
    // a 2 x 3 shape that is not square.
    const std::vector<cv::Mat> degenerate = {
        cv::Mat::zeros(3, 3, CV_32F),
        (cv::Mat_<float>(3, 3) << 1, 2, 3, 2, 4, 6, 0, 0, 1),  // rank 2
        (cv::Mat_<float>(3, 3) << kNaN, 0, 0, 0, 1, 0, 0, 0, 1),
        cv::Mat::eye(2, 3, CV_32F),
    };
    Scene scene(cv::Size(320, 480));
    scene.add(cv::Size(64, 96), 7, {120, 40}, {0, 4});
    for (const cv::Mat& h : degenerate) {
        for (float scale : {1.0f, 0.5f}) {
            TrackerParams params = makeParams(scale, false);
            params.ground = h;
            // Stderr is captured so the warning printed for a rejected ground can be checked.
            testing::internal::CaptureStderr();
            std::unique_ptr<Tracker> tracker;
            ASSERT_NO_THROW(tracker = std::make_unique<Tracker>(params)) << h;
            EXPECT_NE(testing::internal::GetCapturedStderr().find("tracking without ground"), std::string::npos);
            EXPECT_FALSE(tracker->has_ground());
            // Running the scene must still produce one active track; its speed stays at -1 because
            // nothing is measured on the ground.
            ASSERT_NO_THROW(run(*tracker, scene, 8, 1, [](int32_t) {}));
            ASSERT_EQ(tracker->active().size(), 1u);
            EXPECT_EQ(tracker->active().front().speed, -1.0);
        }
    }
}

// A change of the frame size starts over: no flow between frames of two
// sizes, the frame rectangles follow the new size.
TEST(TrackerSettings, FrameSizeChangeSkipsTheFlowOnce) {
    Tracker tracker(makeParams(1.0f, false));
    const cv::Mat small = makeTexture(cv::Size(160, 120), 1);
    const cv::Mat large = makeTexture(cv::Size(320, 240), 2);
    const std::vector<Detection> box = {{{40, 40, 40, 40}, 0.9f, 0}};
    // The first call uses the same small image twice and one detection, which starts a track with
    // one history entry.
    tracker.track(ImageView(small), ImageView(small), box, 1, 0.04);
    EXPECT_EQ(tracker.image_rect(), cv::Rect2f(0, 0, 160, 120));
    ASSERT_NO_THROW(tracker.track(ImageView(small), ImageView(large), std::nullopt, 2, 0.08));
    EXPECT_EQ(tracker.image_rect(), cv::Rect2f(0, 0, 320, 240));
    // The inner rectangle keeps a 4 % margin on each side: 0.04 x 320 = 12.8 and 0.04 x 240 = 9.6,
    // leaving 294.4 x 220.8.
    EXPECT_EQ(tracker.inner_rect(), cv::Rect2f(0.04f * 320, 0.04f * 240, 0.92f * 320, 0.92f * 240));
    EXPECT_EQ(tracker.frame_size(), cv::Size(320, 240));
    ASSERT_EQ(tracker.active().size(), 1u);
    EXPECT_EQ(tracker.active().front().history.size(), 1u);
}

TEST(TrackerSettings, SetGroundRebuildsTheTransformsForTheWorkingScale) {
    Tracker tracker(makeParams(0.5f, false));
    EXPECT_FALSE(tracker.has_ground());
    // set_ground takes the frame-pixel homography and rebuilds the transforms for the tracker's
    // working scale of 0.5.
    tracker.set_ground(topDownHomography());
    ASSERT_TRUE(tracker.has_ground());
    // One working pixel is two frame pixels: 0.1 m.
    EXPECT_NEAR(ground_distance(tracker.ground(), {10, 10}, {20, 10}), 1.0, 1e-6);
    // An empty matrix switches the ground off again.
    tracker.set_ground(cv::Mat());
    EXPECT_FALSE(tracker.has_ground());
}

// ---------------------------------------------------------------------------
// Ground geometry
// ---------------------------------------------------------------------------

// The speed is float(float(metres / seconds) x 3.6) with the factor in
// double; a float factor would give 25.919998 for 72 m in 10 s. A ground of
// 0.125 m per pixel and scales that are powers of two keep every position and
// distance exact, so the speeds match to the last bit; at a scale of 1/3 the
// working-pixel positions are rounded to float, which may cost a few ulps.
TEST(GroundGeometry, SpeedIsExactAndDoesNotDependOnTheWorkingScale) {
    // Each case gives a distance, a duration and the expected float speed in km/h.
    const struct {
        double metres;
        double seconds;
        float kmh;
    } cases[] = {
        {72.0, 10.0, 25.92f},  // 3.6f gives 25.919998
        {20.0, 1.5, 48.0f},    // 3.6f gives 47.999996
        {45.0, 2.5, 64.8f},    // 3.6f gives 64.799995
        {50.0, 4.0, 45.0f},
    };
    constexpr float kMetresPerPixelExact = 0.125f;
    for (float scale : {1.0f, 0.5f, 0.25f, 1.0f / 3.0f}) {
        // Only the powers of two give exact working-pixel positions; 1/3 is checked to within a
        // few ulps.
        const bool exact = scale != 1.0f / 3.0f;
        // The second argument is an empty matrix, and only the homography and the scale go into
        // the transform.
        const GroundTransform g = make_ground_transforms(topDownHomography(kMetresPerPixelExact), cv::Mat(), scale);
        ASSERT_FALSE(g.isEmpty());
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.metres << " m in " << c.seconds << " s at scale " << scale);
            // Converts metres to working pixels, for example 72 m / 0.125 = 576 frame pixels,
            // times 0.5 = 288 working pixels.
            const float pixels = static_cast<float>(c.metres / kMetresPerPixelExact) * scale;
            // The two points share x, and time starts at 3.0, so only the vertical distance and
            // the time difference can produce the speed.
            const std::vector<TimedPoint> points = {{{10.0f, 10.0f}, 3.0}, {{10.0f, 10.0f + pixels}, 3.0 + c.seconds}};
            // An empty frame size is passed, and the test still expects a measured speed.
            const float speed = speed_from_points(g, points, cv::Size());
            if (exact) {
                EXPECT_EQ(speed, c.kmh);
            } else {
                // EXPECT_FLOAT_EQ allows a difference of up to 4 ulps, which covers the float
                // rounding at scale 1/3.
                EXPECT_FLOAT_EQ(speed, c.kmh);
            }
        }
    }
}

TEST(GroundGeometry, SpeedNeedsEnoughValidPoints) {
    const GroundTransform g = make_ground_transforms(topDownHomography(), cv::Mat(), 1.0f);
    const cv::Size frame(100, 100);
    // Builds valid points that step 10 px every 0.1 s, followed by points placed at the given x,
    // which the calls below treat as outside the frame.
    auto series = [](int valid, int outside, float outsideX) {
        std::vector<TimedPoint> points;
        for (int i = 0; i < valid; ++i) points.push_back({{10.0f, 10.0f + 10.0f * i}, 0.1 * i});
        for (int i = 0; i < outside; ++i) points.push_back({{outsideX, 50.0f}, 1.0 + 0.1 * i});
        return points;
    };
    // Going by the inline notes, three times the valid count must reach the outside count: 2 valid
    // against 7 outside fails (6 < 7), while 3 against 7 passes (9 >= 7).
    EXPECT_EQ(speed_from_points(g, series(2, 7, 150.0f), frame), -1.0f);  // 3 x 2 < 7
    EXPECT_GT(speed_from_points(g, series(3, 7, 150.0f), frame), 0.0f);   // 3 x 3 >= 7
    // The frame is 100 wide, so x = 100 already lies outside, and 99.6 counts as outside because
    // it rounds to 100.
    EXPECT_EQ(speed_from_points(g, series(2, 7, 100.0f), frame), -1.0f);  // x = w is outside
    EXPECT_EQ(speed_from_points(g, series(2, 7, 99.6f), frame), -1.0f);   // rounds to w
    // A single point cannot give a speed.
    EXPECT_EQ(speed_from_points(g, series(1, 0, 0.0f), frame), -1.0f);
    // Same time for both ends.
    EXPECT_EQ(speed_from_points(g, {{{10, 10}, 1.0}, {{10, 40}, 1.0}}, frame), -1.0f);

    // Where one pixel spans more than 2 m the points are neither valid nor
    // outside.
    const GroundTransform coarse =
        make_ground_transforms((cv::Mat_<float>(3, 3) << 3, 0, 0, 0, 3, 0, 0, 0, 1), cv::Mat(), 1.0f);
    // The diagonal of 3 maps each pixel to 3 ground units, beyond the 2 m limit named above, so
    // five otherwise good points still give -1.
    EXPECT_EQ(speed_from_points(coarse, series(5, 0, 0.0f), frame), -1.0f);
    // The empty transform measures nothing.
    EXPECT_EQ(speed_from_points(GroundTransform(), series(5, 0, 0.0f), cv::Size()), -1.0f);
}

TEST(GroundGeometry, SizesAndIouOfBoxesWithoutAreaAreZero) {
    const GroundTransform g = make_ground_transforms(topDownHomography(), cv::Mat(), 1.0f);
    // A 40 x 20 px box maps to 2 x 1 m, so this ground is 20 px per metre at scale 1.
    EXPECT_EQ(ground_size(g, cv::Rect2f(10, 10, 40, 20)), cv::Size2f(2.0f, 1.0f));
    // Zero width, zero height, an empty box and a NaN width.
    for (const cv::Rect2f& box : {cv::Rect2f(10, 10, 0, 20), cv::Rect2f(10, 10, 20, 0), cv::Rect2f(0, 0, 0, 0),
                                  cv::Rect2f(10, 10, kNaN, 20)}) {
        const cv::Size2f s = ground_size(g, box);
        // A NaN width would fail width >= 0, so this checks that ground_size never returns a NaN
        // width or a non-finite height.
        EXPECT_TRUE(s.width >= 0.0f && std::isfinite(s.height)) << box;
        EXPECT_EQ(box_iou(box, box), 0.0) << box;
        EXPECT_EQ(box_iou(box, cv::Rect2f(0, 0, 100, 100)), 0.0) << box;
        // Every side of a box without area reports -1, the same value a box far from the edge
        // gets.
        for (float gap : Tracker::border_gaps(box, cv::Rect2f(0, 0, 100, 100))) EXPECT_EQ(gap, -1.0f) << box;
    }
    // The overlap is 5 x 10 = 50 and the union is 100 + 100 - 50 = 150.
    EXPECT_DOUBLE_EQ(box_iou(cv::Rect2f(0, 0, 10, 10), cv::Rect2f(5, 0, 10, 10)), 50.0 / 150.0);
}

TEST(GroundGeometry, AnchorSlidesAlongTheBottomEdgeWithTheMotion) {
    // The anchor's y lands at 196, which is 100 + 0.96 x 100, the fraction of the box height shown
    // by the expectations below.
    const AnchorParams anchor{0.96f, true};
    const cv::Rect2f box(100, 100, 80, 100);
    const GroundTransform none;
    struct Case {
        cv::Point2f motion;
        float x;
    };
    // Without ground the whole bottom edge is used.
    for (const Case& c : {Case{{0, 5}, 140.0f}, Case{{0, -30}, 140.0f}, Case{{20, 0}, 180.0f}, Case{{10, 0}, 160.0f},
                          Case{{-20, 0.0f}, 100.0f}, Case{{0, 0}, 140.0f},
                          // Near-horizontal motions with a little vertical noise either way stay
                          // at their end of the edge.
                          Case{{20, 0.01f}, 180.0f}, Case{{20, -0.01f}, 180.0f}, Case{{-20, 0.01f}, 100.0f},
                          Case{{-20, -0.01f}, 100.0f}, Case{{0, -5}, 140.0f}}) {
        const cv::Point2f a = anchor.anchor_point(box, c.motion, none);
        EXPECT_NEAR(a.x, c.x, 0.05) << c.motion;
        EXPECT_NEAR(a.y, 196.0f, 1e-3);
    }
    // With ground, 1 m (20 px) at each end is left out.
    const GroundTransform g = make_ground_transforms(topDownHomography(), cv::Mat(), 1.0f);
    // With ground, the usable edge shrinks to 120..160, so the same rightward motion stops at 160
    // instead of 180.
    EXPECT_NEAR(anchor.anchor_point(box, {20, 0}, g).x, 160.0f, 1e-3);
    EXPECT_NEAR(anchor.anchor_point(box, {0, 5}, g).x, 140.0f, 1e-3);
    // The default parameters give the box centre, (100 + 40, 100 + 50).
    EXPECT_EQ(AnchorParams{}.base_point(box), cv::Point2f(140, 150));
}

TEST(TrackGeometry, MotionMovementAndAnchorRefinement) {
    Track t(0, AnchorParams{1.0f, false}, 1);
    // An empty track reports zero motion and zero movement.
    EXPECT_EQ(t.motion(10), cv::Point2f(0, 0));
    EXPECT_EQ(t.movement(), 0.0f);
    // Twelve entries, each 3 px below the one before.
    for (int i = 0; i < 12; ++i) t.add_point(entry(i, cv::Rect2f(100, 100 + 3.0f * i, 40, 60)), 0);
    // motion(10) spans 10 entries back, so 10 x 3 = 30. For 50, only the 11 steps back to the
    // first entry exist, so 11 x 3 = 33.
    EXPECT_EQ(t.motion(10), cv::Point2f(0, 30));
    EXPECT_EQ(t.motion(50), cv::Point2f(0, 33));  // limited to the first entry
    EXPECT_FLOAT_EQ(t.movement(), 2.7f);  // 9 steps of 3 px over 10 entries

    // First refinement: every anchor takes the reference entry's relative
    // place (bottom centre here).
    for (auto& p : t.history) p.anchor += cv::Point2f(5, -7);
    t.refine_anchors(cv::Size(400, 400), GroundTransform());
    // The reference is the last entry, index 11.
    EXPECT_EQ(t.anchor_index, 11);
    for (const auto& p : t.history) {
        // x + 20 and y + 60 are the bottom centre of a 40 x 60 box, the place the reference anchor
        // had.
        EXPECT_NEAR(p.anchor.x, p.box.x + 20.0f, 1e-4);
        EXPECT_NEAR(p.anchor.y, p.box.y + 60.0f, 1e-4);
    }

    // A reference entry without area changes nothing.
    Track flat(0, AnchorParams{1.0f, false}, 2);
    flat.add_point(entry(0, cv::Rect2f(100, 100, 40, 60)), 0);
    flat.add_point(entry(1, cv::Rect2f(100, 100, 0, 0)), 0);
    const auto before = flat.history;
    flat.refine_anchors(cv::Size(400, 400), GroundTransform());
    EXPECT_EQ(flat.anchor_index, 0);
    for (size_t k = 0; k < before.size(); ++k) EXPECT_EQ(flat.history[k].anchor, before[k].anchor);
}

// ---------------------------------------------------------------------------
// Motion fits
// ---------------------------------------------------------------------------

TEST(TrackerFits, FitsMoveTheReferencePointsOrFail) {
    Tracker tracker(makeParams(1.0f, false));
    // Gives the tracker a 640 x 480 frame so its inner rectangle is known to the fits.
    TrackerTestAccess::set_frame(tracker, cv::Size(640, 480));
    const cv::Rect2f box(100, 100, 40, 40);
    std::vector<cv::Point2f> grid;
    // A 4 x 4 grid from 105 to 135 in steps of 10, lying inside the box 100..140.
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) grid.emplace_back(105.0f + 10.0f * j, 105.0f + 10.0f * i);
    }
    // Scales each point about the box centre (120, 120) by the factor and then adds the shift; a
    // negative factor turns the grid inside out.
    auto moved = [&grid](cv::Point2f shift, float factor) {
        std::vector<cv::Point2f> next;
        const cv::Point2f c(120, 120);
        for (const auto& p : grid) next.push_back(c + (p - c) * factor + shift);
        return next;
    };
    // Only the entry at index 1, the box's top-left corner (100, 100), is checked below.
    const std::vector<cv::Point2f> start = {{120, 140}, {100, 100}, {140, 140}, {100, 100}, {140, 140}};
    struct Case {
        int32_t model;
        float factor;
        bool ok;
        cv::Point2f topLeft;
    };
    // Model 0 fits a similarity; 1 and 2 a shift (1 also a size change,
    // rejected when the points turned inside out).
    for (const Case& c : {Case{0, 1.0f, true, {103, 98}}, Case{0, 1.2f, true, {99, 94}}, Case{1, 1.0f, true, {103, 98}},
                          Case{2, 1.0f, true, {103, 98}}, Case{1, -2.0f, false, {100, 100}}}) {
        std::vector<cv::Point2f> references = start;
        const bool ok =
            TrackerTestAccess::single_track(tracker, grid, moved({3, -2}, c.factor), box, false, c.model, references);
        EXPECT_EQ(ok, c.ok) << "model " << c.model << " factor " << c.factor;
        EXPECT_NEAR(references[1].x, c.topLeft.x, 0.05) << "model " << c.model << " factor " << c.factor;
        EXPECT_NEAR(references[1].y, c.topLeft.y, 0.05) << "model " << c.model << " factor " << c.factor;
    }

    // Fewer than 5 pairs: the median shift for a small box inside the inner
    // frame, a failure near the edge.
    const std::vector<cv::Point2f> three = {{110, 110}, {120, 115}, {130, 120}};
    std::vector<cv::Point2f> shifted;
    for (const auto& p : three) shifted.push_back(p + cv::Point2f(2, 1));
    std::vector<cv::Point2f> references = start;
    // All three pairs shift by (2, 1), so the median moves the corner to (102, 101).
    EXPECT_TRUE(TrackerTestAccess::single_track(tracker, three, shifted, box, true, 0, references));
    EXPECT_EQ(references[1], cv::Point2f(102, 101));
    // x from 5 to 12 lies left of the inner rectangle, whose margin in a 640-wide frame is 0.04 x
    // 640 = 25.6.
    std::vector<cv::Point2f> edge = {{5, 110}, {10, 115}, {12, 120}};
    EXPECT_FALSE(TrackerTestAccess::single_track(tracker, edge, edge, box, true, 0, references));
    // No pairs at all also fails, here with model 1.
    EXPECT_FALSE(TrackerTestAccess::single_track(tracker, {}, {}, box, true, 1, references));
}

// ---------------------------------------------------------------------------
// Detection matching
// ---------------------------------------------------------------------------

TEST(TrackerMatching, BorderGaps) {
    const cv::Rect2f frame(0, 0, 200, 100);  // margins 6 and 3
    struct Case {
        cv::Rect2f box;
        BorderGaps gaps;
    };
    // Gaps are distances to the frame edge divided by the box size, given only within the margin.
    // A box at x = 6 gives 6 / 20 = 0.3, a box at y = 3 gives 3 / 20 = 0.15, a box past the edge
    // gives 0, and a box at x = 7 or farther in gives -1. Sides run left, top, right, bottom.
    for (const Case& c : {Case{{50, 40, 20, 20}, {-1, -1, -1, -1}}, Case{{6, 40, 20, 20}, {0.3f, -1, -1, -1}},
                          Case{{-10, 40, 20, 20}, {0, -1, -1, -1}}, Case{{7, 3, 20, 20}, {-1, 0.15f, -1, -1}},
                          Case{{174, 77, 20, 20}, {-1, -1, 0.3f, 0.15f}}, Case{{0, 0, 200, 100}, {0, 0, 0, 0}}}) {
        const BorderGaps g = Tracker::border_gaps(c.box, frame);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(g[k], c.gaps[k], 1e-6) << c.box << " side " << k;
    }
    // Only the sides with a gap bound the detection.
    const cv::Rect2f track(0, 40, 20, 20);
    // With a left gap, the part of the detection past the left edge is ignored, so it matches the
    // track exactly. Without the gap, the overlap is 20 x 20 over a union of 40 x 20, giving 0.5.
    EXPECT_DOUBLE_EQ(Tracker::border_iou(cv::Rect2f(-20, 40, 40, 20), track, {0, -1, -1, -1}), 1.0);
    EXPECT_DOUBLE_EQ(Tracker::border_iou(cv::Rect2f(-20, 40, 40, 20), track, {-1, -1, -1, -1}), 0.5);
    // A detection without area scores 0 even on a bounded side.
    EXPECT_EQ(Tracker::border_iou(cv::Rect2f(5, 45, 0, 0), track, {0, -1, -1, -1}), 0.0);
}

// Fixture with a 640 x 480 frame. addTrack appends a one-entry track at frame 1 straight onto the
// active list and returns a reference to it, which stays valid only until the next push_back.
class ActiveMatching : public ::testing::Test {
protected:
    ActiveMatching() : tracker(makeParams(1.0f, false)) { TrackerTestAccess::set_frame(tracker, cv::Size(640, 480)); }

    Track& addTrack(const cv::Rect2f& box, float confidence = 0.6f) {
        auto& active = TrackerTestAccess::active(tracker);
        active.push_back(makeTrack(tracker, 0, {entry(1, box, confidence)}));
        return active.back();
    }

    Tracker tracker;
};

TEST_F(ActiveMatching, CorrectsTheBoxByTheAreaRatio) {
    struct Case {
        cv::Rect2f detection;
        cv::Rect2f expected;
    };
    const cv::Rect2f box(100, 100, 30, 30);
    // Equal areas give the mean, (104 + 100) / 2 = 102 and (102 + 100) / 2 = 101. With three times
    // the area, the width is 30 x 2/3 + 90 x 1/3 = 50.
    for (const Case& c : {Case{{104, 102, 30, 30}, {102, 101, 30, 30}},   // equal areas: the average
                          Case{{100, 100, 90, 30}, {100, 100, 50, 30}}}) {  // 3 times the area: 2/3 and 1/3
        TrackerTestAccess::active(tracker).clear();
        Track& t = addTrack(box);
        t.missed = 2;
        // Matched at the same frame 1 as the track's only entry, so the corrected box replaces
        // that entry (history size stays 1) instead of adding one. The returned list holds the
        // detections that were not taken.
        const auto rest = TrackerTestAccess::match_active(tracker, {Detection{c.detection, 0.8f, 0}}, 1);
        EXPECT_TRUE(rest.empty());
        const Track& corrected = TrackerTestAccess::active(tracker).front();
        EXPECT_EQ(corrected.history.size(), 1u);
        const cv::Rect2f& b = corrected.history.back().box;
        EXPECT_NEAR(b.x, c.expected.x, 1e-4);
        EXPECT_NEAR(b.y, c.expected.y, 1e-4);
        EXPECT_NEAR(b.width, c.expected.width, 1e-4);
        EXPECT_NEAR(b.height, c.expected.height, 1e-4);
        // A match resets missed and takes the detection's confidence.
        EXPECT_EQ(corrected.missed, 0);
        EXPECT_FLOAT_EQ(corrected.history.back().confidence, 0.8f);
    }
}

TEST_F(ActiveMatching, TakesOverlapsFromIouPointThreeAndOnlyOfTheSameClass) {
    struct Case {
        Detection detection;
        bool taken;
    };
    const cv::Rect2f box(100, 100, 100, 100);
    // Against a 100 x 100 track, a 100 x 30 detection has IoU 3000 / 10000 = 0.3 and is taken,
    // while 100 x 29 gives 0.29 and is not. Another class, or a box without area, is never taken.
    for (const Case& c : {Case{{{100, 100, 100, 30}, 0.8f, 0}, true}, Case{{{100, 100, 100, 29}, 0.8f, 0}, false},
                          Case{{{100, 100, 100, 100}, 0.8f, 2}, false},
                          Case{{{100, 100, 0, 0}, 0.8f, 0}, false}}) {
        TrackerTestAccess::active(tracker).clear();
        addTrack(box).missed = 1;
        const auto rest = TrackerTestAccess::match_active(tracker, {c.detection}, 1);
        EXPECT_EQ(rest.empty(), c.taken) << c.detection.box;
        // A detection that is not taken leaves missed unchanged at 1.
        EXPECT_EQ(TrackerTestAccess::active(tracker).front().missed, c.taken ? 0 : 1);
        expectNoNaN(tracker);
    }
}

TEST_F(ActiveMatching, CoveredTrackUsesUpAnUncertainDetectionWithoutCorrection) {
    const cv::Rect2f box(100, 100, 40, 40);
    // The second track's box overlaps the first by 40 x 30 = 1200 of 1600 px.
    addTrack(box).missed = 1;
    addTrack(cv::Rect2f(100, 110, 40, 40));  // covers 3/4 of the first
    const auto rest = TrackerTestAccess::match_active(tracker, {Detection{{102, 100, 40, 40}, 0.85f, 0}}, 1);
    EXPECT_TRUE(rest.empty());
    const Track& first = TrackerTestAccess::active(tracker).front();
    // The detection is used up, yet the covered track keeps its old box and its missed count.
    EXPECT_EQ(first.history.back().box, box);
    EXPECT_EQ(first.missed, 1);
}

// Detections without area or with non-finite boxes go through a whole call
// without a NaN anywhere and start no visible track.
TEST(TrackerMatching, DegenerateDetectionsLeaveNoNaN) {
    Scene scene(cv::Size(320, 480));
    scene.add(cv::Size(64, 96), 7, {120, 40}, {0, 4});
    for (float scale : {1.0f, 0.5f}) {
        Tracker tracker(makeParams(scale));
        cv::Mat previous = scene.render(0);
        for (int32_t f = 1; f < 8; ++f) {
            const cv::Mat current = scene.render(f);
            std::vector<Detection> detections = scene.detections(f);
            // Zero area, zero width, NaN x, negative width, and a plausible box with a NaN
            // confidence.
            detections.push_back({{200, 300, 0, 0}, 0.9f, 0});
            detections.push_back({{0, 0, 0, 50}, 0.9f, 0});
            detections.push_back({{kNaN, 10, 20, 20}, 0.9f, 0});
            detections.push_back({{10, 10, -20, 20}, 0.9f, 0});
            detections.push_back({{130, 50 + 4.0f * f, 40, 60}, kNaN, 0});
            ASSERT_NO_THROW(tracker.track(ImageView(previous), ImageView(current), detections, f, f / kFps));
            previous = current;
            expectNoNaN(tracker);
        }
        ASSERT_FALSE(tracker.active().empty());
        EXPECT_EQ(tracker.active().front().id, 1u);
        EXPECT_NEAR(tracker.active().front().speed, 18.0, 1.8);
    }
}

TEST(TrackerMatching, ClassWithoutRecordFailsTheCall) {
    Tracker tracker(makeParams(1.0f));
    const cv::Mat frame = makeTexture(cv::Size(64, 64), 3);
    try {
        // Class 7 has no record in the parameters, so the call is expected to throw out_of_range.
        tracker.track(ImageView(frame), ImageView(frame), std::vector<Detection>{{{10, 10, 20, 20}, 0.9f, 7}}, 1, 0.04);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        // Pins the exact message text of the exception that escapes track().
        EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
    }
}

// ---------------------------------------------------------------------------
// Lost tracks
// ---------------------------------------------------------------------------

TEST(TrackerLost, MatchCostMixesOverlapAndGroundDistance) {
    // The boxes overlap with IoU 1/3, and the ground positions are 2.5 apart.
    const Observation o{{0, 0, 10, 10}, {10, 10}, {0, 0}};
    Observation p{{5, 0, 10, 10}, {12.5f, 10}, {0, 0}};
    const double c = 1.0 - 50.0 / 150.0;
    // The expected values follow (1 - w)(1 - IoU) + w x min(distance / D, 1), where w is the third
    // argument: here 2.5 / 5 = 0.5.
    EXPECT_NEAR(Tracker::lost_match_cost(o, p, 0.5f), 0.5 * c + 0.5 * 0.5, 1e-6);  // D = 5 m
    EXPECT_NEAR(Tracker::lost_match_cost(o, p, 0.8f), 0.2 * c + 0.8 * (2.5 / 3.2), 1e-6);  // D = 3.2 m
    p.ground_position = {40, 10};
    // A distance of 30 is past D, so the ground part is capped at 1.
    EXPECT_NEAR(Tracker::lost_match_cost(o, p, 0.8f), 0.2 * c + 0.8, 1e-6);
    p.ground_position = {0, 0};  // none: overlap alone
    // A zero ground position counts as none, and the cost falls back to 1 - IoU.
    EXPECT_NEAR(Tracker::lost_match_cost(o, p, 0.8f), c, 1e-6);
    p.box = cv::Rect2f(5, 0, 0, 0);
    // A box without area gives the highest cost, 1.
    EXPECT_EQ(Tracker::lost_match_cost(o, p, 0.8f), 1.0f);
}

class YoungTrackMerge : public ::testing::Test {
protected:
    // A lost track with entries at frames 1..5, moving 2 px down per frame, with two feature
    // points that the merge must drop.
    YoungTrackMerge() : tracker(makeParams(1.0f, false)) {
        TrackerTestAccess::set_frame(tracker, cv::Size(640, 480));
        std::vector<TrackPoint> old;
        for (int f = 1; f <= 5; ++f) old.push_back(entry(f, {100, 100 + 2.0f * f, 40, 60}));
        Track lostTrack = makeTrack(tracker, 0, old);
        lostTrack.points = {{1, 1}, {2, 2}};  // where it was lost
        lostTrack.prev_points = {{1, 0}, {2, 1}};
        TrackerTestAccess::lost(tracker).push_back(lostTrack);
    }

    Track& addYoung(float confidence) {
        std::vector<TrackPoint> young;
        // The young track covers frames 4..10 and so overlaps the lost track at frames 4 and 5;
        // only its entries from frame 6 on end up in the merged track.
        for (int f = 4; f <= 10; ++f) young.push_back(entry(f, {100, 112 + 2.0f * (f - 4), 40, 60}, confidence));
        Track t = makeTrack(tracker, 0, young);
        t.points = {{110, 130}, {115, 135}, {120, 140}};
        t.prev_points = {{110, 128}, {115, 133}, {120, 138}};
        // Set to 2 so the test can show that the merged track takes over this count.
        t.since_refresh = 2;
        TrackerTestAccess::active(tracker).push_back(t);
        return TrackerTestAccess::active(tracker).back();
    }

    Tracker tracker;
};

// The lost track continues with the young track's newer entries and its
// current feature points.
TEST_F(YoungTrackMerge, LostTrackTakesOverTheYoungTrackAndItsPoints) {
    const std::vector<cv::Point2f> youngPoints = addYoung(0.5f).points;
    // Runs only the merge step at frame 10, without a full track() call.
    TrackerTestAccess::merge_tentative(tracker, 10, 10 / kFps);
    ASSERT_EQ(tracker.active().size(), 1u);
    EXPECT_TRUE(tracker.lost().empty());
    const Track& merged = tracker.active().front();
    EXPECT_EQ(merged.id, 1u);
    ASSERT_EQ(merged.history.size(), 10u);  // 1..5 and the young 6..10
    for (size_t k = 0; k < merged.history.size(); ++k) EXPECT_EQ(merged.history[k].frame_number, int64_t(k + 1));
    // The merged track records frame 10 as the frame it was revived.
    EXPECT_EQ(merged.revived_at, 10);
    EXPECT_EQ(merged.points, youngPoints);
    EXPECT_EQ(merged.prev_points.size(), youngPoints.size());
    EXPECT_EQ(merged.since_refresh, 2);
}

TEST_F(YoungTrackMerge, UncertainYoungTrackIsNotMergedButExaminedOnce) {
    // At confidence 0.45, below the 0.5 of the merging case, the young track keeps its id 2.
    addYoung(0.45f);
    TrackerTestAccess::merge_tentative(tracker, 10, 10 / kFps);
    ASSERT_EQ(tracker.active().size(), 1u);
    EXPECT_EQ(tracker.active().front().id, 2u);
    // After being looked at once, the young track is no longer tentative, and the lost track stays
    // on the lost list.
    EXPECT_FALSE(tracker.active().front().tentative);
    EXPECT_EQ(tracker.lost().size(), 1u);
}

// A track revived 9 entries back that now moves against its former direction
// on the ground is split: the new part gets a new id, the old id returns to
// the lost list with the entries it had.
TEST(TrackerLost, SplitsARevivalThatReversedTheMotion) {
    Tracker tracker(makeParams(1.0f));
    TrackerTestAccess::set_frame(tracker, cv::Size(640, 480));
    std::vector<TrackPoint> history;
    // Ten entries moving 2 px down per frame with flow (0, 2), then nine moving 2 px up per frame
    // with flow (0, -2).
    for (int f = 0; f < 10; ++f) history.push_back(entry(f, {100, 100 + 2.0f * f, 40, 60}, 0.9f, {0, 2}));
    for (int f = 10; f < 19; ++f) history.push_back(entry(f, {100, 138 - 2.0f * (f - 10), 40, 60}, 0.9f, {0, -2}));
    Track t = makeTrack(tracker, 0, history);
    // Entries from frame 10 onward count as the revived part.
    t.revived_at = 10;
    t.points = {{120, 130}};
    TrackerTestAccess::active(tracker).push_back(t);

    TrackerTestAccess::split_reversed(tracker);
    ASSERT_EQ(tracker.active().size(), 1u);
    const Track& newer = tracker.active().front();
    EXPECT_EQ(newer.id, 2u);
    // The split takes exactly one new id, so next_id goes from 1 to 2.
    EXPECT_EQ(tracker.next_id(), 2u);
    EXPECT_EQ(newer.history.size(), 9u);
    EXPECT_EQ(newer.history.front().frame_number, 10);
    EXPECT_EQ(newer.points.size(), 1u);
    EXPECT_FALSE(newer.tentative);
    ASSERT_EQ(tracker.lost().size(), 1u);
    const Track& older = tracker.lost().front();
    EXPECT_EQ(older.id, 1u);
    EXPECT_EQ(older.history.size(), 10u);
    // lost_rounds equals the 9 entries cut off, and revived_at is reset to -1 so the old track is
    // no longer marked as revived.
    EXPECT_EQ(older.lost_rounds, 9);
    EXPECT_EQ(older.revived_at, -1);

    // The same history moving on in the same direction stays whole.
    Tracker straight(makeParams(1.0f));
    TrackerTestAccess::set_frame(straight, cv::Size(640, 480));
    // Replaces entries 10..18 with ones that keep moving down, so no reversal remains.
    for (int f = 10; f < 19; ++f) history[static_cast<size_t>(f)] = entry(f, {100, 100 + 2.0f * f, 40, 60}, 0.9f, {0, 2});
    Track s = makeTrack(straight, 0, history);
    s.revived_at = 10;
    TrackerTestAccess::active(straight).push_back(s);
    TrackerTestAccess::split_reversed(straight);
    EXPECT_EQ(straight.active().size(), 1u);
    EXPECT_TRUE(straight.lost().empty());
}

TEST(TrackerLost, LostTrackLeavingTheFrameEndsWithoutGround) {
    Tracker tracker(makeParams(1.0f, false));
    TrackerTestAccess::set_frame(tracker, cv::Size(320, 240));
    // A person walking left fast enough to leave the frame within a second.
    std::vector<TrackPoint> history;
    // Moves 30 px left per frame, from x = 200 down to x = 50 at frame 5.
    for (int f = 0; f < 6; ++f) history.push_back(entry(f, {200 - 30.0f * f, 100, 30, 60}));
    TrackerTestAccess::lost(tracker).push_back(makeTrack(tracker, 2, history));
    // At the time of frame 6 the lost track is still kept.
    TrackerTestAccess::prune_lost(tracker, 6 / kFps);
    EXPECT_EQ(tracker.lost().size(), 1u);
    // By the time of frame 12 it is moved to the finished list with finished set, and
    // clear_finished_tracks then empties that list.
    TrackerTestAccess::prune_lost(tracker, 12 / kFps);
    EXPECT_TRUE(tracker.lost().empty());
    ASSERT_EQ(tracker.finished().size(), 1u);
    EXPECT_TRUE(tracker.finished().front().finished);
    tracker.clear_finished_tracks();
    EXPECT_TRUE(tracker.finished().empty());
}

}  // namespace
