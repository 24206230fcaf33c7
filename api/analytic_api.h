#pragma once

// The one header a host includes: the whole exported interface an::v1, with
// AnalyticApi, the entry point through which the host drives the library.

#include <memory>
#include <string>

#include "an_export.h"
#include "analytic_event.h"
#include "analytic_params.h"
#include "analytics/registry.h"
#include "api_settings.h"
#include "frame_api.h"
#include "frame_result.h"
#include "polygons.h"
#include "queue_stats.h"
#include "thread_safe_queue.h"

namespace an::v1 {

// The stream's input queue: the host pushes its frames here.
using FrameInputQueue = ThreadSafeQueue<std::shared_ptr<FrameApi>>;
// The one event queue of all streams: the host pops the events here.
using EventOutputQueue = ThreadSafeQueue<std::shared_ptr<AnalyticEvent>>;

// The library's entry point: one per process is the usual case. It owns the
// streams (one per camera, under a string id) and the event queue that every
// analytic of every stream writes into.
//
// Typical use: addStream, addAnalytic (any number), startStream, then push
// frames into getInputQueue(id) and pop events from getEventQueue().
//
// Every operation may be called from any thread except the destructor, which
// must not run concurrently with another operation. Unknown stream ids are
// not errors: addAnalytic returns false, getInputQueue returns null, the
// other operations log a warning or do nothing. Invalid arguments and the
// failures of loading networks or building analytics are thrown as
// exceptions (std::runtime_error for invalid arguments and missing files).
//
// Callbacks: a stream's callback runs on a thread of the library, once per
// frame, after all of the stream's analytics. It must not block: the frames of
// its stream wait until it returns. It may call this object's operations,
// including removeStream of its own stream.
class AN_API AnalyticApi {
public:
    // std::runtime_error when networksFolderPath is empty or a queue
    // capacity is below 1.
    explicit AnalyticApi(AnalyticsApiSettings settings);
    // Stops and releases every stream (all their threads are joined).
    ~AnalyticApi();

    AnalyticApi(const AnalyticApi&) = delete;
    AnalyticApi& operator=(const AnalyticApi&) = delete;

    // Adds a stream and loads its networks; its threads start with
    // startStream. std::runtime_error for an empty id ("streamId should be
    // initialized") and for a calibration that cannot be used (all zeros,
    // first row zero, a value that is not finite, a matrix that cannot be
    // inverted); loading errors pass through. An id already in use keeps its
    // stream: the call only logs "attempt to add already existing stream".
    void addStream(const std::string& streamId, const StreamSettings& settings);
    void addStream(const std::string& streamId, const StreamSettings& settings, FrameResultCallback callback);
    // Starts the stream's threads; a second call changes nothing.
    void startStream(const std::string& streamId);
    // Replaces the stream's settings; the new calibration (checked as in
    // addStream) reaches the analytics added afterwards.
    void setStreamSettings(const std::string& streamId, const StreamSettings& settings);
    // Stops the stream's threads and releases it; when the call returns, its
    // callback is not called again.
    void removeStream(const std::string& streamId);

    // Builds the analytic named by the first parameter block present and
    // appends it to the stream's chain; once it is built, an analytic with the
    // same id is removed. False for an unknown stream and for parameters that
    // name no analytic. Invalid parameters throw (the analytic's error). A
    // refused request (false or an error) leaves the stream's analytics as
    // they were.
    bool addAnalytic(const std::string& streamId, const AnalyticParams& params);
    void removeAnalytic(const std::string& streamId, const std::string& analyticId);

    // The stream's input queue; null for an unknown stream.
    std::shared_ptr<FrameInputQueue> getInputQueue(const std::string& streamId);
    std::shared_ptr<EventOutputQueue> getEventQueue();

    // Every stream with its analytics in chain order.
    ApiState getCurrentState();
    // Every stream's frame-rate figures; each call starts a new measuring
    // period for the recent figures.
    ApiPerfStats getPerformanceStats();
    static ProviderInfo getProviderInfo();

private:
    // The streams, the event queue and the settings, kept inside the library.
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace an::v1
