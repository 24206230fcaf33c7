// Colour conversion and resizing of 1080p frames, one thread. Sources rotate
// over several frames so that no run finds its input in the cache.
//
// The last line compares NV12 to BGR through the library with a plain
// libyuv::NV12ToRGB24 call on the same frames (goal: ratio at most 1.5).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <libyuv/convert_argb.h>
#include <opencv2/core.hpp>

#include "api/frame_api.h"
#include "src/core/frame/imgproc/imgproc.h"

namespace {

using an::v1::FrameApi;
using an::v1::ImageFormat;

constexpr int kCols = 1920;
constexpr int kRows = 1080;
// 16 x 3 MB of NV12, 16 x 6 MB of BGR: more than a last-level cache holds.
constexpr int kFrames = 16;

// kFrames sources of a format with random pixels, made once per format.
const std::vector<FrameApi>& sources(ImageFormat format) {
    static std::map<ImageFormat, std::vector<FrameApi>> cache;
    auto& frames = cache[format];
    if (frames.empty()) {
        cv::RNG rng(static_cast<uint64_t>(format) + 1);
        for (int k = 0; k < kFrames; ++k) {
            FrameApi f(kCols, kRows, format);
            for (uint32_t i = 0; i < an::v1::getNumPlanes(format); ++i) {
                const int rows = kRows / static_cast<int>(an::v1::getPlaneHeightDiv(format, i));
                cv::Mat plane(rows, f.strides[i], CV_8UC1, f.planes[i]);
                rng.fill(plane, cv::RNG::UNIFORM, 0, 256);
            }
            frames.push_back(std::move(f));
        }
    }
    return frames;
}

void setBytes(benchmark::State& state, ImageFormat format) {
    const auto& f = sources(format).front();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(an::v1::getFrameSize(f.rows, f.format, f.strides)));
}

// colorConverted as the per-frame object calls it: a new frame each time.
void BM_ColorConverted(benchmark::State& state, ImageFormat from, ImageFormat to, bool copy) {
    const auto& src = sources(from);
    size_t k = 0;
    for (auto _ : state) {
        FrameApi out = an::core::colorConverted(src[k++ % kFrames], to, copy);
        benchmark::DoNotOptimize(out.planes[0]);
        benchmark::ClobberMemory();
    }
    setBytes(state, from);
}

// color_convert into a destination that is reused from frame to frame.
void BM_ColorConvertReused(benchmark::State& state, ImageFormat from, ImageFormat to) {
    const auto& src = sources(from);
    FrameApi dst;
    size_t k = 0;
    for (auto _ : state) {
        an::core::color_convert(src[k++ % kFrames], dst, to, true);
        benchmark::DoNotOptimize(dst.planes[0]);
        benchmark::ClobberMemory();
    }
    setBytes(state, from);
}

// The reference: one plain libyuv call on the same frames.
void BM_PlainLibyuvNV12ToRGB24(benchmark::State& state) {
    const auto& src = sources(ImageFormat::NV12);
    std::unique_ptr<uint8_t[]> bgr(new uint8_t[static_cast<size_t>(kCols) * 3 * kRows]);
    size_t k = 0;
    for (auto _ : state) {
        const FrameApi& f = src[k++ % kFrames];
        libyuv::NV12ToRGB24(f.planes[0], f.strides[0], f.planes[1], f.strides[1], bgr.get(),
                            kCols * 3, kCols, kRows);
        benchmark::DoNotOptimize(bgr.get());
        benchmark::ClobberMemory();
    }
    setBytes(state, ImageFormat::NV12);
}

void BM_Resized(benchmark::State& state, ImageFormat format) {
    const auto& src = sources(format);
    size_t k = 0;
    for (auto _ : state) {
        FrameApi out = an::core::resized(src[k++ % kFrames], 768, 448);
        benchmark::DoNotOptimize(out.planes[0]);
        benchmark::ClobberMemory();
    }
    setBytes(state, format);
}

const char* const kLibraryNv12 = "ColorConverted/NV12_to_BGR";
const char* const kPlainNv12 = "PlainLibyuv/NV12ToRGB24";

BENCHMARK_CAPTURE(BM_ColorConverted, NV12_to_BGR, ImageFormat::NV12, ImageFormat::BGR, false)
    ->Name(kLibraryNv12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLibyuvNV12ToRGB24)->Name(kPlainNv12)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ColorConvertReused, NV12_to_BGR, ImageFormat::NV12, ImageFormat::BGR)
    ->Name("ColorConvertReused/NV12_to_BGR")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ColorConverted, YUV420_to_BGR, ImageFormat::YUV420, ImageFormat::BGR, false)
    ->Name("ColorConverted/YUV420_to_BGR")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ColorConverted, BGR_to_BGR_copy, ImageFormat::BGR, ImageFormat::BGR, true)
    ->Name("ColorConverted/BGR_to_BGR_copy")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ColorConverted, BGR_to_BGR_shared, ImageFormat::BGR, ImageFormat::BGR, false)
    ->Name("ColorConverted/BGR_to_BGR_shared")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ColorConverted, NV12_to_GRAY_shared, ImageFormat::NV12, ImageFormat::GRAY, false)
    ->Name("ColorConverted/NV12_to_GRAY_shared")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ColorConverted, NV12_to_GRAY_copy, ImageFormat::NV12, ImageFormat::GRAY, true)
    ->Name("ColorConverted/NV12_to_GRAY_copy")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ColorConverted, YUV420_to_GRAY_copy, ImageFormat::YUV420, ImageFormat::GRAY, true)
    ->Name("ColorConverted/YUV420_to_GRAY_copy")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ColorConverted, BGR_to_GRAY, ImageFormat::BGR, ImageFormat::GRAY, false)
    ->Name("ColorConverted/BGR_to_GRAY")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Resized, NV12, ImageFormat::NV12)->Name("Resized_768x448/NV12")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Resized, YUV420, ImageFormat::YUV420)->Name("Resized_768x448/YUV420")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Resized, BGR, ImageFormat::BGR)->Name("Resized_768x448/BGR")->Unit(benchmark::kMillisecond);

// Console output as usual, plus the real time per iteration of every run.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    RecordingReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            // Adjusted real time is in the run's unit; keep seconds.
            seconds_[run.benchmark_name()] =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double seconds(const std::string& name) const {
        auto it = seconds_.find(name);
        return it == seconds_.end() ? -1.0 : it->second;
    }

private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double library = reporter.seconds(kLibraryNv12);
    const double plain = reporter.seconds(kPlainNv12);
    if (library > 0 && plain > 0) {
        std::printf("NV12->BGR 1920x1080: library %.3f ms, plain libyuv::NV12ToRGB24 %.3f ms, "
                    "ratio %.2f (goal <= 1.50)\n",
                    library * 1e3, plain * 1e3, library / plain);
    }
    benchmark::Shutdown();
    return 0;
}
