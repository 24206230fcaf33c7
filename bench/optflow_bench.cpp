// Optical flow and pyramid building of the tracker library against the bare
// OpenCV calls with the same window, levels and criteria, in the same run.
// Prints the library / bare ratios at the end (the library should stay within
// 1.2x). OpenCV runs sequentially, as in the pipeline's stage threads. By
// default every benchmark is repeated 15 times for 0.1 s in random order and
// the ratios compare the fastest repetitions: on a shared machine the other
// load only ever adds time, so the fastest run is the steadiest estimate of
// the uncontended cost.
//
// Flow content: 0 is a multi-scale texture with the spectrum of natural
// images; 1 is blurred white noise, a harder case for the library, whose 2 x 2
// box levels keep more of the noise's fine detail than OpenCV's Gaussian
// levels, so Lucas-Kanade iterates a little more on them.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "bench/bench_support.h"
#include "optflowtracker/tracker/src/optflow.h"
#include "optflowtracker/tracker/src/optflow_faster_pyramids.h"
#include "tests/support/synthetic_images.h"

namespace {

const cv::Size kFlowSize(960, 540);
const cv::Size kPyramidSize(1920, 1080);
const cv::Size kWindow(15, 15);
constexpr int kLevels = 3;
constexpr int kPoints = 1000;
const cv::TermCriteria kCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 10, 0.03);

// Octaves of smoothed noise, coarser ones stronger: roughly the falling
// spectrum of camera images.
cv::Mat multiScaleTexture(cv::Size size, uint64_t seed) {
    cv::Mat sum(size, CV_32F, cv::Scalar(0));
    cv::RNG rng(seed);
    for (int octave = 0; octave < 6; ++octave) {
        cv::Mat noise(size, CV_32F);
        rng.fill(noise, cv::RNG::NORMAL, 0, 1);
        cv::GaussianBlur(noise, noise, cv::Size(0, 0), 0.7 * (1 << octave));
        cv::normalize(noise, noise, 0, 1, cv::NORM_MINMAX);
        sum += noise * (1.0 + octave);
    }
    cv::Mat result;
    cv::normalize(sum, result, 0, 255, cv::NORM_MINMAX, CV_8U);
    return result;
}

struct FlowData {
    explicit FlowData(int content) {
        const cv::Size padded = kFlowSize + cv::Size(20, 20);
        const cv::Mat big = content == 0 ? multiScaleTexture(padded, 1) : an::test::makeTexture(padded, 1, 2.0);
        frames[0] = big(cv::Rect(cv::Point(10, 10), kFlowSize)).clone();
        frames[1] = big(cv::Rect(cv::Point(8, 9), kFlowSize)).clone();
        cv::RNG rng(2);
        for (int i = 0; i < kPoints; ++i) {
            points.emplace_back(rng.uniform(20.0f, kFlowSize.width - 20.0f),
                                rng.uniform(20.0f, kFlowSize.height - 20.0f));
        }
    }
    cv::Mat frames[2];
    std::vector<cv::Point2f> points;
};

const FlowData& flowData(int content) {
    static const FlowData natural(0);
    static const FlowData noise(1);
    return content == 0 ? natural : noise;
}

const cv::Mat& pyramidImage() {
    static const cv::Mat image = multiScaleTexture(kPyramidSize, 3);
    return image;
}

// The tracker's steady state: every call brings a new frame, whose pyramid is
// built once and serves as the previous one on the next call.
void BM_LibraryFlow(benchmark::State& state) {
    const FlowData& data = flowData(static_cast<int>(state.range(0)));
    OptFlowTracker::Opticalflow flow;
    uint64_t counter = 0;
    for (auto _ : state) {
        ++counter;
        OptFlowTracker::FlowBatch batch;
        batch.addPoints(data.points, 1);
        flow.calc(OptFlowTracker::ImageView(data.frames[counter % 2]),
                  OptFlowTracker::ImageView(data.frames[(counter + 1) % 2]), batch, counter,
                  OptFlowTracker::Opticalflow::kFastMode);
        benchmark::DoNotOptimize(batch.nextPoints.data());
    }
}

void BM_BareFlow(benchmark::State& state) {
    const FlowData& data = flowData(static_cast<int>(state.range(0)));
    std::vector<cv::Point2f> next;
    std::vector<uchar> status;
    std::vector<float> errors;
    uint64_t counter = 0;
    for (auto _ : state) {
        ++counter;
        cv::calcOpticalFlowPyrLK(data.frames[counter % 2], data.frames[(counter + 1) % 2], data.points, next, status,
                                 errors, kWindow, kLevels, kCriteria, 0, 1e-4);
        benchmark::DoNotOptimize(next.data());
    }
}

void BM_LibraryPyramid(benchmark::State& state) {
    std::vector<cv::Mat> pyramid;
    for (auto _ : state) {
        OptFlowTracker::buildOpticalFlowPyramidFast(pyramidImage(), pyramid, kWindow, kLevels, true, false);
        benchmark::DoNotOptimize(pyramid.data());
    }
}

void BM_BarePyramid(benchmark::State& state) {
    std::vector<cv::Mat> pyramid;
    for (auto _ : state) {
        cv::buildOpticalFlowPyramid(pyramidImage(), pyramid, kWindow, kLevels, true);
        benchmark::DoNotOptimize(pyramid.data());
    }
}

BENCHMARK(BM_LibraryFlow)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareFlow)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryPyramid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePyramid)->Unit(benchmark::kMillisecond);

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
    an::bench::printRatio(reporter, "flow, 1000 points at 960x540, natural texture", "library / bare",
                          "BM_LibraryFlow/0", "BM_BareFlow/0", 1.2);
    an::bench::printRatio(reporter, "flow, 1000 points at 960x540, blurred noise", "library / bare",
                          "BM_LibraryFlow/1", "BM_BareFlow/1", 1.2);
    an::bench::printRatio(reporter, "pyramid with derivatives at 1920x1080", "library / bare",
                          "BM_LibraryPyramid", "BM_BarePyramid", 1.2);
    benchmark::Shutdown();
    return 0;
}
