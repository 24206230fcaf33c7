#pragma once

// A host's view of the library for the tests: settings over the generated
// test models, camera-like frames in the host's formats, and a callback that
// records what it receives.

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "api/analytic_api.h"
#include "support/sync.h"
#include "support/synthetic_images.h"
#include "support/test_models.h"
#include "support/test_support.h"

namespace an::test {

inline an::v1::AnalyticsApiSettings apiSettings(int32_t queueCapacity = 8, int32_t detectorQueueCapacity = 2) {
    an::v1::AnalyticsApiSettings settings;
    settings.networksFolderPath = TestModels::get().networksFolder();
    settings.queueCapacity = queueCapacity;
    settings.detectorQueueCapacity = detectorQueueCapacity;
    return settings;
}

// Frame i of a scene: the test car on black, moving 4 pixels to the right
// per frame (100 pixels per second at 25 frames per second), in the given
// format.
inline std::shared_ptr<an::v1::FrameApi> sceneFrame(const std::string& streamId, uint64_t i,
                                                   an::v1::ImageFormat format, int cols = 320, int rows = 176) {
    static const cv::Mat car = testCar();
    cv::Mat bgr(rows, cols, CV_8UC3, cv::Scalar(0, 0, 0));
    pasteClipped(car, cv::Point(16 + 4 * static_cast<int>(i % 50), rows / 3), bgr);
    auto frame = std::make_shared<an::v1::FrameApi>(cols, rows, format);
    using F = an::v1::ImageFormat;
    if (format == F::BGR) {
        for (int y = 0; y < rows; ++y) {
            std::memcpy(frame->planes[0] + static_cast<std::ptrdiff_t>(y) * frame->strides[0], bgr.ptr(y),
                        static_cast<std::size_t>(cols) * 3);
        }
    } else {
        cv::Mat i420;
        cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
        const uint8_t* y = i420.ptr();
        const uint8_t* u = y + cols * rows;
        const uint8_t* v = u + (cols / 2) * (rows / 2);
        // The black background goes below the black level of limited-range
        // YUV, so that every converter's rounding gives exact black: the
        // test detector's box (from image moments) is not pulled by a faint
        // background.
        for (std::size_t k = 0; k < static_cast<std::size_t>(cols) * rows; ++k) {
            frame->planes[0][k] = y[k] <= 16 ? 0 : y[k];
        }
        const std::size_t chroma = static_cast<std::size_t>(cols / 2) * (rows / 2);
        if (format == F::NV12) {
            for (std::size_t k = 0; k < chroma; ++k) {
                frame->planes[1][2 * k] = u[k];
                frame->planes[1][2 * k + 1] = v[k];
            }
        } else {
            std::memcpy(frame->planes[1], u, chroma);
            std::memcpy(frame->planes[2], v, chroma);
        }
    }
    frame->setMetadata(streamId, i, 1, 1000 + 40 * i, "cam");
    return frame;
}

// What a stream's callback received.
class ResultRecorder {
public:
    explicit ResultRecorder(std::ptrdiff_t expected) : done_(expected) {}

    // Runs `also` (when set) after recording each result.
    an::v1::FrameResultCallback callback(std::function<void(const an::v1::FrameResult&)> also = nullptr) {
        return [this, also](an::v1::FrameResult result) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                frames_.push_back(result.frame.frameNum);
                streams_.push_back(result.frame.streamId);
                tracks_ += result.tracks.size();
                for (const auto& track : result.tracks) {
                    if (track.speed >= 0) speeds_.push_back(track.speed);
                    trackIds_.insert(track.trackId);
                }
            }
            if (also) also(result);
            done_.countDown();
        };
    }
    bool wait(std::chrono::seconds timeout = std::chrono::seconds(60)) { return done_.waitFor(timeout); }
    std::vector<uint64_t> frames() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    std::vector<std::string> streams() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return streams_;
    }
    std::size_t tracks() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return tracks_;
    }
    // The ids of all tracks of all results.
    std::set<uint64_t> trackIds() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return trackIds_;
    }
    // The measured speeds (km/h) of all tracks of all results.
    std::vector<double> speeds() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return speeds_;
    }

private:
    Latch done_;
    mutable std::mutex mutex_;
    std::vector<uint64_t> frames_;
    std::vector<std::string> streams_;
    std::size_t tracks_ = 0;
    std::vector<double> speeds_;
    std::set<uint64_t> trackIds_;
};

inline std::vector<uint64_t> numbers(uint64_t count) {
    std::vector<uint64_t> values(count);
    for (uint64_t i = 0; i < count; ++i) values[i] = i;
    return values;
}

// Waits, yielding, until the stream's FPS counter has counted the frames.
inline bool waitForCounted(an::v1::AnalyticApi& api, const std::string& streamId, int frames) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& stream : api.getPerformanceStats().streams) {
            if (stream.streamId == streamId && stream.totalFrames >= frames) return true;
        }
        std::this_thread::yield();
    }
    return false;
}

// A host thread that keeps pushing frames into a queue until stopped.
class Pusher {
public:
    Pusher(std::shared_ptr<an::v1::FrameInputQueue> queue, std::string streamId)
        : thread_([this, queue = std::move(queue), streamId = std::move(streamId)] {
              for (uint64_t i = 0; !stop_.load(); ++i) {
                  auto frame = sceneFrame(streamId, i, an::v1::ImageFormat::NV12, 64, 32);
                  while (!stop_.load() && !queue->pushWithTimeout(frame, std::chrono::milliseconds(5))) {
                  }
                  if (i == 0) started_.countDown();
              }
          }) {}
    ~Pusher() { stop(); }
    void waitStarted() { started_.wait(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    Latch started_{1};
    std::thread thread_;
};

}  // namespace an::test
