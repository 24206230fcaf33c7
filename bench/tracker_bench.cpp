// One tracking call of the optical-flow tracker on a 1920 x 1080 gray frame
// with 10, 50 and 200 active tracks, as the tracker step runs it: working
// scale 1/3, ground calibration, car settings, detections on every third
// frame. The scene is synthetic: textured cars swaying on a textured road.
// Rendering the frames is not timed. Run on one core (taskset -c 0) to read
// the single-core cost.

#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "optflowtracker/tracker/src/tracker.h"
#include "tests/support/synthetic_images.h"

namespace {

using namespace OptFlowTracker;

const cv::Size kFrame(1920, 1080);
const cv::Size kCar(60, 90);  // 3 m x 4.5 m under 0.05 m per pixel

TrackerParams params() {
    TrackerParams p;
    p.ground = (cv::Mat_<float>(3, 3) << 0.05f, 0, 0, 0, 0.05f, 0, 0, 0, 1);
    ClassTrackParams car;
    car.motion_model = 0;
    car.anchor = AnchorParams{0.96f, true};
    car.filter = FilterParams{0.07f, 0.15f, 1.0f, 1};
    car.min_ground_width = 1.5f;
    car.max_ground_width = 18.0f;
    car.min_ground_side = 4.0f;
    car.vehicle_rules = 1;
    p.class_params[0] = car;
    p.scale = 1.0f / 3.0f;
    return p;
}

class Scene {
public:
    explicit Scene(int count) : road_(an::test::makeTexture(kFrame, 5, 2.0)) {
        road_.convertTo(road_, CV_8U, 0.4, 60);
        // Cars on a grid of cells, each swaying inside its cell.
        const int columns = count <= 10 ? 5 : (count <= 50 ? 10 : 20);
        const int rows = (count + columns - 1) / columns;
        const int cellW = kFrame.width / columns;
        const int cellH = kFrame.height / rows;
        for (int i = 0; i < count; ++i) {
            const int c = i % columns;
            const int r = i / columns;
            cars_.push_back({an::test::makeTexture(kCar, 100 + static_cast<uint64_t>(i), 1.2),
                             cv::Point(c * cellW + (cellW - kCar.width) / 2, r * cellH + (cellH - kCar.height) / 2)});
        }
    }

    cv::Point offset(int frame) const {
        return cv::Point(static_cast<int>(std::lround(6.0 * std::sin(frame * 0.1))),
                         static_cast<int>(std::lround(4.0 * std::cos(frame * 0.07))));
    }

    void render(int frame, cv::Mat& image) const {
        road_.copyTo(image);
        const cv::Point d = offset(frame);
        for (const auto& car : cars_) car.texture.copyTo(image(cv::Rect(car.origin + d, kCar)));
    }

    std::vector<Detection> detections(int frame) const {
        std::vector<Detection> result;
        const cv::Point d = offset(frame);
        for (const auto& car : cars_) result.push_back({cv::Rect2f(cv::Rect(car.origin + d, kCar)), 0.9f, 0});
        return result;
    }

private:
    struct Car {
        cv::Mat texture;
        cv::Point origin;
    };
    cv::Mat road_;
    std::vector<Car> cars_;
};

void BM_TrackCall(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const Scene scene(count);
    Tracker tracker(params());
    cv::Mat previous;
    cv::Mat current;
    scene.render(0, previous);
    int frame = 1;
    auto step = [&] {
        std::optional<std::vector<Detection>> detections;
        if (frame % 3 == 1) detections = scene.detections(frame);
        tracker.track(ImageView(previous), ImageView(current), detections, frame, frame / 25.0);
    };
    // Warm-up: the tracks start and settle.
    for (; frame < 12; ++frame) {
        scene.render(frame, current);
        step();
        std::swap(previous, current);
    }
    double activeSum = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        scene.render(frame, current);
        state.ResumeTiming();
        step();
        state.PauseTiming();
        activeSum += static_cast<double>(tracker.active().size());
        tracker.clear_finished_tracks();
        std::swap(previous, current);
        ++frame;
        state.ResumeTiming();
    }
    state.counters["active"] = activeSum / static_cast<double>(state.iterations());
    state.counters["lost"] = static_cast<double>(tracker.lost().size());
}

BENCHMARK(BM_TrackCall)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
