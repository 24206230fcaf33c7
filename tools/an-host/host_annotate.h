#pragma once

// The annotated outputs of an-host (--annotate): a copy of the video with
// what the library saw drawn on every frame (the analytics' zones, lanes and
// obstacles, every vehicle track with its id and speed, a marker for each
// event), and a contact sheet of a few of those frames for a quick look.
//
// Everything here runs on the host's side: the stream's callback and the
// event thread only hand small records over, and the drawing and the video
// encoding run on a writer thread of their own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "api/analytic_api.h"
#include "tools/an-host/host_config.h"
#include "tools/an-host/host_events.h"
#include "tools/an-host/host_files.h"
#include "tools/an-host/host_output.h"

namespace an::host {

// The colour of a track id, the same rule as the library's event images:
// every channel between 20 and 219 (B, G, R, 0).
cv::Scalar colorForId(uint64_t id);

// ---------------------------------------------------------------------------
// What is drawn

// One polygon of the configuration, in frame pixels, with the analytics that
// watch it. Polygons of equal points (one lane given to several analytics)
// are drawn once.
struct SceneShape {
    std::string id;                  // the lane, zone or obstacle id
    bool obstacle = false;           // a static obstacle of the road-accident analytic
    std::vector<cv::Point2f> points;
    std::vector<cv::Point2f> directions;  // distinct driving directions (image pixels), none for a zone
    std::vector<std::string> analytics;   // ids of the analytics that name it, in configuration order
};

// Every shape of every configured analytic, polygons entered in normalised
// form taken in their pixel points (applyFrameSize must have run).
std::vector<SceneShape> sceneShapes(const HostConfig& config);

struct TrackMark {
    uint64_t trackId = 0;
    cv::Rect box;
    double speedKmh = -1.0;  // -1: not measured
};

// An event on the picture: a line of text and the boxes of what it is about.
struct EventMark {
    std::string text;               // "<type name> <state> (<analytic id>)"
    std::vector<cv::Rect2f> boxes;  // empty: none
    uint64_t frameNum = 0;
    uint64_t timestampMs = 0;
};

// The event's marker. Its boxes: the event's own box, or where that has no
// area (vehicle-transit events carry their vehicle's box only in their
// objects) the boxes of the event's objects that have an area.
EventMark eventMark(const an::v1::AnalyticEvent& event);

// What one frame shows besides the scene.
struct FrameMarks {
    uint64_t frameNum = 0;
    uint64_t timestampMs = 0;
    std::vector<TrackMark> tracks;
    std::vector<EventMark> events;  // the markers shown on this frame
};

// Draws the scene, the tracks (box in the id's colour, "#<id> <speed> km/h"
// above it), the events (box and text in red) and a header line ("frame N,
// t s, K vehicles") into the 8-bit BGR image, in place. Sizes of lines and
// text grow with the image height.
void drawAnnotations(cv::Mat& image, const std::vector<SceneShape>& scene, const FrameMarks& marks);

// ---------------------------------------------------------------------------
// The contact sheet

// Picks a few annotated frames spread over the run, preferring frames on
// which the marker of an event about an object starts, then frames with
// vehicles, and renders them
// as a grid of thumbnails with a caption each. Memory is bounded: at most
// twice `cells` thumbnails are kept, whatever the length of the run.
class ContactSheet {
public:
    // Thumbnails are at most this wide (never enlarged).
    static constexpr int kThumbWidth = 480;
    static constexpr int kColumns = 3;

    explicit ContactSheet(std::size_t cells = 9);

    // Offers the frame written `index`-th (0, 1, 2, ... in writing order).
    // events: markers of events about an object (with a box) that start on
    // this frame.
    void offer(const cv::Mat& annotated, uint64_t index, const FrameMarks& marks, std::size_t events);

    // The frame numbers shown, in order.
    std::vector<uint64_t> frames() const;
    // The sheet; a small image saying so when no frame was offered.
    cv::Mat render() const;

private:
    struct Candidate {
        bool used = false;
        int score = 0;  // 2: an event starts, 1: vehicles, 0: neither
        std::size_t tracks = 0;
        uint64_t frameNum = 0;
        cv::Mat thumb;
        std::string caption;
    };
    std::vector<std::size_t> chosen() const;

    std::size_t cells_;
    uint64_t width_ = 1;  // frames per bucket
    std::vector<Candidate> buckets_;  // 2 * cells_ buckets of width_ frames each
};

// ---------------------------------------------------------------------------
// The writer

// Writes annotated.mp4 (MPEG-4 part 2, "mp4v", at the video's frame rate) and
// contact-sheet.png for one stream, under temporary names beside their final
// paths until the run commits them (pending(), moved()); whatever is not
// moved is removed by stop() and the destructor.
//
// The host hands in, for every frame of the stream: the decoded picture
// before pushing the frame (addPicture, main thread), the tracks when the
// library returns it (onFrame, callback thread), and every event
// (onEvent, event thread). The writer thread draws and encodes the frames in
// the order the library returns them. The pictures wait for their frame's
// result; waitForRoom bounds how many are held, so a slow writer holds the
// host back instead of holding memory.
class Annotator {
public:
    // Opens the video writer; std::runtime_error when it cannot.
    Annotator(const std::string& folder, std::vector<SceneShape> scene, std::string streamId, cv::Size frameSize,
              double fps);
    ~Annotator();

    Annotator(const Annotator&) = delete;
    Annotator& operator=(const Annotator&) = delete;

    // Set before start(). With it, the writer draws a frame only once every
    // event the library queued before that frame came back (onFrame) has
    // been handed in (onEvent), so an event's marker starts on the frame that
    // raised it. Without it, a marker whose event comes in after its frame
    // was written starts on the next frame written.
    void setEventDrain(EventDrain* drain);

    void start();

    // Waits up to `timeout` until fewer pictures than the limit are held;
    // false on time-out.
    bool waitForRoom(std::chrono::milliseconds timeout);
    // The picture of the frame about to be pushed (8-bit BGR, of the frame
    // size given at construction or resized to it), copied: the caller's
    // pixels are left alone.
    void addPicture(uint64_t frameNum, const cv::Mat& bgr);
    // From the stream's callback; frames of other streams are ignored.
    void onFrame(const an::v1::FrameResult& result);
    // From the event thread; events of other streams are ignored.
    void onEvent(const an::v1::AnalyticEvent& event);

    // Writes every frame returned so far, stops the thread, closes the video
    // and writes the contact sheet under its temporary name; std::runtime_error
    // when something could not be written.
    void finish();
    // Stops the thread without writing what is left (the temporary files stay
    // until the destructor or until they are moved).
    void stop();

    std::vector<PendingFile> pending() const;
    void moved();

    // The first failure of the writer thread; empty while all is well.
    std::string error() const;
    uint64_t framesWritten() const;
    std::vector<uint64_t> sheetFrames() const { return sheet_.frames(); }
    std::size_t heldLimit() const { return heldLimit_; }

    // How long an event marker stays on the picture, in frame time.
    static constexpr uint64_t kMarkerHoldMs = 1500;

private:
    struct Returned {
        uint64_t frameNum = 0;
        uint64_t timestampMs = 0;
        uint64_t eventMark = 0;  // the event drain's mark when the frame came back
        std::vector<TrackMark> tracks;
    };
    struct ActiveMarker {
        EventMark mark;
        bool shown = false;
    };

    void run();
    void writeFrame(Returned returned, cv::Mat picture);
    void removeTemporaries();

    const std::vector<SceneShape> scene_;
    const std::string streamId_;
    const cv::Size frameSize_;
    std::size_t heldLimit_ = 0;
    std::string videoPath_;      // final
    std::string videoTemporary_;
    std::string sheetPath_;      // final
    std::string sheetTemporary_;
    bool moved_ = false;

    cv::VideoWriter writer_;  // writer thread only
    EventDrain* eventDrain_ = nullptr;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint64_t, cv::Mat> pictures_;  // by frame number, until written
    std::deque<Returned> returned_;
    std::vector<EventMark> newEvents_;
    bool stopping_ = false;
    bool writing_ = false;  // the thread holds a frame it took from returned_
    uint64_t written_ = 0;
    std::string error_;

    // Writer thread only.
    std::vector<ActiveMarker> markers_;
    ContactSheet sheet_;
};

}  // namespace an::host
