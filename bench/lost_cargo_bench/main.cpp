// The lost-cargo analytic alone on the real camera video, at 1080p (the
// 768x432 video upscaled) or its native size: where its time goes, and a
// digest of everything it computes, so that a change meant to do the same work
// with less can show that it computes the same.
//
//   taskset -c 4 build/bench/lost_cargo_bench/lost_cargo_bench [--frames=N] [--resolution=1080p|native]
//
// The analytic is the demo configuration's lost-cargo analytic (its zone and
// the calibration, moved onto the frames run), built by the library's factory
// with event images. Frames are NV12 over memory decoded once, with their own
// times; the detector stage's pick rule marks the frames as detected, without
// detections (the detector does not run here).
//
// Printed: the analytic's thread CPU time per run and per video frame, its
// timing report (the steps of a run), and the digests: the events (type,
// state, frame, box, zones, image pixels) and, from a second pass with a
// segmentation of its own fed the same frames, every run's half-scale image,
// motion mask, foreground, cleaned foreground and regions (boxes and times).

#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "api/analytic_event.h"
#include "api/frame_api.h"
#include "benchmark/qbenchmark.h"
#include "bench/bench_support.h"
#include "src/core/frame/frame_core.h"
#include "src/core/frame/mat_core.h"
#include "src/core/modules/common/geometry.h"
#include "src/core/modules/lost_cargo/cargo_segmentation.h"
#include "src/core/pipeline/analytic_factory.h"
#include "tools/an-host/host_config.h"

namespace {

using an::v1::FrameApi;

struct Options {
    bool fullHd = true;
    int frames = 0;  // 0: the whole video
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--frames=", 0) == 0) {
            options.frames = std::stoi(arg.substr(9));
        } else if (arg == "--resolution=1080p") {
            options.fullHd = true;
        } else if (arg == "--resolution=native") {
            options.fullHd = false;
        } else {
            throw std::runtime_error("unknown argument " + arg +
                                     " (--frames=N, --resolution=1080p|native)");
        }
    }
    return options;
}

std::shared_ptr<an::core::FrameCore> frameAt(const an::bench::Video& video, const std::vector<bool>& picked,
                                             std::size_t i) {
    FrameApi host = video.frames[i];  // shares the decoded pixels
    host.setMetadata("bench", i, 0, video.timestampsMs[i], "tag");
    auto frame = std::make_shared<an::core::FrameCore>(std::move(host));
    frame->labeled_ = picked[i];
    frame->metainfo_.detected_ = picked[i];
    return frame;
}

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// 64-bit FNV-1a over bytes.
struct Digest {
    uint64_t value = 1469598103934665603ULL;
    void add(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            value ^= bytes[i];
            value *= 1099511628211ULL;
        }
    }
    template <class T>
    void add(const T& value) {
        add(&value, sizeof(T));
    }
    void add(const std::string& text) { add(text.data(), text.size()); }
    void add(const cv::Mat& image) {
        add(image.rows);
        add(image.cols);
        add(image.type());
        for (int r = 0; r < image.rows; ++r) add(image.ptr(r), image.cols * image.elemSize());
    }
};

}  // namespace

int main(int argc, char** argv) try {
    const Options options = parse(argc, argv);
    cv::setNumThreads(0);  // as the library's stage threads run OpenCV

    const std::string model = an::bench::generatedModelPath(an::core::kLostCargoModelName);
    if (model.empty()) throw std::runtime_error("the generated cargo classifier is missing (build an_test_models)");
    an::bench::EncryptedNetworks networks;
    networks.add(model, an::core::kLostCargoModelName);

    const an::bench::Video video = an::bench::decodeVideo(
        an::bench::assetsDir() + "/videos/person-bicycle-car-detection.mp4", options.fullHd, options.frames);
    std::vector<bool> picked(video.frames.size(), false);
    for (std::size_t i : an::bench::pickedFrames(video.timestampsMs)) picked[i] = true;
    const cv::Size size(video.frames[0].cols, video.frames[0].rows);

    an::host::HostConfig config = an::host::loadConfigFile(AN_DEMO_CONFIG);
    an::host::rescaleFrameSize(config, video.sourceCols, video.sourceRows, size.width, size.height);
    const an::host::ConfiguredAnalytic* cargo = nullptr;
    for (const auto& analytic : config.analytics) {
        if (analytic.params.lostCargo) cargo = &analytic;
    }
    if (cargo == nullptr) throw std::runtime_error("the demo configuration has no lost-cargo analytic");

    auto queue = std::make_shared<an::core::EventQueue>(100000, "bench-events");
    an::core::AnalyticBuildContext context;
    context.eventQueue = queue;
    context.logger = spdlog::default_logger();
    context.calibration = std::make_shared<an::core::GroundCalibration>(config.calibration);
    context.networksFolderPath = networks.networksFolder();
    an::core::AnalyticSpecificParams params(cargo->params);
    const std::shared_ptr<an::core::Analytic> analytic = an::core::createAnalytic(params, context);
    std::printf("lost cargo on %zu frames of %dx%d NV12 (%zu detected)\n", video.frames.size(), size.width,
                size.height, static_cast<std::size_t>(std::count(picked.begin(), picked.end(), true)));

    // Pass 1: the analytic, timed.
    double seconds = 0.0;
    Digest events;
    std::size_t eventCount = 0;
    for (std::size_t i = 0; i < video.frames.size(); ++i) {
        std::shared_ptr<an::core::FrameCore> frame = frameAt(video, picked, i);
        const double before = threadSeconds();
        analytic->process(frame);
        seconds += threadSeconds() - before;
        while (!queue->empty()) {
            const std::shared_ptr<an::v1::AnalyticEvent> event = queue->pop();
            ++eventCount;
            events.add(event->state);
            events.add(event->frameNum);
            events.add(event->box);
            for (const auto& zone : event->zones) events.add(zone.zoneId);
            if (event->hasFrame) events.add(an::core::MatCore(event->frame).mat);
        }
    }
    std::printf("analytic thread CPU: %.1f ms in all, %.2f ms per video frame\n", 1e3 * seconds,
                1e3 * seconds / static_cast<double>(video.frames.size()));
    std::printf("%s\n", QBenchmark::benchmarkReport(0, QBenchmark::ReportText).c_str());

    // Pass 2: a segmentation of its own, on the same runs, digested.
    an::core::CargoSegmentation segmentation(0.5f);
    segmentation.zones() = params.block<an::core::LostCargoParams>()->lanes;
    an::core::resizeLanes(segmentation.zones(), size);
    an::core::DetectionHistory history;
    Digest masks;
    std::size_t runs = 0;
    std::size_t regions = 0;
    bool ran = false;
    uint64_t lastRun = 0;
    for (std::size_t i = 0; i < video.frames.size(); ++i) {
        if (!picked[i] || (ran && i - lastRun < 9)) continue;
        ran = true;
        lastRun = i;
        if (history.size() >= 7) history.pop_front();
        history.emplace_back();
        const std::shared_ptr<an::core::FrameCore> frame = frameAt(video, picked, i);
        for (const an::core::CargoRegion& region : segmentation.findStaticRegions(frame, history)) {
            masks.add(region.box);
            masks.add(region.time);
            ++regions;
        }
        for (const cv::Mat* image : {&segmentation.current(), &segmentation.motionMask(), &segmentation.foreground(),
                                     &segmentation.closed()}) {
            masks.add(*image);
        }
        ++runs;
    }
    std::printf("digest of %zu events: %016" PRIx64 "\n", eventCount, events.value);
    std::printf("digest of %zu runs' images, masks and %zu regions: %016" PRIx64 "\n", runs, regions, masks.value);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "lost_cargo_bench: %s\n", e.what());
    return 1;
}
