// The bounded queue: ordering, time-outs and back-pressure with real threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "api/analytic_api.h"
#include "support/sync.h"

namespace an::test {
namespace {

using an::v1::ThreadSafeQueue;
using Item = std::shared_ptr<int>;
using Queue = ThreadSafeQueue<Item>;
using namespace std::chrono_literals;

Item item(int v) { return std::make_shared<int>(v); }

std::vector<int> drain(Queue& q) {
    std::vector<int> out;
    while (auto v = q.popWithTimeout(0)) out.push_back(**v);
    return out;
}

// Calling thread's kernel id, and whether that thread is asleep in the
// kernel (a blocked lock or condition wait).
pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }
bool isSleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}
// Returns once every thread is asleep (at most ~2 s of polling; the callers'
// assertions hold whatever the interleaving, this only makes the blocked case
// the one that is exercised).
void awaitSleeping(const std::vector<pid_t>& tids) {
    for (int i = 0; i < 200000; ++i) {
        bool all = true;
        for (pid_t t : tids) all = all && isSleeping(t);
        if (all) return;
        std::this_thread::yield();
    }
}

TEST(ThreadSafeQueueTest, OrderingAndNonWaitingOperations) {
    EXPECT_THROW(Queue(0, "zero"), std::invalid_argument);

    auto q = std::make_shared<Queue>(3, "frames");
    EXPECT_EQ(q->getName(), "frames");
    EXPECT_TRUE(q->empty());
    EXPECT_EQ(q->freeSpace(), 3u);

    Item a = item(1);
    q->pushBlocking(a);
    EXPECT_TRUE(q->tryPush(item(2)));
    EXPECT_TRUE(q->tryPushFront(item(3)));  // jumps the line
    EXPECT_EQ(q->freeSpace(), 0u);
    EXPECT_FALSE(q->tryPush(item(4)));
    EXPECT_FALSE(q->tryPushFront(item(5)));
    EXPECT_FALSE(q->pushWithTimeout(item(6), 0ms));
    EXPECT_FALSE(q->pushWithTimeout(item(7), -5ms));

    EXPECT_EQ(*q->pop(), 3);
    Item popped = q->pop();
    EXPECT_EQ(popped.get(), a.get());  // the very object, not a copy
    EXPECT_EQ(drain(*q), std::vector<int>{2});
    EXPECT_FALSE(q->popWithTimeout(0).has_value());
    EXPECT_FALSE(q->popWithTimeout(-1).has_value());

    // Dropping the oldest on a full queue releases it and never waits.
    Queue small(2, "small");
    Item oldest = item(10);
    std::weak_ptr<int> watch = oldest;
    small.pushDropOldest(std::move(oldest));
    small.pushDropOldest(item(11));
    small.pushDropOldest(item(12));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(drain(small), (std::vector<int>{11, 12}));

    // clear releases every element.
    Item kept = item(20);
    std::weak_ptr<int> cleared = kept;
    small.pushBlocking(std::move(kept));
    small.clear();
    EXPECT_TRUE(cleared.expired());
    EXPECT_TRUE(small.empty());
    EXPECT_EQ(small.freeSpace(), 2u);

    // The frame instance of the template: host frames through the queue.
    ThreadSafeQueue<std::shared_ptr<an::v1::FrameApi>> frames(1, "input");
    auto frame = std::make_shared<an::v1::FrameApi>(4, 2, an::v1::ImageFormat::GRAY);
    EXPECT_TRUE(frames.tryPush(frame));
    EXPECT_EQ(frames.pop().get(), frame.get());
}

TEST(ThreadSafeQueueTest, TimeOutsExpire) {
    Queue q(1, "t");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.popWithTimeout(5).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);

    q.pushBlocking(item(1));
    const auto start2 = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.pushWithTimeout(item(2), 5ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start2, 5ms);
    EXPECT_EQ(drain(q), std::vector<int>{1});  // unchanged by the refused push
}

TEST(ThreadSafeQueueTest, WaitingPopReceivesLaterPush) {
    Queue q(2, "p");
    Latch waiting(1);
    std::optional<Item> got;
    pid_t tid = 0;
    std::thread consumer([&] {
        tid = currentTid();
        waiting.countDown();
        got = q.popWithTimeout(60000);
    });
    waiting.wait();
    awaitSleeping({tid});
    q.pushBlocking(item(7));
    consumer.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(**got, 7);
}

// A waiting push gets in as soon as a consumer makes room; a time-out too
// large for the clock waits rather than failing at once.
TEST(ThreadSafeQueueTest, BackPressureReleasedByPop) {
    using Push = std::function<bool(Queue&, Item)>;
    const std::vector<std::pair<const char*, Push>> pushes = {
        {"pushBlocking", [](Queue& q, Item v) { q.pushBlocking(std::move(v)); return true; }},
        {"pushWithTimeout 60 s", [](Queue& q, Item v) { return q.pushWithTimeout(std::move(v), 60s); }},
        {"pushWithTimeout max", [](Queue& q, Item v) {
             return q.pushWithTimeout(std::move(v), std::chrono::milliseconds::max());
         }},
        {"pushWithTimeout near max", [](Queue& q, Item v) {
             return q.pushWithTimeout(std::move(v), std::chrono::milliseconds(std::numeric_limits<int64_t>::max() / 1000));
         }},
    };
    for (const auto& [name, push] : pushes) {
        SCOPED_TRACE(name);
        Queue q(1, "bp");
        q.pushBlocking(item(1));
        Latch started(1);
        pid_t tid = 0;
        bool accepted = false;
        std::thread producer([&, push = push] {
            tid = currentTid();
            started.countDown();
            accepted = push(q, item(2));
        });
        started.wait();
        awaitSleeping({tid});
        EXPECT_EQ(*q.pop(), 1);
        producer.join();
        EXPECT_TRUE(accepted);
        EXPECT_EQ(drain(q), std::vector<int>{2});
    }
}

TEST(ThreadSafeQueueTest, ClearReleasesEveryBlockedProducer) {
    Queue q(2, "c");
    q.pushBlocking(item(1));
    q.pushBlocking(item(2));
    Latch started(2);
    Latch done(2);
    std::vector<pid_t> tids(2);
    std::vector<std::thread> producers;
    for (int i = 0; i < 2; ++i) {
        producers.emplace_back([&, i] {
            tids[i] = currentTid();
            started.countDown();
            q.pushBlocking(item(10 + i));
            done.countDown();
        });
    }
    started.wait();
    awaitSleeping(tids);
    q.clear();
    const bool bothPassed = done.waitFor(30s);
    EXPECT_TRUE(bothPassed) << "a producer stayed blocked after clear";
    if (!bothPassed) q.pop();  // let the test end either way
    for (auto& t : producers) t.join();
    auto rest = drain(q);
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<int>{10, 11}));
}

// The waits that end on a condition or a give-up flag (what the stage
// threads sleep in): each one sleeps until its condition holds, or until the
// flag is raised and wakeWaiters() is called; a flag already raised wins over
// an element or a free place that is there.
struct UntilCase {
    const char* name;
    int prefill;  // elements in the queue of capacity 1 before the wait
    // The wait under test: true when it took or gave its element.
    std::function<bool(Queue&, const std::atomic<bool>&)> wait;
    // What ends the wait the other way (a pop for a push, a push for a pop).
    std::function<void(Queue&)> release;
};

std::vector<UntilCase> untilCases() {
    const auto raised = [](const std::atomic<bool>& flag) { return [&flag] { return flag.load(); }; };
    return {
        {"popUnless", 0,
         [raised](Queue& q, const std::atomic<bool>& flag) { return q.popUnless(raised(flag)).has_value(); },
         [](Queue& q) { q.pushBlocking(item(2)); }},
        {"pushUnless", 1,
         [raised](Queue& q, const std::atomic<bool>& flag) { return q.pushUnless(item(2), raised(flag)); },
         [](Queue& q) { EXPECT_EQ(*q.pop(), 1); }},
    };
}

TEST(ThreadSafeQueueTest, UntilWaitsEndOnTheirConditionOrOnAGiveUpFlagAndWakeWaiters) {
    for (const auto& c : untilCases()) {
        SCOPED_TRACE(c.name);
        for (const bool giveUp : {false, true}) {
            SCOPED_TRACE(giveUp ? "given up" : "condition met");
            Queue q(1, "until");
            for (int i = 0; i < c.prefill; ++i) q.pushBlocking(item(1));
            std::atomic<bool> flag{false};
            Latch started(1);
            pid_t tid = 0;
            bool done = false;
            std::thread waiter([&] {
                tid = currentTid();
                started.countDown();
                done = c.wait(q, flag);
            });
            started.wait();
            awaitSleeping({tid});
            if (giveUp) {
                flag = true;
                q.wakeWaiters();
            } else {
                c.release(q);
            }
            waiter.join();
            EXPECT_EQ(done, !giveUp);
            // Given up: the queue is as it was.
            if (giveUp) {
                EXPECT_EQ(drain(q), std::vector<int>(static_cast<std::size_t>(c.prefill), 1));
            }
        }
    }
    // A flag raised beforehand ends the wait at once, element or room or not.
    Queue q(2, "raised");
    q.pushBlocking(item(1));
    const std::atomic<bool> raised{true};
    const auto flag = [&raised] { return raised.load(); };
    EXPECT_FALSE(q.popUnless(flag).has_value());
    EXPECT_FALSE(q.pushUnless(item(2), flag));
    EXPECT_EQ(drain(q), std::vector<int>{1});
}

// Two threads wait on the same side; one has given up (its flag is raised
// but nobody woke it). The single wake-up of a push or a pop may reach
// either: when it reaches the one that gave up, that one passes it on, so
// the other still gets the element or the place.
TEST(ThreadSafeQueueTest, AWaiterThatGivesUpPassesItsWakeUpOn) {
    for (const auto& c : untilCases()) {
        SCOPED_TRACE(c.name);
        Queue q(1, "pass-on");
        for (int i = 0; i < c.prefill; ++i) q.pushBlocking(item(1));
        std::atomic<bool> quitter{false};
        const std::atomic<bool> stayer{false};
        Latch started(2);
        Latch served(1);
        std::vector<pid_t> tids(2);
        std::thread giving([&] {
            tids[0] = currentTid();
            started.countDown();
            EXPECT_FALSE(c.wait(q, quitter));
        });
        std::thread staying([&] {
            tids[1] = currentTid();
            started.countDown();
            EXPECT_TRUE(c.wait(q, stayer));
            served.countDown();
        });
        started.wait();
        awaitSleeping(tids);
        quitter = true;  // raised without wakeWaiters
        c.release(q);
        EXPECT_TRUE(served.waitFor(30s)) << "the wake-up was lost with the waiter that gave up";
        q.wakeWaiters();  // ends the waiter that gave up, if it still sleeps
        giving.join();
        if (!served.tryWait()) {
            c.release(q);  // lets the test end either way
        }
        staying.join();
    }
}

// Several producers and consumers through a small queue: every item arrives
// exactly once, and each producer's items reach any one consumer in order.
TEST(ThreadSafeQueueTest, ManyProducersAndConsumers) {
    constexpr int kProducers = 3;
    constexpr int kConsumers = 3;
    constexpr int kItems = 400;
    Queue q(4, "mpmc");
    Barrier go(kProducers + kConsumers);
    std::atomic<int> received{0};
    std::vector<std::vector<int>> seen(kConsumers);

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            go.arriveAndWait();
            for (int i = 0; i < kItems; ++i) {
                Item v = item(p * kItems + i);
                if (i % 3 == 0) {
                    q.pushBlocking(std::move(v));
                } else {
                    while (!q.pushWithTimeout(v, 5ms)) {
                    }
                }
            }
        });
    }
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] {
            go.arriveAndWait();
            while (received.load() < kProducers * kItems) {
                if (auto v = q.popWithTimeout(10)) {
                    seen[c].push_back(**v);
                    received.fetch_add(1);
                }
            }
        });
    }
    for (auto& t : threads) t.join();

    std::vector<int> all;
    for (const auto& s : seen) {
        std::map<int, int> last;  // producer -> last value seen by this consumer
        for (int v : s) {
            const int p = v / kItems;
            if (last.count(p)) {
                EXPECT_GT(v, last[p]);
            }
            last[p] = v;
        }
        all.insert(all.end(), s.begin(), s.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kProducers * kItems));
    for (int i = 0; i < kProducers * kItems; ++i) EXPECT_EQ(all[i], i);
    EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace an::test
