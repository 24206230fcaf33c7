// A test host drives a whole chain of stages: a processor stage, analytics
// A, B, C, the callback stage and the FPS counter, over queues of capacity 2.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "pipeline_test_util.h"
#include "src/core/pipeline/callback_analytic.h"
#include "support/sync.h"

namespace {

using namespace an::core;
using an::test::makeFrame;
using an::test::ReportingFpsCounter;
using an::test::TraceAnalytic;
using an::test::TraceProcessor;
using an::test::traceOf;
using an::v1::FrameResult;

constexpr size_t kCapacity = 2;
constexpr int64_t kTicksPerFrame = 40 * 10000;  // the test clock moves 40 ms per reading

// What the callback saw of one frame.
struct Seen {
    uint64_t frameNum;
    std::vector<std::string> ids;
    std::string trace;
};

// A stream's stages wired as the controller wires them, without the
// detector and tracker: processor -> analytics -> callback -> FPS counter.
class Chain {
public:
    using Callback = std::function<void(const FrameResult&, const FramePtr&)>;

    explicit Chain(TraceProcessor::Hook processorHook = nullptr, Callback extra = nullptr)
        : input_(std::make_shared<FrameQueue>(kCapacity, "Processor queue [s1]")),
          analyticsQueue_(std::make_shared<FrameQueue>(kCapacity, "AnalyticsPipeline queue [s1]")),
          callbackQueue_(std::make_shared<FrameQueue>(kCapacity, "Callback queue [s1]")),
          fpsQueue_(std::make_shared<FrameQueue>(kCapacity, "FpsCounter queue [s1]")) {
        processor_ = std::make_shared<ProcessorPipelineMember>(
            input_, analyticsQueue_, std::make_shared<TraceProcessor>("P", std::move(processorHook)));
        analytics_ = std::make_shared<AnalyticsCollectionPipelineMember>(analyticsQueue_, fpsQueue_);
        analytics_->setOutputQueue(callbackQueue_);
        callbackStage_ = std::make_shared<ProcessorPipelineMember>(
            callbackQueue_, fpsQueue_, std::make_shared<RecordingCallback>(this, std::move(extra)));
        fps_ = std::make_shared<ReportingFpsCounter>(fpsQueue_, [this] { return clock_ += kTicksPerFrame; });
    }

    ~Chain() { stopAll(); }

    void start() {
        processor_->start();
        analytics_->start();
        callbackStage_->start();
        fps_->start();
    }

    // In the controller's order: processor, analytics stage, every analytic,
    // callback stage, FPS counter.
    void stopAll() {
        processor_->stop();
        analytics_->stop();
        analytics_->stopAnalytics();
        callbackStage_->stop();
        fps_->stop();
    }

    // Offers a frame to the input queue until it is taken; true when the
    // queue was full at least once meanwhile.
    bool push(uint64_t frameNum, an::v1::FrameApi frame) {
        auto core = an::test::FrameBuilder::fromHost(std::move(frame)).build();
        bool waited = false;
        while (!input_->pushWithTimeout(core, std::chrono::milliseconds(5))) waited = true;
        return waited;
    }
    bool push(uint64_t frameNum) { return push(frameNum, an::test::makeHostFrame(frameNum, 40 * frameNum)); }
    // One offer of 5 ms; false when the input queue stayed full.
    bool tryPush(uint64_t frameNum) {
        return input_->pushWithTimeout(an::test::makeFrame(frameNum, 40 * frameNum),
                                       std::chrono::milliseconds(5));
    }
    std::shared_ptr<FrameQueue> inputQueue() const { return input_; }

    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // Waits until the callback has seen the frame; false after a generous time.
    bool waitForFrame(uint64_t frameNum, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            return std::any_of(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.frameNum == frameNum; });
        });
    }

    AnalyticsCollectionPipelineMember& analytics() { return *analytics_; }
    ReportingFpsCounter& fps() { return *fps_; }

private:
    class RecordingCallback : public CallbackAnalytic {
    public:
        RecordingCallback(Chain* chain, Callback extra)
            : CallbackAnalytic([chain, extra, this](FrameResult result) {
                  chain->record(result, current_);
                  if (extra) extra(result, current_);
              }) {}
        void process(FramePtr& frame) override {
            current_ = frame;
            CallbackAnalytic::process(frame);
        }

    private:
        FramePtr current_;
    };

    void record(const FrameResult& result, const FramePtr& frame) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back({result.frame.frameNum, result.frame.extraStrings, traceOf(*frame)});
        cv_.notify_all();
    }

    std::shared_ptr<FrameQueue> input_, analyticsQueue_, callbackQueue_, fpsQueue_;
    std::shared_ptr<ProcessorPipelineMember> processor_;
    std::shared_ptr<AnalyticsCollectionPipelineMember> analytics_;
    std::shared_ptr<ProcessorPipelineMember> callbackStage_;
    std::shared_ptr<ReportingFpsCounter> fps_;
    std::atomic<int64_t> clock_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
};

// The processor checks that the gray image of each frame is its numbered Y plane.
void checkGray(FrameCore& frame) {
    const cv::Mat gray = frame.getGrayMat();
    if (gray.empty() || gray.at<uint8_t>(0, 0) != static_cast<uint8_t>(frame.frameNum_ & 0xFF)) {
        throw std::runtime_error("gray image does not match frame " + std::to_string(frame.frameNum_));
    }
}

TEST(PipelineFlow, EveryFrameReachesTheCallbackOnceInOrderUnderBackPressure) {
    constexpr uint64_t kFrames = 200;
    an::test::LogCapture log;
    Chain chain(checkGray);

    // B holds the first frame until the host has felt back-pressure, then
    // runs slowly enough to stay the bottleneck.
    an::test::Latch backPressure(1);
    chain.analytics().addAnalytic(std::make_shared<TraceAnalytic>("A"), "TestAnalytic");
    chain.analytics().addAnalytic(std::make_shared<TraceAnalytic>("B",
                                                                  [&](FrameCore& f) {
                                                                      if (f.frameNum_ == 0) backPressure.wait();
                                                                      std::this_thread::yield();
                                                                      (void)f.getBgrMat();
                                                                  }),
                                  "TestAnalytic");
    chain.analytics().addAnalytic(std::make_shared<TraceAnalytic>("C"), "TestAnalytic");
    chain.start();

    bool sawBackPressure = false;
    for (uint64_t n = 0; n < kFrames; ++n) {
        while (!chain.tryPush(n)) {
            sawBackPressure = true;
            backPressure.countDown();
        }
    }
    EXPECT_TRUE(sawBackPressure);
    ASSERT_TRUE(chain.fps().waitForCount(static_cast<int>(kFrames)));

    const auto seen = chain.seen();
    ASSERT_EQ(seen.size(), kFrames);
    for (uint64_t n = 0; n < kFrames; ++n) {
        EXPECT_EQ(seen[n].frameNum, n);
        EXPECT_EQ(seen[n].ids, (std::vector<std::string>{"A", "B", "C"})) << n;
        EXPECT_EQ(seen[n].trace, "P,A,B,C") << n;
    }

    // 200 frames, one reading of the test clock each (40 ms apart), and one
    // more for the request: 8 s in all. extraValue is 1 per frame.
    const FpsStats stats = chain.fps().getStats();
    EXPECT_EQ(stats.totalFrames, static_cast<int>(kFrames));
    EXPECT_EQ(stats.cols, 32);
    EXPECT_EQ(stats.rows, 16);
    EXPECT_FLOAT_EQ(stats.avgFps, 25.0f);
    EXPECT_FLOAT_EQ(stats.recentFps, 25.0f);
    EXPECT_FLOAT_EQ(stats.recentValueRate, 25.0f);
    EXPECT_EQ(stats.maxTimestampGapMs, 40u);
    EXPECT_TRUE(log.find(spdlog::level::err, {}).empty());

    const auto begin = std::chrono::steady_clock::now();
    chain.stopAll();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    std::cout << "teardown of the chain took " << ms << " ms\n";
    // A teardown that hangs fails through the test time-out.
}

TEST(PipelineFlow, RemovingAnAnalyticMidRunKeepsFramesFlowingThroughTheOthers) {
    constexpr uint64_t kFrames = 200;
    Chain chain;
    for (const std::string id : {"A", "B", "C"}) {
        chain.analytics().addAnalytic(std::make_shared<TraceAnalytic>(id), "TestAnalytic");
    }
    chain.start();

    an::test::Latch removed(1);
    std::thread host([&] {
        for (uint64_t n = 0; n < kFrames; ++n) {
            if (n == 100) removed.wait();  // the second half goes after the removal
            chain.push(n);
        }
    });
    ASSERT_TRUE(chain.waitForFrame(50));
    chain.analytics().removeAnalyticById("B");
    removed.countDown();
    host.join();
    ASSERT_TRUE(chain.waitForFrame(kFrames - 1));

    const auto seen = chain.seen();
    std::set<uint64_t> numbers;
    bool removedYet = false;
    for (size_t i = 0; i < seen.size(); ++i) {
        if (i > 0) {
            EXPECT_LT(seen[i - 1].frameNum, seen[i].frameNum);  // in order, no repeats
        }
        numbers.insert(seen[i].frameNum);
        if (seen[i].trace == "P,A,C") {
            removedYet = true;
            EXPECT_EQ(seen[i].ids, (std::vector<std::string>{"A", "C"}));
        } else {
            EXPECT_FALSE(removedYet) << "frame " << seen[i].frameNum << " passed B after its removal";
            EXPECT_EQ(seen[i].trace, "P,A,B,C");
        }
    }
    // Only frames that were inside B, or being handed to it, at the removal
    // can be missing.
    for (uint64_t n = 0; n <= 50; ++n) EXPECT_EQ(numbers.count(n), 1u) << n;
    for (uint64_t n = 100; n < kFrames; ++n) EXPECT_EQ(numbers.count(n), 1u) << n;
    EXPECT_GE(numbers.size(), kFrames - 5);
    EXPECT_EQ(chain.analytics().getAnalyticMembers().size(), 2u);
}

TEST(PipelineFlow, FailingStagesCallbacksAndDeviceFramesDoNotEndTheProcess) {
    constexpr uint64_t kFrames = 50;
    an::test::LogCapture log;
    Chain chain(
        [](FrameCore& f) {
            if (f.frameNum_ == 10) throw std::runtime_error("processor failed on 10");
            if (f.frameNum_ == 11) throw 11;
            if (f.frameNum_ != 40) checkGray(f);
        },
        [](const FrameResult& r, const FramePtr&) {
            if (r.frame.frameNum == 30) throw std::runtime_error("host callback failed on 30");
        });
    chain.analytics().addAnalytic(std::make_shared<TraceAnalytic>("A",
                                                                  [](FrameCore& f) {
                                                                      if (f.frameNum_ == 20) {
                                                                          throw std::out_of_range("A failed on 20");
                                                                      }
                                                                  }),
                                  "TestAnalytic");
    chain.start();

    for (uint64_t n = 0; n < kFrames; ++n) {
        if (n == 40) {
            // Device memory: this build cannot read it, so the callback step fails.
            an::v1::FrameApi device(32, 16, an::v1::ImageFormat::GRAY, an::v1::FrameBuffer(32 * 16),
                                    an::v1::FrameBuffer(), an::v1::FrameBuffer(), 0, 0, 0, an::v1::DeviceType::GPU);
            device.setMetadata("s1", n, 1, 40 * n, "tag");
            chain.push(n, std::move(device));
        } else {
            chain.push(n);
        }
    }
    ASSERT_TRUE(chain.fps().waitForCount(static_cast<int>(kFrames)));  // every frame reached the end

    const auto seen = chain.seen();
    ASSERT_EQ(seen.size(), kFrames - 1);  // all but the device frame
    for (const auto& s : seen) {
        EXPECT_NE(s.frameNum, 40u);
        if (s.frameNum == 20) {
            EXPECT_TRUE(s.ids.empty());
        } else {
            EXPECT_EQ(s.ids, std::vector<std::string>{"A"}) << s.frameNum;
        }
        if (s.frameNum == 10 || s.frameNum == 11) {
            EXPECT_EQ(s.trace, "A");
        }
    }
    EXPECT_EQ(log.find(spdlog::level::err, {"Consumer of Processor queue [s1]", "processor failed on 10"}).size(), 1u);
    EXPECT_EQ(log.find(spdlog::level::err, {"Consumer of Processor queue [s1]", "unknown exception"}).size(), 1u);
    EXPECT_EQ(log.find(spdlog::level::err, {"Consumer of TestAnalytic pipeline member [A]", "A failed on 20"}).size(),
              1u);
    EXPECT_EQ(log.find(spdlog::level::err, {"Consumer of Callback queue [s1]", "host callback failed on 30"}).size(),
              1u);
    EXPECT_EQ(log.find(spdlog::level::err, {"Consumer of Callback queue [s1]", "GPU"}).size(), 1u);
    // The device frame never reached the host: it is named as dropped.
    EXPECT_EQ(log.find(spdlog::level::warn, {"Stream \"s1\": dropped frame 40: ", "GPU"}).size(), 1u);
    EXPECT_TRUE(log.find(spdlog::level::warn, {"dropped frame 30"}).empty());  // the callback saw it
}

TEST(PipelineFlow, ACallbackMayRemoveAnAnalyticWhileTheChainIsFull) {
    // The callback thread is the one the full chain waits for: removing an
    // analytic from it must not wait for the chain to drain.
    constexpr uint64_t kStop = 20;
    an::test::Latch callbackBlocked(1);
    an::test::Latch chainFull(1);
    an::test::Latch removedInCallback(1);
    std::shared_ptr<Chain> chain;
    chain = std::make_shared<Chain>(nullptr, [&](const FrameResult& r, const FramePtr&) {
        if (r.frame.frameNum == kStop) {
            callbackBlocked.countDown();
            chainFull.wait();
            chain->analytics().removeAnalyticById("B");
            removedInCallback.countDown();
        }
    });
    for (const std::string id : {"A", "B", "C"}) {
        chain->analytics().addAnalytic(std::make_shared<TraceAnalytic>(id), "TestAnalytic");
    }
    chain->start();

    uint64_t next = 0;
    for (; next <= kStop; ++next) chain->push(next);
    callbackBlocked.wait();
    // Nothing leaves the chain now: it fills up until the input refuses.
    while (chain->tryPush(next)) ++next;
    ++next;
    chainFull.countDown();
    EXPECT_TRUE(removedInCallback.waitFor(std::chrono::seconds(30)));

    const uint64_t last = next + 10;
    for (; next <= last; ++next) chain->push(next);
    ASSERT_TRUE(chain->waitForFrame(last));
    const auto seen = chain->seen();
    EXPECT_EQ(seen.back().ids, (std::vector<std::string>{"A", "C"}));
    chain->stopAll();
}

TEST(PipelineFlow, ACallbackMayTearDownItsWholeStream) {
    an::test::LogCapture log;
    an::test::Latch callbackReleased(1);
    // Released together with the callback object, after the stage thread
    // has finished with it.
    auto sentinel = std::shared_ptr<int>(new int(0), [&](int* p) {
        delete p;
        callbackReleased.countDown();
    });

    std::shared_ptr<Chain> chain;
    chain = std::make_shared<Chain>(nullptr, [&chain, sentinel](const FrameResult& r, const FramePtr&) {
        if (r.frame.frameNum == 3) chain.reset();  // stops every stage, this one from its own thread
    });
    sentinel.reset();
    chain->analytics().addAnalytic(std::make_shared<TraceAnalytic>("A"), "TestAnalytic");
    const auto input = chain->inputQueue();
    chain->start();
    // The chain holds more than six frames, so these pushes never wait for
    // the teardown.
    for (uint64_t n = 0; n < 6; ++n) {
        input->pushBlocking(an::test::makeFrame(n, 40 * n));
    }

    ASSERT_TRUE(callbackReleased.waitFor(std::chrono::seconds(30)));
    EXPECT_EQ(chain, nullptr);
    EXPECT_EQ(log.find(spdlog::level::warn, {"Consumer of Callback queue [s1]", "own thread"}).size(), 1u);
}

TEST(PipelineFlow, EventsIntoAFullEventQueueAreDroppedAndTheAnalyticCarriesOn) {
    constexpr uint64_t kFrames = 10;
    an::test::LogCapture log;
    auto events = std::make_shared<EventQueue>(1, "EventQueueFirst");  // nobody drains it
    std::shared_ptr<TraceAnalytic> raiser;  // outlives the chain whose thread uses it
    Chain chain;
    raiser = std::make_shared<TraceAnalytic>("E", [&raiser](FrameCore& f) { raiser->raiseFor(f); }, events);
    raiser->setEventPushTimeout(std::chrono::milliseconds(20));  // instead of 10 s
    chain.analytics().addAnalytic(raiser, "TestAnalytic");
    chain.start();
    for (uint64_t n = 0; n < kFrames; ++n) chain.push(n);
    ASSERT_TRUE(chain.waitForFrame(kFrames - 1));

    const auto seen = chain.seen();
    ASSERT_EQ(seen.size(), kFrames);
    for (const auto& s : seen) EXPECT_EQ(s.ids, std::vector<std::string>{"E"});
    auto first = events->popWithTimeout(0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)->frameNum, 0u);
    EXPECT_EQ((*first)->analyticId, "E");
    EXPECT_EQ(log.find(spdlog::level::err,
                       {"Analytic::generateEvent pushing frame to it's analytic failed with timeout 20 ms. "
                        "Event is dropped | analyticId=\"E\" "})
                  .size(),
              kFrames - 1);
}

}  // namespace
