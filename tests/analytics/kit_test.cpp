// The analytics test kit itself: a small analytic driven end to end through
// the runner, the pairing of begin and end events, the frame builder, the
// scripted tracks with their speeds and flow vectors, and the classifier
// networks with the crops that pass and fail them.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "src/core/frame/frame_core.h"
#include "src/core/tracking/tracker_analytic.h"
#include "support/analytics_kit.h"
#include "support/log_capture.h"

namespace {

using an::core::ObjectClass;
using an::core::TrackMetainfo;
using an::v1::AnalyticEvent;
using an::v1::AnalyticEventType;
using namespace an::test;

// The car class id in the plain integer form that track records and detections store.
constexpr int32_t kCar = an::core::toInt(ObjectClass::Car);

// A vehicle-stop-like analytic: a begin event when a vehicle track first
// shows up (box, the zone "lane-1", an image with the box drawn when images
// are asked for), the end event when its finished record comes.
class PresenceAnalytic : public an::core::Analytic {
public:
    using Analytic::Analytic;

    // Each vehicle track gets one begin event the first time it appears with history. A finished
    // record of an open track, found among all tracks, closes it with an end event that names the
    // begin's id.
    void process(std::shared_ptr<an::core::FrameCore>& frame) override {
        for (const TrackMetainfo& track : frame->metainfo_.vehicleTracks_) {
            // Already-open tracks are skipped so a track gets a single begin. Tracks with empty
            // history are skipped because the box comes from the last history entry.
            if (open_.count(track.id) != 0 || track.historyEmpty()) continue;
            auto event = makeEvent(*frame, an::v1::kEventStateBegin);
            event->box = track.getHistoryBack().box;
            if (attachImages_) {
                // The frame is cloned before drawing, so the red box goes into the event's image
                // and not into the frame's own pixels.
                an::core::MatCore image = frame->getBgr().clone();
                cv::rectangle(image.mat, cv::Rect(event->box), cv::Scalar(0, 0, 255), 2);
                event->setFrame(std::move(image.frame));
            }
            open_[track.id] = event->eventId;
            generateEvent(std::move(event));
        }
        // Finished records appear in allTracks_, not in vehicleTracks_, so ends must be looked for
        // there.
        for (const TrackMetainfo& track : frame->metainfo_.allTracks_) {
            const auto found = open_.find(track.id);
            if (!track.finished || found == open_.end()) continue;
            auto event = makeEvent(*frame, an::v1::kEventStateEnd);
            event->beginEventId = found->second;
            // Erasing the entry means a repeated finished record finds nothing open and raises no
            // second end.
            open_.erase(found);
            generateEvent(std::move(event));
        }
    }

private:
    std::shared_ptr<AnalyticEvent> makeEvent(const an::core::FrameCore& frame, int32_t state) const {
        auto event = std::make_shared<AnalyticEvent>(AnalyticEventType::VehicleStopEvent, state, an::v1::generateUuid(),
                                                     frame.streamId_, id_, frame.extraId_, frame.frameNum_,
                                                     frame.timestampMs_, 0);
        // Every event carries the single zone "lane-1" with empty contents.
        event->zones.push_back(an::v1::EventZone{"lane-1", {}});
        return event;
    }

    // Maps a track id to the eventId of its open begin event, so the matching end event can name
    // it.
    std::unordered_map<uint64_t, std::string> open_;
};

std::shared_ptr<PresenceAnalytic> makePresence(const AnalyticRunner& runner, bool images) {
    // The analytic is built on the runner's id, queue and logger, so its events reach the queue
    // that the runner reads.
    return std::make_shared<PresenceAnalytic>(runner.analyticId(), runner.eventQueue(), images, runner.logger());
}

const cv::Size kFrameSize(320, 240);

// ---------------------------------------------------------------------------
// The runner end to end

TEST(AnalyticKit, DrivesAnAnalyticFromFramesToPairedEvents) {
    AnalyticRunner runner;
    runner.adopt(makePresence(runner, true));
    // The epoch-based clock at 25 frames per second gives each frame a fixed time, 40 ms apart.
    const FrameClock clock = FrameClock::epochBased(25);
    // Car 1 runs from frame 0 and ends at 20. Car 2 appears at 5, is lost from 12 and ends at 15.
    // Car 3 appears at 18 and never ends.
    const std::vector<ScriptedTrack> cars = {
        ScriptedTrack(1, cv::Rect2f(10, 100, 40, 30), {4, 0}).clock(clock).finishedAt(20),
        ScriptedTrack(2, cv::Rect2f(200, 50, 40, 30), {-2, 1}).from(5).clock(clock).lostFrom(12).finishedAt(15),
        ScriptedTrack(3, cv::Rect2f(100, 150, 40, 30), {1, 0}).from(18).clock(clock),
    };

    std::vector<uint64_t> beginFrames;
    for (uint64_t n = 0; n < 25; ++n) {
        auto frame = FrameBuilder(kFrameSize, cv::Scalar(90, 90, 90)).at(n, clock).tracks(recordsAt(cars, n)).build();
        for (const EventPtr& event : runner.process(frame)) {
            EXPECT_EQ(event->frameNum, n) << "events of a call belong to its frame";
            if (event->state == an::v1::kEventStateBegin) beginFrames.push_back(n);
        }
        // Each processed frame records that this analytic has passed it.
        EXPECT_EQ(frame->analyticsPassed_.count(runner.analyticId()), 1u);
    }
    // Car 2's lost frames 12 to 14 bring no second begin, because the analytic reads
    // vehicleTracks_ for begins.
    EXPECT_EQ(beginFrames, (std::vector<uint64_t>{0, 5, 18}));

    const EventPairs pairs = pairEvents(runner.events());
    EXPECT_TRUE(pairs.consistent()) << pairs.describe();
    ASSERT_EQ(pairs.closed.size(), 2u) << pairs.describe();
    ASSERT_EQ(pairs.open.size(), 1u) << "car 3 is still driving";
    // Closed pairs are listed in the order their ends arrive: car 2 at 15, then car 1 at 20.
    EXPECT_EQ(pairs.closed[0].end->frameNum, 15u);
    EXPECT_EQ(pairs.closed[1].end->frameNum, 20u);
    EXPECT_EQ(pairs.closed[1].end->timestampMs, clock.ms(20));
    EXPECT_NE(pairs.closed[0].end->eventId, pairs.closed[0].begin->eventId);

    const AnalyticEvent& begin = *pairs.closed[1].begin;
    EXPECT_EQ(begin.streamId, "s1");
    EXPECT_EQ(begin.analyticId, runner.analyticId());
    EXPECT_EQ(begin.box, cv::Rect2f(10, 100, 40, 30));
    ASSERT_TRUE(begin.hasFrame);
    EXPECT_EQ(begin.frame.format, an::v1::ImageFormat::BGR);
    EXPECT_EQ(cv::Size(begin.frame.cols, begin.frame.rows), kFrameSize);
    const cv::Mat image(begin.frame.rows, begin.frame.cols, CV_8UC3, begin.frame.planes[0],
                        static_cast<size_t>(begin.frame.strides[0]));
    // The box (10, 100, 40, 30) has its top edge on row 100, and column 30 lies on that edge, so
    // the pixel is red (0, 0, 255 in BGR). Pixel (5, 5) keeps the grey background.
    EXPECT_EQ(image.at<cv::Vec3b>(100, 30), cv::Vec3b(0, 0, 255)) << "the drawing is in the image";
    EXPECT_EQ(image.at<cv::Vec3b>(5, 5), cv::Vec3b(90, 90, 90));
    EXPECT_FALSE(pairs.closed[1].end->hasFrame);
}

TEST(AnalyticKit, AFullEventQueueDropsAfterThePushTimeOutAndTheAnalyticGoesOn) {
    LogCapture log;
    // The runner's event queue here has room for 2. Three cars starting on frame 0 produce three
    // begins, so one must be dropped.
    AnalyticRunner runner(2);
    runner.adopt(makePresence(runner, false));
    runner.setDraining(false);  // a host that does not read its events

    std::vector<ScriptedTrack> cars;
    for (uint64_t id = 1; id <= 3; ++id) cars.emplace_back(id, cv::Rect2f(20.0f * id, 20, 10, 10), cv::Point2f(1, 0));
    cars.emplace_back(4, cv::Rect2f(100, 100, 10, 10), cv::Point2f(1, 0)).from(1);

    // The runner is not draining, so process hands back no events, while the queue fills in the
    // background.
    EXPECT_TRUE(runner.process(FrameBuilder(kFrameSize).number(0).tracks(recordsAt(cars, 0)).build()).empty());
    const auto dropped =
        linesWith(*log.sink(), spdlog::level::err, "Event is dropped | analyticId=\"" + runner.analyticId() + "\"");
    EXPECT_EQ(dropped.size(), 1u) << log.text();
    EXPECT_NE(log.text().find("timeout 50 ms"), std::string::npos) << log.text();

    EXPECT_EQ(runner.drain().size(), 2u) << "the queue kept what it had room for";
    const auto next = [&] {
        runner.setDraining(true);
        // Cars 1 to 3 are already open, so frame 1 yields only car 4's begin. This shows the drop
        // did not stop the analytic.
        return runner.process(FrameBuilder(kFrameSize).number(1).tracks(recordsAt(cars, 1)).build());
    }();
    ASSERT_EQ(next.size(), 1u) << "the analytic processes the next frame normally";
    EXPECT_EQ(next[0]->frameNum, 1u);
    // The runner keeps every event it received: the two that fit on frame 0 and the one from frame
    // 1.
    EXPECT_EQ(runner.events().size(), 3u);
}

// ---------------------------------------------------------------------------
// Pairing

EventPtr event(AnalyticEventType type, int32_t state, std::string id, std::string beginId = "") {
    // Stream "s1", analytic "a", tag "tag", frame 1 and 40 ms are fixed. Only type, state and the
    // two ids vary between pairing cases.
    auto e = std::make_shared<AnalyticEvent>(type, state, std::move(id), "s1", "a", "tag", 1, 40, 0);
    e->beginEventId = std::move(beginId);
    return e;
}

TEST(EventPairing, SortsEventsIntoPairsOpenBeginsSinglesAndFaults) {
    const auto stop = AnalyticEventType::VehicleStopEvent;
    const auto wrong = AnalyticEventType::WrongDirectionEvent;
    struct Case {
        std::string name;
        std::vector<EventPtr> events;
        size_t closed, open, singles, unpaired, problems;
    };
    // Columns are the expected closed pairs, open begins, singles, unpaired ends and problems. An
    // end with the begin's own id counts two problems, and a begin naming another id counts one. A
    // type whose events are singles counts state 1 as a problem, and state 2 is neither begin nor
    // end.
    const std::vector<Case> cases = {
        {"begin and end", {event(stop, 0, "b1"), event(stop, 1, "e1", "b1")}, 1, 0, 0, 0, 0},
        {"begin naming itself (wrong direction)", {event(wrong, 0, "b1", "b1"), event(wrong, 1, "e1", "b1")}, 1, 0, 0, 0, 0},
        {"open begin", {event(stop, 0, "b1")}, 0, 1, 0, 0, 0},
        {"end without begin", {event(stop, 1, "e1", "b0")}, 0, 0, 0, 1, 0},
        {"end before its begin", {event(stop, 1, "e1", "b1"), event(stop, 0, "b1")}, 0, 1, 0, 1, 0},
        {"second end", {event(stop, 0, "b1"), event(stop, 1, "e1", "b1"), event(stop, 1, "e2", "b1")}, 1, 0, 0, 1, 0},
        {"end with the begin's id", {event(stop, 0, "b1"), event(stop, 1, "b1", "b1")}, 1, 0, 0, 0, 2},
        {"begin naming another", {event(stop, 0, "b1", "x")}, 0, 1, 0, 0, 1},
        {"end of another kind", {event(stop, 0, "b1"), event(wrong, 1, "e1", "b1")}, 1, 0, 0, 0, 1},
        {"singles", {event(AnalyticEventType::OverspeedEvent, 0, "o1"),
                     event(AnalyticEventType::VehicleTransitEvent, 0, "t1"),
                     event(AnalyticEventType::StatisticsCollectionEvent, 0, "s1")}, 0, 0, 3, 0, 0},
        {"single with state 1", {event(AnalyticEventType::OverspeedEvent, 1, "o1")}, 0, 0, 1, 0, 1},
        {"unknown state", {event(stop, 2, "b1")}, 0, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        const EventPairs pairs = pairEvents(c.events);
        EXPECT_EQ(pairs.closed.size(), c.closed) << c.name << ": " << pairs.describe();
        EXPECT_EQ(pairs.open.size(), c.open) << c.name << ": " << pairs.describe();
        EXPECT_EQ(pairs.singles.size(), c.singles) << c.name << ": " << pairs.describe();
        EXPECT_EQ(pairs.unpairedEnds.size(), c.unpaired) << c.name << ": " << pairs.describe();
        EXPECT_EQ(pairs.problems.size(), c.problems) << c.name << ": " << pairs.describe();
        // A set is complete only when nothing is open, unpaired or faulty. Singles and closed
        // pairs do not count against it.
        EXPECT_EQ(pairs.complete(), c.open + c.unpaired + c.problems == 0) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Frames

TEST(FrameBuilder, SetsMetadataFlagsDetectionsAndCalibration) {
    const an::core::Detection car(cv::Rect2f(1, 2, 3, 4), kCar, 0.8f, 7, 280);
    const FrameClock epoch = FrameClock::epochBased(25);
    // Frame 7 at 25 fps is 280 ms after the epoch origin, which the detection's own time of 280
    // matches.
    const FrameBuilder builder = FrameBuilder(cv::Size(64, 48), cv::Scalar(10, 20, 30))
                                     .stream("cam")
                                     .tag("t")
                                     .at(7, epoch)
                                     .picked()
                                     .detected({car})
                                     .calibration(pixelCalibration());
    const FramePtr frame = builder.build();

    EXPECT_EQ(frame->streamId_, "cam");
    EXPECT_EQ(frame->extraId_, "t");
    EXPECT_EQ(frame->frameNum_, 7u);
    EXPECT_EQ(frame->timestampMs_, kEpochOriginMs + 280);
    EXPECT_DOUBLE_EQ(frame->getTimestampSec(), 1'700'000'000.28);
    EXPECT_TRUE(frame->labeled_);
    EXPECT_TRUE(frame->metainfo_.detected_);
    ASSERT_EQ(frame->metainfo_.detections_.size(), 1u);
    EXPECT_EQ(frame->metainfo_.detections_[0].box, car.box);
    EXPECT_EQ(frame->metainfo_.calibration_, *pixelCalibration());
    EXPECT_EQ(frame->getSize(), cv::Size(64, 48));
    EXPECT_EQ(frame->getBgrMat().at<cv::Vec3b>(10, 10), cv::Vec3b(10, 20, 30));

    const FramePtr plain = FrameBuilder(cv::Size(8, 8)).build();
    EXPECT_EQ(plain->streamId_, "s1");
    EXPECT_EQ(plain->extraId_, "tag");
    // A builder given no clock leaves the timestamp at 0. Stream and tag fall back to "s1" and
    // "tag".
    EXPECT_EQ(plain->timestampMs_, 0u);
    EXPECT_FALSE(plain->labeled_);
    EXPECT_FALSE(plain->metainfo_.detected_);
    EXPECT_TRUE(plain->metainfo_.calibration_.isEmpty());

    // The zero-based clock at 30 fps puts frame 3 at 3 * 1000 / 30 = 100 ms.
    EXPECT_EQ(FrameClock::zeroBased(30).ms(3), 100u);
    // The builder paints its pixels once, so frames built from it share one buffer.
    EXPECT_EQ(builder.build()->getBgrMat().data, frame->getBgrMat().data) << "frames of one builder share pixels";
}

TEST(FrameBuilder, PlacesTrackRecordsAsTheTrackerStepDoes) {
    auto record = [](uint64_t id, ObjectClass cls, double speed = 10.0) {
        TrackMetainfo r(id, an::core::toInt(cls));
        r.speed = speed;
        r.addHistory(
            an::core::TrackHistoryEntry(cv::Rect2f(static_cast<float>(id), 0, 5, 5), {0, 0}, r.classId, 0.7f, 3, 120));
        return r;
    };
    TrackMetainfo lost = record(6, ObjectClass::Car);
    lost.lost = true;
    TrackMetainfo finished = record(7, ObjectClass::Person);
    finished.finished = true;
    // The records are given out of order, mixing lost, finished and several classes, to check how
    // the builder sorts them.
    const std::vector<TrackMetainfo> records = {finished,
                                                record(1, ObjectClass::Car, 900.0),
                                                lost,
                                                record(2, ObjectClass::Person),
                                                record(3, ObjectClass::Roadsign),
                                                record(4, ObjectClass::Motorcycle, -5.0),
                                                record(5, ObjectClass::Animal)};
    const FramePtr frame = FrameBuilder(cv::Size(32, 32)).tracks(records).build();
    const an::core::Metainfo& meta = frame->metainfo_;

    auto ids = [](const std::vector<TrackMetainfo>& list) {
        std::vector<uint64_t> out;
        for (const auto& r : list) out.push_back(r.id);
        return out;
    };
    EXPECT_EQ(ids(meta.vehicleTracks_), (std::vector<uint64_t>{1, 4}));
    EXPECT_EQ(ids(meta.otherTracks_), (std::vector<uint64_t>{2, 5}));
    // The roadsign (3) is in neither vehicleTracks_ nor otherTracks_, nor in allTracks_. Active
    // tracks come first, then lost, then finished.
    EXPECT_EQ(ids(meta.allTracks_), (std::vector<uint64_t>{1, 2, 4, 5, 6, 7})) << "active, lost, finished";
    // The assertions show a speed of 900 becomes 450 and a negative speed becomes -1 in the placed
    // records.
    EXPECT_EQ(meta.vehicleTracks_[0].speed, 450.0);
    EXPECT_EQ(meta.vehicleTracks_[1].speed, -1.0);
    EXPECT_EQ(meta.allTracks_[0].speed, 450.0) << "the same record in both lists";
    // Every active track gives a filtered detection, the roadsign included, so there are five.
    EXPECT_EQ(meta.filteredDetections_.size(), 5u) << "one per active track, of any class";
    EXPECT_EQ(frame->getTracks(an::core::TrackFilterBits::Car).size(), 2u);
}

// ---------------------------------------------------------------------------
// Scripted tracks

TEST(ScriptedTrack, HistoryFollowsTheScriptWithBottomCentreAnchorsAndClockTimes) {
    const FrameClock clock = FrameClock::epochBased(25);
    // The car starts at frame 4 and moves (10, -2) per frame. It stops from frame 8 on, and only
    // every second frame counts as detected.
    const ScriptedTrack car = ScriptedTrack(9, cv::Rect2f(100, 200, 60, 40), {10, -2}).from(4).clock(clock)
                                  .then(8, {0, 0}).detectedEvery(2).confidence(0.8f).vehicleType(2, 5)
                                  .flags(an::core::TrackMetainfo::FLAG_STOPPED);

    EXPECT_FALSE(car.recordAt(3)) << "before its first frame";
    const TrackMetainfo r = *car.recordAt(10);
    // The record at frame 10 holds frames 4 to 10, which is seven entries.
    ASSERT_EQ(r.historySize(), 7u);
    EXPECT_EQ(r.id, 9u);
    EXPECT_EQ(r.classId, kCar);
    EXPECT_EQ(r.history.front().frameNum, 4u);
    EXPECT_EQ(r.history.front().box, cv::Rect2f(100, 200, 60, 40));
    EXPECT_EQ(r.history[3].box, cv::Rect2f(130, 194, 60, 40)) << "three steps of (10, -2)";
    EXPECT_EQ(r.history[6].box, cv::Rect2f(130, 194, 60, 40)) << "stopped from frame 8 on";
    // The anchor is the box's bottom centre: 130 + 60 / 2 = 160 and 194 + 40 = 234.
    EXPECT_EQ(r.history[3].anchor, cv::Point2f(160, 234));
    EXPECT_EQ(r.history[3].timestampMs, clock.ms(7));
    EXPECT_EQ(r.history[3].classId, kCar);
    EXPECT_FLOAT_EQ(r.history[2].score, 0.8f);
    // Detections fall on frames 4, 6, 8 and 10. Frame 7, history[3], was only followed, so its
    // score is 0.
    EXPECT_FLOAT_EQ(r.history[3].score, 0.0f) << "a point the tracker followed alone";
    EXPECT_FLOAT_EQ(r.meanScore, 0.8f) << "points without detection do not count";
    EXPECT_EQ(r.category, 2);
    EXPECT_EQ(r.vehicleClass, 5);
    EXPECT_EQ(r.analyticFlags, an::core::TrackMetainfo::FLAG_STOPPED);
    EXPECT_EQ(r.speed, -1.0) << "no calibration, no set speed";
}

TEST(ScriptedTrack, SpeedsAreMeasuredThroughTheTestCalibrations) {
    // 10 px per frame at 25 fps and 20 px per metre: 12.5 m/s = 45 km/h.
    EXPECT_DOUBLE_EQ(kmhOfPixelsPerFrame(10, 25), 45.0);
    EXPECT_DOUBLE_EQ(pixelsPerFrameOfKmh(45, 25), 10.0);
    struct Case {
        std::string name;
        ScriptedTrack track;
        uint64_t frame;
        double kmh;
    };
    const cv::Rect2f box(50, 100, 40, 30);
    // Motion of (6, 8) is 10 px long, like (10, 0). The 1280 x 960 case moves 20 px per frame and
    // measures the same 45 km/h under the normalised calibration. Frame 0 has no earlier point, so
    // its speed is -1. A track stopped from frame 5 has not moved over the measured window at
    // frame 10. speedKmh overrides the measurement.
    const std::vector<Case> cases = {
        {"pixel calibration", ScriptedTrack(1, box, {10, 0}).measuredWith(pixelCalibration()), 10, 45.0},
        {"diagonal motion", ScriptedTrack(1, box, {6, 8}).measuredWith(pixelCalibration()), 10, 45.0},
        {"epoch-based times", ScriptedTrack(1, box, {10, 0}).clock(FrameClock::epochBased(25)).measuredWith(pixelCalibration()), 10, 45.0},
        {"normalised calibration at 640 x 480", ScriptedTrack(1, box, {10, 0}).measuredWith(normalisedCalibration()), 10, 45.0},
        {"normalised calibration at 1280 x 960", ScriptedTrack(1, box, {20, 0}).frameSize({1280, 960}).measuredWith(normalisedCalibration()), 10, 45.0},
        {"first frame", ScriptedTrack(1, box, {10, 0}).measuredWith(pixelCalibration()), 0, -1.0},
        {"stopped over the whole window", ScriptedTrack(1, box, {10, 0}).then(5, {0, 0}).measuredWith(pixelCalibration()), 10, 0.0},
        {"set speed", ScriptedTrack(1, box, {10, 0}).measuredWith(pixelCalibration()).speedKmh(80), 10, 80.0},
    };
    for (const Case& c : cases) {
        const auto record = c.track.recordAt(c.frame);
        ASSERT_TRUE(record) << c.name;
        EXPECT_NEAR(record->speed, c.kmh, 0.01) << c.name;
    }
}

TEST(ScriptedTrack, FlowVectorsAreAtTheTrackersWorkingScale) {
    struct Case {
        int width;
        cv::Point2f flow;  // of a motion of (12, -6) px per frame
    };
    // 1920 / 3 = 640 stays above 500, 1920 / 4 does not: scale 1 / 3.
    for (const Case& c : {Case{640, {12, -6}}, Case{1001, {6, -3}}, Case{1920, {4, -2}}, Case{500, {12, -6}}}) {
        EXPECT_FLOAT_EQ(an::core::TrackerAnalytic::workingScale(c.width) * 12.0f, c.flow.x) << c.width;
        const ScriptedTrack track =
            ScriptedTrack(1, cv::Rect2f(0, 0, 10, 10), {12, -6}).frameSize({c.width, 480}).flowPoints(3);
        EXPECT_TRUE(track.recordAt(0)->flowVectors.empty()) << "no previous frame";
        const auto flows = track.recordAt(5)->flowVectors;
        ASSERT_EQ(flows.size(), 3u) << c.width;
        EXPECT_NEAR(flows[0].x, c.flow.x, 1e-4) << c.width;
        EXPECT_NEAR(flows[0].y, c.flow.y, 1e-4) << c.width;
    }
}

TEST(ScriptedTrack, LostAndFinishedRecordsKeepTheHistoryUpToTheLastFrameSeen) {
    // The track runs from frame 10, is lost from 15 and is reported finished at 20.
    const ScriptedTrack car = ScriptedTrack(3, cv::Rect2f(0, 0, 10, 10), {2, 0}).from(10).lostFrom(15).finishedAt(20);
    const TrackMetainfo active = *car.recordAt(14);
    EXPECT_FALSE(active.lost);
    EXPECT_FALSE(active.finished);

    const TrackMetainfo lost = *car.recordAt(17);
    EXPECT_TRUE(lost.lost);
    EXPECT_FALSE(lost.finished);
    // Lost records keep history only up to frame 14, the last frame seen, and carry no flow
    // vectors.
    EXPECT_EQ(lost.getHistoryBack().frameNum, 14u);
    EXPECT_TRUE(lost.flowVectors.empty());

    const TrackMetainfo finished = *car.recordAt(20);
    EXPECT_TRUE(finished.finished);
    EXPECT_FALSE(finished.lost);
    EXPECT_EQ(finished.getHistoryBack().frameNum, 14u);
    // The finished record appears only on its finishing frame.
    EXPECT_FALSE(car.recordAt(21)) << "reported once";

    const ScriptedTrack ending = ScriptedTrack(4, cv::Rect2f(0, 0, 10, 10), {2, 0}).finishedAt(6);
    // A track finished at 6 without being lost was last seen at frame 5.
    EXPECT_EQ(ending.recordAt(6)->getHistoryBack().frameNum, 5u);

    const ScriptedTrack driving(5, cv::Rect2f(0, 0, 10, 10), {2, 0});
    // At frame 17, car 3 is lost and "ending" has already finished. So only the driving car is an
    // active vehicle, and allTracks_ lists it before the lost one.
    const FramePtr frame = FrameBuilder(cv::Size(64, 64)).tracks(recordsAt({car, ending, driving}, 17)).build();
    ASSERT_EQ(frame->metainfo_.vehicleTracks_.size(), 1u);
    EXPECT_EQ(frame->metainfo_.vehicleTracks_[0].id, 5u);
    ASSERT_EQ(frame->metainfo_.allTracks_.size(), 2u) << "the driving car and the lost one";
    EXPECT_TRUE(frame->metainfo_.allTracks_[1].lost);
}

// ---------------------------------------------------------------------------
// Classifier networks

TEST(KitClassifiers, BrightCropsPassAndDarkCropsFail) {
    for (const KitClassifier& model : {kPersonClassifier, kCargoClassifier, kVehicleBackgroundClassifier}) {
        const auto classifier = makeKitClassifier(model, 0.5f);
        // The crop size is arbitrary, because the network resizes its input itself.
        const cv::Size crop(37, 23);  // any size: the network resizes it
        struct Case {
            std::string name;
            cv::Mat image;
            bool passes;
        };
        const std::vector<Case> cases = {
            {"white", brightCrop(crop), true},
            {"black", darkCrop(crop), false},
            {"green 160", greenLevelCrop(crop, 160), true},
            {"green 100", greenLevelCrop(crop, 100), false},
            {"bright red", cv::Mat(crop, CV_8UC3, cv::Scalar(0, 0, 255)), false},
        };
        for (const Case& c : cases) {
            // The swap flag must not change the decision or the probability for these crops.
            for (bool swap : {false, true}) {
                float probability = -1.0f;
                EXPECT_EQ(classifier->classify(c.image, &probability, swap), c.passes) << model.name << " " << c.name;
                // The reported probability must match the kit's own formula for class one, within
                // 1e-3.
                EXPECT_NEAR(probability, classOneProbability(c.image), 1e-3) << model.name << " " << c.name;
            }
        }
    }
    // A green level of 128 sits just above even, at about 0.51, while a white crop is almost
    // certain.
    EXPECT_NEAR(classOneProbability(greenLevelCrop({8, 8}, 128)), 0.51, 0.005);
    EXPECT_NEAR(classOneProbability(brightCrop({8, 8})), 0.99995, 1e-5);
}

}  // namespace
