// The stage thread: start and stop, pushes, failures of one value, and a
// stage torn down from its own thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "src/core/pipeline/consumer.h"
#include "support/sync.h"

namespace {

using Value = std::shared_ptr<int>;
using Queue = an::v1::ThreadSafeQueue<Value>;

// Records the values it sees; an optional hook runs on each of them first.
class RecordingConsumer : public an::common::Consumer<Value> {
public:
    using Hook = std::function<void(RecordingConsumer&, int)>;

    explicit RecordingConsumer(std::shared_ptr<Queue> queue, Hook hook = nullptr)
        : Consumer(std::move(queue)), hook_(std::move(hook)) {}
    ~RecordingConsumer() override { stopQuietly(); }

    void processConsumedValue(Value& value) override {
        const int v = *value;
        // A local copy: the hook may destroy this object (and hook_ with it).
        if (const Hook hook = hook_) hook(*this, v);
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(v);
        cv_.notify_all();
    }

    std::vector<int> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // Waits until `count` values have been seen; false after a generous time.
    bool waitForCount(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_.size() >= count; });
    }

private:
    Hook hook_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<int> seen_;
};

Value val(int v) { return std::make_shared<int>(v); }

TEST(Consumer, ProcessesInOrderAndRestartsOnTheSameQueue) {
    auto queue = std::make_shared<Queue>(8, "numbers");
    RecordingConsumer consumer(queue);
    EXPECT_EQ(consumer.getName(), "Consumer of numbers");
    EXPECT_EQ(consumer.getInputQueue(), queue);
    EXPECT_FALSE(consumer.isRunning());

    consumer.stop();  // stopping a stopped consumer does nothing
    queue->pushBlocking(val(1));
    queue->pushBlocking(val(2));
    consumer.start();
    consumer.start();  // a second start makes no second thread
    ASSERT_TRUE(consumer.waitForCount(2));

    consumer.stop();
    EXPECT_FALSE(consumer.isRunning());
    queue->pushBlocking(val(3));  // waits in the queue while stopped
    consumer.start();
    consumer.push(val(4));
    ASSERT_TRUE(consumer.waitForCount(4));
    consumer.stop();
    EXPECT_EQ(consumer.seen(), (std::vector<int>{1, 2, 3, 4}));
}

TEST(Consumer, PushesOnAStoppedOrInterruptedConsumerReturnAtOnce) {
    auto queue = std::make_shared<Queue>(1, "q");
    RecordingConsumer consumer(queue);
    consumer.push(val(1));
    std::atomic<bool> interrupt{false};
    consumer.pushInterruptible(val(2), interrupt);
    EXPECT_TRUE(queue->empty());

    // Running, but the queue is full and nothing drains it (the thread is
    // held on its first value): a raised interrupt flag ends the offer.
    an::test::Latch release(1);
    an::test::Latch busy(1);
    RecordingConsumer held(queue, [&](RecordingConsumer&, int) {
        busy.countDown();
        release.wait();
    });
    held.start();
    queue->pushBlocking(val(10));
    busy.wait();
    queue->pushBlocking(val(11));
    interrupt = true;
    held.pushInterruptible(val(12), interrupt);
    EXPECT_EQ(queue->freeSpace(), 0u);
    release.countDown();
    held.stop();
}

TEST(Consumer, PushGivesUpWhenTheConsumerStops) {
    auto queue = std::make_shared<Queue>(1, "q");
    an::test::Latch busy(1);
    an::test::Latch release(1);
    RecordingConsumer consumer(queue, [&](RecordingConsumer&, int v) {
        if (v == 1) {
            busy.countDown();
            release.wait();
        }
    });
    consumer.start();
    queue->pushBlocking(val(1));
    busy.wait();
    queue->pushBlocking(val(2));  // fills the queue

    an::test::Latch pushReturned(1);
    std::thread pusher([&] {
        consumer.push(val(3));  // waits: the queue is full
        pushReturned.countDown();
    });
    std::thread stopper([&] { consumer.stop(); });  // joins once the value in progress is done
    EXPECT_TRUE(pushReturned.waitFor(std::chrono::seconds(20)));
    release.countDown();
    stopper.join();
    pusher.join();
    EXPECT_EQ(consumer.seen(), (std::vector<int>{1}));
}

TEST(Consumer, AFailingValueIsLoggedWithTheStageNameAndTheLoopGoesOn) {
    an::test::LogCapture log;
    auto queue = std::make_shared<Queue>(8, "fragile");
    RecordingConsumer consumer(queue, [](RecordingConsumer&, int v) {
        if (v == 2) throw std::runtime_error("bad value two");
        if (v == 3) throw 42;  // not a std::exception
    });
    consumer.start();
    for (int v = 1; v <= 5; ++v) consumer.push(val(v));
    ASSERT_TRUE(consumer.waitForCount(3));
    consumer.stop();

    EXPECT_EQ(consumer.seen(), (std::vector<int>{1, 4, 5}));
    EXPECT_EQ(log.find(spdlog::level::err, {"Consumer of fragile", "bad value two"}).size(), 1u);
    EXPECT_EQ(log.find(spdlog::level::err, {"Consumer of fragile", "unknown exception"}).size(), 1u);
}

TEST(Consumer, StoppingFromTheOwnThreadDetachesAndTheGoneObjectIsNotTouched) {
    an::test::LogCapture log;
    auto queue = std::make_shared<Queue>(4, "self-stopping");
    std::shared_ptr<RecordingConsumer> owner;
    an::test::Latch valueReleased(1);

    owner = std::make_shared<RecordingConsumer>(queue, [&](RecordingConsumer& self, int v) {
        if (v == 2) {
            self.stop();    // from its own thread: detach instead of join
            owner.reset();  // and the object goes away under the running thread
            throw std::runtime_error("after teardown");  // still caught by the loop
        }
    });
    owner->start();
    queue->pushBlocking(val(1));
    // The second value's release tells that the loop has finished with it.
    queue->pushBlocking(Value(new int(2), [&](int* p) {
        delete p;
        valueReleased.countDown();
    }));
    ASSERT_TRUE(valueReleased.waitFor(std::chrono::seconds(20)));
    ASSERT_TRUE(log.waitFor(spdlog::level::err, "after teardown"));
    EXPECT_EQ(log.find(spdlog::level::warn, {"Consumer of self-stopping", "own thread"}).size(), 1u);
    EXPECT_EQ(log.find(spdlog::level::err, {"Consumer of self-stopping", "after teardown"}).size(), 1u);

    // A value pushed afterwards stays in the queue: no thread reads it.
    queue->pushBlocking(val(3));
    EXPECT_FALSE(queue->empty());
}

TEST(Consumer, NullInputQueueIsRefused) {
    EXPECT_THROW(RecordingConsumer(nullptr), std::invalid_argument);
}

}  // namespace
