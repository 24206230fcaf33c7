// Frames through whole streams, as a host drives them: order, state and
// figures, removal and destruction while the host pushes, several streams,
// and callbacks that call back into the library.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/analytic_api.h"
#include "api_test_util.h"
#include "support/log_capture.h"

namespace an::test {
namespace {

using an::v1::AnalyticApi;
using an::v1::ImageFormat;
using an::v1::StreamSettings;
using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class StreamFlow : public ::testing::TestWithParam<ImageFormat> {};

TEST_P(StreamFlow, FiftyFramesThenRemovalWhileTheHostPushes) {
    constexpr int kFrames = 50;
    AnalyticApi api(apiSettings());
    ResultRecorder recorder(kFrames);
    StreamSettings settings;
    settings.calibration = std::make_shared<an::v1::GroundCalibration>();
    settings.calibration->homography = {0.15f, 0, 0, 0, 0.15f, 0, 0, 0, 1};  // metres per pixel
    api.addStream("s1", settings, recorder.callback());
    api.startStream("s1");

    const auto input = api.getInputQueue("s1");
    ASSERT_NE(input, nullptr);
    for (int i = 0; i < kFrames; ++i) {
        input->pushBlocking(sceneFrame("s1", static_cast<uint64_t>(i), GetParam()));
    }
    ASSERT_TRUE(recorder.wait());
    EXPECT_EQ(recorder.frames(), numbers(kFrames));
    // The detector stages find the car and the tracker follows it from its
    // first detection (frame 3) on, measuring the ground speed with the
    // stream's calibration: 100 pixels per second of 0.15 m is 54 km/h.
    EXPECT_GE(recorder.tracks(), static_cast<std::size_t>(kFrames - 5));
    const auto speeds = recorder.speeds();
    EXPECT_GE(speeds.size(), 20u);
    for (double speed : speeds) {
        EXPECT_GT(speed, 40.0);
        EXPECT_LT(speed, 70.0);
    }

    const auto state = api.getCurrentState();
    ASSERT_EQ(state.streams.size(), 1u);
    EXPECT_EQ(state.streams[0].streamId, "s1");
    EXPECT_TRUE(state.streams[0].analytics.empty());  // none of this build's kinds can be added yet

    ASSERT_TRUE(waitForCounted(api, "s1", kFrames));
    const auto perf = api.getPerformanceStats();
    ASSERT_EQ(perf.streams.size(), 1u);
    EXPECT_EQ(perf.streams[0].streamId, "s1");
    EXPECT_EQ(perf.streams[0].totalFrames, kFrames);
    EXPECT_EQ(perf.streams[0].cols, 320);
    EXPECT_EQ(perf.streams[0].rows, 176);
    // Every frame picked for detection was detected; not every frame is picked.
    EXPECT_GT(perf.streams[0].detectedFrames, 0u);
    EXPECT_LT(perf.streams[0].detectedFrames, static_cast<uint64_t>(kFrames));
    EXPECT_EQ(perf.streams[0].failedDetections, 0u);
    // The car is on every frame: the detector keeps one detection on each
    // detected frame, and the tracker starts the one track the callback saw.
    EXPECT_EQ(perf.streams[0].keptDetections, perf.streams[0].detectedFrames);
    EXPECT_EQ(recorder.trackIds().size(), 1u);
    EXPECT_EQ(perf.streams[0].startedTracks, recorder.trackIds().size());

    // Removal while a host thread keeps the stream busy.
    Pusher pusher(input, "s1");
    pusher.waitStarted();
    auto start = Clock::now();
    api.removeAnalytic("s1", "none");
    const auto removeAnalyticMs = msSince(start);
    start = Clock::now();
    api.removeStream("s1");
    const auto removeStreamMs = msSince(start);
    std::cout << "removeAnalytic " << removeAnalyticMs << " ms, removeStream " << removeStreamMs << " ms\n";
    EXPECT_LT(removeAnalyticMs, 5000);
    EXPECT_LT(removeStreamMs, 5000);
    EXPECT_EQ(api.getInputQueue("s1"), nullptr);
    EXPECT_TRUE(api.getCurrentState().streams.empty());
}

INSTANTIATE_TEST_SUITE_P(HostFormats, StreamFlow,
                         ::testing::Values(ImageFormat::BGR, ImageFormat::NV12, ImageFormat::YUV420),
                         [](const auto& info) {
                             switch (info.param) {
                                 case ImageFormat::BGR: return std::string("BGR");
                                 case ImageFormat::NV12: return std::string("NV12");
                                 default: return std::string("YUV420");
                             }
                         });

// removeStream while frames flow: every frame the host pushed reaches the
// callback, or is named in a drop warning `Stream "<id>": dropped frame <n>:`,
// or is still in the input queue, which the host keeps (the library never
// took it) - each exactly once, as soon as removeStream has returned.
struct RemovalCase {
    const char* name;
    uint64_t frames;     // pushed before the removal
    bool hostKeepsOn;    // a host thread goes on pushing during the removal
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

class StreamRemoval : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(StreamRemoval, AccountsForEveryFramePushed) {
    const RemovalCase c = GetParam();
    LogCapture capture;
    AnalyticApi api(apiSettings());
    const std::string id = uniqueStreamId("removal");
    std::mutex mutex;
    std::vector<uint64_t> delivered;
    Latch flowing(1);
    api.addStream(id, StreamSettings{}, [&](an::v1::FrameResult result) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            delivered.push_back(result.frame.frameNum);
        }
        flowing.countDown();
    });
    an::v1::RoadLane lane;
    lane.id = "whole";
    lane.normalized = true;
    lane.normalizedPoints = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    lane.points = lane.normalizedPoints;
    an::v1::AnalyticParams statistics;
    statistics.analyticId = "statistics";
    statistics.statistics = std::make_unique<an::v1::StatisticsSettings>(std::vector<an::v1::RoadLane>{lane}, 60.0);
    ASSERT_TRUE(api.addAnalytic(id, statistics));
    api.startStream(id);
    const auto input = api.getInputQueue(id);

    std::atomic<uint64_t> pushed{0};
    std::atomic<bool> stop{false};
    const auto push = [&](uint64_t until) {
        for (uint64_t i = pushed.load(); i < until && !stop.load(); ++i) {
            const auto frame = sceneFrame(id, i, ImageFormat::NV12);
            bool taken = false;
            while (!taken && !stop.load()) taken = input->pushWithTimeout(frame, std::chrono::milliseconds(50));
            // A frame the queue took counts, even when the stop came meanwhile.
            if (!taken) return;
            pushed.store(i + 1);
        }
    };
    push(c.frames);
    std::thread host;
    if (c.hostKeepsOn) {
        host = std::thread([&] { push(std::numeric_limits<uint64_t>::max()); });
        ASSERT_TRUE(flowing.waitFor(std::chrono::seconds(60)));
    }
    api.removeStream(id);
    stop = true;
    if (host.joinable()) host.join();

    std::vector<int> outcomes(pushed.load(), 0);
    const auto settle = [&](uint64_t frameNum, const char* how) {
        ASSERT_LT(frameNum, outcomes.size()) << how << " a frame never pushed";
        ++outcomes[frameNum];
    };
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (uint64_t frameNum : delivered) settle(frameNum, "delivered");
    }
    std::size_t dropped = 0;
    for (const auto& line : capture.find(spdlog::level::warn, {"Stream \"" + id + "\": dropped frame "})) {
        settle(std::stoull(line.substr(line.find(": dropped frame ") + 16)), "dropped");
        ++dropped;
    }
    std::size_t left = 0;
    while (const auto frame = input->popWithTimeout(0)) {
        settle((*frame)->frameNum, "left");
        ++left;
    }
    std::cout << c.name << ": " << pushed.load() << " pushed, " << delivered.size() << " delivered, " << dropped
              << " dropped, " << left << " left in the input queue\n";
    for (std::size_t n = 0; n < outcomes.size(); ++n) {
        EXPECT_EQ(outcomes[n], 1) << "frame " << n << (outcomes[n] == 0 ? " vanished" : " came back twice");
    }
}

INSTANTIATE_TEST_SUITE_P(WhileFramesFlow, StreamRemoval,
                         ::testing::Values(RemovalCase{"Pushed10", 10, false}, RemovalCase{"Pushed30", 30, false},
                                           RemovalCase{"Pushed60", 60, false},
                                           RemovalCase{"HostKeepsPushing", 10, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StreamsSideBySide, EachStreamGetsItsOwnFramesInOrder) {
    constexpr int kFrames = 30;
    AnalyticApi api(apiSettings());
    ResultRecorder a(kFrames);
    ResultRecorder b(kFrames);
    api.addStream("a", StreamSettings{}, a.callback());
    api.addStream("b", StreamSettings{}, b.callback());
    api.startStream("a");
    api.startStream("b");
    std::thread hostA([&, input = api.getInputQueue("a")] {
        for (int i = 0; i < kFrames; ++i) input->pushBlocking(sceneFrame("a", i, ImageFormat::NV12));
    });
    std::thread hostB([&, input = api.getInputQueue("b")] {
        for (int i = 0; i < kFrames; ++i) input->pushBlocking(sceneFrame("b", i, ImageFormat::YUV420));
    });
    hostA.join();
    hostB.join();
    ASSERT_TRUE(a.wait());
    ASSERT_TRUE(b.wait());
    EXPECT_EQ(a.frames(), numbers(kFrames));
    EXPECT_EQ(b.frames(), numbers(kFrames));
    EXPECT_EQ(a.streams(), std::vector<std::string>(kFrames, "a"));
    EXPECT_EQ(b.streams(), std::vector<std::string>(kFrames, "b"));
    EXPECT_EQ(api.getCurrentState().streams.size(), 2u);
}

TEST(ApiTeardown, DestroyingTheApiWithStreamsRunningReturns) {
    auto api = std::make_unique<AnalyticApi>(apiSettings(2, 1));
    std::vector<std::unique_ptr<Pusher>> pushers;
    for (const char* id : {"t1", "t2", "t3"}) {
        api->addStream(id, StreamSettings{}, [](an::v1::FrameResult) {});
        api->startStream(id);
        pushers.push_back(std::make_unique<Pusher>(api->getInputQueue(id), id));
    }
    for (auto& pusher : pushers) pusher->waitStarted();
    const auto start = Clock::now();
    api.reset();
    const auto took = msSince(start);
    std::cout << "destroying 3 running streams: " << took << " ms\n";
    // A teardown that hangs fails through the test time-out; its speed is
    // not a test matter.
    // The hosts still hold the input queues; their pushes now time out.
    pushers.clear();
}

TEST(ApiCallbacks, ACallbackMayRemoveItsOwnStream) {
    AnalyticApi api(apiSettings());
    std::atomic<int> calls{0};
    Latch removed(1);
    api.addStream("self", StreamSettings{}, [&](an::v1::FrameResult result) {
        calls.fetch_add(1);
        if (result.frame.frameNum == 5) {
            api.removeStream("self");
            removed.countDown();
        }
    });
    api.startStream("self");
    Pusher pusher(api.getInputQueue("self"), "self");
    ASSERT_TRUE(removed.waitFor(std::chrono::seconds(60)));
    EXPECT_EQ(api.getInputQueue("self"), nullptr);
    EXPECT_EQ(calls.load(), 6);  // frames 0..5, none after the removal
    pusher.stop();
    EXPECT_EQ(calls.load(), 6);
}

// A host thread changes a stream while that stream's callback, holding the
// last frame of a full pipeline, asks the library for its state. Neither
// may wait for the other for ever.
TEST(ApiCallbacks, CallbackCallsInWhileTheHostChangesItsStream) {
    LogCapture capture;
    AnalyticApi api(apiSettings(1, 1));
    const std::string id = uniqueStreamId("busy");
    std::atomic<bool> entered{false};
    Latch inCallback(1);
    Latch calledIn(1);
    api.addStream(id, StreamSettings{}, [&](an::v1::FrameResult) {
        if (entered.exchange(true)) return;
        inCallback.countDown();
        // Hold the frame until the host holds the library's lock inside
        // addAnalytic, then call in.
        if (capture.waitFor(spdlog::level::trace, "++an::AnalyticApi::addAnalytic: \"" + id + "\"")) {
            api.getCurrentState();
            calledIn.countDown();
        }
    });
    api.startStream(id);
    Pusher pusher(api.getInputQueue(id), id);
    ASSERT_TRUE(inCallback.waitFor(std::chrono::seconds(60)));

    // The pipeline is full once the controller is seen giving up a hand-over.
    bool jammed = false;
    for (int attempt = 0; attempt < 5000 && !jammed; ++attempt) {
        api.removeAnalytic(id, "absent");
        jammed = !capture.find(spdlog::level::critical, {"ERROR: interrup pipeline true"}).empty();
    }
    ASSERT_TRUE(jammed);

    Latch returned(1);
    std::thread host([&] {
        an::v1::AnalyticParams params;
        params.analyticId = "p";
        params.pairBlock = std::make_unique<an::v1::PairSettings>();
        EXPECT_FALSE(api.addAnalytic(id, params));
        returned.countDown();
    });
    if (!returned.waitFor(std::chrono::seconds(60))) {
        // Nothing can end the wait: report and stop rather than hang.
        std::cerr << "addAnalytic and the stream's callback wait for each other\n";
        std::abort();
    }
    host.join();
    EXPECT_TRUE(calledIn.waitFor(std::chrono::seconds(60)));
    pusher.stop();
}

}  // namespace
}  // namespace an::test
