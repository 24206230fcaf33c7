#pragma once

// Lost-cargo events of one stream: an object that comes to rest on the road
// inside the zones and is no road user the detector knows (cargo fallen from
// a vehicle, say) gets a begin event once it is confirmed and an end event
// once it has gone.
//
// The analytic works only on frames the detector ran on, at least nine frame
// numbers apart. On such a run:
//  1. the frame's filtered detections of road users (cars, persons,
//     motorcycles, bicycles) join the detection history (the last 7 runs);
//  2. CargoSegmentation finds the foreground regions that stand still;
//  3. a region is watched when it is large enough (more than 0.73 % of the
//     frame's width and height), clear of the frame's outer 1 % margin, of
//     a plausible ground size (with a calibration), and clear of the newest
//     box of every vehicle track and of every detection of the frame; its box
//     is widened by 10 % a side;
//  4. the cargo detector (the members below the segmentation) makes a
//     candidate of a new region, with a template of its look and crops of its
//     surroundings before it came, when it was found and when it is
//     confirmed; checks it by template matching 20 frame numbers later and
//     then every 15; after two good checks (similarity 0.9 or more) asks the
//     cargo classifier and raises the begin event when the score exceeds
//     minConfidence. A raised object is checked every 30 frame numbers; five
//     failed checks in a row raise its end event, and for 180 s of frame time
//     no new object overlapping it (IoU above 0.5) can be raised;
//  5. the events of the run are pushed, begin events first.
//
// Background references: a half-scale gray frame every 10 s of frame time or
// more, the oldest reused once it is 125 s old (at most 16). Events carry
// type 6 (LostCargoEvent), the object's box and the ids of the zones that
// contain its centre; with images asked for, a copy of the frame with the
// zones and the box drawn. An end event repeats its begin event's box and
// zones and names it in beginEventId.
//
// Zones given in fractions of the frame are turned into pixels on the first
// run and keep them while the frame size stays. A frame of another size than
// the run before starts everything again (one warning): zones are scaled to
// the new size, every raised object gets its
// end event, and candidates, references, ended objects, the detection
// history and the segmentation's models are dropped.
//
// process holds the analytic's mutex throughout, events included. Errors of
// the frame (no pixels, device memory) leave process before any state
// changes; errors of the image library or the classifier leave it too, after
// the events raised before them have been sent (so that an end event never
// comes without its begin event), and the pipeline member that runs the
// analytic logs them and goes on. An event image that cannot be made is left
// out with a warning; the event goes all the same.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>

#include "api/analytic_event.h"
#include "api/detail/core_aliases.h"
#include "src/core/modules/common/analytic.h"
#include "src/core/modules/lost_cargo/lost_cargo_params.h"
#include "src/core/modules/common/event_kit.h"
#include "src/core/modules/common/zone_set.h"
#include "src/core/modules/lost_cargo/cargo_segmentation.h"

namespace an::core {

class Classifier;
class FrameCore;
class GroundCalibration;

// An object the cargo detector watches: pending until it is confirmed or
// given up, then raised while its begin event is out. Boxes in frame pixels.
struct CargoCandidate {
    std::string id;      // the id of the region it was made from
    cv::Rect2f box;      // the region's box
    double time = 0.0;   // frame time (s) at which the segmentation made the region
    cv::Rect2f nearRect;  // box widened by 50 % a side, within the frame
    cv::Rect2f wideRect;  // box widened by 250 % a side, within the frame
    cv::Mat reference;    // the template: full-size gray pixels under the box
    int32_t refreshCount = 0;  // times an overlapping region renewed the template (0 or 1)
    // Half-scale gray crops of nearRect and wideRect: before the object came,
    // when it was found, when it was confirmed.
    std::vector<cv::Mat> nearCrops;
    std::vector<cv::Mat> wideCrops;
    uint64_t nextCheckFrame = 0;  // first frame number of the next check
    int32_t matches = 0;          // checks with a similarity of 0.9 or more
    // Checks below 0.9: all of them while pending, those since the last good
    // one once raised.
    int32_t misses = 0;
    OpenEvent begin;  // its begin event (id, box, zones), once raised
};

// A background reference: a deep copy of the segmentation's half-scale gray
// image, its frame time and the frame's filtered detections (all classes).
struct CargoHistoryFrame {
    cv::Mat image;
    double time = 0.0;
    std::vector<Detection> detections;
};

// How the checks of a pending candidate stand.
enum class CandidateVerdict {
    Pending,    // fewer than three checks and fewer than two good ones
    Confirmed,  // two good checks
    GivenUp,    // three or more checks with at most one good
};
CandidateVerdict candidateVerdict(int32_t matches, int32_t misses);

// The confirmed object's score from the class-1 probabilities of the cargo
// classifier on its near and wide crops: their mean when they sum to more
// than 0.9 and one of them exceeds 0.5, and when that mean exceeds
// minConfidence; 0 otherwise.
float cargoScore(float nearProbability, float wideProbability, float minConfidence);

// Whether the box overlaps the box of a raised object by an IoU above 0.3: a
// confirmed candidate that does scores 0.
bool overlapsRaised(const cv::Rect2f& box, const std::vector<CargoCandidate>& raised);

// The ground size a watched region must have, in metres (bounds included).
struct CargoSizeLimits {
    float minWidth = 0.0f;
    float maxWidth = 0.0f;
    float minHeight = 0.0f;
    float maxHeight = 0.0f;
};

// Whether a still region of the frame is worth watching: wider and taller
// than 0.73 % of the frame's width and height, inside the frame less a margin
// of round(1 % of its width) on every side, with a calibration (not null, not
// empty) a ground size within the limits, and overlapping neither the newest
// box of a vehicle track of the frame (tracks without history are skipped)
// nor any detection of the frame.
bool isWatchableRegion(const cv::Rect2f& box, const FrameCore& frame, const GroundCalibration* calibration,
                       const CargoSizeLimits& limits);

// Similarity of the template with the image inside the rectangle: the largest
// value of cv::matchTemplate (TM_CCOEFF_NORMED) of the template over the
// image's pixels there. The rectangle is cut to the image first. 0 (a miss)
// when the template is empty, has no texture (standard deviation under one
// grey level: normalised correlation would call it a match anywhere), or is
// larger than the part of the image inside the rectangle.
float templateMatchScore(const cv::Mat& image, const cv::Rect& rect, const cv::Mat& templ);

class LostCargoAnalytic : public Analytic {
public:
    // Loads the cargo classifier `modelName` from the networks folder (80 x
    // 80, class 1; its errors pass through), then checks the block, in
    // this order, throwing std::runtime_error with the text given (a value
    // that is not a number fails its check too):
    //   minConfidence in [0, 1]          "minConfidence should be in range [0; 1]"
    //   minCargoWidth >= 0               "minCargoWidth should be in range [0; maxCargoWidth]"
    //   minCargoHeight >= 0              "minCargoHeight should be in range [0; maxCargoHeight]"
    //   minCargoWidth <= maxCargoWidth   "maxCargoWidth should be in range [minCargoWidth; float:max]"
    //   minCargoHeight <= maxCargoHeight "maxCargoHeight should be in range [minCargoHeight; float:max]"
    LostCargoAnalytic(std::string id, std::shared_ptr<EventQueue> eventQueue, bool attachImages,
                      const LostCargoParams& params, std::shared_ptr<spdlog::logger> logger,
                      const std::string& networksFolder, const std::string& modelName);
    ~LostCargoAnalytic() override;

    void process(std::shared_ptr<FrameCore>& frame) override;

    // Replaces the calibration the ground sizes are measured with (null: no
    // ground bounds). Takes the analytic's mutex.
    void setCalibration(std::shared_ptr<GroundCalibration> calibration);

    // The state between frames, for inspection (takes the mutex).
    struct Inspection {
        std::optional<uint64_t> lastRunFrameNum;  // empty before the first run
        std::size_t detectionHistory = 0;          // runs in the detection history
        std::size_t frameHistory = 0;              // background references
        std::vector<CargoCandidate> pending;
        std::vector<CargoCandidate> raised;
        std::size_t ended = 0;         // ended objects still remembered
        std::size_t openBegins = 0;    // begin events waiting for their end event
        std::vector<RoadLane> zones;   // the zones as the events use them
    };
    Inspection inspect() const;

private:
    // Steps of a run, under the mutex.
    void run(std::shared_ptr<FrameCore>& frame, const cv::Mat& gray,
             std::vector<std::shared_ptr<AnalyticEvent>>& events);
    void pushDetectionHistory(const FrameCore& frame);
    void prepareFrame(FrameCore& frame, const cv::Mat& gray, std::vector<std::shared_ptr<AnalyticEvent>>& events);
    void restartForFrameSize(FrameCore& frame, const cv::Size& previous,
                             std::vector<std::shared_ptr<AnalyticEvent>>& events);

    // The cargo detector. The events of a run are appended to `events` as
    // they are raised (begin events, then end events), so that those raised
    // before an error are still sent.
    void updateFrameHistory(const FrameCore& frame);
    void match(const std::vector<CargoRegion>& regions, FrameCore& frame,
               std::vector<std::shared_ptr<AnalyticEvent>>& events);
    void updateCandidates(const std::vector<CargoRegion>& regions, const FrameCore& frame);
    void checkCandidates(FrameCore& frame, std::vector<std::shared_ptr<AnalyticEvent>>& events);
    void checkRaised(FrameCore& frame, std::vector<std::shared_ptr<AnalyticEvent>>& events);
    // The classifications are counted in the frame's results.
    float scoreCandidate(const CargoCandidate& candidate, FrameCore& frame);
    bool isClearOfEnded(const CargoCandidate& candidate);
    std::shared_ptr<AnalyticEvent> makeBeginEvent(const CargoCandidate& candidate, FrameCore& frame);
    // The end event repeats the begin event's box and zones.
    std::shared_ptr<AnalyticEvent> makeEndEvent(const CargoCandidate& candidate, FrameCore& frame);
    void attachImage(AnalyticEvent& event, FrameCore& frame, const cv::Rect2f& box) const;

    // Crops: views that share pixels with their source (copy what is kept).
    cv::Mat fullCrop(const cv::Rect2f& rect) const;
    cv::Mat currentCrop(const cv::Rect2f& rect) const;
    std::vector<cv::Mat> historyCrops(const cv::Rect2f& nearRect, const std::vector<cv::Rect2f>& rects) const;

    mutable std::mutex mutex_;
    CargoSegmentation segmentation_;
    ZoneSet zones_;  // the zones for the current frame size
    DetectionHistory detectionHistory_;
    std::vector<CargoCandidate> candidates_;
    std::vector<CargoCandidate> raised_;
    std::deque<CargoHistoryFrame> frameHistory_;
    std::shared_ptr<GroundCalibration> calibration_;
    std::shared_ptr<Classifier> classifier_;
    cv::Mat gray_;
    double lastHistoryTime_ = -1.0;  // below 0: no reference taken yet
    std::optional<uint64_t> lastRunFrameNum_;
    std::vector<CargoRegion> ended_;
    float minConfidence_;
    CargoSizeLimits sizeLimits_;
};

}  // namespace an::core
