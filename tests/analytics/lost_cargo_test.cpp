// The lost-cargo analytic: a block left on a synthetic road raises one begin
// and one end event; pacing, region choice, parameter checks, background
// references, template similarity, scoring and frame-size changes.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "src/core/frame/mat_core.h"
#include "src/core/modules/common/geometry.h"
#include "src/core/modules/lost_cargo/lost_cargo_analytic.h"
#include "support/analytics_kit.h"
#include "support/synthetic_images.h"
#include "support/test_models.h"

namespace {

using an::core::CandidateVerdict;
using an::core::Detection;
using an::core::LostCargoAnalytic;
using an::core::LostCargoParams;
using an::core::ObjectClass;
using an::core::RoadLane;
using an::core::TrackMetainfo;
using an::test::AnalyticRunner;
using an::test::EventPtr;
using an::test::FrameBuilder;
using an::test::FrameClock;
using an::test::FramePtr;
using an::v1::AnalyticEvent;

constexpr const char* kModel = "cargo_2024_07_29";

// Runs are frames 0, 9, 18, ... at 1000, 2000, 3000 ... ms.
const FrameClock kClock{9.0, 1000};
constexpr uint64_t kRunStep = 9;

RoadLane zone(const std::string& id, const cv::Rect& area) {
    const std::vector<cv::Point2f> points = {
        cv::Point2f(area.x, area.y), cv::Point2f(area.x + area.width, area.y),
        cv::Point2f(area.x + area.width, area.y + area.height), cv::Point2f(area.x, area.y + area.height)};
    return RoadLane(id, points, {}, false, cv::Point2f(0, 0));
}

RoadLane normalisedZone(const std::string& id, const cv::Rect2f& area) {
    const std::vector<cv::Point2f> points = {
        cv::Point2f(area.x, area.y), cv::Point2f(area.x + area.width, area.y),
        cv::Point2f(area.x + area.width, area.y + area.height), cv::Point2f(area.x, area.y + area.height)};
    return RoadLane(id, std::vector<cv::Point2f>(points.size()), points, true, cv::Point2f(0, 0));
}

std::shared_ptr<LostCargoAnalytic> makeAnalytic(const AnalyticRunner& runner, const LostCargoParams& params,
                                                bool attachImages = false) {
    return std::make_shared<LostCargoAnalytic>(runner.analyticId(), runner.eventQueue(), attachImages, params,
                                               runner.logger(), runner.networksFolder(), kModel);
}

std::vector<std::string> zoneIds(const AnalyticEvent& event) {
    std::vector<std::string> ids;
    for (const auto& zone : event.zones) ids.push_back(zone.zoneId);
    return ids;
}

float iou(const cv::Rect2f& a, const cv::Rect2f& b) {
    const float inter = (a & b).area();
    return inter / (a.area() + b.area() - inter);
}

// ---------------------------------------------------------------------------
// The synthetic road

// A light textured road (grey 105 to 194) with mild noise (sigma 2) on every
// frame; a 40 x 40 block lies on it, below the centre, while asked for.
class RoadScene {
public:
    enum class Block { Textured, FlatWhite };

    explicit RoadScene(cv::Size size, Block block = Block::Textured) : size_(size) {
        road_ = an::test::makeTexture(size, 11, 4.0, 4) * 0.35 + 105;
        block_ = block == Block::FlatWhite ? cv::Mat(40, 40, CV_8UC1, cv::Scalar(255))
                                           : cv::Mat(an::test::makeTexture(cv::Size(40, 40), 5, 1.5, 4) * 0.3 + 175);
        cv::RNG rng(1000);
        for (cv::Mat& noise : noises_) {
            noise.create(size, CV_16SC1);
            rng.fill(noise, cv::RNG::NORMAL, 0, 2);
        }
    }

    // A road of one grey level without noise, with the textured block.
    static RoadScene flatRoad(cv::Size size) {
        RoadScene scene(size);
        scene.road_.setTo(150);
        scene.noise_ = false;
        return scene;
    }

    cv::Size size() const { return size_; }
    cv::Rect blockBox() const { return cv::Rect(size_.width / 2 - 20, size_.height * 3 / 5, 40, 40); }

    // The zone "road" over the middle of the frame.
    LostCargoParams params() const {
        LostCargoParams params;
        params.lanes = {zone("road", cv::Rect(40, size_.height / 3, size_.width - 80, size_.height / 2))};
        params.minConfidence = 0.5f;
        return params;
    }

    cv::Mat imageAt(int run, bool withBlock) const {
        cv::Mat image = road_.clone();
        if (withBlock) block_.copyTo(image(blockBox()));
        if (!noise_) return image;
        cv::Mat noisy;
        image.convertTo(noisy, CV_16SC1);
        noisy += noises_[static_cast<std::size_t>(run) % noises_.size()];
        noisy.convertTo(image, CV_8UC1);
        return image;
    }

    // The frame of a run: number 9 run, on the clock (by default: time
    // 1000 + 1000 run ms) moved on by shiftMs, detected.
    FramePtr frameAt(int run, bool withBlock, const FrameClock& clock = kClock, uint64_t shiftMs = 0) const {
        return FrameBuilder(imageAt(run, withBlock))
            .number(kRunStep * run)
            .timeMs(clock.ms(kRunStep * run) + shiftMs)
            .picked()
            .detected()
            .build();
    }

private:
    cv::Size size_;
    cv::Mat road_;
    cv::Mat block_;
    bool noise_ = true;
    std::array<cv::Mat, 7> noises_;  // mild noise, one of them on each frame
};

struct RunEvent {
    int run;
    EventPtr event;
};

// Runs [first, last) of the scene, with the block on the runs where `withBlock` says.
template <class WithBlock>
std::vector<RunEvent> runScene(AnalyticRunner& runner, const RoadScene& scene, int first, int last,
                               WithBlock withBlock) {
    std::vector<RunEvent> events;
    for (int run = first; run < last; ++run) {
        for (EventPtr& event : runner.process(scene.frameAt(run, withBlock(run)))) {
            events.push_back({run, std::move(event)});
        }
    }
    return events;
}

// The block from run 30 to run 69.
bool blockPresent(int run) { return run >= 30 && run < 70; }

// A block left on the road: one begin event once it is confirmed, one end
// event once it is gone, nothing else. Events carry images; frames the
// detector did not run on, interleaved with the runs and showing the road
// without the block, change nothing; the host changing the begin event it
// received does not change the end event.
TEST(LostCargoScene, BlockLeftOnTheRoadRaisesOneBeginAndOneEnd) {
    const RoadScene scene(cv::Size(640, 480));
    AnalyticRunner runner;
    an::core::AnalyticSpecificParams specific;
    specific.analyticId = runner.analyticId();
    specific.attachImages = true;
    specific.block<LostCargoParams>() = scene.params();
    auto& analytic = dynamic_cast<LostCargoAnalytic&>(runner.build(specific, an::test::pixelCalibration()));

    std::vector<RunEvent> events;
    std::string sentBeginId;
    for (int run = 0; run < 100; ++run) {
        for (EventPtr& event : runner.process(scene.frameAt(run, blockPresent(run)))) {
            events.push_back({run, event});
        }
        if (events.size() == 1 && sentBeginId.empty()) {
            // The host owns what it received and may change it.
            sentBeginId = events[0].event->eventId;
            events[0].event = std::make_shared<AnalyticEvent>(*events[0].event);
            runner.events().back()->box = cv::Rect2f(1, 2, 3, 4);
            runner.events().back()->zones.clear();
            runner.events().back()->eventId = "changed by the host";
        }
        const auto before = analytic.inspect();
        const auto undetected = FrameBuilder(scene.imageAt(run, false))
                                    .at(kRunStep * run + 4, kClock)
                                    .picked()
                                    .build();
        EXPECT_TRUE(runner.process(undetected).empty());
        const auto after = analytic.inspect();
        EXPECT_EQ(after.lastRunFrameNum, before.lastRunFrameNum);
        EXPECT_EQ(after.detectionHistory, before.detectionHistory);
        EXPECT_EQ(after.pending.size(), before.pending.size());
    }

    ASSERT_EQ(events.size(), 2u);
    const auto& [beginRun, begin] = events[0];
    const auto& [endRun, end] = events[1];
    // Found after 5 still runs, confirmed at its second check 20 + 15 frame
    // numbers later; ended by its fifth failed check after it went.
    EXPECT_GT(beginRun, 30 + 5);
    EXPECT_LT(beginRun, 45);
    EXPECT_GE(endRun, 70 + 5);

    const cv::Rect2f block(scene.blockBox());
    EXPECT_EQ(begin->type, an::v1::AnalyticEventType::LostCargoEvent);
    EXPECT_EQ(begin->state, an::v1::kEventStateBegin);
    EXPECT_EQ(begin->eventId, sentBeginId);
    EXPECT_EQ(begin->analyticId, runner.analyticId());
    EXPECT_EQ(begin->streamId, "s1");
    EXPECT_EQ(begin->extraId, "tag");
    EXPECT_EQ(begin->frameNum, kRunStep * beginRun);
    EXPECT_EQ(begin->timestampMs, kClock.ms(kRunStep * beginRun));
    EXPECT_EQ(begin->eventKind, 0);
    EXPECT_TRUE(begin->beginEventId.empty());
    EXPECT_EQ(zoneIds(*begin), std::vector<std::string>{"road"});
    // The box watched: the still blob (the block and the blur of its edges,
    // 2 px at half scale) widened by 10 % a side, around the block.
    EXPECT_EQ(begin->box & block, block) << begin->box;
    EXPECT_NEAR(begin->box.x + begin->box.width / 2, block.x + block.width / 2, 2.0f);
    EXPECT_NEAR(begin->box.y + begin->box.height / 2, block.y + block.height / 2, 2.0f);
    EXPECT_GT(iou(begin->box, block), 0.45f) << begin->box;

    EXPECT_EQ(end->state, an::v1::kEventStateEnd);
    EXPECT_EQ(end->beginEventId, sentBeginId);
    EXPECT_NE(end->eventId, sentBeginId);
    EXPECT_EQ(end->box, begin->box);
    EXPECT_EQ(zoneIds(*end), zoneIds(*begin));
    EXPECT_EQ(end->frameNum, kRunStep * endRun);

    for (const auto& [run, event] : events) {
        ASSERT_TRUE(event->hasFrame);
        const cv::Mat image = an::core::MatCore(event->frame).mat;
        ASSERT_EQ(image.size(), scene.size());
        ASSERT_EQ(image.type(), CV_8UC3);
        // The zone outline (255, 239, 0) and the box (68, 68, 252).
        EXPECT_EQ(image.at<cv::Vec3b>(240, 40), cv::Vec3b(255, 239, 0));
        const cv::Rect box(cvRound(begin->box.x), cvRound(begin->box.y), cvRound(begin->box.width),
                           cvRound(begin->box.height));
        EXPECT_EQ(image.at<cv::Vec3b>(box.y, box.x + box.width / 2), cv::Vec3b(68, 68, 252));
    }
    const auto state = analytic.inspect();
    EXPECT_TRUE(state.raised.empty());
    EXPECT_EQ(state.openBegins, 0u);
    EXPECT_EQ(state.ended, 1u);
}

// A cargo network that fails on every crop (its outputs are NaN on any
// picture that is not black) confirms no candidate, as crops that cannot be
// compared do: the block left on the road raises nothing, no frame's
// processing throws, and both crops of every scored candidate are counted
// as failed in the frame's results.
TEST(LostCargoScene, AClassifierThatFailsOnTheCropsConfirmsNothing) {
    an::test::TempDir dir;
    an::test::TestModels::get().writeModel(dir.path(), kModel, "cargo_overflow");
    const RoadScene scene(cv::Size(640, 480));
    AnalyticRunner runner;
    runner.setNetworksFolder(dir.path());
    runner.adopt(makeAnalytic(runner, scene.params()));
    an::core::CropClassifications counted;
    for (int run = 0; run < 100; ++run) {
        const FramePtr frame = scene.frameAt(run, blockPresent(run));
        ASSERT_NO_THROW(runner.process(frame)) << "run " << run;
        for (const auto& [network, counts] : frame->metainfo_.classifications_) {
            EXPECT_EQ(network, kModel);
            EXPECT_EQ(counts.crops % 2, 0u) << "run " << run << ": the near and the wide crop of each candidate";
            counted.crops += counts.crops;
            counted.failed += counts.failed;
        }
    }
    EXPECT_TRUE(runner.events().empty());
    EXPECT_GT(counted.crops, 0u);
    EXPECT_EQ(counted.failed, counted.crops);
}

// A flat white block is cargo as much as a textured one: the box watched
// takes in the road around it, so its template has texture. A flat template
// arises where the box holds nothing but one grey level: on a flat road, the
// place a block left after it had been learnt as background. Normalised
// correlation calls such a template a perfect match anywhere; here it is a
// miss, and the empty place is never confirmed.
TEST(LostCargoScene, FlatTemplatesAreNeverConfirmed) {
    {
        SCOPED_TRACE("flat white block on a textured road");
        const RoadScene scene(cv::Size(640, 480), RoadScene::Block::FlatWhite);
        AnalyticRunner runner;
        runner.adopt(makeAnalytic(runner, scene.params()));
        const auto events = runScene(runner, scene, 0, 100, blockPresent);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].event->state, an::v1::kEventStateBegin);
        EXPECT_EQ(events[1].event->beginEventId, events[0].event->eventId);
    }
    {
        SCOPED_TRACE("the place a block left on a flat road");
        const RoadScene scene = RoadScene::flatRoad(cv::Size(640, 480));
        AnalyticRunner runner;
        auto& analytic = runner.adopt(makeAnalytic(runner, scene.params()));
        bool watched = false;
        for (int run = 0; run < 80; ++run) {
            EXPECT_TRUE(runner.process(scene.frameAt(run, run < 30)).empty()) << "run " << run;
            watched = watched || !analytic.inspect().pending.empty();
        }
        EXPECT_TRUE(watched) << "the empty place was never a candidate";
        const cv::Mat flat(40, 40, CV_8UC1, cv::Scalar(150));
        cv::Mat result;
        cv::matchTemplate(scene.imageAt(0, true), flat, result, cv::TM_CCOEFF_NORMED);
        double best = 0;
        cv::minMaxLoc(result, nullptr, &best);
        EXPECT_EQ(best, 1.0) << "OpenCV's own answer for a flat template";
    }
}

// A stream of 854 x 480 (half scale 427 x 240) runs like any other; a frame
// of another size ends the raised object with one warning and starts again
// with the zones scaled to the new size.
TEST(LostCargoScene, OddSizesAndASizeChange) {
    {
        SCOPED_TRACE("854 x 480");
        const RoadScene scene(cv::Size(854, 480));
        AnalyticRunner runner;
        runner.adopt(makeAnalytic(runner, scene.params(), true));
        const auto events = runScene(runner, scene, 0, 100, blockPresent);
        const auto pairs = an::test::pairEvents(runner.events());
        EXPECT_TRUE(pairs.complete()) << pairs.describe();
        EXPECT_EQ(pairs.closed.size(), 1u);
    }
    {
        SCOPED_TRACE("640 x 480, then 854 x 480");
        const RoadScene small(cv::Size(640, 480));
        const RoadScene large(cv::Size(854, 480));
        LostCargoParams params = small.params();
        params.lanes.push_back(normalisedZone("half", cv::Rect2f(0.0f, 0.5f, 1.0f, 0.5f)));
        AnalyticRunner runner;
        auto& analytic = runner.adopt(makeAnalytic(runner, params, true));
        const auto before = runScene(runner, small, 0, 50, blockPresent);
        ASSERT_EQ(before.size(), 1u);
        const EventPtr begin = before[0].event;
        EXPECT_EQ(zoneIds(*begin), (std::vector<std::string>{"road", "half"}));
        EXPECT_EQ(analytic.inspect().zones[1].points[2], cv::Point2f(640, 480));

        const auto change = runner.process(large.frameAt(50, true));
        ASSERT_EQ(change.size(), 1u);
        EXPECT_EQ(change[0]->state, an::v1::kEventStateEnd);
        EXPECT_EQ(change[0]->beginEventId, begin->eventId);
        EXPECT_EQ(change[0]->box, begin->box);
        EXPECT_EQ(zoneIds(*change[0]), zoneIds(*begin));
        ASSERT_TRUE(change[0]->hasFrame);
        EXPECT_EQ(an::core::MatCore(change[0]->frame).mat.size(), large.size());
        const auto warnings = an::test::linesWith(*runner.logSink(), spdlog::level::warn, "frame size changed");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("640x480"), std::string::npos);
        EXPECT_NE(warnings[0].find("854x480"), std::string::npos);

        const auto state = analytic.inspect();
        EXPECT_EQ(state.zones[1].points[2], cv::Point2f(854, 480));
        EXPECT_TRUE(state.raised.empty());
        EXPECT_EQ(state.openBegins, 0u);
        EXPECT_EQ(state.frameHistory, 1u);
        EXPECT_EQ(state.detectionHistory, 1u);

        EXPECT_NO_THROW(runScene(runner, large, 51, 80, [](int) { return true; }));
        const auto pairs = an::test::pairEvents(runner.events());
        EXPECT_TRUE(pairs.consistent()) << pairs.describe();
    }
}

// ---------------------------------------------------------------------------
// The cargo detector's bookkeeping, run by run over the road scene

// One analytic over the road scene, run by run, without event images.
class CargoWatch {
public:
    explicit CargoWatch(const RoadScene& scene, const FrameClock& clock = kClock)
        : scene_(scene), clock_(clock), analytic_(runner_.adopt(makeAnalytic(runner_, scene.params()))) {}

    // Run `run` with or without the block, of `scene` when given (the same
    // road with another block), its frame time moved on by shiftMs.
    std::vector<EventPtr> step(int run, bool withBlock, const RoadScene* scene = nullptr, uint64_t shiftMs = 0) {
        return runner_.process((scene ? *scene : scene_).frameAt(run, withBlock, clock_, shiftMs));
    }
    LostCargoAnalytic::Inspection state() const { return analytic_.inspect(); }
    const std::vector<EventPtr>& events() const { return runner_.events(); }

private:
    const RoadScene& scene_;
    FrameClock clock_;
    AnalyticRunner runner_;
    LostCargoAnalytic& analytic_;
};

// A new still region that overlaps a pending candidate makes no second
// candidate; the first such region renews the candidate's template (the
// gray pixels under its box now) and puts its check at least 5 frame numbers
// ahead; later ones change nothing. With runs 1 s apart the region that made
// the candidate, still reported on the next run, renews it at once and the
// check stays where it was; with runs 1.5 s apart a region lives for one run,
// the next one comes two runs later and postpones the check.
TEST(LostCargoBookkeeping, TheFirstOverlappingRegionRenewsTheTemplate) {
    struct Case {
        const char* name;
        double fps;  // 9: runs 1 s apart; 6: 1.5 s apart
        bool postponed;
    };
    const std::vector<Case> cases = {{"runs 1 s apart", 9.0, false}, {"runs 1.5 s apart", 6.0, true}};
    const RoadScene scene(cv::Size(640, 480));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CargoWatch watch(scene, FrameClock{c.fps, 1000});
        std::optional<an::core::CargoCandidate> previous;
        bool renewed = false;
        std::size_t unchecked = 0;  // runs after the renewal without a check
        for (int run = 0; run < 60 && !(renewed && !previous); ++run) {
            watch.step(run, run >= 30);
            const auto state = watch.state();
            ASSERT_LE(state.pending.size(), 1u) << "run " << run;
            if (state.pending.empty() || (previous && state.pending[0].id != previous->id)) {
                previous.reset();
                continue;
            }
            const an::core::CargoCandidate& now = state.pending[0];
            const uint64_t frameNum = kRunStep * static_cast<uint64_t>(run);
            if (!previous) {
                EXPECT_EQ(now.refreshCount, 0);
                EXPECT_EQ(now.nextCheckFrame, frameNum + 20);
            } else if (now.matches + now.misses == previous->matches + previous->misses) {
                if (now.refreshCount == 1 && previous->refreshCount == 0) {
                    renewed = true;
                    EXPECT_EQ(now.nextCheckFrame, std::max(previous->nextCheckFrame, frameNum + 5));
                    EXPECT_EQ(now.nextCheckFrame > previous->nextCheckFrame, c.postponed);
                    const cv::Mat gray = scene.imageAt(run, true);
                    const cv::Mat expected = gray(an::core::roundRectInside(now.box, gray.size()));
                    ASSERT_EQ(now.reference.size(), expected.size());
                    EXPECT_EQ(cv::norm(now.reference, expected, cv::NORM_INF), 0.0) << "run " << run;
                    EXPECT_GT(cv::norm(now.reference, previous->reference, cv::NORM_INF), 0.0);
                } else {
                    EXPECT_EQ(now.refreshCount, previous->refreshCount) << "run " << run;
                    EXPECT_EQ(now.nextCheckFrame, previous->nextCheckFrame) << "run " << run;
                    EXPECT_EQ(cv::norm(now.reference, previous->reference, cv::NORM_INF), 0.0) << "run " << run;
                    if (renewed) ++unchecked;
                }
            }
            EXPECT_LE(now.refreshCount, 1);
            previous = now;
        }
        EXPECT_TRUE(renewed);
        if (c.postponed) {
            EXPECT_GT(unchecked, 0u) << "a later region overlapping it changed nothing";
        }
    }
}

// Once an object's end event is out, a new object in its place (IoU above
// 0.5: here the block again, put back after its end event) cannot be raised
// for 180 s of frame time: it is confirmed and scores 0. Later it is raised,
// and the ended object is forgotten. Without event images no event has one.
TEST(LostCargoBookkeeping, AnEndedObjectBlocksItsPlaceFor180Seconds) {
    struct Case {
        const char* name;
        uint64_t shiftMs;  // frame time added from the new block's arrival on
        bool raised;
    };
    const std::vector<Case> cases = {{"back within 180 s", 0, false}, {"back after 180 s", 181000, true}};
    const RoadScene scene(cv::Size(640, 480));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CargoWatch watch(scene);
        int run = 0;
        // A short stay, so that the background keeps little of the block.
        for (; run < 120 && watch.events().size() < 2; ++run) watch.step(run, run >= 30 && run < 45);
        ASSERT_EQ(watch.events().size(), 2u) << "the block's begin and end";
        const cv::Rect2f first = watch.events()[0]->box;
        ASSERT_EQ(watch.state().ended, 1u);

        bool confirmed = false;  // a candidate in the ended object's place was confirmed, not raised
        const int back = run + 3;
        for (run = back; run < back + 30; ++run) {
            const auto before = watch.state();
            const auto events = watch.step(run, true, nullptr, c.shiftMs);
            // One good check and no failed one: gone after the next check only when confirmed.
            const bool onePass = before.pending.size() == 1 && before.pending[0].matches == 1 &&
                                 before.pending[0].misses == 0;
            confirmed = confirmed || (onePass && watch.state().pending.empty() && events.empty());
            if (!events.empty()) break;
        }
        if (c.raised) {
            ASSERT_EQ(watch.events().size(), 3u);
            const AnalyticEvent& again = *watch.events()[2];
            EXPECT_EQ(again.state, an::v1::kEventStateBegin);
            EXPECT_GT(iou(again.box, first), 0.5f) << again.box << " " << first;
            EXPECT_EQ(watch.state().ended, 0u) << "forgotten once a candidate came more than 180 s later";
        } else {
            EXPECT_EQ(watch.events().size(), 2u) << "nothing raised in the ended object's place";
            EXPECT_TRUE(confirmed) << "a candidate in its place was confirmed and scored 0";
            EXPECT_EQ(watch.state().ended, 1u);
        }
        for (const EventPtr& event : watch.events()) EXPECT_FALSE(event->hasFrame);
    }
}

// A raised object that failed four checks in a row and then passes one needs
// five new failures before its end event.
TEST(LostCargoBookkeeping, AGoodCheckClearsARaisedObjectsMisses) {
    const RoadScene scene(cv::Size(640, 480));
    CargoWatch watch(scene);
    int run = 0;
    for (; run < 60 && watch.state().raised.empty(); ++run) watch.step(run, run >= 30);
    ASSERT_EQ(watch.state().raised.size(), 1u);

    // Hidden until four checks failed, shown until one passes, hidden again.
    std::vector<int32_t> misses;  // after every check
    bool shown = false;
    bool hiddenAgain = false;
    for (int limit = run + 80; run < limit && watch.events().size() < 2; ++run) {
        const auto before = watch.state();
        watch.step(run, shown && !hiddenAgain);
        const auto after = watch.state();
        if (after.raised.empty()) break;
        if (after.raised[0].nextCheckFrame == before.raised[0].nextCheckFrame) continue;  // no check
        misses.push_back(after.raised[0].misses);
        if (!shown && after.raised[0].misses == 4) shown = true;
        if (shown && !hiddenAgain && after.raised[0].misses == 0) hiddenAgain = true;
    }
    ASSERT_EQ(watch.events().size(), 2u) << ::testing::PrintToString(misses);
    EXPECT_EQ(misses, (std::vector<int32_t>{1, 2, 3, 4, 0, 1, 2, 3, 4}));
    EXPECT_EQ(watch.events()[1]->state, an::v1::kEventStateEnd);
    EXPECT_TRUE(watch.state().raised.empty());
}

// A confirmed candidate whose box overlaps a raised object's by an IoU above
// 0.3 scores 0. The analytic never makes one (a region that meets a raised
// object is passed over before it becomes a candidate): the rule stands
// for itself.
TEST(LostCargoBookkeeping, OverlappingARaisedObjectByMoreThan30PercentScoresZero) {
    an::core::CargoCandidate raised;
    raised.box = cv::Rect2f(100, 100, 40, 40);
    struct Case {
        cv::Rect2f box;
        bool overlaps;
    };
    const std::vector<Case> cases = {
        {{100, 100, 40, 40}, true},
        {{121, 100, 40, 40}, true},   // IoU 19/61 = 0.311
        {{122, 100, 40, 40}, false},  // IoU 18/62 = 0.290
        {{140, 100, 40, 40}, false},  // touching
    };
    for (const Case& c : cases) {
        EXPECT_EQ(an::core::overlapsRaised(c.box, {raised}), c.overlaps) << c.box << " IoU " << iou(c.box, raised.box);
    }
    EXPECT_FALSE(an::core::overlapsRaised(raised.box, {}));
}

// ---------------------------------------------------------------------------
// Pacing and references

// A small grey frame the detector ran on (or not).
FramePtr plainFrame(uint64_t frameNum, uint64_t timeMs, bool detected = true) {
    FrameBuilder builder(cv::Size(64, 48), cv::Scalar::all(120));
    builder.number(frameNum).timeMs(timeMs).picked();
    if (detected) builder.detected();
    return builder.build();
}

TEST(LostCargoPacing, DetectedFramesAtLeastNineNumbersApart) {
    struct Step {
        uint64_t frameNum;
        bool detected;
        bool runs;
    };
    const std::vector<Step> steps = {
        {3, false, false},  // not detected: nothing changes
        {4, true, true},    // the first detected frame runs, whatever its number
        {12, true, false},  // 8 after the last run
        {13, true, true},   // 9 after
        {100, true, true},  {105, true, false}, {109, true, true},
        {2, true, true},    // a smaller number (numbering started again) is due
        {10, true, false},
    };
    AnalyticRunner runner;
    auto& analytic = runner.adopt(makeAnalytic(runner, LostCargoParams()));
    std::optional<uint64_t> lastRun;
    std::size_t runs = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.frameNum);
        runner.process(plainFrame(step.frameNum, step.frameNum * 100, step.detected));
        if (step.runs) {
            lastRun = step.frameNum;
            ++runs;
        }
        const auto state = analytic.inspect();
        EXPECT_EQ(state.lastRunFrameNum, lastRun);
        EXPECT_EQ(state.detectionHistory, std::min<std::size_t>(runs, 7));
    }
}

// One reference per 10 s of frame time or more, the oldest reused once it is
// more than 125 s old; a host that stamps every frame with time 0 keeps one.
TEST(LostCargoReferences, HistoryStaysBounded) {
    struct Case {
        const char* name;
        uint64_t stepMs;
        std::size_t expected;
    };
    const std::vector<Case> cases = {
        {"time 0 on every frame", 0, 1},
        {"one second apart", 1000, 3},      // 0, 10, 20 s of 0..29 s
        {"ten seconds apart", 10000, 13},   // 0..120 s, then the oldest is reused
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnalyticRunner runner;
        auto& analytic = runner.adopt(makeAnalytic(runner, LostCargoParams()));
        for (uint64_t run = 0; run < 30; ++run) {
            runner.process(plainFrame(kRunStep * run, c.stepMs * run));
        }
        EXPECT_EQ(analytic.inspect().frameHistory, c.expected);
    }
}

// ---------------------------------------------------------------------------
// Parameters

TEST(LostCargoParameters, RefusedWithTheirTextsInOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        float values[5];  // minConfidence, minCargoWidth, maxCargoWidth, minCargoHeight, maxCargoHeight
        const char* message;  // nullptr: accepted
    };
    const std::vector<Case> cases = {
        {"defaults", {0.5f, 0.1f, 5.0f, 0.1f, 5.0f}, nullptr},
        {"bounds", {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, nullptr},
        {"confidence 1", {1.0f, 2.0f, 2.0f, 3.0f, 3.0f}, nullptr},
        {"confidence below 0, all wrong", {-0.1f, -1.0f, -2.0f, -1.0f, -2.0f}, "minConfidence should be in range [0; 1]"},
        {"confidence above 1", {1.01f, 0.1f, 5.0f, 0.1f, 5.0f}, "minConfidence should be in range [0; 1]"},
        {"confidence NaN", {nan, 0.1f, 5.0f, 0.1f, 5.0f}, "minConfidence should be in range [0; 1]"},
        {"width below 0", {0.5f, -0.1f, 5.0f, -0.1f, 5.0f}, "minCargoWidth should be in range [0; maxCargoWidth]"},
        {"width NaN", {0.5f, nan, 5.0f, 0.1f, 5.0f}, "minCargoWidth should be in range [0; maxCargoWidth]"},
        {"height below 0", {0.5f, 6.0f, 5.0f, -0.1f, 5.0f}, "minCargoHeight should be in range [0; maxCargoHeight]"},
        {"height NaN", {0.5f, 0.1f, 5.0f, nan, 5.0f}, "minCargoHeight should be in range [0; maxCargoHeight]"},
        {"width above its maximum", {0.5f, 6.0f, 5.0f, 6.0f, 5.0f},
         "maxCargoWidth should be in range [minCargoWidth; float:max]"},
        {"maximum width NaN", {0.5f, 0.1f, nan, 0.1f, 5.0f},
         "maxCargoWidth should be in range [minCargoWidth; float:max]"},
        {"height above its maximum", {0.5f, 0.1f, 5.0f, 6.0f, 5.0f},
         "maxCargoHeight should be in range [minCargoHeight; float:max]"},
        {"maximum height NaN", {0.5f, 0.1f, 5.0f, 0.1f, nan},
         "maxCargoHeight should be in range [minCargoHeight; float:max]"},
    };
    AnalyticRunner runner;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LostCargoParams params;
        params.minConfidence = c.values[0];
        params.minCargoWidth = c.values[1];
        params.maxCargoWidth = c.values[2];
        params.minCargoHeight = c.values[3];
        params.maxCargoHeight = c.values[4];
        if (c.message == nullptr) {
            EXPECT_NO_THROW(makeAnalytic(runner, params));
            continue;
        }
        try {
            makeAnalytic(runner, params);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(LostCargoParameters, MissingModelFailsConstruction) {
    AnalyticRunner runner;
    EXPECT_THROW(std::make_shared<LostCargoAnalytic>(runner.analyticId(), runner.eventQueue(), false,
                                                     LostCargoParams(), runner.logger(), runner.networksFolder(),
                                                     "no_such_model"),
                 std::exception);
}

// ---------------------------------------------------------------------------
// Region choice

TEST(LostCargoRegions, WhichStillRegionsAreWatched) {
    const cv::Size size(640, 480);  // minimum 4.672 x 3.504 px, margin 6 px
    const auto calibration = an::test::pixelCalibration();  // 20 px per metre
    an::core::CargoSizeLimits limits{0.5f, 2.0f, 0.5f, 2.0f};

    TrackMetainfo car(1, an::core::toInt(ObjectClass::Car));
    car.addHistory(an::core::TrackHistoryEntry(cv::Rect2f(100, 300, 20, 20), {110, 320},
                                               an::core::toInt(ObjectClass::Car), 0.9f, 0, 0));
    TrackMetainfo withoutHistory(2, an::core::toInt(ObjectClass::Car));
    const Detection person(cv::Rect2f(400, 300, 20, 40), an::core::toInt(ObjectClass::Person), 0.9f, 0);

    struct Case {
        const char* name;
        cv::Rect2f box;
        bool calibrated;
        bool watched;
    };
    const std::vector<Case> cases = {
        {"ground size within the limits", {300, 200, 20, 20}, true, true},
        {"ground width equal to the minimum", {300, 200, 10, 20}, true, true},
        {"ground width below the minimum", {300, 200, 9.9f, 20}, true, false},
        {"ground width above the maximum", {300, 200, 41, 41}, true, false},
        {"ground height above the maximum", {300, 200, 20, 41}, true, false},
        {"without calibration no ground bounds", {300, 200, 100, 5}, false, true},
        {"width not above 0.73 % of the frame", {300, 200, 4.672f, 20}, false, false},
        {"height not above 0.73 % of the frame", {300, 200, 20, 3.504f}, false, false},
        {"touching the margin", {6, 6, 20, 20}, false, true},
        {"into the left margin", {5.9f, 200, 20, 20}, false, false},
        {"into the bottom margin", {300, 454.1f, 20, 20}, false, false},
        {"overlapping a vehicle's newest box", {115, 315, 20, 20}, false, false},
        {"touching a vehicle's newest box", {120, 300, 20, 20}, false, true},
        {"overlapping a detection", {410, 330, 20, 20}, false, false},
    };
    const FramePtr frame =
        FrameBuilder(size).number(9).detected({person}).tracks({car, withoutHistory}).build();
    ASSERT_EQ(frame->metainfo_.vehicleTracks_.size(), 2u);
    for (const Case& c : cases) {
        EXPECT_EQ(an::core::isWatchableRegion(c.box, *frame, c.calibrated ? calibration.get() : nullptr, limits),
                  c.watched)
            << c.name;
    }
    // An empty calibration (no homography) sets no ground bounds either.
    const an::core::GroundCalibration empty;
    EXPECT_TRUE(an::core::isWatchableRegion({300, 200, 100, 5}, *frame, &empty, limits));
}

// ---------------------------------------------------------------------------
// Checks and scores

TEST(LostCargoChecks, VerdictAfterEachCheck) {
    struct Case {
        const char* sequence;  // m: good check, x: failed check
        std::vector<CandidateVerdict> verdicts;
    };
    using V = CandidateVerdict;
    const std::vector<Case> cases = {
        {"mm", {V::Pending, V::Confirmed}},
        {"xmx", {V::Pending, V::Pending, V::GivenUp}},
        {"xxm", {V::Pending, V::Pending, V::GivenUp}},
        {"xxx", {V::Pending, V::Pending, V::GivenUp}},
        {"mxm", {V::Pending, V::Pending, V::Confirmed}},
        {"xmm", {V::Pending, V::Pending, V::Confirmed}},
    };
    for (const Case& c : cases) {
        int32_t matches = 0;
        int32_t misses = 0;
        for (std::size_t i = 0; c.sequence[i] != '\0'; ++i) {
            (c.sequence[i] == 'm' ? matches : misses) += 1;
            EXPECT_EQ(an::core::candidateVerdict(matches, misses), c.verdicts[i]) << c.sequence << " at " << i;
        }
    }
}

TEST(LostCargoChecks, ScoreFromTheTwoClassifierAnswers) {
    struct Case {
        float nearProbability;
        float wideProbability;
        float minConfidence;
        float score;
    };
    const std::vector<Case> cases = {
        {0.45f, 0.46f, 0.0f, 0.0f},    // sum above 0.9, neither above 0.5
        {0.6f, 0.35f, 0.4f, 0.475f},   // sum 0.95, near above 0.5
        {0.35f, 0.6f, 0.4f, 0.475f},   // wide above 0.5
        {0.6f, 0.4f, 0.5f, 0.0f},      // score 0.5 must exceed minConfidence 0.5
        {0.6f, 0.29f, 0.0f, 0.0f},     // sum not above 0.9
        {1.0f, 1.0f, 1.0f, 0.0f},      // minConfidence 1 is never exceeded
        {0.9f, 0.8f, 0.5f, 0.85f},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(an::core::cargoScore(c.nearProbability, c.wideProbability, c.minConfidence), c.score)
            << c.nearProbability << " " << c.wideProbability << " " << c.minConfidence;
    }
}

TEST(LostCargoChecks, TemplateSimilarity) {
    const cv::Mat image = an::test::makeTexture(cv::Size(120, 90), 3, 2.0);
    const cv::Mat templ = image(cv::Rect(50, 40, 20, 16)).clone();
    const cv::Mat flat(16, 20, CV_8UC1, cv::Scalar(90));
    cv::Mat nearlyFlat = flat.clone();
    nearlyFlat.at<uchar>(0, 0) = 91;  // std 0.06
    struct Case {
        const char* name;
        cv::Rect rect;
        cv::Mat templ;
        float minScore;
        float maxScore;
    };
    const std::vector<Case> cases = {
        {"found in its window", {40, 30, 40, 36}, templ, 0.999f, 1.0f},
        {"window cut to the image", {40, 30, 400, 400}, templ, 0.999f, 1.0f},
        {"not there", {0, 0, 40, 30}, templ, -1.0f, 0.8f},
        {"window smaller than the template", {50, 40, 19, 16}, templ, 0.0f, 0.0f},
        {"window outside the image", {200, 200, 40, 40}, templ, 0.0f, 0.0f},
        {"flat template", {40, 30, 40, 36}, flat, 0.0f, 0.0f},
        {"template under one grey level of spread", {40, 30, 40, 36}, nearlyFlat, 0.0f, 0.0f},
        {"empty template", {40, 30, 40, 36}, cv::Mat(), 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        const float score = an::core::templateMatchScore(image, c.rect, c.templ);
        EXPECT_GE(score, c.minScore) << c.name;
        EXPECT_LE(score, c.maxScore) << c.name;
    }
}

}  // namespace
