// The masked background subtractor of the lost-cargo analytic against
// OpenCV's own MOG2 with the same parameters (history 500, varThreshold 60, no
// shadows) on the same 960 x 540 gray frames, on one thread, in the same run.
// Prints masked / OpenCV ratios at the end (the masked subtractor should stay
// within 1.3x). Every benchmark is repeated 15 times for 0.1 s in random order
// and the ratios compare the fastest repetitions.
//
// The frames: a fixed texture with per-frame noise, a square moving across it
// and every 8th frame a little darker, so that pixels keep several modes. The
// mask of the masked case covers a tenth of the frame, like the motion mask of
// the segmentation with a few road users in view. The steady scene is the
// texture with a little noise only, so that nearly every pixel keeps one mode,
// as most of a fixed camera's picture does between road users.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>

#include "bench/bench_support.h"
#include "src/core/modules/lost_cargo/mog_substractor.h"
#include "tests/support/synthetic_images.h"

namespace {

const cv::Size kSize(960, 540);
constexpr int kFrames = 16;
constexpr int kWarmup = 40;

struct Scene {
    explicit Scene(bool steady) {
        const cv::Mat texture = an::test::makeTexture(kSize, 5, 2.0);
        cv::RNG rng(9);
        for (int i = 0; i < kFrames; ++i) {
            cv::Mat noise(kSize, CV_16S);
            rng.fill(noise, cv::RNG::NORMAL, 0, steady ? 1.5 : 4);
            cv::Mat frame;
            cv::add(texture, noise, frame, cv::noArray(), CV_8U);
            if (!steady) {
                if (i % 8 == 7) frame *= 0.85;
                cv::rectangle(frame, cv::Rect(40 + 50 * i, 200, 60, 60), cv::Scalar(250), cv::FILLED);
            }
            frames.push_back(frame);
        }
        mask = cv::Mat::zeros(kSize, CV_8UC1);
        mask(cv::Rect(300, 150, 240, 216)).setTo(255);
    }
    std::vector<cv::Mat> frames;
    cv::Mat mask;
};

const Scene& scene(bool steady = false) {
    static const Scene moving(false);
    static const Scene still(true);
    return steady ? still : moving;
}

template <class Subtractor>
void warmUp(Subtractor& subtractor, cv::Mat& out, bool steady) {
    for (int i = 0; i < kWarmup; ++i) subtractor.apply(scene(steady).frames[i % kFrames], out);
}

void openCvMog2(benchmark::State& state, bool steady) {
    auto mog = cv::createBackgroundSubtractorMOG2(500, 60, false);
    cv::Mat out;
    warmUp(*mog, out, steady);
    int i = 0;
    for (auto _ : state) {
        mog->apply(scene(steady).frames[i++ % kFrames], out);
        benchmark::DoNotOptimize(out.data);
    }
}

void maskedMog2(benchmark::State& state, bool withMask, bool steady) {
    auto mog = an::core::createBackgroundSubtractorMaskMOG2(500, 60.0f, false);
    cv::Mat out;
    warmUp(*mog, out, steady);
    int i = 0;
    for (auto _ : state) {
        if (withMask) mog->setMask(scene(steady).mask);
        mog->apply(scene(steady).frames[i++ % kFrames], out);
        benchmark::DoNotOptimize(out.data);
    }
}

void BM_OpenCvMog2(benchmark::State& state) { openCvMog2(state, false); }
// state.range(0): 1 hands the mask to every apply, 0 runs without a mask.
void BM_MaskedMog2(benchmark::State& state) { maskedMog2(state, state.range(0) != 0, false); }
void BM_OpenCvMog2Steady(benchmark::State& state) { openCvMog2(state, true); }
void BM_MaskedMog2Steady(benchmark::State& state) { maskedMog2(state, false, true); }

BENCHMARK(BM_OpenCvMog2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskedMog2)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvMog2Steady)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskedMog2Steady)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    cv::setNumThreads(0);
    if (!an::bench::initializeWithDefaults(argc, argv,
                                           {"--benchmark_repetitions=15", "--benchmark_min_time=0.1",
                                            "--benchmark_enable_random_interleaving=true"})) {
        return 1;
    }
    an::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    an::bench::printRatio(reporter, "960x540 gray, no mask", "masked / OpenCV MOG2",
                          "BM_MaskedMog2/0", "BM_OpenCvMog2", 1.3);
    an::bench::printRatio(reporter, "960x540 gray, a tenth masked", "masked / OpenCV MOG2",
                          "BM_MaskedMog2/1", "BM_OpenCvMog2", 1.3);
    an::bench::printRatio(reporter, "960x540 gray, steady picture", "masked / OpenCV MOG2", "BM_MaskedMog2Steady",
                          "BM_OpenCvMog2Steady", 1.3);
    benchmark::Shutdown();
    return 0;
}
