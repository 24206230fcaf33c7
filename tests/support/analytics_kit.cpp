/*
 * Test helpers that build one analytic over a private event queue and capture logger, feed it
 * frames and collect the events it pushes, then check how those events pair up. AnalyticRunner
 * holds the queue, logger and installed analytic; build or install must come before process, run
 * or analytic. Each drain returns its batch and also appends it to the runner's own record.
 * pairEvents sorts an event sequence into closed begin/end pairs, single-shot events, still-open
 * begins, unpaired ends and problem notes, which describe turns into text. Solid-colour crops and
 * a sigmoid of mean green give classifier inputs with a known class-one probability.
 */
#include "support/analytics_kit.h"

#include <cmath>
#include <exception>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "src/core/nn/network.h"
#include "support/test_models.h"
#include "support/test_support.h"

namespace an::test {

using an::v1::AnalyticEvent;
using an::v1::AnalyticEventType;

// ---------------------------------------------------------------------------
// AnalyticRunner

AnalyticRunner::AnalyticRunner(std::size_t queueCapacity, std::chrono::milliseconds pushTimeout)
    : streamId_(uniqueStreamId("kit")),
      pushTimeout_(pushTimeout),
      queue_(std::make_shared<an::core::EventQueue>(queueCapacity, "EventQueueFirst")),
      sink_(std::make_shared<CaptureSink>()),
      logger_(captureLogger(sink_, streamId_)) {}

// Falls back to the shared test model folder when no folder was set on the runner.
std::string AnalyticRunner::networksFolder() const {
    return networksFolder_.empty() ? TestModels::get().networksFolder() : networksFolder_;
}

an::core::Analytic& AnalyticRunner::build(an::core::AnalyticSpecificParams params,
                                          const std::shared_ptr<an::core::GroundCalibration>& calibration) {
    // An analyticId already in the params wins over the runner's own.
    if (params.analyticId.empty()) params.analyticId = analyticId_;
    an::core::AnalyticBuildContext context;
    context.eventQueue = queue_;
    context.logger = logger_;
    // The calibration is copied, so the analytic never shares the caller's object; null stays
    // null.
    context.calibration = calibration ? std::make_shared<an::core::GroundCalibration>(*calibration) : nullptr;
    context.networksFolderPath = networksFolder();
    std::shared_ptr<an::core::Analytic> analytic = an::core::createAnalytic(params, context);
    if (!analytic) throw std::runtime_error("AnalyticRunner::build: the parameters name no analytic");
    // The reference is taken before the move. It stays valid while install's stored pointer holds
    // the analytic, that is, until another analytic replaces it.
    an::core::Analytic& ref = *analytic;
    install(std::move(analytic));
    return ref;
}

void AnalyticRunner::install(std::shared_ptr<an::core::Analytic> analytic) {
    if (!analytic) throw std::invalid_argument("AnalyticRunner: no analytic");
    // Every installed analytic gets the runner's push timeout, whether it came from build or from
    // a direct install call.
    analytic->setEventPushTimeout(pushTimeout_);
    analytic_ = std::move(analytic);
}

an::core::Analytic& AnalyticRunner::analytic() const {
    if (!analytic_) throw std::logic_error("AnalyticRunner: build or adopt an analytic first");
    return *analytic_;
}

std::vector<EventPtr> AnalyticRunner::process(FramePtr frame) {
    an::core::Analytic& target = analytic();
    target.process(frame);
    // The frame is marked only after processing succeeds. A null frame is still passed to process
    // but is not marked.
    if (frame) frame->analyticsPassed_.insert(target.getId());
    // With draining off, events stay in the queue and an empty vector is returned; a later drain()
    // collects them.
    return draining_ ? drain() : std::vector<EventPtr>{};
}

std::vector<EventPtr> AnalyticRunner::run(const std::vector<FramePtr>& frames) {
    std::vector<EventPtr> raised;
    for (const FramePtr& frame : frames) {
        // Batches are concatenated in frame order, so with draining off run returns an empty
        // vector.
        for (EventPtr& event : process(frame)) raised.push_back(std::move(event));
    }
    return raised;
}

std::vector<EventPtr> AnalyticRunner::drain() {
    std::vector<EventPtr> taken = drainEvents(*queue_);
    // events_ keeps every drained batch across calls, while the return value holds only this
    // batch.
    events_.insert(events_.end(), taken.begin(), taken.end());
    return taken;
}

std::vector<EventPtr> drainEvents(an::core::EventQueue& queue) {
    std::vector<EventPtr> events;
    while (auto event = queue.popWithTimeout(0)) events.push_back(std::move(*event));
    return events;
}

std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    // Reaching here means the call returned normally: the test is marked failed and an empty
    // message is returned. Exceptions not derived from std::exception propagate.
    ADD_FAILURE() << "no exception";
    return {};
}

// ---------------------------------------------------------------------------
// Pairing

bool isSingleShot(AnalyticEventType type) {
    // These types have no end event, so pairEvents expects state 0 for them and never pairs them.
    return type == AnalyticEventType::OverspeedEvent || type == AnalyticEventType::VehicleTransitEvent ||
           type == AnalyticEventType::StatisticsCollectionEvent;
}

namespace {

std::string label(const AnalyticEvent& event) {
    std::ostringstream out;
    // Only state 1 is labelled end; every other state, including invalid ones, reads as begin.
    out << an::v1::analyticEventTypeToStr(event.type) << (event.state == 1 ? " end " : " begin ") << event.eventId
        << " frame " << event.frameNum;
    if (!event.beginEventId.empty()) out << " (beginEventId " << event.beginEventId << ")";
    return out.str();
}

}  // namespace

EventPairs pairEvents(const std::vector<EventPtr>& events) {
    EventPairs result;
    std::set<std::string> ids;
    std::map<std::string, std::size_t> openById;  // begin event id -> index in result.open

    for (const EventPtr& event : events) {
        if (!event) {
            result.problems.push_back("a null event");
            continue;
        }
        // A duplicate id is noted but the event is still sorted as usual.
        if (!ids.insert(event->eventId).second) {
            result.problems.push_back("id used twice: " + label(*event));
        }
        if (isSingleShot(event->type)) {
            if (event->state != 0) result.problems.push_back("single-shot event with state 1: " + label(*event));
            result.singles.push_back(event);
            continue;
        }
        if (event->state == 0) {
            if (!event->beginEventId.empty() && event->beginEventId != event->eventId) {
                result.problems.push_back("begin event naming another event: " + label(*event));
            }
            // A later begin with the same id overwrites the map entry, so an end pairs with the
            // latest such begin.
            openById[event->eventId] = result.open.size();
            result.open.push_back(event);
        } else if (event->state == 1) {
            if (event->beginEventId == event->eventId) {
                result.problems.push_back("end event with its begin event's id: " + label(*event));
            }
            const auto found = openById.find(event->beginEventId);
            // An end whose beginEventId matches no earlier begin, e.g. one arriving before its
            // begin, is unpaired.
            if (found == openById.end() || !result.open[found->second]) {
                result.unpairedEnds.push_back(event);
                continue;
            }
            EventPtr& begin = result.open[found->second];
            if (begin->type != event->type || begin->analyticId != event->analyticId ||
                begin->streamId != event->streamId) {
                // A mismatch is reported but the pair is still closed.
                result.problems.push_back("end event of another kind, analytic or stream than its begin: " +
                                          label(*event));
            }
            // The pair copies the pointer before the reset below, so the closed list keeps the
            // begin event.
            result.closed.push_back({begin, event});
            begin.reset();  // closed; a second end event for it is unpaired
        } else {
            result.problems.push_back("state " + std::to_string(event->state) + ": " + label(*event));
        }
    }
    // Compacts open, dropping closed begins while keeping the order of the rest.
    std::vector<EventPtr> stillOpen;
    for (EventPtr& event : result.open) {
        if (event) stillOpen.push_back(std::move(event));
    }
    result.open = std::move(stillOpen);
    return result;
}

std::string EventPairs::describe() const {
    std::ostringstream out;
    // Closed pairs and singles appear only as counts; open, unpaired and problem entries are
    // listed one per line.
    out << closed.size() << " closed, " << singles.size() << " single";
    for (const EventPtr& event : open) out << "\n  open: " << label(*event);
    for (const EventPtr& event : unpairedEnds) out << "\n  unpaired: " << label(*event);
    for (const std::string& problem : problems) out << "\n  problem: " << problem;
    return out.str();
}

// ---------------------------------------------------------------------------
// Classifier networks

cv::Mat brightCrop(cv::Size size) { return cv::Mat(size, CV_8UC3, cv::Scalar::all(255)); }

cv::Mat darkCrop(cv::Size size) { return cv::Mat(size, CV_8UC3, cv::Scalar::all(0)); }

// Blue and red are zero, so only the green channel carries the level.
cv::Mat greenLevelCrop(cv::Size size, int level) { return cv::Mat(size, CV_8UC3, cv::Scalar(0, level, 0)); }

double classOneProbability(const cv::Mat& crop) {
    // Channel 1 of the BGR mean is green, scaled to 0..1.
    const double g = cv::mean(crop)[1] / 255.0;
    // A steep sigmoid around half brightness: a bright crop gives g=1 and about 0.99995, a dark
    // crop about 0.000045, and level 128 gives g≈0.502 and about 0.51.
    return 1.0 / (1.0 + std::exp(-20.0 * (g - 0.5)));
}

// The model's input size is used for both width and height.
std::shared_ptr<an::core::Classifier> makeKitClassifier(const KitClassifier& model, float threshold, int classIndex) {
    return std::make_shared<an::core::Classifier>(
        an::core::makeNetworkSettings(TestModels::get().networksFolder(), model.name, model.inputSize,
                                      model.inputSize),
        threshold, classIndex);
}

}  // namespace an::test
