#pragma once

// The test kit of the analytics: a runner that drives one analytic on the
// test thread and hands back its events, the reader that pairs begin and end
// events, and the classifier networks with crops they accept or refuse. With
// it come the frame builder (core_frames.h) and the scripted tracks and test
// calibrations (scripted_tracks.h).
//
//   AnalyticRunner runner;
//   runner.adopt(std::make_shared<MyAnalytic>(runner.analyticId(), runner.eventQueue(), true, block,
//                                             runner.logger()));
//   for (uint64_t n = 0; n < 100; ++n) {
//       runner.process(FrameBuilder(size).at(n, clock).picked().tracks(recordsAt(cars, n)).build());
//   }
//   const EventPairs pairs = pairEvents(runner.events());
//   EXPECT_TRUE(pairs.complete()) << pairs.describe();

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include "api/analytic_event.h"
#include "src/core/modules/common/analytic.h"
#include "src/core/modules/common/analytic_params_internal.h"
#include "src/core/nn/classifier.h"
#include "src/core/pipeline/analytic_factory.h"
#include "src/core/frame/ground_calibration.h"
#include "support/core_frames.h"
#include "support/log_capture.h"
#include "support/scripted_tracks.h"

namespace an::test {

using EventPtr = std::shared_ptr<an::v1::AnalyticEvent>;

// ---------------------------------------------------------------------------
// Running one analytic

// Drives one analytic as its pipeline member would, but on the test thread:
// process is called directly (its exceptions reach the test), the analytic's
// id is then recorded in the frame's analyticsPassed_, and the events the
// call raised are taken out of the event queue.
//
// The queue is small and the analytic's push time-out short, so a test that
// stops reading (setDraining(false)) sees the full-queue path in a fraction
// of a second: the event waits the time-out, is dropped with an error line on
// the default logger and the analytic goes on. While draining, one process
// call may raise up to the queue's capacity of events.
class AnalyticRunner {
public:
    static constexpr std::size_t kQueueCapacity = 16;
    static constexpr std::chrono::milliseconds kPushTimeout{50};

    explicit AnalyticRunner(std::size_t queueCapacity = kQueueCapacity,
                            std::chrono::milliseconds pushTimeout = kPushTimeout);

    // What an analytic is built with, as the controller hands it over.
    const std::string& analyticId() const { return analyticId_; }
    const std::string& streamId() const { return streamId_; }  // also the logger's name
    const std::shared_ptr<an::core::EventQueue>& eventQueue() const { return queue_; }
    // The stream's logger; what it logs lands in logSink().
    const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }
    const std::shared_ptr<CaptureSink>& logSink() const { return sink_; }
    // The networks folder of the generated, encrypted models of this run,
    // unless the test gave one of its own (setNetworksFolder, before build).
    std::string networksFolder() const;
    void setNetworksFolder(std::string folder) { networksFolder_ = std::move(folder); }

    // Builds the analytic through the library's factory, as addAnalytic does:
    // the block's analytic id becomes analyticId() when empty; the block gets a
    // copy of the calibration (none when null); the context carries this
    // runner's queue, logger and networks folder. Errors of the analytic's
    // constructor reach the caller; std::runtime_error when the block names no
    // analytic.
    an::core::Analytic& build(an::core::AnalyticSpecificParams params,
                              const std::shared_ptr<an::core::GroundCalibration>& calibration = nullptr);
    // Takes an analytic the test made (with eventQueue() and logger()).
    template <class A>
    A& adopt(std::shared_ptr<A> analytic) {
        A& ref = *analytic;
        install(std::move(analytic));
        return ref;
    }
    an::core::Analytic& analytic() const;

    // One frame through the analytic; returns the events this call raised
    // (empty while draining is off).
    std::vector<EventPtr> process(FramePtr frame);
    // Frames in order; returns the events of all of them.
    std::vector<EventPtr> run(const std::vector<FramePtr>& frames);

    // Every event taken from the queue so far, in queue order.
    const std::vector<EventPtr>& events() const { return events_; }

    // Off: the runner stops reading the queue, as a host that does not drain
    // it; events then stay in the queue until drain() or until draining is
    // switched on again.
    void setDraining(bool on) { draining_ = on; }
    // Takes whatever the queue holds now (also added to events()).
    std::vector<EventPtr> drain();

private:
    void install(std::shared_ptr<an::core::Analytic> analytic);

    std::string analyticId_ = "analytic-under-test";
    std::string streamId_;
    std::string networksFolder_;
    std::chrono::milliseconds pushTimeout_;
    std::shared_ptr<an::core::EventQueue> queue_;
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<an::core::Analytic> analytic_;
    std::vector<EventPtr> events_;
    bool draining_ = true;
};

// Everything the queue holds now, oldest first, without waiting.
std::vector<EventPtr> drainEvents(an::core::EventQueue& queue);

// The text of the std::exception the call throws (an analytic's refusal of
// its parameters); empty, and a test failure, when it throws none.
std::string messageOf(const std::function<void()>& call);

// ---------------------------------------------------------------------------
// Reading events

// Kinds whose events stand alone (overspeed, vehicle transit, statistics):
// state 0 and never an end event.
bool isSingleShot(an::v1::AnalyticEventType type);

// The events of a run sorted into begin/end pairs. A begin event (state 0, a
// kind with end events) opens a situation under its eventId; an end event
// (state 1) closes the open begin event whose eventId is its beginEventId.
struct EventPairs {
    struct Pair {
        EventPtr begin;
        EventPtr end;
    };
    std::vector<Pair> closed;             // in the order of their end events
    std::vector<EventPtr> open;           // begin events without an end (yet)
    std::vector<EventPtr> singles;        // events of single-shot kinds
    std::vector<EventPtr> unpairedEnds;   // end events that close no open begin event
    // Broken rules: an id used twice, an end event with its begin event's id,
    // a begin event naming another event in beginEventId, a state other than
    // 0 and 1, a single-shot event with state 1.
    std::vector<std::string> problems;

    // Every begin event closed, every end event paired, no problem.
    bool complete() const { return open.empty() && unpairedEnds.empty() && problems.empty(); }
    // Every end event paired and no problem; begin events may still be open.
    bool consistent() const { return unpairedEnds.empty() && problems.empty(); }
    // A readable account of what is open, unpaired or broken, for test output.
    std::string describe() const;
};

EventPairs pairEvents(const std::vector<EventPtr>& events);

// ---------------------------------------------------------------------------
// Classifier networks

// The generated binary classifiers (encrypted in networksFolder() of this
// run) answer class 1 with the probability sigmoid(20 (g - 0.5)), g being the
// mean of the crop's GREEN channel in 0..1, the same with and without the
// red/blue swap. So:
//   - a white crop (brightCrop) passes: p1 = 0.99995;
//   - a black crop (darkCrop) fails: p1 = 0.00005;
//   - green level 160 gives p1 = 0.93, level 128 p1 = 0.51, level 100
//     p1 = 0.10 (greenLevelCrop); classOneProbability gives the figure for
//     any crop;
//   - a bright red or blue crop fails too: only green counts.
struct KitClassifier {
    const char* name;
    int inputSize;  // square input, pixels
};
inline constexpr KitClassifier kPersonClassifier{"person_2025_04_11", 64};
inline constexpr KitClassifier kCargoClassifier{"cargo_2024_07_29", 80};
inline constexpr KitClassifier kVehicleBackgroundClassifier{"vehicle_background_2025_04_14", 128};

cv::Mat brightCrop(cv::Size size);
cv::Mat darkCrop(cv::Size size);
// A uniform BGR crop whose green channel has the level (0..255).
cv::Mat greenLevelCrop(cv::Size size, int level);
// The class-1 probability the generated classifiers give the crop (8-bit BGR).
double classOneProbability(const cv::Mat& crop);

// A classifier as the analytics make it: the model of the run's networks
// folder, its input size, OPENVINO requested (served by OpenCV DNN here).
std::shared_ptr<an::core::Classifier> makeKitClassifier(const KitClassifier& model, float threshold,
                                                        int classIndex = 1);

// A lane in pixels covering the rectangle (corners clockwise from the top
// left), traffic going in `direction` (image coordinates).
inline an::core::RoadLane rectLane(const std::string& id, const cv::Rect2f& r, cv::Point2f direction) {
    return an::core::RoadLane(
        id, {{r.x, r.y}, {r.x + r.width, r.y}, {r.x + r.width, r.y + r.height}, {r.x, r.y + r.height}}, {}, false,
        direction);
}

}  // namespace an::test
