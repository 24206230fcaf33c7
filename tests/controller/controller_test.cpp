// The stream controller: construction and teardown, start, the chain of
// analytics, settings, frame checks, and the locks under a jammed pipeline.

#include <algorithm>
#include <iostream>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller_test_util.h"
#include "support/log_capture.h"
#include "src/core/frame/ground_calibration.h"
#include "support/sync.h"

namespace an::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Frame numbers seen by a stream's callback, with a latch per expected count.
class CallbackRecorder {
public:
    explicit CallbackRecorder(std::ptrdiff_t expected) : done_(expected) {}

    AnalyticsPipelineController::Callback callback() {
        return [this](an::v1::FrameResult result) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                frames_.push_back(result.frame.frameNum);
                analytics_.push_back(result.frame.extraStrings);
            }
            done_.countDown();
        };
    }
    bool wait() { return done_.waitFor(std::chrono::seconds(30)); }
    std::vector<uint64_t> frames() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    std::vector<std::vector<std::string>> analytics() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return analytics_;
    }

private:
    Latch done_;
    mutable std::mutex mutex_;
    std::vector<uint64_t> frames_;
    std::vector<std::vector<std::string>> analytics_;
};

std::vector<uint64_t> range(uint64_t from, uint64_t to) {
    std::vector<uint64_t> values;
    for (uint64_t i = from; i < to; ++i) values.push_back(i);
    return values;
}

void pushFrames(AnalyticsPipelineController& controller, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to; ++i) {
        controller.getInputQueue()->pushBlocking(hostFrame(i, 1000 + 40 * i));
    }
}

// Waits (yielding, without a timed sleep) until the FPS counter has counted
// the frames; false after the time-out.
bool waitForCounted(AnalyticsPipelineController& controller, int frames) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (controller.getPerformanceStats().totalFrames >= frames) return true;
        std::this_thread::yield();
    }
    return false;
}

// ---------------------------------------------------------------------------
// Construction and teardown

TEST(ControllerSettings, QueueCapacitiesBelowOneAreRefused) {
    for (auto [queue, detector] : {std::pair{0, 2}, std::pair{-3, 2}, std::pair{4, 0}, std::pair{4, -1}}) {
        try {
            AnalyticsPipelineController controller(controllerSettings(queue, detector), "cap", {}, nullptr, nullptr);
            ADD_FAILURE() << queue << "/" << detector << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(queue < 1 ? "queueCapacity" : "detectorQueueCapacity"));
        }
    }
}

TEST(ControllerSettings, MissingNetworksFailConstruction) {
    auto settings = controllerSettings();
    TempDir empty;
    settings.networksFolderPath = empty.path();
    EXPECT_THROW(AnalyticsPipelineController(settings, "nonet", {}, nullptr, nullptr), std::runtime_error);
}

class ControllerTeardown : public ::testing::TestWithParam<bool> {};

TEST_P(ControllerTeardown, AControllerThatNeverRanLogsEveryStep) {
    const bool withCallback = GetParam();
    LogCapture capture;
    {
        AnalyticsPipelineController::Callback callback;
        if (withCallback) callback = [](an::v1::FrameResult) {};
        AnalyticsPipelineController controller(controllerSettings(), withCallback ? "td-cb" : "td", {}, callback,
                                               nullptr);
    }
    std::vector<std::string> lines;
    const std::string prefix = "AnalyticsPipelineController::~AnalyticsPipelineController";
    for (const auto& line : capture.lines()) {
        if (line.level == spdlog::level::trace && line.text.rfind(prefix, 0) == 0) {
            lines.push_back(line.text.substr(prefix.size()));
        }
    }
    std::vector<std::string> expected = {"++",
                                         "  interruptWork_ = true",
                                         "  lock(mutex_)",
                                         "  lock(mutex2_)",
                                         "  stop()",
                                         "  detectorPipelineMember->stop()",
                                         "  detectorPipelineMember->stop()",
                                         "  trackerPipelineMember_->stop",
                                         "  analyticsCollectionPipelineMember_->stop",
                                         "  analyticsCollectionPipelineMember_->stopAnalytics",
                                         "  if (callbackPipelineMember_)"};
    if (withCallback) expected.push_back("  callbackPipelineMember_->stop()");
    expected.insert(expected.end(), {"  if (callbackPipelineMember_) exit", "--", "  fpsCounter_->stop()"});
    EXPECT_EQ(lines, expected);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutCallback, ControllerTeardown, ::testing::Bool());

// ---------------------------------------------------------------------------
// Frames

TEST(ControllerFrames, FramesPushedBeforeStartRunInOrderAfterIt) {
    CallbackRecorder recorder(12);
    AnalyticsPipelineController controller(controllerSettings(16), "early", {}, recorder.callback(), nullptr);
    pushFrames(controller, 0, 12);
    controller.startStream();
    controller.startStream();  // changes nothing
    ASSERT_TRUE(recorder.wait());
    EXPECT_EQ(recorder.frames(), range(0, 12));
    EXPECT_TRUE(waitForCounted(controller, 12));
}

TEST(ControllerFrames, WithoutCallbackFramesReachTheCounter) {
    AnalyticsPipelineController controller(controllerSettings(), "nocb", {}, nullptr, nullptr);
    const auto before = controller.getPerformanceStats();
    EXPECT_EQ(before.streamId, "nocb");
    EXPECT_EQ(before.totalFrames, 0);
    EXPECT_EQ(before.cols, 0);

    controller.startStream();
    pushFrames(controller, 0, 20);
    ASSERT_TRUE(waitForCounted(controller, 20));
    const auto stats = controller.getPerformanceStats();
    EXPECT_EQ(stats.totalFrames, 20);
    EXPECT_EQ(stats.cols, 64);
    EXPECT_EQ(stats.rows, 32);
}

TEST(ControllerFrames, UnreadableFramesAreDroppedWithAWarning) {
    LogCapture capture;
    CallbackRecorder recorder(3);
    const std::string id = uniqueStreamId("bad");
    AnalyticsPipelineController controller(controllerSettings(16), id, {}, recorder.callback(), nullptr);
    const auto input = controller.getInputQueue();

    input->pushBlocking(hostFrame(0, 0));
    input->pushBlocking(nullptr);
    auto unknownFormat = hostFrame(100, 40);
    unknownFormat->format = static_cast<an::v1::ImageFormat>(42);
    input->pushBlocking(unknownFormat);
    auto outside = hostFrame(101, 80);
    static uint8_t elsewhere[16];
    outside->planes[1] = elsewhere;  // not inside any of the frame's buffers
    input->pushBlocking(outside);
    auto shortBuffer = hostFrame(102, 120);
    shortBuffer->rows *= 2;  // planes now run past their buffers
    input->pushBlocking(shortBuffer);
    auto unknownDevice = hostFrame(103, 160);
    unknownDevice->device = static_cast<an::v1::DeviceType>(7);
    input->pushBlocking(unknownDevice);
    // A device frame is wrapped (this build cannot read it: the stages log
    // their failure and hand it on) and does not stop the stream.
    auto device = hostFrame(104, 200);
    device->device = an::v1::DeviceType::GPU;
    input->pushBlocking(device);
    input->pushBlocking(hostFrame(1, 240));
    input->pushBlocking(hostFrame(2, 280));
    controller.startStream();

    ASSERT_TRUE(recorder.wait());
    EXPECT_EQ(recorder.frames(), (std::vector<uint64_t>{0, 1, 2}));
    const auto warnings = capture.find(spdlog::level::warn, {"Stream \"" + id + "\": dropped"});
    EXPECT_EQ(warnings.size(), 5u) << capture.text();
    EXPECT_EQ(capture.find(spdlog::level::warn, {"frame 103", "device"}).size(), 1u);
}

TEST(ControllerFrames, TheTwoDetectorStagesTakeTurnsOnPickedFrames) {
    struct Seen {
        uint64_t frameNum;
        bool detected;
        int32_t detectorIndex;
        std::vector<int32_t> classes;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    RecordingCreator creator([&](FrameCore& frame) {
        Seen entry{frame.frameNum_, frame.metainfo_.detected_, frame.detectorIndex_, {}};
        for (const auto& detection : frame.metainfo_.detections_) entry.classes.push_back(detection.classId);
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(entry);
    });
    CallbackRecorder recorder(13);
    AnalyticsPipelineController controller(controllerSettings(), "detect", {}, recorder.callback(), nullptr,
                                           creator.creator());
    ASSERT_TRUE(controller.addAnalytic(jamParams("watch")));
    controller.startStream();
    for (uint64_t i = 0; i < 13; ++i) controller.getInputQueue()->pushBlocking(carFrame(i, 40 * i));
    ASSERT_TRUE(recorder.wait());
    EXPECT_EQ(recorder.frames(), range(0, 13));

    // Frames 120 ms apart are picked (more than 0.09 s after the last pick),
    // and dealt to detector 0 and 1 in turn; each finds the car.
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(seen.size(), 13u);
    std::vector<uint64_t> detected;
    std::vector<int32_t> instances;
    for (const auto& entry : seen) {
        if (!entry.detected) continue;
        detected.push_back(entry.frameNum);
        instances.push_back(entry.detectorIndex);
        EXPECT_EQ(entry.classes, std::vector<int32_t>{0}) << "frame " << entry.frameNum;
    }
    EXPECT_EQ(detected, (std::vector<uint64_t>{3, 6, 9, 12}));
    EXPECT_EQ(instances, (std::vector<int32_t>{0, 1, 0, 1}));
}

// ---------------------------------------------------------------------------
// Analytics

TEST(ControllerAnalytics, ChainOrderAndReplacementById) {
    RecordingCreator creator;
    CallbackRecorder recorder(3);
    AnalyticsPipelineController controller(controllerSettings(), "chain", {}, recorder.callback(), nullptr,
                                           creator.creator());
    EXPECT_TRUE(controller.addAnalytic(jamParams("a")));
    EXPECT_TRUE(controller.addAnalytic(overspeedParams("b")));
    EXPECT_TRUE(controller.addAnalytic(jamParams("c")));
    // The same id again: the old "b" leaves, the new one goes to the end.
    EXPECT_TRUE(controller.addAnalytic(jamParams("b")));

    const auto state = controller.getCurrentState();
    EXPECT_EQ(state.streamId, "chain");
    ASSERT_EQ(state.analytics.size(), 3u);
    EXPECT_EQ(state.analytics[0].analyticId, "a");
    EXPECT_EQ(state.analytics[1].analyticId, "c");
    EXPECT_EQ(state.analytics[2].analyticId, "b");
    EXPECT_EQ(state.analytics[0].typeName, "TrafficJam");
    EXPECT_EQ(state.analytics[2].typeName, "TrafficJam");

    controller.startStream();
    pushFrames(controller, 0, 3);
    ASSERT_TRUE(recorder.wait());
    for (const auto& ids : recorder.analytics()) {
        EXPECT_THAT(ids, ElementsAre("a", "b", "c"));  // sorted as strings
    }

    controller.removeAnalytic("c");
    controller.removeAnalytic("absent");
    const auto after = controller.getCurrentState();
    ASSERT_EQ(after.analytics.size(), 2u);
    EXPECT_EQ(after.analytics[0].analyticId, "a");
    EXPECT_EQ(after.analytics[1].analyticId, "b");
}

TEST(ControllerAnalytics, RefusedRequestsLeaveTheAnalyticsAsTheyWere) {
    LogCapture capture;
    RecordingCreator creator;
    AnalyticsPipelineController controller(controllerSettings(), uniqueStreamId("fail"), {}, nullptr, nullptr,
                                           creator.creator());
    ASSERT_TRUE(controller.addAnalytic(jamParams("x")));
    ASSERT_TRUE(controller.addAnalytic(overspeedParams("y")));
    const auto expectChain = [&controller] {
        const auto state = controller.getCurrentState();
        ASSERT_EQ(state.analytics.size(), 2u);
        EXPECT_EQ(state.analytics[0].analyticId, "x");
        EXPECT_EQ(state.analytics[0].typeName, "TrafficJam");
        EXPECT_EQ(state.analytics[1].analyticId, "y");
        EXPECT_EQ(state.analytics[1].typeName, "Overspeed");
    };

    // The analytic's constructor rejects its block: the error passes, and the
    // running "x" stays where it was.
    creator.failNext();
    EXPECT_THROW(controller.addAnalytic(overspeedParams("x")), std::runtime_error);
    expectChain();

    // Parameters without a block of an analytic: false, "y" stays.
    an::v1::AnalyticParams none;
    none.analyticId = "y";
    none.pairBlock = std::make_unique<an::v1::PairSettings>();
    EXPECT_FALSE(controller.addAnalytic(none));
    expectChain();
    EXPECT_EQ(capture.find(spdlog::level::err, {"Unknown analytic type"}).size(), 1u);
    EXPECT_GE(capture.find(spdlog::level::trace, {"AnalyticsPipelineController::addAnalytic--"}).size(), 1u);
    // Nothing was removed for the refused requests.
    EXPECT_EQ(capture.find(spdlog::level::trace, {"analyticsCollectionPipelineMember_->removeAnalyticById"}).size(),
              2u);

    // The controller still builds analytics afterwards (its locks were released).
    EXPECT_TRUE(controller.addAnalytic(jamParams("z")));
}

// An analytic that raises one event per frame, tagged with the build that
// made it.
class EventPerFrameAnalytic : public an::core::Analytic {
public:
    EventPerFrameAnalytic(std::string id, std::shared_ptr<an::core::EventQueue> queue, std::string build)
        : Analytic(std::move(id), std::move(queue), false, nullptr), build_(std::move(build)) {}
    void process(std::shared_ptr<FrameCore>& frame) override {
        auto event = std::make_shared<an::v1::AnalyticEvent>();
        event->analyticId = id_;
        event->frameNum = frame->frameNum_;
        event->extraText1 = build_;
        generateEvent(std::move(event));
    }

private:
    std::string build_;
};

// A replacement whose constructor refuses its parameters leaves the running
// analytic in the chain and its events keep coming; a replacement that is
// built takes over.
TEST(ControllerAnalytics, ARefusedReplacementKeepsTheRunningAnalyticAndItsEvents) {
    auto events = std::make_shared<an::core::EventQueue>(100, "events");
    std::atomic<bool> refuse{false};
    std::atomic<int> builds{0};
    const an::core::AnalyticCreator creator = [&](an::core::AnalyticSpecificParams& params,
                                                  const an::core::AnalyticBuildContext& context)
        -> std::shared_ptr<an::core::Analytic> {
        if (refuse.load()) throw std::runtime_error("all parameters should be greater than 0");
        return std::make_shared<EventPerFrameAnalytic>(params.analyticId, context.eventQueue,
                                                       "build " + std::to_string(++builds));
    };
    AnalyticsPipelineController controller(controllerSettings(), uniqueStreamId("replace"), {}, nullptr, events,
                                           creator);
    ASSERT_TRUE(controller.addAnalytic(jamParams("x")));
    controller.startStream();

    // Pushes the frames and returns the tags of their events, in order.
    const auto run = [&](uint64_t from, uint64_t to) {
        pushFrames(controller, from, to);
        std::vector<std::string> tags;
        for (uint64_t i = from; i < to; ++i) {
            const auto event = events->popWithTimeout(30000);
            if (!event) {
                ADD_FAILURE() << "no event for frame " << i;
                break;
            }
            EXPECT_EQ((*event)->analyticId, "x");
            EXPECT_EQ((*event)->frameNum, i);
            tags.push_back((*event)->extraText1);
        }
        return tags;
    };
    EXPECT_EQ(run(0, 3), std::vector<std::string>(3, "build 1"));

    refuse = true;
    EXPECT_THROW(controller.addAnalytic(overspeedParams("x")), std::runtime_error);
    const auto state = controller.getCurrentState();
    ASSERT_EQ(state.analytics.size(), 1u);
    EXPECT_EQ(state.analytics[0].analyticId, "x");
    EXPECT_EQ(state.analytics[0].typeName, "TrafficJam");
    EXPECT_EQ(run(3, 6), std::vector<std::string>(3, "build 1"));

    refuse = false;
    ASSERT_TRUE(controller.addAnalytic(overspeedParams("x")));
    const auto replaced = controller.getCurrentState();
    ASSERT_EQ(replaced.analytics.size(), 1u);
    EXPECT_EQ(replaced.analytics[0].typeName, "Overspeed");
    EXPECT_EQ(run(6, 9), std::vector<std::string>(3, "build 2"));
    EXPECT_TRUE(events->empty());
}

TEST(ControllerAnalytics, EveryAnalyticGetsItsOwnCalibrationAndTheStreamLogger) {
    RecordingCreator creator;
    AnalyticsPipelineController controller(controllerSettings(), "calib", {}, nullptr, nullptr, creator.creator());
    ASSERT_TRUE(controller.addAnalytic(jamParams("before")));

    an::v1::StreamSettings settings;
    settings.calibration = identityCalibration();
    controller.setStreamSettings(settings);
    ASSERT_TRUE(controller.addAnalytic(jamParams("after1")));
    ASSERT_TRUE(controller.addAnalytic(jamParams("after2")));

    const auto builds = creator.builds();
    ASSERT_EQ(builds.size(), 3u);
    EXPECT_EQ(builds[0].context.calibration, nullptr);
    ASSERT_NE(builds[1].context.calibration, nullptr);
    ASSERT_NE(builds[2].context.calibration, nullptr);
    EXPECT_NE(builds[1].context.calibration, builds[2].context.calibration);
    EXPECT_FALSE(builds[1].context.calibration->isEmpty());
    EXPECT_EQ(*builds[1].context.calibration, *builds[2].context.calibration);
    for (const auto& build : builds) {
        ASSERT_NE(build.context.logger, nullptr);
        EXPECT_EQ(build.context.logger->name(), "calib");
        EXPECT_EQ(build.context.logger, builds[0].context.logger);
        EXPECT_EQ(build.context.networksFolderPath, TestModels::get().networksFolder());
        EXPECT_EQ(build.context.reservedText1, "r1");
        EXPECT_EQ(build.context.reservedText2, "r2");
    }
}

// ---------------------------------------------------------------------------
// A jammed stream: the callback holds frame 0 until released, while a host
// thread keeps every queue full. Queues of capacity 1 keep it small.

// A host accounts for every frame it pushed while analytics are removed: each
// one reaches the callback, or the library drops it with a warning naming its
// number (taken while the analytics were being changed, waiting for or inside
// the removed analytic, handed on by a member being stopped, or the frame of
// a hand-over cut short, which also logs "ERROR: interrup pipeline true").
TEST(ControllerAnalytics, EveryFramePushedWhileAnalyticsAreRemovedIsDeliveredOrDroppedWithAMessage) {
    LogCapture capture;
    Latch held(1);
    Latch release(1);
    std::atomic<bool> holdOne{true};
    // The first analytic that sees a frame after the hold is set keeps it
    // until released: the chain before it fills up.
    RecordingCreator creator([&](FrameCore&) {
        if (holdOne.exchange(false)) {
            held.countDown();
            release.wait();
        }
    });
    std::mutex mutex;
    std::vector<uint64_t> delivered;
    const std::string id = uniqueStreamId("accounting");
    AnalyticsPipelineController controller(
        controllerSettings(2, 1), id, {},
        [&](an::v1::FrameResult result) {
            std::lock_guard<std::mutex> lock(mutex);
            delivered.push_back(result.frame.frameNum);
        },
        nullptr, creator.creator());
    ASSERT_TRUE(controller.addAnalytic(jamParams("a")));
    ASSERT_TRUE(controller.addAnalytic(jamParams("b")));
    ASSERT_TRUE(controller.addAnalytic(jamParams("c")));
    controller.startStream();

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> pushed{0};
    std::thread pusher([&, input = controller.getInputQueue()] {
        for (uint64_t i = 0; !stop.load(); ++i) {
            auto frame = hostFrame(i, 40 * i);
            bool taken = false;
            while (!taken && !stop.load()) taken = input->pushWithTimeout(frame, std::chrono::milliseconds(5));
            if (taken) pushed.store(i + 1);
        }
    });
    ASSERT_TRUE(held.waitFor(std::chrono::seconds(30)));
    // "a" holds a frame; its queue and everything before it fill up. The
    // removal drops what the controller takes meanwhile, and what waits for
    // "a"; "a" itself is let go once the first drop shows the removal began.
    std::thread remover([&] { controller.removeAnalytic("a"); });
    EXPECT_TRUE(capture.waitFor(spdlog::level::warn, "the stream's analytics are being changed"));
    release.countDown();
    remover.join();
    controller.removeAnalytic("c");
    stop = true;
    pusher.join();

    // Everything pushed comes back one way or the other.
    const auto accounted = [&] {
        std::vector<uint64_t> frames;
        {
            std::lock_guard<std::mutex> lock(mutex);
            frames = delivered;
        }
        for (const auto& line : capture.lines()) {
            const std::size_t at = line.text.find(": dropped frame ");
            if (line.level == spdlog::level::warn && at != std::string::npos) {
                frames.push_back(std::stoull(line.text.substr(at + 16)));
            }
        }
        return frames;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (accounted().size() >= pushed.load()) break;
        std::this_thread::yield();
    }
    auto frames = accounted();
    std::sort(frames.begin(), frames.end());
    EXPECT_EQ(std::adjacent_find(frames.begin(), frames.end()), frames.end()) << "a frame came back twice";
    EXPECT_EQ(frames.size(), pushed.load()) << capture.text();
    // A hand-over cut short names its frame too.
    EXPECT_LE(capture.find(spdlog::level::critical, {"ERROR: interrup pipeline true"}).size(),
              capture.find(spdlog::level::warn, {"dropped frame", "the stream's analytics are being changed"}).size());
    EXPECT_TRUE(frames.empty() || frames.back() < pushed.load());
    EXPECT_FALSE(capture.find(spdlog::level::warn, {"dropped frame", "the stream's analytics are being changed"})
                     .empty());
}

class JammedStream : public ::testing::Test {
protected:
    void start(const std::string& base) {
        controller_ = std::make_unique<AnalyticsPipelineController>(
            controllerSettings(1, 1), uniqueStreamId(base), an::v1::StreamSettings{},
            [this](an::v1::FrameResult result) {
                callbacks_.fetch_add(1);
                if (result.frame.frameNum == 0) {
                    inCallback_.countDown();
                    release_.wait();
                }
            },
            nullptr, creator_.creator());
        controller_->startStream();
        pusher_ = std::thread([this, input = controller_->getInputQueue()] {
            for (uint64_t i = 0; !stopPushing_.load(); ++i) {
                auto frame = hostFrame(i, 40 * i);
                while (!stopPushing_.load() && !input->pushWithTimeout(frame, std::chrono::milliseconds(5))) {
                }
            }
        });
        ASSERT_TRUE(inCallback_.waitFor(std::chrono::seconds(30)));
    }

    // Returns once the controller's thread was seen giving up a hand-over to
    // the full first detector queue: the whole pipeline is full then.
    bool waitUntilJammed() {
        for (int attempt = 0; attempt < 5000; ++attempt) {
            controller_->removeAnalytic("absent");
            if (!capture_.find(spdlog::level::critical, {"ERROR: interrup pipeline true"}).empty()) {
                return true;
            }
        }
        return false;
    }

    void TearDown() override {
        release_.countDown();
        stopPushing_ = true;
        if (pusher_.joinable()) pusher_.join();
        controller_.reset();
    }

    LogCapture capture_;
    RecordingCreator creator_;
    Latch inCallback_{1};
    Latch release_{1};
    std::atomic<int> callbacks_{0};
    std::atomic<bool> stopPushing_{false};
    std::unique_ptr<AnalyticsPipelineController> controller_;
    std::thread pusher_;
};

TEST_F(JammedStream, RemoveAnalyticCutsTheHandOverShortAndLowersTheFlag) {
    start("jam-remove");
    ASSERT_TRUE(waitUntilJammed()) << capture_.text();
    const auto critical = capture_.find(spdlog::level::critical, {"ERROR: interrup pipeline"});
    ASSERT_FALSE(critical.empty());
    EXPECT_EQ(critical.front(), "ERROR: interrup pipeline true");

    // Once released, frames flow again: the flag was lowered.
    release_.countDown();
    const int seen = callbacks_.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (callbacks_.load() < seen + 20 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_GE(callbacks_.load(), seen + 20);
}

TEST_F(JammedStream, OperationsDoNotWaitForTheStagesToMakeRoom) {
    start("jam-ops");
    ASSERT_TRUE(waitUntilJammed());

    // Each of these takes the controller's locks while the stages stay full;
    // none may wait for the callback to return.
    Latch done(1);
    std::thread host([&] {
        an::v1::StreamSettings settings;
        settings.calibration = identityCalibration();
        controller_->setStreamSettings(settings);
        controller_->startStream();
        EXPECT_TRUE(controller_->addAnalytic(jamParams("late")));
        controller_->removeAnalytic("late");
        EXPECT_TRUE(controller_->addAnalytic(overspeedParams("later")));
        done.countDown();
    });
    const bool returned = done.waitFor(std::chrono::seconds(30));
    release_.countDown();  // unjam in any case, so that a hung call can end
    host.join();
    EXPECT_TRUE(returned) << "an operation waited for the jammed stages";
    EXPECT_EQ(controller_->getCurrentState().analytics.size(), 1u);
}

TEST_F(JammedStream, DestructionWhileTheHostPushesReturns) {
    start("jam-destroy");
    ASSERT_TRUE(waitUntilJammed());
    // The callback must return before its thread can be joined; the stages
    // are still full and the host still pushes while the controller goes.
    release_.countDown();
    const auto started = std::chrono::steady_clock::now();
    controller_.reset();
    const auto took = std::chrono::steady_clock::now() - started;
    std::cout << "teardown of a full stream: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    // A teardown that hangs fails through the test time-out.
}

TEST(ControllerTeardownRace, RepeatedTeardownWithFramesInFlight) {
    // Frames keep arriving while each controller is destroyed; the
    // controller's thread may be anywhere (popping, waiting for its lock,
    // handing over) when destruction begins.
    for (int round = 0; round < 10; ++round) {
        auto controller = std::make_unique<AnalyticsPipelineController>(
            controllerSettings(2, 1), "race", an::v1::StreamSettings{}, [](an::v1::FrameResult) {}, nullptr);
        controller->startStream();
        std::atomic<bool> stop{false};
        Latch pushed(round + 1);
        std::thread pusher([&, input = controller->getInputQueue()] {
            for (uint64_t i = 0; !stop.load(); ++i) {
                if (input->pushWithTimeout(hostFrame(i, 40 * i), std::chrono::milliseconds(5))) pushed.countDown();
            }
        });
        pushed.wait();
        controller.reset();
        stop = true;
        pusher.join();
    }
}

}  // namespace
}  // namespace an::test
