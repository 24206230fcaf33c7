// The analytic base: its id and flags, and events handed to a full queue.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/log_capture.h"
#include "src/core/modules/common/analytic.h"

namespace {

using namespace an::core;
using an::v1::AnalyticEventType;

class EventRaiser : public Analytic {
public:
    using Analytic::Analytic;
    void process(std::shared_ptr<FrameCore>&) override {}
    void raise(std::shared_ptr<AnalyticEvent> event) { generateEvent(std::move(event)); }
};

std::shared_ptr<AnalyticEvent> makeEvent(const std::string& analyticId) {
    return std::make_shared<AnalyticEvent>(AnalyticEventType::OverspeedEvent, 0, an::v1::generateUuid(), "s1",
                                           analyticId, "", 1, 40, 0);
}

TEST(Analytic, KeepsIdAndImageFlagAndAnnouncesItself) {
    an::test::LogCapture log;
    auto queue = std::make_shared<EventQueue>(4, "EventQueueFirst");
    // The two analytics differ in image flag and logger: the first is given a nullptr logger and
    // the second the default one. Only the creation line naming "speed-1" is counted here.
    EventRaiser withImages("speed-1", queue, true, nullptr);
    EventRaiser without("speed-2", queue, false, spdlog::default_logger());
    EXPECT_EQ(withImages.getId(), "speed-1");
    EXPECT_TRUE(withImages.attachImages());
    EXPECT_FALSE(without.attachImages());
    EXPECT_EQ(log.find(spdlog::level::debug, {"Creating analytic \"speed-1\""}).size(), 1u);
}

TEST(Analytic, EventsReachTheQueueUntilItIsFullThenAreDroppedWithTheErrorLine) {
    an::test::LogCapture log;
    auto queue = std::make_shared<EventQueue>(1, "EventQueueFirst");
    EventRaiser analytic("cargo-7", queue, false, nullptr);
    // 20 ms keeps the test quick, and the same figure appears in the error text matched below
    // ("timeout 20 ms").
    analytic.setEventPushTimeout(std::chrono::milliseconds(20));

    auto first = makeEvent("cargo-7");
    const std::string firstId = first->eventId;
    // With capacity 1 and nothing popping, this event fills the queue, so the next raise waits the
    // 20 ms and is then dropped.
    analytic.raise(first);
    analytic.raise(makeEvent("cargo-7"));  // the queue stays full: dropped after 20 ms

    const auto dropped = log.find(
        spdlog::level::err,
        {"Analytic::generateEvent pushing frame to it's analytic failed with timeout 20 ms. Event is dropped | "
         "analyticId=\"cargo-7\" "});
    EXPECT_EQ(dropped.size(), 1u);

    // A zero timeout takes without waiting; the id check shows the dropped event never displaced
    // the first one.
    auto taken = queue->popWithTimeout(0);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ((*taken)->eventId, firstId);
    EXPECT_TRUE(queue->empty());

    // Room again: the next event goes in.
    analytic.raise(makeEvent("cargo-7"));
    EXPECT_FALSE(queue->empty());
}

TEST(Analytic, PushEventReportsWhetherTheQueueTookIt) {
    an::test::LogCapture log;
    auto queue = std::make_shared<EventQueue>(1, "events");
    // pushEvent returns true only when the queue accepted the event. Here capacity 1 makes the
    // second push time out, and a null event or a null queue also returns false.
    EXPECT_TRUE(pushEvent(queue, makeEvent("a"), std::chrono::milliseconds(1)));
    EXPECT_FALSE(pushEvent(queue, makeEvent("b"), std::chrono::milliseconds(1)));
    EXPECT_FALSE(pushEvent(queue, nullptr, std::chrono::milliseconds(1)));
    std::shared_ptr<EventQueue> none;
    EXPECT_FALSE(pushEvent(none, makeEvent("c"), std::chrono::milliseconds(1)));
    // The full queue logs a timeout error naming "b", and the null queue logs one naming "c"; the
    // null event's log is not checked.
    EXPECT_EQ(log.find(spdlog::level::err, {"timeout 1 ms", "analyticId=\"b\" "}).size(), 1u);
    EXPECT_EQ(log.find(spdlog::level::err, {"analyticId=\"c\" "}).size(), 1u);
}

}  // namespace
