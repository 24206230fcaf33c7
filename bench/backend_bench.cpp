// The demo detector through both inference backends of the library, on the
// same frames in one run: the OpenVINO backend (VinoBackend, given the 8-bit
// RGB image, which the compiled model converts itself) and the OpenCV DNN
// backend (DnnBackend, given the float blob of cv::dnn::blobFromImage). A
// plain program (no Google Benchmark):
//
//   taskset -c 0 build/bench/backend_bench [--frames=N] [--repeat=R]
//
// Frames: the first N frames of the demo video (default 20), resized to the
// network's 768 x 448 and turned into RGB; the blob of each is made once.
// Without the assets folder the tiny generated test detector and generated
// frames stand in (said in the output: its times mean nothing).
//
// CPU time per inference: each inference's thread CPU time
// (CLOCK_THREAD_CPUTIME_ID, the calling thread) and process CPU time
// (CLOCK_PROCESS_CPUTIME_ID, every thread: any work a runtime hands to
// threads of its own), averaged over the frames; R repetitions of all the
// frames through each backend in turn (the order alternates), after one
// warm-up inference each. The DNN figure is the forward on the ready blob;
// the blob's making is timed on its own and added for the whole step. The
// fastest and the median repetition are printed, with the ratios
// OpenVINO / OpenCV DNN.
//
// Resident memory: each backend is made in a child process of its own (fork,
// before this process made any network): the growth of VmRSS when the backend
// is made (the encrypted files decrypted through the model cache, read,
// compiled) and when it has run its first inference; then the same for a
// second network of the same model in that child (what each further network
// costs, without the runtime's one-time start: its libraries, the model
// cache), and the child's peak (VmHWM, reset at its start) over its start.
// Of the first network's growth, the file-backed part (RssFile: the
// runtime's libraries as they are paged in) is printed too.
//
// A build without OpenVINO runs the OpenCV DNN backend alone and says so.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "bench/bench_support.h"
#include "src/core/nn/detector.h"
#include "src/core/nn/dnn_backend.h"
#include "src/core/nn/network.h"
#ifdef AN_WITH_OPENVINO
#include "src/core/nn/vino_backend.h"
#endif

namespace {

using an::core::Backend;
using an::core::Detector;

constexpr int kCols = Detector::kInputWidth;
constexpr int kRows = Detector::kInputHeight;

double statusMiB(const char* key) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(key) + ":";
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::strtod(line.c_str() + prefix.size(), nullptr) / 1024.0;
    }
    return -1.0;
}

double cpuSeconds(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

cv::Mat makeBlob(const cv::Mat& rgb) {
    return cv::dnn::blobFromImage(rgb, 1.0 / 255.0, cv::Size(kCols, kRows), cv::Scalar(), false, false, CV_32F);
}

// The first `count` frames of the video as 768 x 448 RGB; generated scenes
// when `video` is empty.
std::vector<cv::Mat> loadFrames(const std::string& video, int count) {
    std::vector<cv::Mat> frames;
    if (video.empty()) {
        cv::RNG rng(7);
        for (int i = 0; i < count; ++i) {
            cv::Mat rgb(kRows, kCols, CV_8UC3);
            for (int r = 0; r < kRows; ++r) rgb.row(r).setTo(cv::Scalar::all(60 + 120 * r / kRows));
            for (int k = 0; k < 8; ++k) {
                const cv::Rect box(rng.uniform(0, kCols - 150), rng.uniform(100, kRows - 100), rng.uniform(40, 150),
                                   rng.uniform(30, 100));
                cv::rectangle(rgb, box, cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256)),
                              cv::FILLED);
            }
            frames.push_back(rgb);
        }
        return frames;
    }
    cv::VideoCapture capture(video);
    if (!capture.isOpened()) throw std::runtime_error("cannot open the video " + video);
    cv::Mat bgr;
    cv::Mat scaled;
    while (static_cast<int>(frames.size()) < count && capture.read(bgr) && !bgr.empty()) {
        cv::resize(bgr, scaled, cv::Size(kCols, kRows), 0, 0, cv::INTER_LINEAR);
        cv::Mat rgb;
        cv::cvtColor(scaled, rgb, cv::COLOR_BGR2RGB);
        frames.push_back(rgb);
    }
    if (frames.empty()) throw std::runtime_error("the video " + video + " gave no frame");
    return frames;
}

struct Runtime {
    const char* name;
    int type;                // the BackendType made
    bool takesImage;         // the 8-bit image itself, else the blob
    std::unique_ptr<Backend> backend;
};

std::unique_ptr<Backend> makeBackend(int type, const std::string& networksFolder) {
    const an::core::NetworkSettings settings =
        an::core::makeNetworkSettings(networksFolder, an::bench::kDetectorModelName, kCols, kRows, type);
#ifdef AN_WITH_OPENVINO
    if (type == an::core::OPENVINO) return std::make_unique<an::core::VinoBackend>(settings);
#endif
    return std::make_unique<an::core::DnnBackend>(settings);
}

struct NetworkFigures {
    double made = 0.0;      // VmRSS growth once made
    double inferred = 0.0;  // VmRSS growth once it has run
    double fileBacked = 0.0;  // of that, RssFile growth (mapped files: the runtime's libraries)
    double makeCpu = 0.0;   // process CPU seconds to make it
    double firstCpu = 0.0;  // process CPU seconds of the first inference
};

struct MemoryFigures {
    NetworkFigures first;   // the first network of the process (with the runtime's own start)
    NetworkFigures second;  // one more network of the same model
    double peak = 0.0;      // VmHWM over the start, both networks
};

// Makes the backend and runs it once, then a second one, in a child process;
// their figures.
MemoryFigures measureInChild(int type, bool takesImage, const std::string& networksFolder, const cv::Mat& rgb) {
    std::fflush(stdout);  // nothing buffered is written twice
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("cannot make a pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot fork");
    if (pid == 0) {
        ::close(fds[0]);
        MemoryFigures figures;
        int code = 0;
        try {
            const cv::Mat blob = takesImage ? cv::Mat() : makeBlob(rgb);
            // The peak starts again from what is resident now.
            std::ofstream("/proc/self/clear_refs") << "5";
            const double start = statusMiB("VmRSS");
            std::vector<std::unique_ptr<Backend>> backends;
            for (NetworkFigures* network : {&figures.first, &figures.second}) {
                const double rss0 = statusMiB("VmRSS");
                const double file0 = statusMiB("RssFile");
                const double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
                backends.push_back(makeBackend(type, networksFolder));
                const double cpu1 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
                network->made = statusMiB("VmRSS") - rss0;
                std::vector<cv::Mat> outputs;
                backends.back()->forward(takesImage ? rgb : blob, outputs);
                network->firstCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu1;
                network->makeCpu = cpu1 - cpu0;
                network->inferred = statusMiB("VmRSS") - rss0;
                network->fileBacked = statusMiB("RssFile") - file0;
            }
            figures.peak = statusMiB("VmHWM") - start;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "backend_bench (child): %s\n", e.what());
            code = 1;
        }
        const bool written = ::write(fds[1], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
        std::fflush(stderr);
        ::_exit(written ? code : 1);
    }
    ::close(fds[1]);
    MemoryFigures figures;
    const bool read = ::read(fds[0], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("measuring the memory of a backend failed");
    }
    return figures;
}

struct Repetition {
    double threadMs = 0.0;   // per inference
    double processMs = 0.0;  // per inference
};

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

double fastest(const std::vector<double>& values) {
    return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

// Every frame once through `run`: CPU ms per call.
Repetition timeFrames(std::size_t frames, const std::function<void(std::size_t)>& run) {
    Repetition rep;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const double p0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        run(i);
        const double p1 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const double t1 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        rep.threadMs += 1e3 * (t1 - t0);
        rep.processMs += 1e3 * (p1 - p0);
    }
    rep.threadMs /= static_cast<double>(frames);
    rep.processMs /= static_cast<double>(frames);
    return rep;
}

struct Series {
    std::vector<double> thread;
    std::vector<double> process;
    void add(const Repetition& rep) {
        thread.push_back(rep.threadMs);
        process.push_back(rep.processMs);
    }
};

int run(int frameCount, int repeat) {
    cv::setNumThreads(0);  // OpenCV on the calling thread, as in the pipeline's stage threads

    const an::bench::ModelChoice model = an::bench::chooseDetectorModel();
    const std::string videoPath = an::bench::assetsDir() + "/videos/person-bicycle-car-detection.mp4";
    std::error_code ec;
    const bool haveVideo = model.real && std::filesystem::is_regular_file(videoPath, ec);
    std::printf("network: %s\n", model.description.c_str());
    std::printf("frames: %s\n", haveVideo ? ("the first frames of " + videoPath + ", resized to 768x448 RGB").c_str()
                                          : "generated 768x448 scenes (no assets found)");

    an::bench::EncryptedNetworks networks;
    networks.add(model.path, an::bench::kDetectorModelName);
    const std::vector<cv::Mat> images = loadFrames(haveVideo ? videoPath : std::string(), frameCount);
    std::vector<cv::Mat> blobs;
    for (const cv::Mat& rgb : images) blobs.push_back(makeBlob(rgb));

    std::vector<Runtime> runtimes;
#ifdef AN_WITH_OPENVINO
    runtimes.push_back({"OpenVINO", an::core::OPENVINO, true, nullptr});
#else
    std::printf("this build has no OpenVINO backend (AN_WITH_OPENVINO off): OpenCV DNN alone\n");
#endif
    runtimes.push_back({"OpenCV DNN", an::core::OPENCV, false, nullptr});

    // Memory first, in children forked before this process made any network
    // (the model cache and the runtimes start empty in each).
    std::map<int, MemoryFigures> memory;
    for (const Runtime& rt : runtimes) {
        memory[rt.type] = measureInChild(rt.type, rt.takesImage, networks.networksFolder(), images.front());
    }

    for (Runtime& rt : runtimes) rt.backend = makeBackend(rt.type, networks.networksFolder());
    std::map<int, std::vector<cv::Mat>> firstOutputs;
    for (Runtime& rt : runtimes) {
        rt.backend->forward(rt.takesImage ? images.front() : blobs.front(), firstOutputs[rt.type]);  // warm-up
    }

    std::map<int, Series> series;
    Series blobSeries;
    for (int r = 0; r < repeat; ++r) {
        for (std::size_t k = 0; k < runtimes.size(); ++k) {
            Runtime& rt = runtimes[r % 2 ? runtimes.size() - 1 - k : k];
            std::vector<cv::Mat> outputs;
            series[rt.type].add(timeFrames(images.size(), [&](std::size_t i) {
                outputs.clear();
                rt.backend->forward(rt.takesImage ? images[i] : blobs[i], outputs);
            }));
        }
        blobSeries.add(timeFrames(images.size(), [&](std::size_t i) {
            const cv::Mat blob = makeBlob(images[i]);
            if (blob.empty()) throw std::runtime_error("no blob");
        }));
    }

    std::printf("\n%zu frames, %d repetitions; CPU ms per inference (thread = the calling thread, process = all "
                "threads), fastest / median repetition:\n",
                images.size(), repeat);
    for (const Runtime& rt : runtimes) {
        const Series& s = series[rt.type];
        std::printf("  %-28s thread %7.2f / %7.2f   process %7.2f / %7.2f\n",
                    rt.takesImage ? "OpenVINO (8-bit RGB in)" : "OpenCV DNN forward (blob in)", fastest(s.thread),
                    median(s.thread), fastest(s.process), median(s.process));
    }
    std::printf("  %-28s thread %7.2f / %7.2f   process %7.2f / %7.2f\n", "blobFromImage (for DNN)",
                fastest(blobSeries.thread), median(blobSeries.thread), fastest(blobSeries.process),
                median(blobSeries.process));
    std::printf("  repetitions (process ms):");
    for (const Runtime& rt : runtimes) {
        std::printf(" %s", rt.name);
        for (const double ms : series[rt.type].process) std::printf(" %.2f", ms);
        std::printf(";");
    }
    std::printf("\n");

#ifdef AN_WITH_OPENVINO
    const Series& vino = series[an::core::OPENVINO];
    const Series& dnn = series[an::core::OPENCV];
    const double dnnWithBlobFastest = fastest(dnn.process) + fastest(blobSeries.process);
    const double dnnWithBlobMedian = median(dnn.process) + median(blobSeries.process);
    std::printf("\nratio OpenVINO / OpenCV DNN (process CPU): fastest %.3f, median %.3f against the forward; "
                "fastest %.3f, median %.3f against blob + forward\n",
                fastest(vino.process) / fastest(dnn.process), median(vino.process) / median(dnn.process),
                fastest(vino.process) / dnnWithBlobFastest, median(vino.process) / dnnWithBlobMedian);
    std::printf("OpenVINO %s CPU per inference than OpenCV DNN (blob + forward, median)\n",
                median(vino.process) < dnnWithBlobMedian ? "takes less" : "does NOT take less");
    const cv::Mat& a = firstOutputs[an::core::OPENVINO].front();
    const cv::Mat& b = firstOutputs[an::core::OPENCV].front();
    if (a.total() == b.total()) {
        std::printf("outputs on the first frame: largest difference %.3g (largest value %.3g)\n",
                    cv::norm(a.reshape(1, 1), b.reshape(1, 1), cv::NORM_INF), cv::norm(b.reshape(1, 1), cv::NORM_INF));
    } else {
        std::printf("outputs on the first frame: of different sizes (%zu and %zu values)\n", a.total(), b.total());
    }
#endif

    std::printf("\nresident memory, each backend in a child process of its own: growth once the network is "
                "made / once it has run its first inference, MiB; CPU s to make it / of its first inference\n");
    for (const Runtime& rt : runtimes) {
        const MemoryFigures& m = memory[rt.type];
        std::printf("  %-12s first network %6.1f / %6.1f MiB (%.1f MiB file-backed; %.2f / %.3f s); one more "
                    "%6.1f / %6.1f MiB (%.2f / %.3f s); peak over the start %.1f MiB\n",
                    rt.name, m.first.made, m.first.inferred, m.first.fileBacked, m.first.makeCpu, m.first.firstCpu,
                    m.second.made, m.second.inferred, m.second.makeCpu, m.second.firstCpu, m.peak);
    }
    std::printf("  (the first network's figures hold the runtime's one-time start in the process: its libraries, "
                "file-backed and shared with other processes, and the model cache's decrypted files)\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 20;
    int repeat = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--frames=", 0) == 0) {
            frames = std::max(1, std::atoi(arg.c_str() + 9));
        } else if (arg.rfind("--repeat=", 0) == 0) {
            repeat = std::max(1, std::atoi(arg.c_str() + 9));
        } else {
            std::fprintf(stderr, "usage: %s [--frames=N] [--repeat=R]\n", argv[0]);
            return 2;
        }
    }
    try {
        return run(frames, repeat);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "backend_bench: %s\n", e.what());
        return 1;
    }
}
