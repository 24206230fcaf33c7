// minimal-host: the smallest host of the installed library. It adds one
// stream with a statistics analytic over the whole picture, pushes every
// frame of a video into it, and prints the events it gets back, and every N
// frames how many came back and on how many the tracker followed vehicles.
// The stream has no ground calibration (that is the camera's own), so the
// statistics reports list no lane: they show the analytic at work, not
// vehicle counts or speeds.
//
//   minimal-host NETWORKS_FOLDER VIDEO [LINE_EVERY_N_FRAMES]
//
// NETWORKS_FOLDER holds the networks encrypted with an-model-tool: the pairs
// openvino/<name>.xml.enc and openvino/<name>.bin.enc (onnx/<name>.onnx.enc
// for a library built without OpenVINO); AN_MODEL_KEY_FILE names the file of
// their key. Exits 0 when every frame pushed came back through the stream's
// callback. The events go to standard output; the library's log lines,
// warnings and worse, to standard error.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <roadanalytics/api/analytic_api.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace {

const char* const kStreamId = "camera-1";

// Frames handed back by the stream's callback, one per pushed frame.
class ReturnedFrames {
public:
    void add(const an::v1::FrameResult& result) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++count_;
            if (!result.tracks.empty()) ++withVehicles_;
        }
        changed_.notify_all();
    }
    // "<n> returned (<m> with vehicles)"
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::to_string(count_) + " returned (" + std::to_string(withVehicles_) + " with vehicles)";
    }
    // False when fewer than `expected` came back within the time-out.
    bool waitFor(uint64_t expected, std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_ >= expected; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t count_ = 0;
    uint64_t withVehicles_ = 0;
};

// A packed BGR copy of a decoded picture, with the stream's metadata.
std::shared_ptr<an::v1::FrameApi> toFrame(const cv::Mat& picture, uint64_t frameNum, uint64_t timestampMs) {
    cv::Mat bgr;
    if (picture.channels() == 1) {
        cv::cvtColor(picture, bgr, cv::COLOR_GRAY2BGR);
    } else if (picture.channels() == 4) {
        cv::cvtColor(picture, bgr, cv::COLOR_BGRA2BGR);
    } else {
        bgr = picture;
    }
    auto frame = std::make_shared<an::v1::FrameApi>(bgr.cols, bgr.rows, an::v1::ImageFormat::BGR);
    bgr.copyTo(cv::Mat(bgr.rows, bgr.cols, CV_8UC3, frame->planes[0], static_cast<size_t>(frame->strides[0])));
    frame->setMetadata(kStreamId, frameNum, 0, timestampMs, "");
    return frame;
}

void printEvent(const an::v1::AnalyticEvent& event) {
    std::cout << "event " << an::v1::analyticEventTypeToStr(event.type)
              << (event.state == an::v1::kEventStateEnd ? " end" : " begin") << " analytic=" << event.analyticId
              << " frame=" << event.frameNum << " timestampMs=" << event.timestampMs;
    for (const auto& zone : event.zones) {
        std::cout << " zone=" << zone.zoneId << " vehicles=" << zone.values[an::v1::kZoneVehicleCount];
    }
    if (event.zones.empty()) std::cout << " zones=none";
    std::cout << "\n";
}

// "minimal-host: <n> frames pushed, <n> returned (<m> with vehicles), <k> events"
void printProgress(uint64_t pushed, ReturnedFrames& returned, uint64_t events) {
    std::cout << "minimal-host: " << pushed << (pushed == 1 ? " frame" : " frames") << " pushed, " << returned.text()
              << ", " << events << (events == 1 ? " event" : " events") << "\n";
}

// Prints the events waiting in the queue; the number printed.
uint64_t drainEvents(an::v1::EventOutputQueue& events) {
    uint64_t printed = 0;
    while (auto event = events.popWithTimeout(0)) {
        if (*event) printEvent(**event);
        ++printed;
    }
    return printed;
}

int run(const std::string& networks, const std::string& videoPath, uint64_t lineEvery) {
    cv::VideoCapture video(videoPath);
    cv::Mat picture;
    if (!video.isOpened() || !video.read(picture) || picture.empty()) {
        std::cerr << "minimal-host: cannot read a frame of " << videoPath << "\n";
        return 1;
    }
    double fps = video.get(cv::CAP_PROP_FPS);
    if (!(fps > 0.0)) fps = 25.0;

    // The library logs through spdlog's registry, by default to standard
    // output; its named loggers take the default logger's sinks when they
    // are made, so this comes before the AnalyticApi.
    spdlog::set_default_logger(spdlog::stderr_color_mt("host"));
    spdlog::set_level(spdlog::level::warn);

    an::v1::AnalyticsApiSettings settings;
    settings.networksFolderPath = networks;
    an::v1::AnalyticApi api(settings);

    ReturnedFrames returned;
    api.addStream(kStreamId, an::v1::StreamSettings{},
                  [&returned](an::v1::FrameResult result) { returned.add(result); });

    // A statistics report over the whole picture every second of video. A
    // lane is listed in it, with its vehicle count and mean speed, only once
    // a car gave it a ground speed, and without a calibration
    // (StreamSettings::calibration) none is measured: here every report
    // lists no lane ("zones=none"). For counts, give the stream the camera's
    // calibration (README, "The analytics and their parameters").
    const float w = static_cast<float>(picture.cols);
    const float h = static_cast<float>(picture.rows);
    an::v1::RoadLane lane;
    lane.id = "whole-picture";
    lane.points = {{0.0f, 0.0f}, {w, 0.0f}, {w, h}, {0.0f, h}};
    an::v1::AnalyticParams statistics;
    statistics.analyticId = "counts";
    statistics.statistics = std::make_unique<an::v1::StatisticsSettings>(std::vector<an::v1::RoadLane>{lane}, 1.0);
    if (!api.addAnalytic(kStreamId, statistics)) {
        std::cerr << "minimal-host: the library refused the statistics analytic\n";
        return 1;
    }
    api.startStream(kStreamId);

    const auto input = api.getInputQueue(kStreamId);
    const auto events = api.getEventQueue();
    uint64_t pushed = 0;
    uint64_t eventCount = 0;
    do {
        const auto timestampMs = static_cast<uint64_t>(static_cast<double>(pushed) * 1000.0 / fps);
        // The input queue is bounded: a full queue holds the host back.
        input->pushBlocking(toFrame(picture, pushed, timestampMs));
        ++pushed;
        eventCount += drainEvents(*events);
        if (pushed % lineEvery == 0) {
            printProgress(pushed, returned, eventCount);
        }
    } while (video.read(picture) && !picture.empty());

    const bool allBack = returned.waitFor(pushed, std::chrono::seconds(60));
    api.removeStream(kStreamId);  // joins the stream's threads: every event is queued now
    eventCount += drainEvents(*events);
    printProgress(pushed, returned, eventCount);
    if (!allBack) {
        std::cerr << "minimal-host: not every frame came back within 60 s\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: minimal-host NETWORKS_FOLDER VIDEO [LINE_EVERY_N_FRAMES]\n";
        return 2;
    }
    uint64_t lineEvery = 50;
    if (argc == 4) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(argv[3], &end, 10);
        if (end == argv[3] || *end != '\0' || value == 0) {
            std::cerr << "minimal-host: LINE_EVERY_N_FRAMES must be a whole number above 0\n";
            return 2;
        }
        lineEvery = value;
    }
    try {
        return run(argv[1], argv[2], lineEvery);
    } catch (const std::exception& e) {
        std::cerr << "minimal-host: " << e.what() << "\n";
        return 1;
    }
}
