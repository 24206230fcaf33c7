// Share of a box inside a lane, called per track and lane on every frame: the
// shortcuts (box clear of the lane's bounds, box inside a convex lane) against
// the polygon overlay that the other boxes need.
#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/core.hpp>

#include "src/core/modules/common/geometry.h"

namespace {

// A lane of a 1920 x 1080 frame: a convex quadrilateral narrowing upwards.
const an::core::Polygon kLane{{700, 300}, {900, 300}, {1300, 1080}, {500, 1080}};
// The same area with a notch: not convex, so never shortcut.
const an::core::Polygon kNotchedLane{{700, 300}, {900, 300}, {1000, 700}, {900, 720}, {1300, 1080}, {500, 1080}};

struct Box {
    const char* name;
    cv::Rect2f box;
};
const Box kBoxes[] = {
    {"clear", {100, 100, 120, 80}},      // outside the lane's bounds
    {"inside", {750, 700, 120, 80}},     // inside the lane
    {"straddling", {1000, 700, 160, 100}},  // across the right edge
};

void BM_BoxShareInLane(benchmark::State& state) {
    const Box& box = kBoxes[state.range(0)];
    const an::core::Polygon& lane = state.range(1) == 0 ? kLane : kNotchedLane;
    state.SetLabel(std::string(box.name) + (state.range(1) == 0 ? " convex" : " notched"));
    for (auto _ : state) {
        benchmark::DoNotOptimize(an::core::boxAreaPortionInsidePolygon(box.box, lane));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoxShareInLane)->ArgsProduct({{0, 1, 2}, {0, 1}});

// The overlay alone, for the same boxes: what every call would cost without
// the shortcuts.
void BM_IntersectBoxWithLane(benchmark::State& state) {
    const Box& box = kBoxes[state.range(0)];
    state.SetLabel(box.name);
    for (auto _ : state) {
        benchmark::DoNotOptimize(an::core::intersectRectWithPolygon(box.box, kLane));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IntersectBoxWithLane)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
