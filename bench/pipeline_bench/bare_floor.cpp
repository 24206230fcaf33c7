/*
 * Times the bare per-frame detector calls (libyuv scaling and conversion to RGB, then the network)
 * on the picked frames of a video, as a floor to set beside the pipeline. BareDetector owns one
 * network with its scratch buffers; runFloor builds one per worker, first checks that the first
 * picked frame's prepared image matches the input the library makes, then deals the frames
 * round-robin to the workers and sums their prepare and forward times. floorRuntime and floorCalls
 * name the runtime and calls for the output.
 */
#include "bench/pipeline_bench/bare_floor.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "api/analytic_api.h"
#include "bench/pipeline_bench/process_stats.h"
#include "src/core/frame/imgproc/imgproc.h"
#include "src/core/frame/mat_core.h"
#include "src/core/nn/detector.h"
#ifdef AN_WITH_OPENVINO
#include "bench/bare_vino.h"
#endif

namespace an::pipeline_bench {

namespace {

using an::v1::FrameApi;
using an::v1::ImageFormat;

constexpr int kNetCols = an::core::Detector::kInputWidth;
constexpr int kNetRows = an::core::Detector::kInputHeight;

// The detector input as the library prepares it (scaled in the frame's own
// layout, converted to BGR, then to RGB), for the check that the floor runs
// the network on the same input.
cv::Mat libraryPreparedInput(const FrameApi& frame) {
    // Scales in the frame's own format first, then converts to BGR and swaps to RGB, so the result
    // is directly comparable with BareDetector::rgb().
    FrameApi scaled;
    an::core::resize(frame, scaled, kNetCols, kNetRows);
    const FrameApi bgr = an::core::colorConverted(scaled, ImageFormat::BGR, false);
    cv::Mat rgb;
    cv::cvtColor(an::core::matView(bgr), rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

// The bare calls for one network: libyuv scaling and conversion straight to
// RGB, then on OpenVINO the inference on that image, on OpenCV DNN the blob
// and the forward.
class BareDetector {
public:
    explicit BareDetector(const std::string& modelPath)
        :
#ifdef AN_WITH_OPENVINO
          net_(modelPath),
#else
          net_(cv::dnn::readNetFromONNX(modelPath)),
#endif
          small_(static_cast<std::size_t>(kNetCols) * kNetRows * 3 / 2),
          rgb_(kNetRows, kNetCols, CV_8UC3) {
#ifndef AN_WITH_OPENVINO
        net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
#endif
    }

    // The network's input for the frame: the RGB image on OpenVINO, its blob
    // on OpenCV DNN.
    cv::Mat prepare(const FrameApi& frame) {
        uint8_t* y = small_.data();
        // The chroma plane starts right after the kNetCols x kNetRows luma bytes, and both planes
        // have a stride of kNetCols bytes.
        uint8_t* uv = small_.data() + static_cast<std::size_t>(kNetCols) * kNetRows;
        libyuv::NV12Scale(frame.planes[0], frame.strides[0], frame.planes[1], frame.strides[1], frame.cols,
                          frame.rows, y, kNetCols, uv, kNetCols, kNetCols, kNetRows, libyuv::kFilterBilinear);
        // RAW is libyuv's name for 24-bit pixels stored in R, G, B byte order, so this writes the
        // RGB image in one step with no separate BGR stage.
        libyuv::NV12ToRAW(y, kNetCols, uv, kNetCols, rgb_.data, static_cast<int>(rgb_.step), kNetCols, kNetRows);
#ifdef AN_WITH_OPENVINO
        // The returned Mat shares rgb_'s data, so the next prepare overwrites it; each worker
        // forwards the input before it prepares its next frame.
        return rgb_;
#else
        return cv::dnn::blobFromImage(rgb_, 1.0 / 255.0, cv::Size(kNetCols, kNetRows), cv::Scalar(), false, false,
                                      CV_32F);
#endif
    }

    void forward(const cv::Mat& input) {
#ifdef AN_WITH_OPENVINO
        // Throws on an empty result so that a failed inference stops the run instead of being
        // timed as if it had worked.
        if (net_.infer(input).get_size() == 0) throw std::runtime_error("the bare inference gave no output");
#else
        net_.setInput(input);
        if (net_.forward().empty()) throw std::runtime_error("the bare forward gave no output");
#endif
    }

    const cv::Mat& rgb() const { return rgb_; }

private:
#ifdef AN_WITH_OPENVINO
    an::bench::BareVinoDetector net_;
#else
    cv::dnn::Net net_;
#endif
    std::vector<uint8_t> small_;
    cv::Mat rgb_;
};

}  // namespace

const char* floorRuntime() {
#ifdef AN_WITH_OPENVINO
    return "OpenVINO (the plain IR read with ov::Core, the library's pre-processing and properties)";
#else
    return "OpenCV DNN (this build has no OpenVINO)";
#endif
}

const char* floorCalls() {
#ifdef AN_WITH_OPENVINO
    return "NV12Scale + NV12ToRAW + ov::InferRequest::infer on the RGB image";
#else
    return "NV12Scale + NV12ToRAW + blobFromImage + Net::forward";
#endif
}

FloorResult runFloor(const an::bench::Video& video, const std::vector<std::size_t>& picked,
                     const std::string& modelPath, int threads, int workers) {
    cv::setNumThreads(threads);
    FloorResult result;
    result.frames = picked.size();
    result.openCvThreads = threads;
    const double rssBefore = statusMiB("VmRSS");

    std::vector<std::unique_ptr<BareDetector>> detectors;
    for (int k = 0; k < workers; ++k) detectors.push_back(std::make_unique<BareDetector>(modelPath));
    // With no picked frames the input check is skipped and inputDifference stays 0.
    if (!picked.empty()) {
        const FrameApi& first = video.frames[picked.front()];
        // This untimed prepare fills rgb_ so it can be compared element by element with the
        // library's input; 0 means the two are identical.
        detectors.front()->prepare(first);
        result.inputDifference = cv::norm(detectors.front()->rgb(), libraryPreparedInput(first), cv::NORM_INF);
    }

    // One slot per worker, so each thread adds only to its own entries; they are summed after the
    // join.
    std::vector<double> prepareSeconds(static_cast<std::size_t>(workers), 0.0);
    std::vector<double> forwardSeconds(static_cast<std::size_t>(workers), 0.0);
    const auto work = [&](int k) {
        BareDetector& detector = *detectors[static_cast<std::size_t>(k)];
        // Worker k takes the picked indices k, k + workers, and so on: with 3 workers and 7
        // frames, worker 0 gets 0, 3, 6, worker 1 gets 1, 4 and worker 2 gets 2, 5.
        for (std::size_t i = static_cast<std::size_t>(k); i < picked.size(); i += static_cast<std::size_t>(workers)) {
            const auto t0 = Clock::now();
            const cv::Mat input = detector.prepare(video.frames[picked[i]]);
            const auto t1 = Clock::now();
            detector.forward(input);
            prepareSeconds[static_cast<std::size_t>(k)] += secondsSince(t0, t1);
            forwardSeconds[static_cast<std::size_t>(k)] += secondsSince(t1, Clock::now());
        }
    };

    // No warm-up: the pipeline's networks pay their first inference too.
    const double cpu0 = processCpuSeconds();
    const auto wall0 = Clock::now();
    // A single worker runs on the calling thread, so no thread is created for it.
    if (workers == 1) {
        work(0);
    } else {
        std::vector<std::thread> pool;
        for (int k = 0; k < workers; ++k) pool.emplace_back(work, k);
        for (auto& thread : pool) thread.join();
    }
    result.wallSeconds = secondsSince(wall0);
    result.cpuSeconds = processCpuSeconds() - cpu0;
    for (int k = 0; k < workers; ++k) {
        result.prepareSeconds += prepareSeconds[static_cast<std::size_t>(k)];
        result.forwardSeconds += forwardSeconds[static_cast<std::size_t>(k)];
    }
    // Measured after every network's first inference, and the growth is split evenly across the
    // workers' networks.
    result.networkMiB = (statusMiB("VmRSS") - rssBefore) / workers;
    return result;
}

}  // namespace an::pipeline_bench
