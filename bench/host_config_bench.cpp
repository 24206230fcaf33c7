// an-host's checks of a configuration's polygons on large polygons: the
// refusal of polygons that enclose no area (while the configuration is read)
// and the warning about polygons wholly outside the frame (before the run),
// for a square and for combs, stars and lines of 20 000 and 200 000 points,
// with and without area. Their cost should grow about linearly with the
// points.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/an-host/host_config.h"

namespace {

using nlohmann::json;

constexpr int kCols = 1920;
constexpr int kRows = 1080;

enum Shape {
    kSquare,
    kCombAbove,
    kCombInside,
    kNeedles,
    kNeedlesIntoFrame,
    kSplitNeedles,
    kStarAbove,
    kStarInside,
    kShuffledLine
};
const char* const kShapeNames[] = {"square",
                                   "comb above the frame",
                                   "comb in the frame",
                                   "needles (no area)",
                                   "spine above the frame, needles into it",
                                   "split needles (no area)",
                                   "star above the frame",
                                   "star in the frame",
                                   "points on a line, shuffled (no area)"};

// A comb of about `points` points: a spine `spine` pixels high from `top`
// down, teeth `width` pixels wide hanging from it, each of its own length
// (100 to 900 pixels, so that nearly every tooth's tip is a height of its
// own), spread over 1500 pixels. Teeth of no width are needles: a path down
// and up again, whose edges cancel; with `split`, the way up stops halfway,
// so that the edges retrace each other in other pieces and do not cancel.
json comb(int points, double top, double spine, double width, bool split = false) {
    const int teeth = (points - 4) / (split ? 5 : 4);
    const double spacing = 1500.0 / teeth;
    json list = json::array();
    list.push_back({0.0, top});
    list.push_back({1500.0 + spacing, top});
    list.push_back({1500.0 + spacing, top + spine});
    for (int i = teeth - 1; i >= 0; --i) {
        const double x = i * spacing;
        const double length = 100.0 + (i * 7919 % teeth) * (800.0 / teeth);
        list.push_back({x + width, top + spine});
        list.push_back({x + width, top + spine + length});
        list.push_back({x, top + spine + length});
        if (split) list.push_back({x, top + spine + length / 2});
        list.push_back({x, top + spine});
    }
    list.push_back({0.0, top + spine});
    return list;
}

// Random points in the box from (x, y), `width` by `height`, in random
// order: slanted edges that cross each other everywhere. It starts with a
// needle (its first point again after its second), so that its first edge
// is cancelled and the checks must sort all its edges.
json star(int points, double x, double y, double width, double height) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    json list = json::array();
    for (int i = 0; i < points; ++i) list.push_back({x + width * unit(rng), y + height * unit(rng)});
    list.insert(list.begin() + 2, list[0]);
    return list;
}

// Points on one slanted line, in random order: edges that all lie on it.
json shuffledLine(int points) {
    std::vector<int> order(static_cast<std::size_t>(points));
    for (int i = 0; i < points; ++i) order[static_cast<std::size_t>(i)] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    json list = json::array();
    for (const int i : order) list.push_back({0.75 * i - 700.0, 0.5 * i + 0.25});
    return list;
}

json document(Shape shape, int points) {
    json polygon;
    switch (shape) {
        case kSquare:
            polygon = {{100, 100}, {500, 100}, {500, 500}, {100, 500}};
            break;
        case kCombAbove:
            polygon = comb(points, -2000.0, 10.0, 0.01);
            break;
        case kCombInside:
            polygon = comb(points, 50.0, 10.0, 0.01);
            break;
        case kNeedles:
            polygon = comb(points, 50.0, 0.0, 0.0);
            break;
        case kNeedlesIntoFrame:
            polygon = comb(points, -20.0, 10.0, 0.0);
            break;
        case kSplitNeedles:
            polygon = comb(points, 50.0, 0.0, 0.0, true);
            break;
        case kStarAbove:
            polygon = star(points, 0.0, -2000.0, kCols, 1000.0);
            break;
        case kStarInside:
            polygon = star(points, 0.0, 0.0, kCols, kRows);
            break;
        case kShuffledLine:
            polygon = shuffledLine(points);
            break;
    }
    const json lane = {{"id", "lane"}, {"points", polygon}};
    return {{"analytics",
             {{{"id", "speed"},
               {"kind", "overspeed"},
               {"settings", {{"lanes", {lane}}, {"speedLimitKmh", 60}, {"minIntervalSec", 0}}}}}}};
}

void label(benchmark::State& state) {
    state.SetLabel(std::string(kShapeNames[state.range(0)]) + ", " + std::to_string(state.range(1)) + " points");
}

// Reading the configuration, with the check for polygons of no area (the
// needles and the line are refused).
void BM_ReadConfiguration(benchmark::State& state) {
    const json doc = document(static_cast<Shape>(state.range(0)), static_cast<int>(state.range(1)));
    label(state);
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(an::host::parseConfig(doc));
        } catch (const an::host::ConfigError&) {
        }
    }
}

// The warnings before the run, among them the one for polygons wholly
// outside the frame.
void BM_WarnAboutPolygonsOutsideTheFrame(benchmark::State& state) {
    an::host::HostConfig config;
    try {
        config = an::host::parseConfig(document(static_cast<Shape>(state.range(0)), static_cast<int>(state.range(1))));
    } catch (const an::host::ConfigError& e) {
        state.SkipWithError(e.what());
        return;
    }
    an::host::applyFrameSize(config, kCols, kRows);
    label(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(an::host::analyticWarnings(config, kCols, kRows));
    }
}

void shapes(benchmark::internal::Benchmark* b, std::initializer_list<Shape> large) {
    b->Args({kSquare, 4});
    for (const Shape shape : large) {
        for (const int points : {20000, 200000}) b->Args({shape, points});
    }
    b->Unit(benchmark::kMillisecond);
}

// The needles and the line are refused when read; the spine with needles
// into the frame lies outside it all the same.
BENCHMARK(BM_ReadConfiguration)->Apply([](benchmark::internal::Benchmark* b) {
    shapes(b, {kCombAbove, kCombInside, kNeedles, kSplitNeedles, kStarAbove, kStarInside, kShuffledLine});
});
BENCHMARK(BM_WarnAboutPolygonsOutsideTheFrame)->Apply([](benchmark::internal::Benchmark* b) {
    shapes(b, {kCombAbove, kCombInside, kNeedlesIntoFrame, kStarAbove, kStarInside});
});

}  // namespace

BENCHMARK_MAIN();
