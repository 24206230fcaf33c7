// Cost of carrying frames through the stage threads: a processor stage, the
// analytics stage with K analytics that do nothing, the callback stage and
// the FPS counter, all over bounded queues. The figure is frames per second
// through the whole chain, so it bounds what the pipeline itself adds to
// the real work of the stages.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "api/frame_api.h"
#include "src/core/frame/frame_core.h"
#include "src/core/modules/common/analytic.h"
#include "src/core/pipeline/callback_analytic.h"
#include "src/core/pipeline/fps_counter.h"
#include "src/core/pipeline/pipeline_member.h"

namespace {

using namespace an::core;

class Idle : public Analytic {
public:
    explicit Idle(const std::string& id) : Analytic(id, nullptr, false, nullptr) {}
    void process(FramePtr&) override {}
};

// The last stage, telling how many frames have arrived.
class CountingFps : public FpsCounter {
public:
    explicit CountingFps(std::shared_ptr<Queue> queue) : FpsCounter(std::move(queue)) {}
    ~CountingFps() override { stopQuietly(); }
    void processConsumedValue(FramePtr& frame) override {
        FpsCounter::processConsumedValue(frame);
        std::lock_guard<std::mutex> lock(mutex_);
        ++arrived_;
        cv_.notify_all();
    }
    void waitFor(long count) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return arrived_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long arrived_ = 0;
};

void BM_FramesThroughChain(benchmark::State& state) {
    const int analytics = static_cast<int>(state.range(0));
    const size_t capacity = static_cast<size_t>(state.range(1));
    auto input = std::make_shared<FrameQueue>(capacity, "Processor queue [b]");
    auto analyticsQueue = std::make_shared<FrameQueue>(capacity, "AnalyticsPipeline queue [b]");
    auto callbackQueue = std::make_shared<FrameQueue>(capacity, "Callback queue [b]");
    auto fpsQueue = std::make_shared<FrameQueue>(capacity, "FpsCounter queue [b]");

    std::atomic<long> callbacks{0};
    ProcessorPipelineMember processor(input, analyticsQueue, nullptr);
    AnalyticsCollectionPipelineMember collection(analyticsQueue, callbackQueue);
    for (int k = 0; k < analytics; ++k) collection.addAnalytic(std::make_shared<Idle>("a" + std::to_string(k)), "Idle");
    ProcessorPipelineMember callback(callbackQueue, fpsQueue, std::make_shared<CallbackAnalytic>([&](an::v1::FrameResult) {
                                         callbacks.fetch_add(1, std::memory_order_relaxed);
                                     }));
    CountingFps fps(fpsQueue);
    processor.start();
    collection.start();
    callback.start();
    fps.start();

    an::v1::FrameApi host(64, 32, an::v1::ImageFormat::GRAY);
    constexpr long kBatch = 256;
    long sent = 0;
    for (auto _ : state) {
        for (long k = 0; k < kBatch; ++k) {
            host.frameNum = static_cast<uint64_t>(sent + k);
            input->pushBlocking(std::make_shared<FrameCore>(host));
        }
        sent += kBatch;
        fps.waitFor(sent);
    }
    state.SetItemsProcessed(sent);
    state.counters["callbacks"] = static_cast<double>(callbacks.load());

    processor.stop();
    collection.stop();
    collection.stopAnalytics();
    callback.stop();
    fps.stop();
}
BENCHMARK(BM_FramesThroughChain)
    ->ArgNames({"analytics", "capacity"})
    ->Args({0, 2})
    ->Args({3, 2})
    ->Args({8, 2})
    ->Args({3, 16})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
