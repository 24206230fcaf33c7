// an-host's drain of the library's event queue: every event handled once, in
// queue order, also those still queued at the stop; and a mark made when a
// frame comes back is handled only once every event queued before it was,
// including one the thread has taken but not finished handling.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/analytic_api.h"
#include "support/sync.h"
#include "tools/an-host/host_events.h"

namespace {

using an::host::EventDrain;
using an::test::Latch;
using an::v1::AnalyticEvent;

std::shared_ptr<AnalyticEvent> eventNamed(const std::string& id) {
    return std::make_shared<AnalyticEvent>(an::v1::AnalyticEventType::OverspeedEvent, an::v1::kEventStateBegin, id,
                                           "cam", "speed", "", 0, 0, 0);
}

// The ids of the events handled, in order; the event named `held` stays in
// the handler's hands until release() is called.
class Recorder {
public:
    explicit Recorder(std::string held = "") : held_(std::move(held)) {}

    EventDrain::Handler handler() {
        return [this](const std::shared_ptr<AnalyticEvent>& event) {
            if (event->eventId == held_) {
                entered_.countDown();
                released_.wait();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            ids_.push_back(event->eventId);
        };
    }
    void waitUntilHeld() { entered_.wait(); }
    void release() { released_.countDown(); }
    std::vector<std::string> ids() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ids_;
    }

private:
    std::string held_;
    Latch entered_{1};
    Latch released_{1};
    std::mutex mutex_;
    std::vector<std::string> ids_;
};

TEST(EventDrain, HandlesEveryEventOnceInQueueOrderAndWhatIsStillQueuedAtTheStop) {
    auto queue = std::make_shared<an::v1::EventOutputQueue>(100, "events");
    Recorder recorder;
    EventDrain drain(queue, recorder.handler());
    // Queued before the thread runs, while it runs, and right before the stop.
    for (const char* id : {"a", "b"}) ASSERT_TRUE(queue->tryPush(eventNamed(id)));
    drain.start();
    for (const char* id : {"c", "d", "e"}) ASSERT_TRUE(queue->tryPush(eventNamed(id)));
    drain.waitFor(drain.mark());
    EXPECT_THAT(recorder.ids(), testing::ElementsAre("a", "b", "c", "d", "e"));
    for (const char* id : {"f", "g"}) ASSERT_TRUE(queue->tryPush(eventNamed(id)));
    drain.stop();
    EXPECT_THAT(recorder.ids(), testing::ElementsAre("a", "b", "c", "d", "e", "f", "g"));
    EXPECT_TRUE(queue->empty());
    // Nothing to wait for once the thread has ended.
    const uint64_t late = drain.mark();
    EXPECT_TRUE(drain.handled(late));
    drain.waitFor(late);
}

TEST(EventDrain, AMarkIsHandledOnlyOnceEveryEventQueuedBeforeItIs) {
    struct Case {
        const char* name;
        std::vector<std::string> queuedBehind;  // queued behind the event in hand when the mark is made
    };
    const Case cases[] = {
        // The queue is empty at the mark, but the thread still holds an
        // event it took from it: the mark waits for that event too.
        {"event in hand, queue empty", {}},
        {"event in hand, more queued", {"behind-1", "behind-2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto queue = std::make_shared<an::v1::EventOutputQueue>(100, "events");
        Recorder recorder("held");
        EventDrain drain(queue, recorder.handler());
        drain.start();
        ASSERT_TRUE(queue->tryPush(eventNamed("held")));
        recorder.waitUntilHeld();
        for (const std::string& id : c.queuedBehind) ASSERT_TRUE(queue->tryPush(eventNamed(id)));

        const uint64_t mark = drain.mark();
        EXPECT_FALSE(drain.handled(mark));
        recorder.release();
        drain.waitFor(mark);
        std::vector<std::string> expected = {"held"};
        expected.insert(expected.end(), c.queuedBehind.begin(), c.queuedBehind.end());
        EXPECT_EQ(recorder.ids(), expected);
        EXPECT_TRUE(drain.handled(mark));
    }
}

// A mark wakes a thread asleep on the empty queue; before the start there is
// no thread to wait for.
TEST(EventDrain, AMarkOnAnIdleDrainIsHandledWithoutAnyEvent) {
    auto queue = std::make_shared<an::v1::EventOutputQueue>(100, "events");
    Recorder recorder;
    EventDrain drain(queue, recorder.handler());
    EXPECT_TRUE(drain.handled(drain.mark())) << "not started";
    drain.start();
    for (int i = 0; i < 3; ++i) drain.waitFor(drain.mark());
    EXPECT_THAT(recorder.ids(), testing::IsEmpty());
}

// The host stops the drain at the end of a run and the writer may then still
// wait for a mark: the stop returns wherever the thread is, after handling
// what is queued, and lets every waiter go.
TEST(EventDrain, StoppingEndsTheThreadWhereverItIsAndLetsEveryWaiterGo) {
    struct Case {
        const char* name;
        bool holdAnEvent;                // the thread is in the handler when the stop comes, else asleep
        std::vector<std::string> queued;  // queued when the stop comes
    };
    const Case cases[] = {
        {"asleep on the empty queue", false, {}},
        {"in the handler, queue empty", true, {}},
        {"in the handler, more queued", true, {"behind-1", "behind-2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto queue = std::make_shared<an::v1::EventOutputQueue>(100, "events");
        Recorder recorder(c.holdAnEvent ? "held" : "");
        EventDrain drain(queue, recorder.handler());
        drain.start();
        std::vector<std::string> expected;
        if (c.holdAnEvent) {
            ASSERT_TRUE(queue->tryPush(eventNamed("held")));
            recorder.waitUntilHeld();
            expected.push_back("held");
        } else {
            drain.waitFor(drain.mark());  // the thread has looked and found nothing
        }
        for (const std::string& id : c.queued) ASSERT_TRUE(queue->tryPush(eventNamed(id)));
        expected.insert(expected.end(), c.queued.begin(), c.queued.end());

        const uint64_t mark = drain.mark();
        Latch waiting(1);
        std::thread waiter([&] {
            waiting.countDown();
            drain.waitFor(mark);
        });
        waiting.wait();
        std::thread stopper([&] { drain.stop(); });
        recorder.release();
        stopper.join();
        waiter.join();
        EXPECT_EQ(recorder.ids(), expected);
        EXPECT_TRUE(queue->empty());
        EXPECT_TRUE(drain.handled(drain.mark()));
    }
}

}  // namespace
