#include "bench/pipeline_bench/pipeline_run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "api/analytic_api.h"
#include "bench/pipeline_bench/process_stats.h"

namespace an::pipeline_bench {

namespace {

using an::v1::FrameApi;
using an::v1::FrameBuffer;
using an::v1::ImageFormat;

// Counts the frames that reached the callbacks and remembers when the last
// one of each stream came.
class Arrivals {
public:
    Arrivals(int streams, std::size_t framesPerStream)
        : counts_(static_cast<std::size_t>(streams), 0),
          ends_(static_cast<std::size_t>(streams)),
          framesPerStream_(framesPerStream),
          remaining_(static_cast<std::size_t>(streams)) {}

    void arrived(int stream) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t& count = counts_[static_cast<std::size_t>(stream)];
        if (++count == framesPerStream_) {
            ends_[static_cast<std::size_t>(stream)] = Clock::now();
            if (--remaining_ == 0) done_.notify_all();
        }
    }

    bool waitAll(std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return done_.wait_for(lock, timeout, [this] { return remaining_ == 0; });
    }

    Clock::time_point end(int stream) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ends_[static_cast<std::size_t>(stream)];
    }

    std::size_t total() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t sum = 0;
        for (std::size_t c : counts_) sum += c;
        return sum;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::vector<std::size_t> counts_;
    std::vector<Clock::time_point> ends_;
    std::size_t framesPerStream_;
    std::size_t remaining_;
};

// Frames the library holds at once: every pushed frame's buffer reports its
// release through its deleter.
class InFlight {
public:
    void acquire() {
        const int now = live_.fetch_add(1) + 1;
        int peak = peak_.load();
        while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
        }
    }
    void release() { live_.fetch_sub(1); }
    int peak() const { return peak_.load(); }

private:
    std::atomic<int> live_{0};
    std::atomic<int> peak_{0};
};

// A host frame over the decoded pixels (not copied), with the stream's
// metadata; its buffer tells `inFlight` when the library lets it go.
std::shared_ptr<FrameApi> hostFrame(const FrameApi& decoded, const std::string& streamId, uint64_t frameNum,
                                    uint64_t timestampMs, const std::shared_ptr<InFlight>& inFlight) {
    const FrameBuffer& pixels = decoded.buffers[0];
    inFlight->acquire();
    std::unique_ptr<void, FrameBuffer::Deleter> memory(
        pixels.data(), [keep = pixels.memory, inFlight](void*) { inFlight->release(); });
    auto frame = std::make_shared<FrameApi>(decoded.cols, decoded.rows, ImageFormat::NV12,
                                            FrameBuffer(std::move(memory), pixels.size()), decoded.strides[0],
                                            decoded.strides[1]);
    frame->setMetadata(streamId, frameNum, 0, timestampMs, "");
    return frame;
}

// A rough ground calibration for the camera of the video (normalised: about
// 21 m across the frame and 12 m down it), so that speeds are measured.
std::shared_ptr<an::v1::GroundCalibration> videoCalibration() {
    auto calibration = std::make_shared<an::v1::GroundCalibration>();
    calibration->homography = {21.0f, 0.0f, 0.0f, 0.0f, 12.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    calibration->normalized = true;
    return calibration;
}

}  // namespace

const std::vector<std::string> kStageNames{"detector 0", "detector 1", "tracker",    "analytics",
                                           "callback",   "FPS counter", "controller"};

double analyticsStageSeconds(const PipelineResult& run) {
    double seconds = 0.0;
    for (const auto& [stage, stageSeconds] : run.stageCpuSeconds) {
        if (stage == "analytics") seconds += stageSeconds;
    }
    for (double analytic : run.analyticCpuSeconds) seconds += analytic;
    return seconds;
}

PipelineResult runPipeline(const an::bench::Video& video, int streams, const std::string& networksFolder,
                           std::chrono::seconds timeout, const an::host::HostConfig* analytics) {
    PipelineResult result;
    result.streams = streams;
    result.withAnalytics = analytics != nullptr && !analytics->analytics.empty();
    result.loadBefore = loadAverage();
    result.peakIsRunOnly = resetPeakRss();
    result.baselineMiB = statusMiB("VmRSS");

    const std::size_t frames = video.frames.size();
    auto arrivals = std::make_shared<Arrivals>(streams, frames);
    auto inFlight = std::make_shared<InFlight>();
    std::atomic<bool> abort{false};
    std::vector<std::string> ids;
    for (int s = 0; s < streams; ++s) ids.push_back("cam" + std::to_string(s + 1));

    const auto setup0 = Clock::now();
    an::v1::AnalyticsApiSettings settings;
    settings.networksFolderPath = networksFolder;
    {
        an::v1::AnalyticApi api(settings);
        an::v1::StreamSettings streamSettings;
        streamSettings.calibration = analytics ? analytics->calibration : videoCalibration();
        for (int s = 0; s < streams; ++s) {
            api.addStream(ids[static_cast<std::size_t>(s)], streamSettings,
                          [arrivals, s](an::v1::FrameResult) { arrivals->arrived(s); });
        }
        result.loadedMiB = statusMiB("VmRSS");
        // startStream starts the stage threads in the order of kStageNames;
        // the threads that appear with it are the stream's stages.
        std::vector<std::pair<int, std::size_t>> stageThreads;  // thread id, index in kStageNames
        std::vector<std::pair<int, std::size_t>> analyticThreads;  // thread id, index in the configuration
        std::vector<std::shared_ptr<an::v1::FrameInputQueue>> inputs;
        const auto newThreads = [](const std::map<int, double>& before) {
            std::vector<int> started;
            for (const auto& entry : threadCpuSeconds()) {
                if (before.count(entry.first) == 0) started.push_back(entry.first);
            }
            return started;
        };
        // The threads started since `before` that stay: an analytic that
        // opens a network makes the runtime start helper threads that end
        // with the network's compilation, and may still be listed while
        // they end. The list is read again until it holds still (at most
        // about a second).
        const auto lastingThreads = [&newThreads](const std::map<int, double>& before) {
            std::vector<int> started = newThreads(before);
            for (int attempt = 0; attempt < 50; ++attempt) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                std::vector<int> again = newThreads(before);
                if (again == started) break;
                started = std::move(again);
            }
            return started;
        };
        for (const auto& id : ids) {
            const auto before = threadCpuSeconds();
            api.startStream(id);
            inputs.push_back(api.getInputQueue(id));
            const std::vector<int> started = newThreads(before);
            if (started.size() == kStageNames.size()) {
                for (std::size_t k = 0; k < started.size(); ++k) stageThreads.emplace_back(started[k], k);
            }
            // One thread per analytic. Appending an analytic starts its
            // thread and then restarts the thread of the one before it (which
            // now hands on to the new one): the first new thread (the lower
            // id) is the new analytic's, the second its predecessor's. An
            // analytic that opens a network on OpenVINO makes the runtime
            // start threads of its own first (two per compiled model, idle
            // between inferences), which stay: the analytics' threads are then
            // the last started (the highest ids; thread ids are handed out in
            // order). Threads that do not fit this count with the process's
            // other threads.
            const std::size_t count = analytics ? analytics->analytics.size() : 0;
            std::vector<int> memberThread(count, -1);
            for (std::size_t a = 0; a < count; ++a) {
                const auto& params = analytics->analytics[a].params;
                const auto beforeAnalytic = threadCpuSeconds();
                if (!api.addAnalytic(id, params)) {
                    throw std::runtime_error("the library does not know the analytic " + params.analyticId);
                }
                const std::vector<int> analyticStarted = lastingThreads(beforeAnalytic);  // ascending ids
                const std::size_t n = analyticStarted.size();
                if (a == 0 && n >= 1 && n % 2 == 1) {
                    memberThread[0] = analyticStarted[n - 1];
                } else if (a > 0 && n >= 2 && n % 2 == 0) {
                    memberThread[a] = analyticStarted[n - 2];
                    memberThread[a - 1] = analyticStarted[n - 1];
                } else {
                    memberThread[a] = -1;
                    if (a > 0) memberThread[a - 1] = -1;
                }
            }
            for (std::size_t a = 0; a < count; ++a) {
                if (memberThread[a] >= 0) analyticThreads.emplace_back(memberThread[a], a);
            }
        }
        result.setupSeconds = secondsSince(setup0);

        const auto before = timingSnapshot();
        const auto switches0 = threadVoluntarySwitches();
        const auto threads0 = threadCpuSeconds();
        const CpuTicks ticks0 = machineTicks();
        const double cpu0 = processCpuSeconds();
        const auto wall0 = Clock::now();
        std::vector<std::thread> feeders;
        for (int s = 0; s < streams; ++s) {
            feeders.emplace_back([&, s] {
                const std::string& id = ids[static_cast<std::size_t>(s)];
                const auto& input = inputs[static_cast<std::size_t>(s)];
                for (std::size_t i = 0; i < frames && !abort.load(); ++i) {
                    auto frame = hostFrame(video.frames[i], id, i, video.timestampsMs[i], inFlight);
                    while (!abort.load() && !input->pushWithTimeout(frame, std::chrono::milliseconds(100))) {
                    }
                }
            });
        }
        result.complete = arrivals->waitAll(timeout);
        const auto wall1 = Clock::now();
        result.cpuSeconds = processCpuSeconds() - cpu0;
        const auto threads1 = threadCpuSeconds();
        const auto switches1 = threadVoluntarySwitches();
        const CpuTicks ticks1 = machineTicks();
        std::vector<double> stageSeconds(kStageNames.size(), 0.0);
        double stagesTotal = 0.0;
        for (const auto& [tid, stage] : stageThreads) {
            const auto from = threads0.find(tid);
            const auto to = threads1.find(tid);
            if (from == threads0.end() || to == threads1.end()) continue;
            stageSeconds[stage] += to->second - from->second;
            stagesTotal += to->second - from->second;
        }
        {
            std::vector<std::pair<int, std::size_t>> handOverThreads;
            for (const auto& thread : stageThreads) {
                if (kStageNames[thread.second] == "analytics") handOverThreads.push_back(thread);
            }
            result.stageSwitches = sumDifference(switches0, switches1, stageThreads);
            result.handOverSwitches = sumDifference(switches0, switches1, handOverThreads);
            result.analyticSwitches = sumDifference(switches0, switches1, analyticThreads);
        }
        if (analytics) result.analyticCpuSeconds.assign(analytics->analytics.size(), 0.0);
        result.analyticThreads = analyticThreads.size();
        for (const auto& [tid, index] : analyticThreads) {
            const auto from = threads0.find(tid);
            const auto to = threads1.find(tid);
            if (from == threads0.end() || to == threads1.end()) continue;
            result.analyticCpuSeconds[index] += to->second - from->second;
            stagesTotal += to->second - from->second;
        }
        if (!stageThreads.empty()) {
            for (std::size_t k = 0; k < kStageNames.size(); ++k) {
                result.stageCpuSeconds.emplace_back(kStageNames[k], stageSeconds[k]);
            }
            result.stageCpuSeconds.emplace_back("other threads", std::max(0.0, result.cpuSeconds - stagesTotal));
        }
        abort.store(true);
        for (auto& feeder : feeders) feeder.join();

        result.framesArrived = arrivals->total();
        result.wallSeconds = secondsSince(wall0, wall1);
        if (result.complete) {
            Clock::time_point last = wall0;
            for (int s = 0; s < streams; ++s) {
                const Clock::time_point end = arrivals->end(s);
                result.streamSeconds.push_back(secondsSince(wall0, end));
                last = std::max(last, end);
            }
            result.wallSeconds = secondsSince(wall0, last);
        }
        result.busyCores = busyCores(ticks0, ticks1, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
        for (const auto& perf : api.getPerformanceStats().streams) result.libraryAvgFps.push_back(perf.avgFps);
        result.timing = timingDifference(before, timingSnapshot());
    }
    result.peakMiB = statusMiB("VmHWM");
    result.peakFramesHeld = inFlight->peak();
    return result;
}

}  // namespace an::pipeline_bench
