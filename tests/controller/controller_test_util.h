#pragma once

// Building blocks of the controller tests: settings over the generated test
// models, numbered host frames, an analytic that runs a hook on every frame
// and a creator that builds it for any block.

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/analytic_params.h"
#include "api/api_settings.h"
#include "api/frame_api.h"
#include "src/core/frame/frame_core.h"
#include "src/core/modules/common/analytic.h"
#include "src/core/pipeline/analytic_factory.h"
#include "src/core/pipeline/analytics_pipeline_controller.h"
#include "support/test_models.h"
#include "support/test_support.h"

namespace an::test {

using an::core::AnalyticsPipelineController;
using an::core::FrameApiPtr;
using an::core::FrameCore;

inline an::v1::AnalyticsApiSettings controllerSettings(int32_t queueCapacity = 4, int32_t detectorCapacity = 2) {
    an::v1::AnalyticsApiSettings settings;
    settings.networksFolderPath = TestModels::get().networksFolder();
    settings.reservedText1 = "r1";
    settings.reservedText2 = "r2";
    settings.queueCapacity = queueCapacity;
    settings.detectorQueueCapacity = detectorCapacity;
    return settings;
}

// A small host frame whose planes hold the low byte of the frame number.
inline FrameApiPtr hostFrame(uint64_t frameNum, uint64_t timestampMs,
                             an::v1::ImageFormat format = an::v1::ImageFormat::YUV420, int32_t cols = 64,
                             int32_t rows = 32) {
    auto frame = std::make_shared<an::v1::FrameApi>(cols, rows, format);
    for (auto& buffer : frame->buffers) {
        if (buffer.data()) std::memset(buffer.data(), static_cast<int>(frameNum & 0xFF), buffer.size());
    }
    frame->setMetadata("s", frameNum, 1, timestampMs, "tag");
    return frame;
}

// A BGR frame with one red box (a car for the test detector) on black.
inline FrameApiPtr carFrame(uint64_t frameNum, uint64_t timestampMs, int32_t cols = 320, int32_t rows = 176) {
    auto frame = std::make_shared<an::v1::FrameApi>(cols, rows, an::v1::ImageFormat::BGR);
    std::memset(frame->buffers[0].data(), 0, frame->buffers[0].size());
    const int32_t left = 40 + 4 * static_cast<int32_t>(frameNum % 40);
    for (int32_t y = rows / 3; y < rows / 3 + 24; ++y) {
        uint8_t* row = frame->planes[0] + static_cast<std::ptrdiff_t>(y) * frame->strides[0];
        for (int32_t x = left; x < left + 40; ++x) row[3 * x + 2] = 255;
    }
    frame->setMetadata("s", frameNum, 1, timestampMs, "tag");
    return frame;
}

// An analytic that runs the hook (which may block, check or record) on
// every frame.
class HookAnalytic : public an::core::Analytic {
public:
    using Hook = std::function<void(FrameCore&)>;
    HookAnalytic(std::string id, Hook hook, std::shared_ptr<spdlog::logger> logger = nullptr)
        : Analytic(std::move(id), nullptr, false, std::move(logger)), hook_(std::move(hook)) {}
    void process(std::shared_ptr<FrameCore>& frame) override {
        if (hook_) hook_(*frame);
    }

private:
    Hook hook_;
};

// Builds a HookAnalytic for every request that names an analytic, and keeps
// what each build was given.
class RecordingCreator {
public:
    struct Build {
        an::core::AnalyticSpecificParams params;
        an::core::AnalyticBuildContext context;
    };

    explicit RecordingCreator(HookAnalytic::Hook hook = nullptr) : hook_(std::move(hook)) {}

    an::core::AnalyticCreator creator() {
        return [this](an::core::AnalyticSpecificParams& params, const an::core::AnalyticBuildContext& context)
                   -> std::shared_ptr<an::core::Analytic> {
            if (params.type == an::core::AnalyticType::DoesNotExist) return nullptr;
            if (failNext_.exchange(false)) throw std::runtime_error("all parameters should be greater than 0");
            {
                std::lock_guard<std::mutex> lock(mutex_);
                builds_.push_back(Build{params, context});
            }
            return std::make_shared<HookAnalytic>(params.analyticId, hook_, context.logger);
        };
    }

    void failNext() { failNext_ = true; }
    std::vector<Build> builds() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return builds_;
    }

private:
    HookAnalytic::Hook hook_;
    std::atomic<bool> failNext_{false};
    mutable std::mutex mutex_;
    std::vector<Build> builds_;
};

// Parameters with a traffic-jam block (any block does for the recording
// creator).
inline an::v1::AnalyticParams jamParams(const std::string& id) {
    an::v1::AnalyticParams params;
    params.analyticId = id;
    params.trafficJam = std::make_unique<an::v1::TrafficJamSettings>(std::vector<an::v1::RoadLane>{}, 1, 2);
    return params;
}

inline an::v1::AnalyticParams overspeedParams(const std::string& id) {
    an::v1::AnalyticParams params;
    params.analyticId = id;
    params.overspeed = std::make_unique<an::v1::OverspeedSettings>(std::vector<an::v1::RoadLane>{}, 60, 1);
    return params;
}

inline std::shared_ptr<an::v1::GroundCalibration> identityCalibration() {
    auto calibration = std::make_shared<an::v1::GroundCalibration>();
    calibration->homography = {0.05f, 0, 0, 0, 0.05f, 0, 0, 0, 1};
    return calibration;
}

}  // namespace an::test
