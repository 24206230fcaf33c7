// One frame of the lane track analyzer with 50 vehicle tracks in 4 lanes, as
// each lane analytic calls it (statistics, traffic jam and vehicle stop,
// average speed decrease, wrong direction), and its cost and the state it
// holds over 100 000 frames of traffic.
//
// The traffic is scripted: a 1280 x 720 frame at 25 fps under a ground
// calibration of 20 px per metre, four vertical lanes (two driven upwards, two
// downwards), 50 cars at a time that drive along their lanes at 0 to 40 km/h
// (some stand for a minute, one in twenty drives the wrong way) and are
// replaced by new tracks when they leave the frame. Records are built the way
// the tracker step writes them: history of up to 1000 entries with a
// detection on every third frame, flow vectors at the working scale 1/2.
// Building a frame is not timed; only the analyzer call is, in CPU time of
// the calling thread.
//
// The long run reports the median microseconds per frame at the start and at
// the end of 100 000 frames and the number of entries the analyzer holds (flow
// history, direction records, speed samples): the time stays flat, the flow
// history and the direction records stay at the size of the current traffic,
// and the samples level off at one hour of traffic (frame 90 000).
//
// Run on one core (taskset -c 0) to read the single-core cost.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "api/frame_api.h"
#include "src/core/frame/frame_core.h"
#include "src/core/modules/track_analyzer/track_analyzer.h"

namespace {

using namespace an::core;

const cv::Size kFrameSize(1280, 720);
constexpr int kLanes = 4;
constexpr int kTracks = 50;
constexpr double kFps = 25.0;
constexpr double kPixelsPerMetre = 20.0;
constexpr std::size_t kMaxHistory = 1000;  // as the tracker step keeps it
constexpr int kFeaturePoints = 12;
const cv::Size2f kCar(50.0f, 90.0f);

std::vector<RoadLane> makeLanes() {
    std::vector<RoadLane> lanes;
    const float width = 1200.0f / kLanes;
    for (int i = 0; i < kLanes; ++i) {
        const float x0 = 40.0f + width * static_cast<float>(i);
        const float x1 = x0 + width;
        const cv::Point2f direction = i < kLanes / 2 ? cv::Point2f(0, -1) : cv::Point2f(0, 1);
        lanes.emplace_back("lane-" + std::to_string(i),
                           std::vector<cv::Point2f>{{x0, 0}, {x1, 0}, {x1, 720}, {x0, 720}},
                           std::vector<cv::Point2f>{}, false, direction);
    }
    return lanes;
}

GroundCalibration makeCalibration() {
    auto host = std::make_shared<an::v1::GroundCalibration>();
    const auto m = static_cast<float>(1.0 / kPixelsPerMetre);
    host->homography = {m, 0, 0, 0, m, 0, 0, 0, 1};
    return GroundCalibration(host);
}

// The scripted traffic: one record per car, advanced frame by frame.
class Traffic {
public:
    Traffic() : rng_(7) {
        for (int i = 0; i < kTracks; ++i) {
            cars_.push_back(newCar(i % kLanes, true));
        }
    }

    uint64_t frameNumber() const { return frame_; }

    // Advances every car by one frame and writes the frame's records.
    std::shared_ptr<FrameCore> nextFrame() {
        ++frame_;
        const uint64_t timeMs = static_cast<uint64_t>(std::llround(static_cast<double>(frame_) * 1000.0 / kFps));
        for (Car& car : cars_) {
            if (car.standFrames > 0) {
                --car.standFrames;
            }
            const float step = car.standFrames > 0 ? 0.0f : car.step;
            car.centre.y += step * car.heading;
            const float jitter = std::uniform_real_distribution<float>(-0.3f, 0.3f)(rng_);
            const cv::Rect2f box(car.centre.x - kCar.width / 2 + jitter, car.centre.y - kCar.height / 2,
                                 kCar.width, kCar.height);
            TrackMetainfo& track = car.track;
            const bool detected = frame_ % 3 == 0;
            track.addHistory(TrackHistoryEntry(box, {box.x + box.width / 2, box.y + box.height * 0.96f}, 0,
                                               detected ? 0.85f : 0.0f, frame_, timeMs));
            if (track.history.size() > kMaxHistory) {
                track.history.erase(track.history.begin() + 1);
            }
            const double speedKmh = std::fabs(step) * kFps / kPixelsPerMetre * 3.6;
            track.speed = track.history.size() > 5 ? speedKmh : -1.0;
            track.meanScore = 0.85f;
            track.flowVectors.clear();
            for (int p = 0; p < kFeaturePoints; ++p) {
                const float noise = std::uniform_real_distribution<float>(-0.2f, 0.2f)(rng_);
                track.flowVectors.emplace_back(noise, step * car.heading * 0.5f + noise);
            }
        }
        auto frame = std::make_shared<FrameCore>(frameApi(timeMs));
        Metainfo& meta = frame->metainfo_;
        meta.calibration_ = calibration_;
        // The records go into the previous frame's lists: assigning over them
        // reuses their memory, as a long-running process's allocator would.
        if (last_) {
            std::swap(meta.vehicleTracks_, last_->metainfo_.vehicleTracks_);
            std::swap(meta.allTracks_, last_->metainfo_.allTracks_);
        }
        meta.vehicleTracks_.resize(cars_.size());
        for (std::size_t i = 0; i < cars_.size(); ++i) {
            meta.vehicleTracks_[i] = cars_[i].track;
        }
        meta.allTracks_ = meta.vehicleTracks_;
        last_ = frame;
        // Cars that left the frame end; new ones enter their lane.
        for (Car& car : cars_) {
            if (car.centre.y < -kCar.height || car.centre.y > static_cast<float>(kFrameSize.height) + kCar.height) {
                car = newCar(car.lane, false);
            }
        }
        return frame;
    }

private:
    struct Car {
        TrackMetainfo track;
        int lane = 0;
        cv::Point2f centre;
        float step = 0.0f;     // pixels per frame
        float heading = 1.0f;  // +1 down, -1 up
        int standFrames = 0;
    };

    Car newCar(int lane, bool anywhere) {
        Car car;
        car.track = TrackMetainfo(nextId_++, 0);
        car.lane = lane;
        const bool up = lane < kLanes / 2;
        const bool wrongWay = std::uniform_int_distribution<int>(0, 19)(rng_) == 0;
        car.heading = (up != wrongWay) ? -1.0f : 1.0f;
        car.step = std::uniform_real_distribution<float>(0.5f, 9.0f)(rng_);  // about 2 to 40 km/h
        if (std::uniform_int_distribution<int>(0, 9)(rng_) == 0) {
            car.standFrames = 1500;  // a minute standing
        }
        const float laneWidth = 1200.0f / kLanes;
        car.centre.x = 40.0f + laneWidth * (static_cast<float>(lane) + 0.5f);
        if (anywhere) {
            car.centre.y = std::uniform_real_distribution<float>(50.0f, 670.0f)(rng_);
        } else {
            car.centre.y = car.heading < 0 ? static_cast<float>(kFrameSize.height) + kCar.height / 2 : -kCar.height / 2;
        }
        return car;
    }

    // The frames share one gray buffer: the analyzer reads no pixels.
    an::v1::FrameApi frameApi(uint64_t timeMs) const {
        an::v1::FrameApi frame = pixels_;
        frame.setMetadata("bench", frame_, 0, timeMs, "");
        return frame;
    }

    std::mt19937 rng_;
    std::vector<Car> cars_;
    uint64_t nextId_ = 1;
    uint64_t frame_ = 0;
    GroundCalibration calibration_ = makeCalibration();
    an::v1::FrameApi pixels_{kFrameSize.width, kFrameSize.height, an::v1::ImageFormat::GRAY};
    std::shared_ptr<FrameCore> last_;
};

using Pass = std::function<void(TrackAnalyzer&, const std::shared_ptr<FrameCore>&)>;

void statisticsPass(TrackAnalyzer& analyzer, const std::shared_ptr<FrameCore>& frame) {
    const auto& defaults = getTrafficAnalyticsDefaults();
    analyzer.processTracksForStatistics(frame->metainfo_.vehicleTracks_, frame->metainfo_.calibration_,
                                        defaults.jamMinSlowVehicles,
                                        defaults.jamMinSlowVehicles, defaults.statisticsSpeedPoints,
                                        defaults.statisticsDirectionAngle, frame, 1.0f);
}

void jamPass(TrackAnalyzer& analyzer, const std::shared_ptr<FrameCore>& frame) {
    analyzer.processTracksForJam(frame, 3, 10, 0.0f);
}

void speedPass(TrackAnalyzer& analyzer, const std::shared_ptr<FrameCore>& frame) {
    analyzer.processTracksForSpeed(frame);
}

// The wrong-direction analytic passes copies of its own; here the frame's
// vehicle list stands in for them.
void wrongDirectionPass(TrackAnalyzer& analyzer, const std::shared_ptr<FrameCore>& frame) {
    std::vector<TrackMetainfo>& tracks = frame->metainfo_.vehicleTracks_;
    analyzer.processTracksForWrongDirection(tracks, tracks, frame->metainfo_.calibration_, frame, 120.0);
}

std::size_t heldSamples(const TrackAnalyzer& analyzer) {
    std::size_t count = 0;
    for (const AnalyzedLane& lane : analyzer.getLanes()) count += lane.speedStats.samples.size();
    return count;
}

// The calling thread's CPU time of the work: other load on a shared machine
// does not add to it.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double elapsedSeconds(const std::function<void()>& work) {
    const double start = threadSeconds();
    work();
    return threadSeconds() - start;
}

// One frame of a pass, after 1500 frames of traffic (a minute: the histories
// of the standing cars are long).
void BM_AnalyzerFrame(benchmark::State& state, const Pass& pass) {
    Traffic traffic;
    TrackAnalyzer analyzer;
    analyzer.setLanes(makeLanes());
    for (int i = 0; i < 1500; ++i) pass(analyzer, traffic.nextFrame());
    for (auto _ : state) {
        const auto frame = traffic.nextFrame();
        state.SetIterationTime(elapsedSeconds([&] { pass(analyzer, frame); }));
    }
    state.counters["tracks"] = kTracks;
    state.counters["lanes"] = kLanes;
}

BENCHMARK_CAPTURE(BM_AnalyzerFrame, statistics, statisticsPass)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AnalyzerFrame, jam, jamPass)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AnalyzerFrame, speed, speedPass)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AnalyzerFrame, wrong_direction, wrongDirectionPass)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// For comparison: what copying the frame's car list costs (the copy the
// statistics analytic makes when it passes FrameCore::getTracks(Car) to the
// analyzer instead of letting it read the records in place).
void BM_CarListCopy(benchmark::State& state) {
    Traffic traffic;
    for (int i = 0; i < 1500; ++i) traffic.nextFrame();
    for (auto _ : state) {
        const auto frame = traffic.nextFrame();
        state.SetIterationTime(elapsedSeconds([&] {
            const std::vector<TrackMetainfo> cars = frame->getTracks(TrackFilterBits::Car);
            benchmark::DoNotOptimize(cars.data());
        }));
    }
}

BENCHMARK(BM_CarListCopy)->UseManualTime()->Unit(benchmark::kMicrosecond);

// 100 000 frames of the statistics pass (the one that runs every part of the
// analyzer): the median time per frame over the first and the last 10 000
// frames (medians, so that other load on the machine does not decide), and
// the entries held at frames 10 000, 90 000 and 100 000.
void BM_LongTraffic(benchmark::State& state) {
    constexpr uint64_t kFrames = 100000;
    constexpr uint64_t kWindow = 10000;
    auto medianMicros = [](std::vector<double>& seconds) {
        std::nth_element(seconds.begin(), seconds.begin() + static_cast<std::ptrdiff_t>(seconds.size() / 2),
                         seconds.end());
        return seconds[seconds.size() / 2] * 1e6;
    };
    for (auto _ : state) {
        Traffic traffic;
        TrackAnalyzer analyzer;
        analyzer.setLanes(makeLanes());
        std::vector<double> first;
        std::vector<double> last;
        double total = 0.0;
        while (traffic.frameNumber() < kFrames) {
            const auto frame = traffic.nextFrame();
            const double sec = elapsedSeconds([&] { statisticsPass(analyzer, frame); });
            total += sec;
            const uint64_t n = traffic.frameNumber();
            if (n <= kWindow) first.push_back(sec);
            if (n > kFrames - kWindow) last.push_back(sec);
            if (n == kWindow || n == 90000 || n == kFrames) {
                const std::string at = n == kWindow ? "_10k" : (n == 90000 ? "_90k" : "_100k");
                state.counters["samples" + at] = static_cast<double>(heldSamples(analyzer));
                state.counters["directionRecords" + at] = static_cast<double>(analyzer.directionRecords().size());
                state.counters["flowHistories" + at] = static_cast<double>(analyzer.flowHistoryCount());
            }
        }
        state.SetIterationTime(total);
        state.counters["median_us_first10k"] = medianMicros(first);
        state.counters["median_us_last10k"] = medianMicros(last);
    }
}

BENCHMARK(BM_LongTraffic)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
