// Soak: four streams on the real camera video, looped, with every analytic of
// the demo's configuration (tools/an-host/demo-config.json, read with the
// host's configuration reader), while analytics and whole streams are removed
// and added again every few seconds and the host drains the event queue
// slowly at times.
//
// What it checks, at the end of the run:
//   - every frame pushed is accounted for exactly once: it reached the
//     stream's callback, or the library dropped it with a message naming the
//     stream and the frame ("Stream "<id>": dropped frame <n>: ..."; a hand-over
//     cut short while an analytic is removed also logs "ERROR: interrup
//     pipeline true" on the stream's "Pipeline <id>" logger), or it was still
//     in the input queue when its stream was removed (the host's queue: the
//     library never took it). Streams are removed in turn under load (the
//     host goes on feeding; the frames inside the stages are dropped) and
//     after the host stopped feeding and every frame came back; after either
//     removal every frame of the stream is accounted for as soon as
//     removeStream has returned;
//   - no callback comes after removeStream returned, none twice for a frame;
//   - every analytic and stream is gone once removed, and the library holds
//     no host frame afterwards;
//   - the resident memory, measured with all four streams and all analytics
//     in place after the allocator returned its free memory (malloc_trim;
//     the process keeps four malloc arenas, see the test), grows by less
//     than 5 % from the samples after warm-up to the last ones, and so does
//     the allocator's memory in use;
//   - nothing is logged at error level except the expected interruptions.
//
// AN_SOAK_SECONDS sets the duration (default AN_SOAK_DEFAULT_SECONDS, short
// for CI); AN_SOAK_SEED the pseudo-random choices. The resident memory of
// every cycle is printed ("soak: cycle ...") for a curve of long runs.

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "api/analytic_api.h"
#include "common/shown_text.h"
#include "src/core/nn/model_file.h"
#include "support/test_models.h"
#include "support/test_support.h"
#include "tools/an-host/frame_convert.h"
#include "tools/an-host/host_config.h"

namespace an::test {
namespace {

using Clock = std::chrono::steady_clock;
using an::v1::FrameApi;

#ifndef AN_SOAK_DEFAULT_SECONDS
#define AN_SOAK_DEFAULT_SECONDS 75
#endif

constexpr int kStreams = 4;
constexpr std::chrono::milliseconds kTick{2000};  // one host action per tick
constexpr int kTicksPerCycle = 6;
constexpr double kMaxGrowth = 0.05;
// The longest wait for a stream's frames to come back, or for a stage.
constexpr std::chrono::seconds kDrainTimeout{180};

long envNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != nullptr && *end == '\0' && value > 0 ? value : fallback;
}

double residentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1.0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// The real video in memory as NV12 with its own timestamps.
struct Video {
    std::vector<FrameApi> frames;
    std::vector<uint64_t> timestampsMs;
    uint64_t loopMs = 0;  // the timestamp step from one pass to the next
    int cols = 0;
    int rows = 0;
};

Video decodeVideo(const std::string& path) {
    cv::VideoCapture capture(path);
    Video video;
    cv::Mat bgr;
    double lastMs = -1.0;
    while (capture.read(bgr) && !bgr.empty()) {
        double ms = capture.get(cv::CAP_PROP_POS_MSEC);
        if (!(ms > lastMs)) ms = lastMs < 0 ? 0.0 : lastMs + 1000.0 / 12.0;
        lastMs = ms;
        const cv::Mat even = bgr(cv::Rect(0, 0, bgr.cols & ~1, bgr.rows & ~1)).clone();
        video.frames.push_back(an::host::convertBgrFrame(even, an::v1::ImageFormat::NV12));
        video.timestampsMs.push_back(static_cast<uint64_t>(ms));
    }
    if (video.frames.size() >= 2) {
        video.cols = video.frames.front().cols;
        video.rows = video.frames.front().rows;
        const uint64_t span = video.timestampsMs.back() - video.timestampsMs.front();
        video.loopMs = span + span / (video.frames.size() - 1);
    }
    return video;
}

// What happened to each frame of one stream slot. Frame numbers run on over
// the whole test (a re-added stream goes on where it stopped), so every
// frame has one entry.
struct Slot {
    enum : uint8_t { kNone = 0, kPushed = 1, kDelivered = 2, kDropped = 3, kLeft = 4 };

    std::string id;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint8_t> ledger;  // by frame number
    uint64_t pushed = 0;
    uint64_t delivered = 0;
    uint64_t dropped = 0;       // by a message naming the frame
    uint64_t left = 0;          // in the input queue when the stream was removed
    uint64_t interrupted = 0;   // "ERROR: interrup pipeline" on the stream's logger (the frame is named too)
    uint64_t duplicates = 0;    // a second outcome for one frame
    uint64_t strays = 0;        // an outcome for a frame never pushed
    uint64_t lateCallbacks = 0; // callbacks after removeStream returned
    uint64_t generation = 0;    // raised when the stream is removed
    bool feeding = false;
    bool feederIdle = true;
    std::shared_ptr<an::v1::FrameInputQueue> input;

    uint64_t accounted() const { return delivered + dropped + left; }

    // Marks a frame's outcome; under the mutex.
    void settle(uint64_t frameNum, uint8_t outcome) {
        if (frameNum >= ledger.size() || ledger[frameNum] == kNone) {
            ++strays;
            return;
        }
        if (ledger[frameNum] != kPushed) {
            ++duplicates;
            return;
        }
        ledger[frameNum] = outcome;
        ++(outcome == kDelivered ? delivered : outcome == kDropped ? dropped : left);
    }
};

// Counts what the library logs about frames, by stream; keeps the other
// lines at error level or above. Nothing else is stored, so that a long run
// does not grow with its log.
class FrameLogSink : public spdlog::sinks::sink {
public:
    explicit FrameLogSink(std::vector<std::shared_ptr<Slot>> slots) : slots_(std::move(slots)) {}

    void log(const spdlog::details::log_msg& msg) override {
        const std::string text(msg.payload.data(), msg.payload.size());
        const std::string logger(msg.logger_name.data(), msg.logger_name.size());
        if (msg.level == spdlog::level::warn && text.rfind("Stream ", 0) == 0) {
            const std::size_t colon = text.find(": dropped frame ");
            if (colon != std::string::npos) {
                const std::string stream = text.substr(7, colon - 7);  // quoted
                const uint64_t frameNum = std::strtoull(text.c_str() + colon + 16, nullptr, 10);
                if (Slot* slot = find(stream, an::common::shown)) {
                    {
                        std::lock_guard<std::mutex> lock(slot->mutex);
                        slot->settle(frameNum, Slot::kDropped);
                    }
                    const std::size_t why = text.find(": ", colon + 16);
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        ++reasons_[why == std::string::npos ? std::string() : text.substr(why + 2)];
                    }
                    slot->changed.notify_all();
                    return;
                }
            }
        }
        if (msg.level == spdlog::level::critical && text == "ERROR: interrup pipeline true" &&
            logger.rfind("Pipeline ", 0) == 0) {
            if (Slot* slot = find(logger.substr(9), an::common::withoutControls)) {
                std::lock_guard<std::mutex> lock(slot->mutex);
                ++slot->interrupted;
                return;
            }
        }
        if (msg.level >= spdlog::level::err) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (errors_.size() < 20) errors_.push_back("[" + logger + "] " + text);
            ++errorCount_;
        }
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    std::vector<std::string> errors() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }
    uint64_t errorCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return errorCount_;
    }
    // Dropped frames by the reason their message gives.
    std::map<std::string, uint64_t> dropReasons() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reasons_;
    }

private:
    // The slot whose id the library shows as `stream` (in a line's text
    // quoted, in a logger's name without control characters).
    Slot* find(const std::string& stream, std::string (*shownAs)(const std::string&)) const {
        for (const auto& slot : slots_) {
            if (shownAs(slot->id) == stream) return slot.get();
        }
        return nullptr;
    }

    const std::vector<std::shared_ptr<Slot>> slots_;
    mutable std::mutex mutex_;
    std::vector<std::string> errors_;
    uint64_t errorCount_ = 0;
    std::map<std::string, uint64_t> reasons_;
};

// Makes the sink the default logger's (the streams' loggers copy it when
// they are made) and restores the previous default logger afterwards. The
// logger itself is kept: a stage thread may still hold it.
class SinkAsDefault {
public:
    explicit SinkAsDefault(std::shared_ptr<spdlog::sinks::sink> sink) : previous_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("", std::move(sink));
        logger->set_level(spdlog::level::info);
        spdlog::set_default_logger(logger);
        kept().push_back(std::move(logger));
    }
    ~SinkAsDefault() { spdlog::set_default_logger(previous_); }
    SinkAsDefault(const SinkAsDefault&) = delete;
    SinkAsDefault& operator=(const SinkAsDefault&) = delete;

private:
    static std::vector<std::shared_ptr<spdlog::logger>>& kept() {
        static std::vector<std::shared_ptr<spdlog::logger>> loggers;
        return loggers;
    }
    std::shared_ptr<spdlog::logger> previous_;
};

// Host frames the library still holds: each pushed frame shares the decoded
// pixels, and its buffers' deleters count the release.
struct HeldFrames {
    std::atomic<int64_t> count{0};
};

std::shared_ptr<FrameApi> hostFrame(const FrameApi& decoded, const std::string& streamId, uint64_t frameNum,
                                    uint64_t timestampMs, const std::shared_ptr<HeldFrames>& held) {
    // Released with the last of the frame's buffers.
    struct Release {
        explicit Release(std::shared_ptr<HeldFrames> frames) : held(std::move(frames)) { held->count.fetch_add(1); }
        ~Release() { held->count.fetch_sub(1); }
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;
        std::shared_ptr<HeldFrames> held;
    };
    const auto release = std::make_shared<Release>(held);
    std::array<an::v1::FrameBuffer, 3> buffers;
    for (std::size_t b = 0; b < buffers.size(); ++b) {
        const an::v1::FrameBuffer& pixels = decoded.buffers[b];
        if (pixels.data() == nullptr) continue;
        std::unique_ptr<void, an::v1::FrameBuffer::Deleter> memory(
            pixels.data(), [keep = pixels.memory, release](void*) {});
        buffers[b] = an::v1::FrameBuffer(std::move(memory), pixels.size());
    }
    auto frame = std::make_shared<FrameApi>(decoded.cols, decoded.rows, decoded.format, std::move(buffers[0]),
                                            std::move(buffers[1]), std::move(buffers[2]), decoded.strides[0],
                                            decoded.strides[1], decoded.strides[2]);
    frame->setMetadata(streamId, frameNum, 0, timestampMs, "");
    return frame;
}

class Soak {
public:
    Soak(const Video& video, an::host::HostConfig config, const std::string& networks)
        : video_(video), config_(std::move(config)), held_(std::make_shared<HeldFrames>()) {
        for (int s = 0; s < kStreams; ++s) {
            auto slot = std::make_shared<Slot>();
            slot->id = uniqueStreamId("soak-" + std::to_string(s));
            slots_.push_back(std::move(slot));
        }
        sink_ = std::make_shared<FrameLogSink>(slots_);
        defaultSink_ = std::make_unique<SinkAsDefault>(sink_);
        an::v1::AnalyticsApiSettings settings;
        settings.networksFolderPath = networks;
        settings.queueCapacity = config_.queueCapacity;
        settings.detectorQueueCapacity = config_.detectorQueueCapacity;
        api_ = std::make_unique<an::v1::AnalyticApi>(settings);
        events_ = api_->getEventQueue();
    }

    ~Soak() {
        stopThreads();
        api_.reset();
    }

    // Adds the slot's stream with every analytic of the configuration and
    // lets its feeder push.
    void addStream(Slot& slot) {
        an::v1::StreamSettings settings;
        settings.calibration = config_.calibration;
        uint64_t generation = 0;
        {
            std::lock_guard<std::mutex> lock(slot.mutex);
            generation = slot.generation;
        }
        Slot* target = &slot;
        api_->addStream(slot.id, settings, [target, generation](an::v1::FrameResult result) {
            {
                std::lock_guard<std::mutex> lock(target->mutex);
                if (target->generation != generation) {
                    ++target->lateCallbacks;
                    return;
                }
                target->settle(result.frame.frameNum, Slot::kDelivered);
            }
            target->changed.notify_all();
        });
        for (const auto& analytic : config_.analytics) {
            ASSERT_TRUE(api_->addAnalytic(slot.id, analytic.params)) << analytic.params.analyticId;
        }
        api_->startStream(slot.id);
        auto input = api_->getInputQueue(slot.id);
        ASSERT_NE(input, nullptr);
        {
            std::lock_guard<std::mutex> lock(slot.mutex);
            slot.input = std::move(input);
            slot.feeding = true;
        }
        slot.changed.notify_all();
    }

    // Stops the slot's feeder and waits until every frame it pushed is
    // accounted for.
    void quiesce(Slot& slot) {
        std::unique_lock<std::mutex> lock(slot.mutex);
        slot.feeding = false;
        slot.changed.notify_all();
        const bool done = slot.changed.wait_for(lock, kDrainTimeout, [&] {
            return slot.feederIdle && slot.accounted() >= slot.pushed;
        });
        ASSERT_TRUE(done) << slot.id << ": " << slot.pushed << " pushed, " << slot.delivered << " delivered, "
                          << slot.dropped << " dropped, " << slot.interrupted << " interrupted after "
                          << kDrainTimeout.count() << " s";
    }

    // Removes the slot's stream: once its frames came back, or while the
    // host feeds it (under load). Then every frame pushed is accounted for:
    // the ones still in the input queue are the host's again.
    void removeStream(Slot& slot, bool underLoad = false) {
        if (!underLoad) quiesce(slot);
        if (::testing::Test::HasFatalFailure()) return;
        api_->removeStream(slot.id);
        std::shared_ptr<an::v1::FrameInputQueue> input;
        {
            std::unique_lock<std::mutex> lock(slot.mutex);
            ++slot.generation;
            slot.feeding = false;
            slot.changed.notify_all();
            slot.changed.wait(lock, [&] { return slot.feederIdle; });
            input.swap(slot.input);
        }
        while (const auto frame = input->popWithTimeout(0)) {
            std::lock_guard<std::mutex> lock(slot.mutex);
            slot.settle((*frame)->frameNum, Slot::kLeft);
        }
        {
            std::lock_guard<std::mutex> lock(slot.mutex);
            EXPECT_EQ(slot.accounted(), slot.pushed)
                << slot.id << (underLoad ? " removed under load" : " removed") << ": " << slot.pushed << " pushed, "
                << slot.delivered << " delivered, " << slot.dropped << " dropped, " << slot.left << " left";
        }
        for (const auto& stream : api_->getCurrentState().streams) {
            EXPECT_NE(stream.streamId, slot.id) << "still listed after removeStream";
        }
    }

    bool listed(const Slot& slot, const std::string& analyticId) {
        for (const auto& stream : api_->getCurrentState().streams) {
            if (stream.streamId != slot.id) continue;
            for (const auto& analytic : stream.analytics) {
                if (analytic.analyticId == analyticId) return true;
            }
        }
        return false;
    }

    void startThreads() {
        for (const auto& slot : slots_) {
            feeders_.emplace_back([this, slot] { feed(*slot); });
        }
        drainer_ = std::thread([this] { drainEvents(); });
    }

    void stopThreads() {
        stop_.store(true);
        for (const auto& slot : slots_) {
            std::lock_guard<std::mutex> lock(slot->mutex);
            slot->changed.notify_all();
        }
        for (auto& feeder : feeders_) feeder.join();
        feeders_.clear();
        if (drainer_.joinable()) drainer_.join();
    }

    void setSlowDraining(bool slow) { slowDraining_.store(slow); }

    an::v1::AnalyticApi& api() { return *api_; }
    const std::vector<std::shared_ptr<Slot>>& slots() const { return slots_; }
    const an::host::HostConfig& config() const { return config_; }
    const FrameLogSink& log() const { return *sink_; }
    int64_t heldFrames() const { return held_->count.load(); }
    uint64_t events() const { return eventCount_.load(); }

private:
    // Pushes the looped video into the slot's stream while it may.
    void feed(Slot& slot) {
        const std::size_t length = video_.frames.size();
        while (!stop_.load()) {
            std::shared_ptr<an::v1::FrameInputQueue> input;
            uint64_t frameNum = 0;
            {
                std::unique_lock<std::mutex> lock(slot.mutex);
                if (!slot.feeding) {
                    slot.feederIdle = true;
                    slot.changed.notify_all();
                    slot.changed.wait(lock, [&] { return slot.feeding || stop_.load(); });
                    if (stop_.load()) break;
                }
                slot.feederIdle = false;
                input = slot.input;
                frameNum = slot.ledger.size();
                // Marked before the push: its callback may come before the
                // push returns.
                slot.ledger.push_back(Slot::kPushed);
                ++slot.pushed;
            }
            const std::size_t index = frameNum % length;
            const uint64_t timestamp = (frameNum / length) * video_.loopMs + video_.timestampsMs[index];
            auto frame = hostFrame(video_.frames[index], slot.id, frameNum, timestamp, held_);
            bool taken = false;
            while (!taken) {
                taken = input->pushWithTimeout(frame, std::chrono::milliseconds(50));
                std::lock_guard<std::mutex> lock(slot.mutex);
                if (!taken && (!slot.feeding || stop_.load())) break;
            }
            if (!taken) {
                // Not pushed after all: the frame number is used again.
                std::lock_guard<std::mutex> lock(slot.mutex);
                slot.ledger.pop_back();
                --slot.pushed;
            }
        }
        std::lock_guard<std::mutex> lock(slot.mutex);
        slot.feederIdle = true;
        slot.changed.notify_all();
    }

    // Pops the events; while slow draining is on, like a host that takes a
    // tenth of a second over each.
    void drainEvents() {
        while (!stop_.load()) {
            auto event = events_->popWithTimeout(50);
            if (!event) continue;
            eventCount_.fetch_add(1);
            if (slowDraining_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        while (events_->popWithTimeout(0)) eventCount_.fetch_add(1);
    }

    const Video& video_;
    an::host::HostConfig config_;
    std::shared_ptr<HeldFrames> held_;
    std::vector<std::shared_ptr<Slot>> slots_;
    std::shared_ptr<FrameLogSink> sink_;
    std::unique_ptr<SinkAsDefault> defaultSink_;
    std::unique_ptr<an::v1::AnalyticApi> api_;
    std::shared_ptr<an::v1::EventOutputQueue> events_;
    std::vector<std::thread> feeders_;
    std::thread drainer_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> slowDraining_{false};
    std::atomic<uint64_t> eventCount_{0};
};

// The networks folder of the run: the real detector under the name the
// library loads and the generated classifiers, under this run's model key.
class RealNetworks {
public:
    explicit RealNetworks(const std::string& detector) : path_(dir_.file("networks")) {
        TestModels::get().writeAllModels(path_);
        TestModels::get().writeModelFile(path_, TestModels::kDetector, detector);
    }
    const std::string& path() const { return path_; }

private:
    TempDir dir_;
    std::string path_;
};

TEST(Soak, FourStreamsWithEveryAnalyticAddedAndRemovedKeepMemoryFlatAndAccountForEveryFrame) {
    const std::string assets = assetsDir();
    const std::string detector = assets + "/models/yolox_nano_768x448.onnx";
    const std::string videoPath = assets + "/videos/person-bicycle-car-detection.mp4";
    if (assets.empty() || !std::ifstream(detector) || !std::ifstream(videoPath)) {
        GTEST_SKIP() << "the real detector and video were not found (set AN_ASSETS to the assets folder, by "
                        "default ../shared/assets beside the project)";
    }
    // glibc gives threads arenas of their own, up to eight per core. The
    // stage threads come and go with the streams and analytics, so over time
    // freed memory is spread over every arena (64 on 8 cores) and the resident
    // memory keeps rising for tens of minutes while the memory in use stays
    // flat; malloc_trim cannot return partly used pages. A fixed, small number
    // of arenas makes the figure independent of the machine and lets it show
    // what the process holds. (Without effect in the sanitizer builds, whose
    // allocators do not use arenas.)
    mallopt(M_ARENA_MAX, 4);
    const Video video = decodeVideo(videoPath);
    if (video.frames.size() < 2) GTEST_SKIP() << "the video cannot be decoded here";

    an::host::HostConfig config =
        an::host::loadConfigFile(sourceDir() + "/tools/an-host/demo-config.json");
    an::host::applyFrameSize(config, video.cols, video.rows);
    ASSERT_FALSE(config.analytics.empty());

    const long seconds = envNumber("AN_SOAK_SECONDS", AN_SOAK_DEFAULT_SECONDS);
    const long seed = envNumber("AN_SOAK_SEED", 26);
    const auto ticks = std::max<long>(kTicksPerCycle * 3, seconds * 1000 / kTick.count());
    const long cycles = ticks / kTicksPerCycle;
    std::printf("soak: %ld s, %ld cycles of %d ticks of %lld ms, %d streams, %zu analytics (", seconds, cycles,
                kTicksPerCycle, static_cast<long long>(kTick.count()), kStreams, config.analytics.size());
    for (const auto& analytic : config.analytics) std::printf(" %s", analytic.kind.c_str());
    std::printf(" ), seed %ld\n", seed);
    std::fflush(stdout);

    RealNetworks networks(detector);
    Soak soak(video, config, networks.path());
    for (const auto& slot : soak.slots()) {
        soak.addStream(*slot);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    soak.startThreads();

    std::mt19937 random(static_cast<uint32_t>(seed));
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    const auto& analytics = soak.config().analytics;
    std::vector<double> resident;  // per cycle, everything in place, after malloc_trim
    std::vector<double> inUse;     // the allocator's bytes in use at the same moments
    const auto start = Clock::now();
    auto next = start;
    for (long cycle = 0; cycle < cycles && !::testing::Test::HasFailure(); ++cycle) {
        Slot& a = *soak.slots()[pick(kStreams)];
        Slot& b = *soak.slots()[pick(kStreams)];
        const auto& removed = analytics[pick(analytics.size())].params;
        const auto& replaced = analytics[pick(analytics.size())].params;
        for (int tick = 0; tick < kTicksPerCycle; ++tick) {
            next += kTick;
            std::this_thread::sleep_until(next);  // the host's pace, not a synchronisation
            switch (tick) {
                case 0:  // an analytic goes
                    soak.api().removeAnalytic(a.id, removed.analyticId);
                    EXPECT_FALSE(soak.listed(a, removed.analyticId)) << removed.analyticId;
                    break;
                case 1:  // it comes back; another one is replaced on another stream
                    ASSERT_TRUE(soak.api().addAnalytic(a.id, removed));
                    EXPECT_TRUE(soak.listed(a, removed.analyticId));
                    ASSERT_TRUE(soak.api().addAnalytic(b.id, replaced));
                    EXPECT_TRUE(soak.listed(b, replaced.analyticId));
                    break;
                case 2:  // the host falls behind with the events
                    soak.setSlowDraining(true);
                    break;
                case 3:  // a whole stream goes, in turn while it is fed and once its frames came back
                    soak.removeStream(b, cycle % 2 == 0);
                    break;
                case 4:  // and comes back with every analytic
                    soak.addStream(b);
                    soak.setSlowDraining(false);
                    break;
                case 5: {  // everything is in place: the memory of this cycle
                    malloc_trim(0);
                    resident.push_back(residentMiB());
                    const struct mallinfo2 heap = mallinfo2();
                    const double heapMiB = static_cast<double>(heap.uordblks + heap.hblkhd) / (1024.0 * 1024.0);
                    inUse.push_back(heapMiB);
                    uint64_t pushed = 0;
                    uint64_t delivered = 0;
                    uint64_t dropped = 0;
                    for (const auto& slot : soak.slots()) {
                        std::lock_guard<std::mutex> lock(slot->mutex);
                        pushed += slot->pushed;
                        delivered += slot->delivered;
                        dropped += slot->dropped;
                    }
                    std::printf("soak: cycle %ld at %.0f s: resident %.1f MiB (heap in use %.1f MiB); frames pushed "
                                "%llu, delivered %llu, dropped with a message %llu; events %llu\n",
                                cycle, std::chrono::duration<double>(Clock::now() - start).count(), resident.back(),
                                heapMiB,
                                static_cast<unsigned long long>(pushed), static_cast<unsigned long long>(delivered),
                                static_cast<unsigned long long>(dropped),
                                static_cast<unsigned long long>(soak.events()));
                    std::fflush(stdout);
                    break;
                }
            }
            if (::testing::Test::HasFatalFailure()) break;
            // Stay on the pace even when an action took longer than a tick.
            next = std::max(next, Clock::now());
        }
    }

    // The end: every frame back, every analytic and stream removed.
    for (const auto& slot : soak.slots()) {
        soak.quiesce(*slot);
    }
    for (const auto& slot : soak.slots()) {
        for (const auto& analytic : analytics) soak.api().removeAnalytic(slot->id, analytic.params.analyticId);
    }
    for (const auto& stream : soak.api().getCurrentState().streams) {
        EXPECT_TRUE(stream.analytics.empty()) << stream.streamId << " keeps " << stream.analytics.size();
    }
    for (const auto& slot : soak.slots()) soak.removeStream(*slot);
    EXPECT_TRUE(soak.api().getCurrentState().streams.empty());
    soak.stopThreads();
    EXPECT_EQ(soak.heldFrames(), 0) << "host frames the library still holds with no stream left";

    for (const auto& slot : soak.slots()) {
        std::lock_guard<std::mutex> lock(slot->mutex);
        std::printf("soak: %s: %llu pushed, %llu delivered, %llu dropped with a message naming them (%llu of them cut "
                    "short while an analytic was removed), %llu left in the input queue at a removal\n",
                    slot->id.c_str(), static_cast<unsigned long long>(slot->pushed),
                    static_cast<unsigned long long>(slot->delivered), static_cast<unsigned long long>(slot->dropped),
                    static_cast<unsigned long long>(slot->interrupted), static_cast<unsigned long long>(slot->left));
        EXPECT_EQ(slot->accounted(), slot->pushed) << slot->id;
        EXPECT_GT(slot->delivered, 0u) << slot->id;
        EXPECT_EQ(slot->duplicates, 0u) << slot->id;
        EXPECT_EQ(slot->strays, 0u) << slot->id;
        EXPECT_EQ(slot->lateCallbacks, 0u) << slot->id;
    }
    for (const auto& [why, count] : soak.log().dropReasons()) {
        std::printf("soak: dropped %llu frames: %s\n", static_cast<unsigned long long>(count), why.c_str());
    }
    EXPECT_EQ(soak.log().errorCount(), 0u) << [&] {
        std::string all;
        for (const auto& line : soak.log().errors()) all += line + "\n";
        return all;
    }();

    // Memory: the first third of the cycles is warm-up; the median of the two
    // samples after it against the median of the last two.
    ASSERT_GE(resident.size(), 3u);
    const std::size_t warm = std::max<std::size_t>(1, resident.size() / 3);
    const std::size_t k = std::max<std::size_t>(1, std::min<std::size_t>(2, (resident.size() - warm) / 2));
    const auto growth = [&](const std::vector<double>& samples, const char* what) {
        const double first = median({samples.begin() + static_cast<std::ptrdiff_t>(warm),
                                     samples.begin() + static_cast<std::ptrdiff_t>(warm + k)});
        const double last = median({samples.end() - static_cast<std::ptrdiff_t>(k), samples.end()});
        std::printf("soak: %s after warm-up %.1f MiB, at the end %.1f MiB (%+.1f %%)\n", what, first, last,
                    100.0 * (last / first - 1.0));
        EXPECT_LT(last, first * (1.0 + kMaxGrowth)) << what << " grew from " << first << " to " << last << " MiB";
    };
    growth(resident, "resident memory");
    // The sanitizers' allocators do not report through mallinfo2.
    if (inUse.front() > 0.0) growth(inUse, "heap in use");
    std::printf("soak: %llu events\n", static_cast<unsigned long long>(soak.events()));
}

}  // namespace
}  // namespace an::test
