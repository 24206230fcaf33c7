// Whole-pipeline benchmark: how many camera streams the library carries, and
// what it costs against the bare building blocks doing the same work.
//
// The real camera video is decoded once into memory (native 768x432, or
// upscaled to 1920x1080), as NV12, with the frames' own timestamps. Then, in
// one run of this program:
//
//   floor     for the frames the detector step's pick rule selects, the bare
//             calls a minimal hand-written loop would make, one after the
//             other on one thread: libyuv::NV12Scale to the network size,
//             libyuv::NV12ToRAW to 8-bit RGB, cv::dnn::blobFromImage and
//             cv::dnn::Net::forward of the same detector;
//   pipeline  the same frames pushed through AnalyticApi into 1, then 2 and
//             4 streams (one feeding thread per stream, as fast as
//             back-pressure allows), until every frame has reached the
//             stream's callback.
//
// Printed: real-time factor (video seconds per wall second) per stream count,
// the overhead ratio (pipeline wall time / floor time for the same number of
// streams), CPU time per frame, memory, the frames the library held at once,
// the library's own frame rate, the machine's load, and the library's
// per-step timing report (QBenchmark) of each pipeline run. --report writes
// all of it as JSON.
//
// Absolute times depend on the machine and its other load; the ratios,
// measured in one run, are what to compare between changes.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "api/analytic_api.h"
#include "bench/bench_support.h"
#include "benchmark/qbenchmark.h"
#include "src/core/frame/imgproc/imgproc.h"
#include "src/core/frame/mat_core.h"
#include "src/core/nn/detector.h"
#include "src/core/nn/detector_analytic.h"
#include "src/core/pipeline/analytics_pipeline_controller.h"
#include "tools/an-host/host_config.h"

namespace {

using an::v1::FrameApi;
using an::v1::FrameBuffer;
using an::v1::ImageFormat;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using Controller = an::core::AnalyticsPipelineController;

constexpr int kNetCols = an::core::Detector::kInputWidth;
constexpr int kNetRows = an::core::Detector::kInputHeight;

// ---------------------------------------------------------------------------
// Options

struct Options {
    bool fullHd = true;
    std::vector<int> streams{1, 2, 4};
    int frameLimit = 0;  // 0: every frame of the video
    int threads = 0;     // cv::setNumThreads for the floor; 0: on the calling thread
    int repeat = 1;      // rounds of floor and pipeline runs; the fastest of each counts
    std::string video;
    std::string report;
    bool analytics = false;  // --analytics=all: every stream also runs with the configuration's analytics
    std::string config;      // the configuration the analytics come from
};

void printUsage(const char* program) {
    std::printf(
        "usage: %s [options]\n"
        "  --resolution=1080p|native  frames upscaled to 1920x1080 (default) or the video's own 768x432\n"
        "  --streams=1,2,4            stream counts of the pipeline runs, in order (default 1,2,4)\n"
        "  --frames=N                 use the first N frames of the video (default: all)\n"
        "  --threads=N                OpenCV threads of the floor (cv::setNumThreads; default 0: on the\n"
        "                             calling thread, as the library's stages run). Pin the whole run to\n"
        "                             cores with taskset, e.g. taskset -c 0-1 %s\n"
        "  --repeat=N                 N rounds, each the floor then every pipeline run; the fastest run of\n"
        "                             each kind counts (other load on the machine only adds time)\n"
        "  --video=PATH               the video (default: the assets' person-bicycle-car-detection.mp4)\n"
        "  --report=PATH              also write every figure and the timing reports as JSON\n"
        "  --analytics=all|none       all: each pipeline run is made twice, without analytics and with\n"
        "                             every analytic of the configuration on every stream, and the\n"
        "                             analytics' CPU time per frame is set beside the detector floor's\n"
        "                             (default none)\n"
        "  --config=PATH              the an-host configuration the analytics, their zones and the\n"
        "                             calibration come from (default: the demo's, tools/an-host/demo-\n"
        "                             config.json); its pixel zones are taken as drawn on the video's\n"
        "                             own size and scaled with the frames\n"
        "The real detector is read from the assets folder (AN_ASSETS or the default next to the\n"
        "repository); the vehicle-type classifier is the one generated for the tests in the build tree.\n",
        program, program);
}

int parsePositive(const std::string& text, const std::string& what, int minimum) {
    std::size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || value < minimum) {
        throw std::runtime_error("invalid " + what + ": \"" + text + "\" (a whole number >= " +
                                 std::to_string(minimum) + ")");
    }
    return value;
}

// Options, or nothing when the usage was asked for. std::runtime_error on a
// bad option.
std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
        if (name == "--help" || name == "-h") {
            printUsage(argv[0]);
            return std::nullopt;
        } else if (name == "--resolution") {
            if (value == "1080p") {
                options.fullHd = true;
            } else if (value == "native") {
                options.fullHd = false;
            } else {
                throw std::runtime_error("invalid --resolution: \"" + value + "\" (1080p or native)");
            }
        } else if (name == "--streams") {
            options.streams.clear();
            std::stringstream list(value);
            std::string item;
            while (std::getline(list, item, ',')) options.streams.push_back(parsePositive(item, "stream count", 1));
            if (options.streams.empty()) throw std::runtime_error("--streams needs at least one count");
        } else if (name == "--frames") {
            options.frameLimit = parsePositive(value, "frame limit", 2);
        } else if (name == "--threads") {
            options.threads = parsePositive(value, "thread count", 0);
        } else if (name == "--repeat") {
            options.repeat = parsePositive(value, "repeat count", 1);
        } else if (name == "--video" && !value.empty()) {
            options.video = value;
        } else if (name == "--report" && !value.empty()) {
            options.report = value;
        } else if (name == "--analytics") {
            if (value == "all") {
                options.analytics = true;
            } else if (value == "none") {
                options.analytics = false;
            } else {
                throw std::runtime_error("invalid --analytics: \"" + value + "\" (all or none)");
            }
        } else if (name == "--config" && !value.empty()) {
            options.config = value;
        } else {
            throw std::runtime_error("unknown option \"" + arg + "\" (--help lists them)");
        }
    }
    return options;
}

// ---------------------------------------------------------------------------
// Process and machine figures

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double secondsSince(Clock::time_point start, Clock::time_point end = Clock::now()) {
    return std::chrono::duration<double>(end - start).count();
}

// A field of /proc/self/status in MiB (VmRSS, VmHWM), -1 when unknown.
double statusMiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;  // kB
        }
    }
    return -1.0;
}

// Starts a new peak of the resident memory (VmHWM); false when the kernel
// does not allow it, and the peak is then the process's since its start.
bool resetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    double a = 0, b = 0, c = 0;
    in >> a >> b >> c;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", a, b, c);
    return text;
}

// Busy and total jiffies of all cores, from /proc/stat.
struct CpuTicks {
    double busy = 0.0;
    double total = 0.0;
};

CpuTicks machineTicks() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    CpuTicks ticks;
    double values[10] = {};
    for (int i = 0; i < 10 && in >> values[i]; ++i) {
    }
    // user nice system idle iowait irq softirq steal (guest time is in user)
    const double idle = values[3] + values[4];
    for (int i = 0; i < 8; ++i) ticks.total += values[i];
    ticks.busy = ticks.total - idle;
    return ticks;
}

// Cores the whole machine kept busy between two readings.
double busyCores(const CpuTicks& from, const CpuTicks& to, int onlineCores) {
    const double total = to.total - from.total;
    return total > 0 ? (to.busy - from.busy) / total * onlineCores : 0.0;
}

// CPU seconds of each thread of this process, by thread id.
// The CPU clock of a thread of this process, by its id: the kernel's per-thread
// scheduler clock (nanoseconds; what pthread_getcpuclockid gives for a
// pthread), encoded as Linux encodes it.
clockid_t threadCpuClock(int tid) { return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u); }

std::map<int, double> threadCpuSeconds() {
    std::map<int, double> out;
    static const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const int tid = std::atoi(entry.path().filename().c_str());
        timespec cpu{};
        if (clock_gettime(threadCpuClock(tid), &cpu) == 0) {
            out[tid] = static_cast<double>(cpu.tv_sec) + 1e-9 * static_cast<double>(cpu.tv_nsec);
            continue;
        }
        // The thread ended meanwhile, or the clock is not there: the
        // scheduler's ticks (10 ms steps).
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        // Fields after the name: state is field 3; utime and stime are 14 and 15.
        for (int index = 3; index <= 15 && fields >> field; ++index) {
            if (index == 14) utime = std::strtod(field.c_str(), nullptr);
            if (index == 15) stime = std::strtod(field.c_str(), nullptr);
        }
        out[tid] = (utime + stime) / ticksPerSecond;
    }
    return out;
}

// Voluntary context switches of each thread of this process, by thread id
// (voluntary_ctxt_switches of /proc/self/task/<id>/status): every time a
// thread went to sleep waiting for something, a wake-up that found nothing to
// do included.
std::map<int, double> threadVoluntarySwitches() {
    std::map<int, double> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                out[std::atoi(entry.path().filename().c_str())] = std::strtod(line.c_str() + 24, nullptr);
                break;
            }
        }
    }
    return out;
}

// What the listed threads did between two readings, summed.
double sumDifference(const std::map<int, double>& from, const std::map<int, double>& to,
                     const std::vector<std::pair<int, std::size_t>>& threads) {
    double sum = 0.0;
    for (const auto& entry : threads) {
        const auto a = from.find(entry.first);
        const auto b = to.find(entry.first);
        if (a != from.end() && b != to.end()) sum += b->second - a->second;
    }
    return sum;
}

int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
    return CPU_COUNT(&set);
}

std::string affinityList() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
    std::string out;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
        if (!out.empty()) out += ",";
        out += last == cpu ? std::to_string(cpu) : std::to_string(cpu) + "-" + std::to_string(last);
        cpu = last;
    }
    return out;
}

// ---------------------------------------------------------------------------
// The video in memory

using an::bench::decodeVideo;
using an::bench::pickedFrames;
using an::bench::Video;

// ---------------------------------------------------------------------------
// The floor: the bare calls, one after the other

struct FloorResult {
    std::size_t frames = 0;
    int openCvThreads = 0;
    double wallSeconds = 0.0;
    double cpuSeconds = 0.0;
    double prepareSeconds = 0.0;  // scale, colour conversion, blob
    double forwardSeconds = 0.0;
    double inputDifference = 0.0;  // largest difference to the library's prepared input
    double networkMiB = 0.0;       // resident growth of one network after its first inference
};

// The detector input as the library prepares it (scaled in the frame's own
// layout, converted to BGR, then to RGB), for the check that the floor runs
// the network on the same input.
cv::Mat libraryPreparedInput(const FrameApi& frame) {
    FrameApi scaled;
    an::core::resize(frame, scaled, kNetCols, kNetRows);
    const FrameApi bgr = an::core::colorConverted(scaled, ImageFormat::BGR, false);
    cv::Mat rgb;
    cv::cvtColor(an::core::matView(bgr), rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

// The bare calls for one network: libyuv scaling and conversion straight to
// RGB, the blob, the forward.
class BareDetector {
public:
    explicit BareDetector(const std::string& modelPath)
        : net_(cv::dnn::readNetFromONNX(modelPath)),
          small_(static_cast<std::size_t>(kNetCols) * kNetRows * 3 / 2),
          rgb_(kNetRows, kNetCols, CV_8UC3) {
        net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    }

    cv::Mat prepare(const FrameApi& frame) {
        uint8_t* y = small_.data();
        uint8_t* uv = small_.data() + static_cast<std::size_t>(kNetCols) * kNetRows;
        libyuv::NV12Scale(frame.planes[0], frame.strides[0], frame.planes[1], frame.strides[1], frame.cols,
                          frame.rows, y, kNetCols, uv, kNetCols, kNetCols, kNetRows, libyuv::kFilterBilinear);
        libyuv::NV12ToRAW(y, kNetCols, uv, kNetCols, rgb_.data, static_cast<int>(rgb_.step), kNetCols, kNetRows);
        return cv::dnn::blobFromImage(rgb_, 1.0 / 255.0, cv::Size(kNetCols, kNetRows), cv::Scalar(), false, false,
                                      CV_32F);
    }

    void forward(const cv::Mat& blob) {
        net_.setInput(blob);
        if (net_.forward().empty()) throw std::runtime_error("the bare forward gave no output");
    }

    const cv::Mat& rgb() const { return rgb_; }

private:
    cv::dnn::Net net_;
    std::vector<uint8_t> small_;
    cv::Mat rgb_;
};

// The bare calls on the picked frames. With one worker they run one after
// the other (the floor); with more, each worker thread has a network of its
// own and takes every workers-th picked frame, as the pipeline's detector
// stages deal them.
FloorResult runFloor(const Video& video, const std::vector<std::size_t>& picked, const std::string& modelPath,
                     int threads, int workers) {
    cv::setNumThreads(threads);
    FloorResult result;
    result.frames = picked.size();
    result.openCvThreads = threads;
    const double rssBefore = statusMiB("VmRSS");

    std::vector<std::unique_ptr<BareDetector>> detectors;
    for (int k = 0; k < workers; ++k) detectors.push_back(std::make_unique<BareDetector>(modelPath));
    if (!picked.empty()) {
        const FrameApi& first = video.frames[picked.front()];
        detectors.front()->prepare(first);
        result.inputDifference = cv::norm(detectors.front()->rgb(), libraryPreparedInput(first), cv::NORM_INF);
    }

    std::vector<double> prepareSeconds(static_cast<std::size_t>(workers), 0.0);
    std::vector<double> forwardSeconds(static_cast<std::size_t>(workers), 0.0);
    const auto work = [&](int k) {
        BareDetector& detector = *detectors[static_cast<std::size_t>(k)];
        for (std::size_t i = static_cast<std::size_t>(k); i < picked.size(); i += static_cast<std::size_t>(workers)) {
            const auto t0 = Clock::now();
            const cv::Mat blob = detector.prepare(video.frames[picked[i]]);
            const auto t1 = Clock::now();
            detector.forward(blob);
            prepareSeconds[static_cast<std::size_t>(k)] += secondsSince(t0, t1);
            forwardSeconds[static_cast<std::size_t>(k)] += secondsSince(t1, Clock::now());
        }
    };

    // No warm-up: the pipeline's networks pay their first inference too.
    const double cpu0 = processCpuSeconds();
    const auto wall0 = Clock::now();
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
    result.networkMiB = (statusMiB("VmRSS") - rssBefore) / workers;
    return result;
}

// ---------------------------------------------------------------------------
// The library's timing report, per run

// The report's key names carry the stream id in square brackets; the summary
// merges the streams.
std::string withoutStreamId(const std::string& key) {
    static const std::regex streamId(R"( \[cam[0-9]+\])");
    return std::regex_replace(key, streamId, "");
}

struct StepTotals {
    double totalMs = 0.0;
    uint64_t times = 0;
};

// Every key path of a QBenchmark JSON report with its total and run count,
// streams merged ("a/b/c").
void collectPaths(const json& nodes, const std::string& prefix, std::map<std::string, StepTotals>& out) {
    for (const auto& node : nodes) {
        const std::string path = prefix + withoutStreamId(node.value("name", std::string()));
        StepTotals& totals = out[path];
        totals.totalMs += node.value("total", 0.0);
        totals.times += node.value("times", uint64_t{0});
        if (node.contains("children")) collectPaths(node["children"], path + "/", out);
    }
}

std::map<std::string, StepTotals> timingSnapshot() {
    std::map<std::string, StepTotals> paths;
    const std::string text = QBenchmark::benchmarkReport(0, QBenchmark::ReportJson);
    const json report = json::parse(text, nullptr, false);
    if (report.is_discarded() || !report.is_array()) {
        std::fprintf(stderr, "pipeline_bench: the timing report is not a JSON list: %s\n", text.c_str());
        return paths;
    }
    collectPaths(report, "", paths);
    return paths;
}

// What happened between two snapshots, as a tree in the report's own form
// (name, total and avg in ms, times, percent of the run's grand total,
// children largest first).
json timingDifference(const std::map<std::string, StepTotals>& before,
                      const std::map<std::string, StepTotals>& after) {
    struct Node {
        std::string name;
        StepTotals totals;
        std::map<std::string, Node> children;
    };
    Node root;
    for (const auto& [path, totals] : after) {
        StepTotals diff = totals;
        const auto old = before.find(path);
        if (old != before.end()) {
            diff.totalMs -= old->second.totalMs;
            diff.times -= old->second.times;
        }
        if (diff.times == 0 && diff.totalMs <= 0.0) continue;
        Node* node = &root;
        std::size_t start = 0;
        while (true) {
            const std::size_t slash = path.find('/', start);
            const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            node = &node->children[part];
            node->name = part;
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        node->totals = diff;
    }
    double grand = 0.0;
    for (const auto& entry : root.children) grand += entry.second.totals.totalMs;

    std::function<json(const Node&)> toJson = [&](const Node& node) {
        std::vector<const Node*> order;
        for (const auto& entry : node.children) order.push_back(&entry.second);
        std::sort(order.begin(), order.end(),
                  [](const Node* a, const Node* b) { return a->totals.totalMs > b->totals.totalMs; });
        json list = json::array();
        for (const Node* child : order) {
            json item;
            item["name"] = child->name;
            item["total"] = std::round(child->totals.totalMs * 100.0) / 100.0;
            item["times"] = child->totals.times;
            item["avg"] = child->totals.times == 0
                              ? 0.0
                              : std::round(child->totals.totalMs / static_cast<double>(child->totals.times) * 100.0) /
                                    100.0;
            item["percent"] = grand > 0 ? std::round(child->totals.totalMs / grand * 1000.0) / 10.0 : 0.0;
            if (!child->children.empty()) item["children"] = toJson(*child);
            list.push_back(std::move(item));
        }
        return list;
    };
    return toJson(root);
}

// The report as an indented table down to `depth` levels, steps below 0.1 %
// of the run left out.
void printTiming(const json& nodes, std::size_t frames, int depth, int level = 0) {
    for (const auto& node : nodes) {
        const double percent = node.value("percent", 0.0);
        if (percent < 0.1) continue;
        const double total = node.value("total", 0.0);
        std::printf("    %*s%-*s %10.1f ms %7llu runs %9.3f ms/run %8.3f ms/frame %5.1f %%\n", 2 * level, "",
                    std::max(1, 62 - 2 * level), node.value("name", std::string()).c_str(), total,
                    static_cast<unsigned long long>(node.value("times", uint64_t{0})), node.value("avg", 0.0),
                    total / static_cast<double>(std::max<std::size_t>(frames, 1)), percent);
        if (level + 1 < depth && node.contains("children")) printTiming(node["children"], frames, depth, level + 1);
    }
}

// Runs of the key anywhere in the report.
uint64_t runsOf(const json& nodes, const std::string& key) {
    uint64_t sum = 0;
    for (const auto& node : nodes) {
        if (node.value("name", std::string()) == key) sum += node.value("times", uint64_t{0});
        if (node.contains("children")) sum += runsOf(node["children"], key);
    }
    return sum;
}

// ---------------------------------------------------------------------------
// The pipeline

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

// The stage threads of a stream with a callback, in the order startStream
// starts them.
const std::vector<std::string> kStageNames{"detector 0", "detector 1", "tracker",    "analytics",
                                           "callback",   "FPS counter", "controller"};

struct PipelineResult {
    int streams = 0;
    bool withAnalytics = false;
    bool complete = false;
    std::size_t framesArrived = 0;
    double setupSeconds = 0.0;  // AnalyticApi, addStream (network loading) and startStream
    double wallSeconds = 0.0;   // first push to the last frame at the last callback
    double cpuSeconds = 0.0;
    std::vector<double> streamSeconds;  // first push to the stream's last frame
    std::vector<double> libraryAvgFps;  // getPerformanceStats, per stream
    double baselineMiB = 0.0;          // resident before the AnalyticApi was made
    double loadedMiB = 0.0;            // with every stream added (networks loaded)
    double peakMiB = 0.0;              // peak while the streams ran
    bool peakIsRunOnly = false;        // false: the process's peak since its start
    int peakFramesHeld = 0;
    double busyCores = 0.0;            // whole machine during the run
    std::string loadBefore;
    // CPU seconds of the stage threads during the run, streams merged, in
    // the order a frame passes them; then the process's other threads.
    std::vector<std::pair<std::string, double>> stageCpuSeconds;
    // CPU seconds of each analytic's thread during the run (streams merged),
    // in the order of the configuration; empty without analytics.
    std::vector<double> analyticCpuSeconds;
    std::size_t analyticThreads = 0;  // analytic threads told apart (one per analytic and stream)
    // Voluntary context switches during the run, streams merged: of the
    // stage threads (kStageNames), of the analytics stage's hand-over thread
    // alone (one of them) and of the analytics' own threads.
    double stageSwitches = 0.0;
    double handOverSwitches = 0.0;
    double analyticSwitches = 0.0;
    json timing;
};

// The analytics stage of a run: its own thread (which hands the frames to
// the first analytic) and every analytic's thread, in CPU seconds.
double analyticsStageSeconds(const PipelineResult& run) {
    double seconds = 0.0;
    for (const auto& [stage, stageSeconds] : run.stageCpuSeconds) {
        if (stage == "analytics") seconds += stageSeconds;
    }
    for (double analytic : run.analyticCpuSeconds) seconds += analytic;
    return seconds;
}

// With a configuration, its calibration and every analytic it lists are
// added to every stream (after startStream, so that each analytic's thread
// can be told apart); without, the rough calibration of videoCalibration.
PipelineResult runPipeline(const Video& video, int streams, const std::string& networksFolder,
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
            // id) is the new analytic's, the second its predecessor's. Threads
            // that do not fit this count with the process's other threads.
            const std::size_t count = analytics ? analytics->analytics.size() : 0;
            std::vector<int> memberThread(count, -1);
            for (std::size_t a = 0; a < count; ++a) {
                const auto& params = analytics->analytics[a].params;
                const auto beforeAnalytic = threadCpuSeconds();
                if (!api.addAnalytic(id, params)) {
                    throw std::runtime_error("the library does not know the analytic " + params.analyticId);
                }
                const std::vector<int> analyticStarted = newThreads(beforeAnalytic);  // ascending ids
                if (a == 0 && analyticStarted.size() == 1) {
                    memberThread[0] = analyticStarted[0];
                } else if (a > 0 && analyticStarted.size() == 2) {
                    memberThread[a] = analyticStarted[0];
                    memberThread[a - 1] = analyticStarted[1];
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

// ---------------------------------------------------------------------------
// Output

void printRule() {
    std::printf("-----------------------------------------------------------------------------------------------"
                "---------------------\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Options> parsed;
    try {
        parsed = parseOptions(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pipeline_bench: %s\n", e.what());
        return 2;
    }
    if (!parsed) return 0;
    const Options options = *parsed;

    try {
        const int online = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
        const int cores = usableCores();
        const std::string loadAtStart = loadAverage();
        const CpuTicks startTicks = machineTicks();
        const double startCpu = processCpuSeconds();
        const auto start = Clock::now();

        const an::bench::ModelChoice detector = an::bench::chooseDetectorModel(true);
        const std::string classifier = an::bench::generatedModelPath(Controller::kVehicleTypeModelName);
        if (classifier.empty()) {
            throw std::runtime_error(std::string("the generated vehicle-type classifier ") +
                                     Controller::kVehicleTypeModelName +
                                     ".onnx is missing in " AN_TEST_MODELS_DIR
                                     " (configure with AN_BUILD_TESTS=ON and build the target an_test_models)");
        }
        an::bench::EncryptedNetworks networks;
        networks.add(detector.path, Controller::kDetectorModelName);
        networks.add(classifier, Controller::kVehicleTypeModelName);
        // The classifiers some analytics load: the tests' generated stand-ins,
        // which cost next to nothing (the demo's own classifiers are measured
        // by classifier_bench).
        for (const char* name : {an::core::kSterileAreaModelName, an::core::kLostCargoModelName,
                                 an::core::kVehicleStopModelName}) {
            const std::string path = an::bench::generatedModelPath(name);
            if (!path.empty()) networks.add(path, name);
        }

        const std::string videoPath =
            options.video.empty() ? an::bench::assetsDir() + "/videos/person-bicycle-car-detection.mp4" : options.video;
        const Video video = decodeVideo(videoPath, options.fullHd, options.frameLimit);
        const std::vector<std::size_t> picked = pickedFrames(video.timestampsMs);

        // The analytics: the configuration's, with its zones and calibration
        // moved from the video's own size onto the frames run.
        std::optional<an::host::HostConfig> analytics;
        const std::string configPath = options.config.empty() ? std::string(AN_DEMO_CONFIG) : options.config;
        if (options.analytics) {
            analytics = an::host::loadConfigFile(configPath);
            an::host::rescaleFrameSize(*analytics, video.sourceCols, video.sourceRows, video.cols, video.rows);
            if (analytics->analytics.empty()) throw std::runtime_error("the configuration lists no analytic");
        }
        const double frameMiB = static_cast<double>(video.frames.front().buffers[0].size()) / (1024.0 * 1024.0);

        std::printf("pipeline_bench: %s\n", detector.description.c_str());
        std::printf("video: %s, %dx%d decoded, run at %dx%d NV12 (%.2f MiB a frame); %zu frames, %.1f s of video; "
                    "%zu picked for inference\n",
                    videoPath.c_str(), video.sourceCols, video.sourceRows, video.cols, video.rows, frameMiB,
                    video.frames.size(), video.seconds, picked.size());
        std::printf("cores: %d usable (affinity %s; pin with taskset), %d online; load average at start %s\n", cores,
                    affinityList().c_str(), online, loadAtStart.c_str());
        if (analytics) {
            std::printf("analytics: %zu from %s on every stream (zones drawn for %dx%d, scaled to %dx%d):",
                        analytics->analytics.size(), configPath.c_str(), video.sourceCols, video.sourceRows,
                        video.cols, video.rows);
            for (const auto& analytic : analytics->analytics) std::printf(" %s", analytic.kind.c_str());
            std::printf("\n");
        }
        std::printf("resident with the decoded video: %.0f MiB\n", statusMiB("VmRSS"));
        std::fflush(stdout);

        // Rounds of the floor and every pipeline run; the fastest of each kind
        // counts.
        const std::size_t frames = video.frames.size();
        std::vector<int> counts;
        for (const int streams : options.streams) {
            if (std::find(counts.begin(), counts.end(), streams) == counts.end()) counts.push_back(streams);
        }
        std::vector<FloorResult> floors;
        std::vector<FloorResult> pairedFloors;  // the bare calls dealt to as many threads as detector stages
        std::map<int, std::vector<PipelineResult>> pipelines;
        std::map<int, std::vector<PipelineResult>> analyticPipelines;  // the same with the analytics
        for (int round = 1; round <= options.repeat; ++round) {
            floors.push_back(runFloor(video, picked, detector.path, options.threads, 1));
            const double floorSeconds = floors.back().wallSeconds;
            pairedFloors.push_back(runFloor(video, picked, detector.path, options.threads, Controller::kDetectorCount));
            std::printf("round %d: floor %.2f s, the same on %d threads %.2f s\n", round, floorSeconds,
                        Controller::kDetectorCount, pairedFloors.back().wallSeconds);
            std::fflush(stdout);
            for (const int streams : counts) {
                const auto timeout =
                    std::chrono::seconds(120 + static_cast<long>(20.0 * floorSeconds * streams));
                if (analytics) {
                    // The run without analytics keeps the configuration's
                    // calibration, so that the analytics are the only change.
                    an::host::HostConfig bare = *analytics;
                    bare.analytics.clear();
                    pipelines[streams].push_back(runPipeline(video, streams, networks.networksFolder(), timeout, &bare));
                    analyticPipelines[streams].push_back(
                        runPipeline(video, streams, networks.networksFolder(), timeout, &*analytics));
                } else {
                    pipelines[streams].push_back(
                        runPipeline(video, streams, networks.networksFolder(), timeout, nullptr));
                }
                const PipelineResult& run = pipelines[streams].back();
                std::printf("round %d: %d stream%s %.2f s, overhead %.3f, / %d-thread loop %.3f, machine %.1f cores "
                            "busy%s\n",
                            round, streams, streams == 1 ? "" : "s", run.wallSeconds,
                            run.wallSeconds / (floorSeconds * streams), Controller::kDetectorCount,
                            run.wallSeconds / (pairedFloors.back().wallSeconds * streams), run.busyCores,
                            run.complete ? "" : " (INCOMPLETE)");
                if (!run.complete) {
                    std::printf("  only %zu of %zu frames arrived within %lld s\n", run.framesArrived,
                                frames * static_cast<std::size_t>(streams), static_cast<long long>(timeout.count()));
                }
                if (analytics) {
                    const PipelineResult& with = analyticPipelines[streams].back();
                    std::printf("round %d: %d stream%s with the analytics %.2f s, overhead %.3f, analytics %.3f ms CPU "
                                "per frame and stream%s\n",
                                round, streams, streams == 1 ? "" : "s", with.wallSeconds,
                                with.wallSeconds / (floorSeconds * streams),
                                1e3 * analyticsStageSeconds(with) / (static_cast<double>(frames) * streams),
                                with.complete ? "" : " (INCOMPLETE)");
                }
                std::fflush(stdout);
            }
        }
        const auto fastest = [](const std::vector<FloorResult>& list) {
            return *std::min_element(list.begin(), list.end(), [](const FloorResult& a, const FloorResult& b) {
                return a.wallSeconds < b.wallSeconds;
            });
        };
        const FloorResult floor = fastest(floors);
        const FloorResult paired = fastest(pairedFloors);
        const auto fastestRun = [](const std::vector<PipelineResult>& list) {
            return *std::min_element(list.begin(), list.end(), [](const PipelineResult& a, const PipelineResult& b) {
                // A complete run beats an incomplete one.
                if (a.complete != b.complete) return a.complete;
                return a.wallSeconds < b.wallSeconds;
            });
        };
        std::vector<PipelineResult> runs;
        std::vector<PipelineResult> analyticRuns;  // with the analytics, per stream count
        for (const int streams : counts) {
            runs.push_back(fastestRun(pipelines[streams]));
            if (analytics) analyticRuns.push_back(fastestRun(analyticPipelines[streams]));
        }
        const auto medianOf = [](std::vector<double> values) {
            if (values.empty()) return 0.0;
            std::sort(values.begin(), values.end());
            const std::size_t n = values.size();
            return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
        };
        // CPU ms per frame and stream of a run's analytics stage, or of one
        // analytic (index), as the median over the rounds.
        const auto analyticsMs = [&](int streams, std::optional<std::size_t> index) {
            std::vector<double> values;
            for (const PipelineResult& run : analyticPipelines[streams]) {
                if (!run.complete) continue;
                const double seconds = index ? run.analyticCpuSeconds[*index] : analyticsStageSeconds(run);
                values.push_back(1e3 * seconds / (static_cast<double>(frames) * streams));
            }
            return medianOf(values);
        };
        // Wall time without the analytics over wall time with them, within
        // each round: the real-time factor with the analytics relative to
        // without (1 = unchanged).
        const auto rtfRatio = [&](int streams) {
            std::vector<double> values;
            const auto& without = pipelines[streams];
            const auto& with = analyticPipelines[streams];
            for (std::size_t r = 0; r < std::min(without.size(), with.size()); ++r) {
                if (without[r].complete && with[r].complete) {
                    values.push_back(without[r].wallSeconds / with[r].wallSeconds);
                }
            }
            return medianOf(values);
        };
        const double floorMsPerFrame = 1e3 * floor.cpuSeconds / static_cast<double>(frames);

        printRule();
        std::printf("floor: bare NV12Scale + NV12ToRAW + blobFromImage + Net::forward on the %zu picked frames, "
                    "sequential, cv::setNumThreads(%d)%s\n",
                    floor.frames, floor.openCvThreads, options.repeat > 1 ? " (fastest round)" : "");
        std::printf("  wall %.2f s (prepare %.2f ms + forward %.2f ms per picked frame), CPU %.2f s = %.2f ms per "
                    "video frame; real-time factor %.2f\n",
                    floor.wallSeconds, 1e3 * floor.prepareSeconds / std::max<std::size_t>(floor.frames, 1),
                    1e3 * floor.forwardSeconds / std::max<std::size_t>(floor.frames, 1), floor.cpuSeconds,
                    1e3 * floor.cpuSeconds / static_cast<double>(frames), video.seconds / floor.wallSeconds);
        std::printf("  one network takes %.0f MiB resident once it has run; the floor's input differs from the "
                    "library's by at most %.0f (0..255)\n",
                    floor.networkMiB, floor.inputDifference);
        std::printf("the same bare calls dealt to %d threads, one network each (as the detector stages deal the "
                    "picked frames):\n  wall %.2f s, CPU %.2f s (%.3f x the floor's CPU: what running networks side "
                    "by side costs on this machine)\n",
                    Controller::kDetectorCount, paired.wallSeconds, paired.cpuSeconds,
                    paired.cpuSeconds / floor.cpuSeconds);

        printRule();
        std::printf("pipeline through AnalyticApi, %dx%d NV12, default queue capacities (%d, detector %d), %d usable "
                    "cores%s\n",
                    video.cols, video.rows, an::v1::AnalyticsApiSettings{}.queueCapacity,
                    an::v1::AnalyticsApiSettings{}.detectorQueueCapacity, cores,
                    options.repeat > 1 ? " (fastest round of each)" : "");
        // Within a round the floor and the pipeline ran close together, under
        // much the same outside load: the median of the rounds' ratios.
        const auto medianRatio = [&](int streams, bool pairedLoop) {
            const auto& list = pipelines[streams];
            std::vector<double> ratios;
            for (std::size_t r = 0; r < list.size(); ++r) {
                if (!list[r].complete) continue;
                const double reference = pairedLoop ? pairedFloors[r].wallSeconds : floors[r].wallSeconds;
                ratios.push_back(list[r].wallSeconds / (reference * streams));
            }
            if (ratios.empty()) return 0.0;
            std::sort(ratios.begin(), ratios.end());
            const std::size_t n = ratios.size();
            return n % 2 == 1 ? ratios[n / 2] : 0.5 * (ratios[n / 2 - 1] + ratios[n / 2]);
        };
        std::printf("%7s %9s %8s %9s %9s %9s %9s %10s %7s %10s\n", "streams", "wall s", "RTF", "agg fps",
                    "overhead", "(median)", "/ 2-thr", "CPU ms/fr", "busy", "lib fps");
        for (const PipelineResult& run : runs) {
            const double total = static_cast<double>(frames) * run.streams;
            double libFps = 0.0;
            for (double fps : run.libraryAvgFps) libFps += fps;
            std::printf("%7d %9.2f %8.2f %9.2f %9.3f %9.3f %9.3f %10.2f %7.1f %10.2f%s\n", run.streams,
                        run.wallSeconds, video.seconds * run.streams / run.wallSeconds, total / run.wallSeconds,
                        run.wallSeconds / (floor.wallSeconds * run.streams), medianRatio(run.streams, false),
                        medianRatio(run.streams, true), 1e3 * run.cpuSeconds / total, run.busyCores, libFps,
                        run.complete ? "" : "  INCOMPLETE");
        }
        std::printf("\n%7s %9s %10s %10s %10s %9s %10s\n", "streams", "setup s", "base MiB", "+loaded", "+peak",
                    "held fr", "held MiB");
        for (const PipelineResult& run : runs) {
            std::printf("%7d %9.2f %10.0f %10.0f %10.0f %9d %10.0f\n", run.streams, run.setupSeconds, run.baselineMiB,
                        run.loadedMiB - run.baselineMiB, run.peakMiB - run.baselineMiB, run.peakFramesHeld,
                        run.peakFramesHeld * frameMiB);
        }
        std::printf("  RTF: video seconds processed per wall second, all streams together; agg fps: frames per wall "
                    "second, all streams;\n"
                    "  overhead: pipeline wall time / (streams x floor wall time), fastest runs; (median): the median "
                    "over the rounds of\n"
                    "  the same ratio within a round; / 2-thr: the median ratio to the bare calls on %d threads; "
                    "CPU ms/fr: process CPU\n"
                    "  time per frame and stream; busy: cores the whole machine kept busy during the run (this "
                    "process and others);\n"
                    "  lib fps: the library's own avgFps (getPerformanceStats), summed over the streams.\n"
                    "  setup: AnalyticApi, addStream (networks loaded) and startStream; base: resident before the "
                    "AnalyticApi, with the\n"
                    "  decoded video; +loaded: after addStream; +peak: peak resident during the run over base%s;\n"
                    "  held fr: most host frames the library held at once; held MiB: what they take where the host "
                    "decodes every frame\n"
                    "  into a buffer of its own (here they share the decoded video, so +peak does not hold them)\n",
                    Controller::kDetectorCount,
                    runs.empty() || runs.front().peakIsRunOnly ? "" : " (the process's peak: it could not be reset)");

        // Voluntary context switches per frame and stream: a stage thread
        // sleeps and wakes at least once per frame it handles; more than that
        // is waking with nothing to do.
        std::printf("\nvoluntary context switches per frame and stream (median of the rounds):\n%7s %14s %12s",
                    "streams", "stage threads", "per thread");
        if (analytics) {
            std::printf(" %16s %12s %14s %12s", "with analytics", "all threads", "the analytics", "per thread");
        }
        std::printf("\n");
        const std::size_t analyticCount = analytics ? analytics->analytics.size() : 0;
        const auto switchesPerFrame = [&](const std::vector<PipelineResult>& list, int streams,
                                          double (*of)(const PipelineResult&)) {
            std::vector<double> values;
            for (const PipelineResult& run : list) {
                if (run.complete) values.push_back(of(run) / (static_cast<double>(frames) * streams));
            }
            return medianOf(values);
        };
        for (const int streams : counts) {
            const double stages = switchesPerFrame(pipelines[streams], streams,
                                                   [](const PipelineResult& r) { return r.stageSwitches; });
            std::printf("%7d %14.1f %12.2f", streams, stages, stages / static_cast<double>(kStageNames.size()));
            if (analytics) {
                const auto& with = analyticPipelines[streams];
                const double all = switchesPerFrame(
                    with, streams, [](const PipelineResult& r) { return r.stageSwitches + r.analyticSwitches; });
                const double theAnalytics = switchesPerFrame(
                    with, streams, [](const PipelineResult& r) { return r.handOverSwitches + r.analyticSwitches; });
                std::printf(" %16s %12.1f %14.1f %12.2f", "", all, theAnalytics,
                            theAnalytics / static_cast<double>(analyticCount + 1));
            }
            std::printf("\n");
        }
        std::printf("  stage threads: the %zu of a stream (%s); the analytics: every analytic's thread and the "
                    "analytics\n  stage's hand-over thread (%zu per stream); from voluntary_ctxt_switches of "
                    "/proc/self/task/*/status\n",
                    kStageNames.size(), "detector 0 and 1, tracker, analytics, callback, FPS counter, controller",
                    analyticCount + 1);

        if (analytics) {
            printRule();
            std::printf("analytics: the %zu of %s on every stream, against the detector floor's %.2f ms CPU per "
                        "video frame\n(goal: all together under 5 %% of it; CPU ms per frame and stream, median of "
                        "the rounds; RTF with / without: median of the rounds' ratios, 1 = unchanged)\n",
                        analytics->analytics.size(), configPath.c_str(), floorMsPerFrame);
            std::printf("%7s %12s %12s %14s %14s %12s\n", "streams", "RTF without", "RTF with", "with / without",
                        "analytics ms", "% of floor");
            for (std::size_t i = 0; i < runs.size(); ++i) {
                const int streams = runs[i].streams;
                const double ms = analyticsMs(streams, std::nullopt);
                std::printf("%7d %12.2f %12.2f %14.3f %14.3f %11.2f%%%s\n", streams,
                            video.seconds * streams / runs[i].wallSeconds,
                            video.seconds * streams / analyticRuns[i].wallSeconds, rtfRatio(streams), ms,
                            100.0 * ms / floorMsPerFrame, analyticRuns[i].complete ? "" : "  INCOMPLETE");
            }
            for (const PipelineResult& run : analyticRuns) {
                const std::size_t expected = analytics->analytics.size() * static_cast<std::size_t>(run.streams);
                if (run.analyticThreads != expected) {
                    std::printf("(%d stream%s: %zu of the %zu analytic threads told apart; the others count as other "
                                "threads)\n",
                                run.streams, run.streams == 1 ? "" : "s", run.analyticThreads, expected);
                }
            }
            std::printf("\nby analytic (its own thread; the analytics stage's hand-over thread apart), CPU ms per "
                        "frame and stream / %% of the floor:\n%-28s %-22s", "id", "kind");
            for (const int streams : counts) std::printf(" %9d str %7s", streams, "");
            std::printf("\n");
            const auto handOverMs = [&](int streams) {
                std::vector<double> values;
                for (const PipelineResult& run : analyticPipelines[streams]) {
                    if (!run.complete) continue;
                    double seconds = 0.0;
                    for (const auto& [stage, stageSeconds] : run.stageCpuSeconds) {
                        if (stage == "analytics") seconds += stageSeconds;
                    }
                    values.push_back(1e3 * seconds / (static_cast<double>(frames) * streams));
                }
                return medianOf(values);
            };
            for (std::size_t a = 0; a < analytics->analytics.size(); ++a) {
                std::printf("%-28s %-22s", analytics->analytics[a].params.analyticId.c_str(),
                            analytics->analytics[a].kind.c_str());
                for (const int streams : counts) {
                    const double ms = analyticsMs(streams, a);
                    std::printf(" %9.3f ms %6.2f%%", ms, 100.0 * ms / floorMsPerFrame);
                }
                std::printf("\n");
            }
            std::printf("%-28s %-22s", "(hand-over thread)", "");
            for (const int streams : counts) {
                const double ms = handOverMs(streams);
                std::printf(" %9.3f ms %6.2f%%", ms, 100.0 * ms / floorMsPerFrame);
            }
            std::printf("\n");
        }

        std::vector<PipelineResult> reported = runs;
        reported.insert(reported.end(), analyticRuns.begin(), analyticRuns.end());
        for (const PipelineResult& run : reported) {
            printRule();
            std::printf("library timing report (QBenchmark), %d stream%s%s, %zu frames (streams merged; steps of at "
                        "least 0.1 %%):\n",
                        run.streams, run.streams == 1 ? "" : "s", run.withAnalytics ? " with the analytics" : "",
                        frames * static_cast<std::size_t>(run.streams));
            printTiming(run.timing, frames * static_cast<std::size_t>(run.streams), 4);
            if (!run.stageCpuSeconds.empty()) {
                std::printf("  CPU s by thread:");
                double detectors = 0.0;
                for (const auto& [stage, seconds] : run.stageCpuSeconds) {
                    std::printf(" %s %.2f;", stage.c_str(), seconds);
                    if (stage.rfind("detector", 0) == 0) detectors += seconds;
                }
                std::printf("\n  the detector threads took %.2f s CPU: %.3f x the floor's %.2f s, %.3f x the %d-thread "
                            "bare loop's %.2f s for the same frames\n",
                            detectors, detectors / (floor.cpuSeconds * run.streams), floor.cpuSeconds * run.streams,
                            detectors / (paired.cpuSeconds * run.streams), Controller::kDetectorCount,
                            paired.cpuSeconds * run.streams);
            }
            std::printf("  detector inferences: %llu (the pick rule gives %zu)\n",
                        static_cast<unsigned long long>(runsOf(run.timing, "VinoDetectorKT")),
                        picked.size() * static_cast<std::size_t>(run.streams));
        }
        printRule();
        std::printf("whole run: %.1f s, this process %.1f s CPU, the machine kept %.1f of %d cores busy; load "
                    "average at start %s, at end %s\n",
                    secondsSince(start), processCpuSeconds() - startCpu,
                    busyCores(startTicks, machineTicks(), online), online, loadAtStart.c_str(),
                    loadAverage().c_str());

        if (!options.report.empty()) {
            json report;
            report["detector"] = detector.description;
            report["video"] = {{"path", videoPath},
                               {"cols", video.cols},
                               {"rows", video.rows},
                               {"format", "NV12"},
                               {"frames", frames},
                               {"seconds", video.seconds},
                               {"picked", picked.size()}};
            report["machine"] = {{"usableCores", cores},
                                 {"affinity", affinityList()},
                                 {"onlineCores", online},
                                 {"loadAverageAtStart", loadAtStart}};
            report["floor"] = {{"frames", floor.frames},
                               {"openCvThreads", floor.openCvThreads},
                               {"wallSeconds", floor.wallSeconds},
                               {"cpuSeconds", floor.cpuSeconds},
                               {"prepareSeconds", floor.prepareSeconds},
                               {"forwardSeconds", floor.forwardSeconds},
                               {"inputDifference", floor.inputDifference},
                               {"networkMiB", floor.networkMiB}};
            json floorWalls = json::array();
            for (const FloorResult& f : floors) floorWalls.push_back(f.wallSeconds);
            report["floorRounds"] = floorWalls;
            report["pairedFloor"] = {{"threads", Controller::kDetectorCount},
                                     {"wallSeconds", paired.wallSeconds},
                                     {"cpuSeconds", paired.cpuSeconds}};
            report["repeat"] = options.repeat;
            json list = json::array();
            for (const PipelineResult& run : runs) {
                const double total = static_cast<double>(frames) * run.streams;
                list.push_back({{"streams", run.streams},
                                {"complete", run.complete},
                                {"framesArrived", run.framesArrived},
                                {"wallSeconds", run.wallSeconds},
                                {"streamSeconds", run.streamSeconds},
                                {"realTimeFactor", video.seconds * run.streams / run.wallSeconds},
                                {"framesPerSecond", total / run.wallSeconds},
                                {"overheadRatio", run.wallSeconds / (floor.wallSeconds * run.streams)},
                                {"overheadRatioMedian", medianRatio(run.streams, false)},
                                {"ratioToPairedLoopMedian", medianRatio(run.streams, true)},
                                {"cpuMsPerFrame", 1e3 * run.cpuSeconds / total},
                                {"voluntarySwitchesPerFrame", {{"stageThreads", run.stageSwitches / total},
                                                               {"analyticsHandOverThread", run.handOverSwitches / total},
                                                               {"analyticThreads", run.analyticSwitches / total}}},
                                {"setupSeconds", run.setupSeconds},
                                {"baselineMiB", run.baselineMiB},
                                {"loadedMiB", run.loadedMiB},
                                {"peakMiB", run.peakMiB},
                                {"peakIsRunOnly", run.peakIsRunOnly},
                                {"peakFramesHeld", run.peakFramesHeld},
                                {"busyCores", run.busyCores},
                                {"loadAverageBefore", run.loadBefore},
                                {"libraryAvgFps", run.libraryAvgFps},
                                {"stageCpuSeconds", run.stageCpuSeconds},
                                {"qbenchmark", run.timing}});
            }
            report["pipeline"] = std::move(list);
            if (analytics) {
                json byStreams = json::array();
                for (std::size_t i = 0; i < analyticRuns.size(); ++i) {
                    const PipelineResult& run = analyticRuns[i];
                    json perAnalytic = json::array();
                    for (std::size_t a = 0; a < analytics->analytics.size(); ++a) {
                        perAnalytic.push_back({{"id", analytics->analytics[a].params.analyticId},
                                               {"kind", analytics->analytics[a].kind},
                                               {"cpuMsPerFrame", analyticsMs(run.streams, a)}});
                    }
                    const double ms = analyticsMs(run.streams, std::nullopt);
                    byStreams.push_back({{"streams", run.streams},
                                         {"complete", run.complete},
                                         {"wallSeconds", run.wallSeconds},
                                         {"realTimeFactor", video.seconds * run.streams / run.wallSeconds},
                                         {"realTimeFactorWithout", video.seconds * run.streams / runs[i].wallSeconds},
                                         {"rtfRatioMedian", rtfRatio(run.streams)},
                                         {"analyticsCpuMsPerFrame", ms},
                                         {"percentOfFloor", 100.0 * ms / floorMsPerFrame},
                                         {"analytics", perAnalytic},
                                         {"stageCpuSeconds", run.stageCpuSeconds},
                                         {"qbenchmark", run.timing}});
                }
                report["analytics"] = {{"config", configPath},
                                       {"floorCpuMsPerFrame", floorMsPerFrame},
                                       {"runs", byStreams}};
            }
            std::ofstream out(options.report);
            out << report.dump(1) << "\n";
            if (!out) throw std::runtime_error("cannot write the report " + options.report);
            std::printf("report written to %s\n", options.report.c_str());
        }
        for (const PipelineResult& run : reported) {
            if (!run.complete) return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pipeline_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
