// Where the memory of the detector networks goes, and what streams could
// share of it. A plain program (no Google Benchmark timing): it reads the
// process's resident memory (/proc/self/status) around each step, on one
// thread, with the real detector of the assets encrypted under a key made
// for the run.
//
//   build/bench/network_memory_bench [--networks=N]
//
// Figures, in MiB of resident memory:
//   decrypted model   the model's decrypted bytes, kept once per process by
//                     the model cache (every later network copies them only
//                     while it reads them)
//   per network       one more opened network as the library opens it
//                     (read, then one inference on a blank 768x448 input),
//                     on the backend the library gives it (OpenVINO in a
//                     build with it, else OpenCV DNN): its weights, its
//                     compiled layers and the runtime's buffers for that
//                     input
// The rest is OpenCV DNN's (read by hand from the ONNX file, in either build):
//   of which weights  the bytes of the network's parameter blobs
//   shared weights    what pointing a second network's parameter blobs at
//                     the first one's blobs gives back (the layers keep
//                     their own prepared copies)
// and whether the network with shared blobs still gives the same output.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

#include "bench_support.h"
#include "src/core/nn/detector.h"
#include "src/core/nn/model_file.h"

namespace {

double residentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return -1.0;
}

cv::dnn::Net readNet(const std::string& bytes) {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return net;
}

cv::Mat blankBlob() {
    const cv::Mat blank = cv::Mat::zeros(an::core::Detector::kInputHeight, an::core::Detector::kInputWidth, CV_8UC3);
    return cv::dnn::blobFromImage(blank, 1.0 / 255.0, blank.size(), cv::Scalar(), false, false, CV_32F);
}

double weightMiB(cv::dnn::Net& net) {
    double bytes = 0;
    const auto names = net.getLayerNames();
    for (const auto& name : names) {
        const cv::Ptr<cv::dnn::Layer> layer = net.getLayer(name);
        for (const cv::Mat& blob : layer->blobs) bytes += static_cast<double>(blob.total() * blob.elemSize());
    }
    return bytes / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    int networks = 4;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--networks=", 0) == 0) {
            networks = std::max(1, std::atoi(arg.c_str() + 11));
        } else {
            std::fprintf(stderr, "usage: %s [--networks=N]\n", argv[0]);
            return 2;
        }
    }
    try {
        cv::setNumThreads(0);  // as the library's stage threads run OpenCV
        const an::bench::ModelChoice model = an::bench::chooseDetectorModel(true);
        an::bench::EncryptedNetworks folder;
        folder.add(model.path, an::bench::kDetectorModelName);
        std::printf("%s\n", model.description.c_str());

        const double start = residentMiB();
        const std::string path =
            an::core::modelFilePath(folder.networksFolder(), "onnx", an::bench::kDetectorModelName, ".onnx.enc");
        const std::string bytes = an::core::loadModelFile(path);
        const double cached = residentMiB();
        std::printf("decrypted model        %6.1f MiB (%zu bytes, once per process)\n", cached - start,
                    bytes.size());

        std::vector<std::unique_ptr<an::core::Detector>> detectors;
        double previous = residentMiB();
        for (int i = 0; i < networks; ++i) {
            detectors.push_back(std::make_unique<an::core::Detector>(
                folder.networksFolder(), an::bench::kDetectorModelName, an::core::kYoloNetworkType, 0, 0.36f,
                "VinoDetectorKT", std::map<int, float>{}));
            const double now = residentMiB();
            std::printf("network %d opened       %6.1f MiB (%s backend)\n", i + 1, now - previous,
                        an::core::backendTypeToString(detectors.back()->backendType()).c_str());
            previous = now;
        }

        // The split of an OpenCV DNN network by hand: read, then the first
        // inference.
        std::printf("OpenCV DNN, by hand:\n");
        cv::dnn::Net first = readNet(bytes);
        const double read = residentMiB();
        first.setInput(blankBlob());
        const cv::Mat reference = first.forward().clone();
        const double inferred = residentMiB();
        std::printf("  read (layers)        %6.1f MiB\n", read - previous);
        std::printf("  first inference      %6.1f MiB (buffers for the input, prepared weights)\n", inferred - read);
        std::printf("  of which weights     %6.1f MiB (parameter blobs)\n", weightMiB(first));

        // A second network whose parameter blobs are the first one's.
        cv::dnn::Net second = readNet(bytes);
        const double secondRead = residentMiB();
        for (const auto& name : second.getLayerNames()) {
            const int id = second.getLayerId(name);
            const cv::Ptr<cv::dnn::Layer> own = second.getLayer(id);
            const cv::Ptr<cv::dnn::Layer> shared = first.getLayer(name);
            for (std::size_t k = 0; k < own->blobs.size() && k < shared->blobs.size(); ++k) {
                second.setParam(id, static_cast<int>(k), shared->blobs[k]);
            }
        }
        const double sharedRead = residentMiB();
        second.setInput(blankBlob());
        const cv::Mat secondOut = second.forward().clone();
        const double sharedInferred = residentMiB();
        std::printf("shared weights         %6.1f MiB given back after reading; second network after its "
                    "inference %6.1f MiB (first: %.1f)\n",
                    secondRead - sharedRead, sharedInferred - secondRead, inferred - read + (read - previous));
        std::printf("  same output: %s\n", cv::norm(reference, secondOut, cv::NORM_INF) == 0.0 ? "yes" : "NO");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "network_memory_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
