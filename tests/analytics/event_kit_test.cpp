// The event kit every analytic reports through: events stamped with the
// frame (or an earlier frame's number and time), the end event of an open
// record, and event images with their one failure path.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "src/core/frame/frame_core.h"
#include "src/core/frame/mat_core.h"
#include "src/core/modules/common/event_kit.h"
#include "support/core_frames.h"
#include "support/log_capture.h"

namespace {

using an::core::AnalyticEvent;
using an::core::EventSource;
using an::core::EventTime;
using an::core::OpenEvent;
using an::test::FrameBuilder;
using an::v1::AnalyticEventType;

const std::string kAnalyticId = "analytic-7";
const EventSource kSource{AnalyticEventType::TrafficJamEvent, 3, kAnalyticId};

// createEvent takes the type, kind and analytic id from the source and the stream and extra ids
// from the frame. Frame number and time come from the frame (40, 1600), or from an EventTime pair
// when one is given (12, 480). A begin event has no begin id, no image and no zones. The stream id
// holds quotes to show it passes through unchanged.
TEST(EventKit, AnEventCarriesTheFramesIdsAndTheFramesOrTheGivenNumberAndTime) {
    const auto frame = FrameBuilder(cv::Size(8, 6)).stream("cam \"1\"").tag("tag-9").number(40).timeMs(1600).build();
    struct Case {
        const char* what;
        std::shared_ptr<AnalyticEvent> event;
        uint64_t frameNum;
        uint64_t timestampMs;
    };
    const std::vector<Case> cases = {
        {"the frame's own", an::core::createEvent(kSource, an::v1::kEventStateBegin, *frame), 40, 1600},
        {"an earlier frame's", an::core::createEvent(kSource, an::v1::kEventStateBegin, *frame, EventTime{12, 480}),
         12, 480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AnalyticEvent& event = *c.event;
        EXPECT_EQ(event.type, AnalyticEventType::TrafficJamEvent);
        EXPECT_EQ(event.state, an::v1::kEventStateBegin);
        EXPECT_EQ(event.eventKind, 3);
        EXPECT_EQ(event.analyticId, kAnalyticId);
        EXPECT_EQ(event.streamId, "cam \"1\"");
        EXPECT_EQ(event.extraId, "tag-9");
        EXPECT_EQ(event.frameNum, c.frameNum);
        EXPECT_EQ(event.timestampMs, c.timestampMs);
        // Only the id's length, 36 characters, is checked; its content is not.
        EXPECT_EQ(event.eventId.size(), 36u);
        EXPECT_TRUE(event.beginEventId.empty());
        EXPECT_FALSE(event.hasFrame);
        EXPECT_TRUE(event.zones.empty());
    }
    // Two events made from the same frame still get different ids.
    EXPECT_NE(cases[0].event->eventId, cases[1].event->eventId) << "every event gets an id of its own";
}

// An OpenEvent records the begin event's id and zones. The end event is built from that record and
// a later frame, after the begin event itself has gone out of scope.
TEST(EventKit, TheEndEventNamesItsBeginAndRepeatsItsZonesFromTheRecordAlone) {
    const auto frame = FrameBuilder(cv::Size(8, 6)).number(5).timeMs(200).build();
    OpenEvent open;
    // A default-constructed record is not open, so it has no begin event to close.
    EXPECT_FALSE(open.isOpen());
    {
        auto begin = an::core::createEvent(kSource, an::v1::kEventStateBegin, *frame);
        begin->zones = an::core::eventZones({"lane-1", "lane {} 2"});
        begin->box = cv::Rect2f(1, 2, 3, 4);
        // OpenEvent::of copies what it needs, so clearing the zones and renaming the id just after
        // leave the record as it was.
        open = OpenEvent::of(*begin);
        // The sent event may change in the host's hands: the record is a copy.
        begin->zones.clear();
        begin->eventId = "changed";
        EXPECT_TRUE(open.isOpen());
        EXPECT_NE(open.beginEventId, "changed");
    }
    const auto later = FrameBuilder(cv::Size(8, 6)).number(90).timeMs(3600).build();
    const auto end = an::core::createEndEvent(kSource, open, *later);
    EXPECT_EQ(end->state, an::v1::kEventStateEnd);
    EXPECT_EQ(end->beginEventId, open.beginEventId);
    EXPECT_NE(end->eventId, open.beginEventId);
    ASSERT_EQ(end->zones.size(), 2u);
    EXPECT_EQ(end->zones[0].zoneId, "lane-1");
    EXPECT_EQ(end->zones[1].zoneId, "lane {} 2");
    // Frame 90 at 3600 ms comes from the later frame, not from the begin's frame 5 at 200 ms.
    EXPECT_EQ(end->frameNum, 90u);
    EXPECT_EQ(end->timestampMs, 3600u);
    // The box set on the begin event (1, 2, 3, 4) is not carried over; the end event keeps a
    // default, empty box.
    EXPECT_EQ(end->box, cv::Rect2f()) << "the box is the analytic's to give";
    // An EventTime pair overrides the frame's number here too: 70 instead of 90.
    EXPECT_EQ(an::core::createEndEvent(kSource, open, *later, EventTime{70, 2800})->frameNum, 70u);
}

// The drawing callback draws a one-pixel red outline at (2, 2) to (5, 5) on a 16x12 frame filled
// with BGR (10, 20, 30). Pixel (2, 2) is on the outline; row 8, column 10 is outside it and keeps
// the fill.
TEST(EventKit, TheImageIsADrawnCopyOfTheFrameWhichStaysUntouched) {
    auto sink = std::make_shared<an::test::CaptureSink>();
    auto logger = an::test::captureLogger(sink, "kit");
    const auto frame = FrameBuilder(cv::Size(16, 12), cv::Scalar(10, 20, 30)).build();
    auto event = an::core::createEvent(kSource, an::v1::kEventStateBegin, *frame);
    ASSERT_TRUE(an::core::attachEventImage(
        *event, *frame, [](cv::Mat& image) { cv::rectangle(image, cv::Rect(2, 2, 4, 4), cv::Scalar(0, 0, 255), 1); },
        *logger, "test"));
    ASSERT_TRUE(event->hasFrame);
    const cv::Mat image = an::core::matView(event->frame);
    ASSERT_EQ(image.size(), cv::Size(16, 12));
    EXPECT_EQ(image.at<cv::Vec3b>(2, 2), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(image.at<cv::Vec3b>(8, 10), cv::Vec3b(10, 20, 30));
    // The source frame keeps its fill at (2, 2), so the callback drew on a copy.
    EXPECT_EQ(frame->getBgrMat().at<cv::Vec3b>(2, 2), cv::Vec3b(10, 20, 30)) << "drawn into memory of its own";
    // A successful attach writes nothing to the log.
    EXPECT_TRUE(sink->lines().empty());
}

// The tag holds braces, a percent sign and quotes. The prefix check at the end therefore shows it
// is logged literally, not used as a format string.
TEST(EventKit, AnImageThatCannotBeMadeLeavesTheEventWithoutOneAndOneWarning) {
    // Each failure: a frame whose pixels this build cannot read, a frame
    // without pixels, a drawing that throws, an image maker that gives none.
    struct Case {
        const char* what;
        std::function<bool(AnalyticEvent&, spdlog::logger&)> attach;
    };
    const auto noDrawing = [](cv::Mat&) {};
    const std::vector<Case> cases = {
        {"device frame",
         [&](AnalyticEvent& event, spdlog::logger& logger) {
             auto frame = FrameBuilder::device(cv::Size(16, 12)).build();
             return an::core::attachEventImage(event, *frame, noDrawing, logger, "lane \"{} %s\"");
         }},
        {"empty frame",
         [&](AnalyticEvent& event, spdlog::logger& logger) {
             auto frame = FrameBuilder::empty().build();
             return an::core::attachEventImage(event, *frame, noDrawing, logger, "lane \"{} %s\"");
         }},
        {"drawing throws",
         [](AnalyticEvent& event, spdlog::logger& logger) {
             auto frame = FrameBuilder(cv::Size(16, 12)).build();
             return an::core::attachEventImage(
                 event, *frame, [](cv::Mat&) { throw std::runtime_error("no ink"); }, logger, "lane \"{} %s\"");
         }},
        {"maker gives none",
         [](AnalyticEvent& event, spdlog::logger& logger) {
             // This overload takes an image maker in place of a frame; a default-constructed
             // FrameApi counts as no image.
             return an::core::attachEventImage(
                 event, []() { return an::v1::FrameApi(); }, logger, "lane \"{} %s\"");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto sink = std::make_shared<an::test::CaptureSink>();
        auto logger = an::test::captureLogger(sink, "kit");
        // The event comes from a separate 4x4 frame, so only the attach call under test can set
        // its image.
        const auto frame = FrameBuilder(cv::Size(4, 4)).build();
        auto event = an::core::createEvent(kSource, an::v1::kEventStateBegin, *frame);
        // Starting at true means a throw, which leaves the value unchanged, also fails the
        // EXPECT_FALSE below.
        bool attached = true;
        EXPECT_NO_THROW(attached = c.attach(*event, *logger));
        EXPECT_FALSE(attached);
        EXPECT_FALSE(event->hasFrame);
        const auto lines = sink->lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, spdlog::level::warn);
        // rfind with position 0 matches only at the start, so this checks the warning's prefix;
        // the reason follows the opening parenthesis.
        EXPECT_EQ(lines[0].text.rfind("lane \"{} %s\": the event goes without an image (", 0), 0u) << lines[0].text;
    }
}

}  // namespace
