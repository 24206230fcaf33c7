// One classification by each of the demo's classifier networks, through the
// library's Classifier and CarClassifier with the input size, threshold and
// channel order of the code that asks them, on a crop of the size it asks
// about in the demo video:
// - person_2025_04_11 (sterile area): a BGR crop of a pedestrian, 43 x 76;
// - vehicle_background_2025_04_14 (vehicle stop): a BGR crop of a car, 163 x 113;
// - vehicle_type_analytics_2025_04_11 (vehicle-type vote): the same crop in gray;
// - cargo_2024_07_29 (lost cargo): three gray crops merged, 48 x 40.
// A classification is the crop's resize and blob plus one forward of the
// network (the detector's backbone at 96 x 160 for persons, 128 x 128 for
// vehicles; the cargo stand-in is a handful of operations).
//
// The networks are made from the real detector's source in the assets folder
// (AN_ASSETS, or the default next to the repository) with the project's
// model generator and encrypted for the run under a fresh random key. OpenCV
// runs on the calling thread, as in the pipeline's stage threads. Every
// benchmark is repeated in random order; the closing line gives the fastest
// repetition of each (on a shared machine other load only ever adds time).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/bench_classifiers.h"
#include "support/test_models.h"

namespace {

struct Setup {
    std::unique_ptr<an::bench::EncryptedNetworks> networks;
    std::unique_ptr<an::test::AnalyticClassifiers> classifiers;
    cv::Mat personCrop;   // BGR
    cv::Mat vehicleCrop;  // BGR
    cv::Mat grayCrop;     // the vehicle crop in gray
    cv::Mat cargoCrop;    // three gray crops merged
};

Setup* setup = nullptr;

// A textured picture of the given size and type (the networks' cost does not
// depend on what the crop shows).
cv::Mat texture(cv::Size size, int type, uint64_t seed) {
    cv::Mat image(size, type);
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, cv::Scalar::all(40), cv::Scalar::all(200));
    cv::GaussianBlur(image, image, cv::Size(5, 5), 0);
    return image;
}

void BM_Person(benchmark::State& state) {
    float probability = 0.0f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(setup->classifiers->person.classify(setup->personCrop, &probability, true));
    }
    state.counters["p1"] = probability;
}

void BM_VehicleBackground(benchmark::State& state) {
    float probability = 0.0f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(setup->classifiers->vehicle.classify(setup->vehicleCrop, &probability, true));
    }
    state.counters["p1"] = probability;
}

void BM_VehicleType(benchmark::State& state) {
    std::vector<float> probabilities;
    for (auto _ : state) {
        benchmark::DoNotOptimize(setup->classifiers->types.classify(setup->grayCrop, probabilities, true));
    }
}

void BM_Cargo(benchmark::State& state) {
    float probability = 0.0f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(setup->classifiers->cargo.classify(setup->cargoCrop, &probability, false));
    }
    state.counters["p1"] = probability;
}

}  // namespace

int main(int argc, char** argv) {
    cv::setNumThreads(0);
    if (!an::bench::initializeWithDefaults(argc, argv,
                                           {"--benchmark_repetitions=5", "--benchmark_min_time=0.3",
                                            "--benchmark_enable_random_interleaving=true"})) {
        return 1;
    }

    Setup state;
    try {
        state.networks = std::make_unique<an::bench::EncryptedNetworks>();
        an::bench::addDemoClassifiers(*state.networks);
        state.classifiers = std::make_unique<an::test::AnalyticClassifiers>(state.networks->networksFolder());
        state.personCrop = texture({43, 76}, CV_8UC3, 1);
        state.vehicleCrop = texture({163, 113}, CV_8UC3, 2);
        cv::cvtColor(state.vehicleCrop, state.grayCrop, cv::COLOR_BGR2GRAY);
        state.cargoCrop = texture({48, 40}, CV_8UC3, 3);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "classifier_bench: %s\n", e.what());
        return 1;
    }
    setup = &state;

    benchmark::RegisterBenchmark("BM_Person", BM_Person)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_VehicleBackground", BM_VehicleBackground)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_VehicleType", BM_VehicleType)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Cargo", BM_Cargo)->Unit(benchmark::kMillisecond);

    an::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("one classification, fastest repetition (CPU ms): person %.2f, vehicle-or-background %.2f, "
                "vehicle type %.2f, cargo %.3f\n",
                reporter.fastest("BM_Person"), reporter.fastest("BM_VehicleBackground"),
                reporter.fastest("BM_VehicleType"), reporter.fastest("BM_Cargo"));
    benchmark::Shutdown();
    setup = nullptr;
    return 0;
}
