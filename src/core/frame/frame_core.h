#pragma once

// The per-frame object that travels through the pipeline: the host's frame,
// its lazily made BGR and gray images, a drawing canvas and the results the
// stages write (detections, tracks, calibration).

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "api/frame_api.h"
#include "src/core/frame/mat_core.h"
#include "api/detail/core_aliases.h"
#include "src/core/frame/ground_calibration.h"
#include "src/core/frame/track_metainfo.h"

namespace an::core {

using an::v1::FrameApi;

// Frame time in seconds of a time in milliseconds.
inline double msToSeconds(uint64_t ms) { return static_cast<double>(ms) / 1000.0; }

// Number-plate record of one track. No stage of this library fills it; the
// vehicle-transit analytic tests whether a track has one and copies it whole.
struct TrackPlateInfo {
    int32_t plateType = 0;
    std::string text;
    int32_t country = 0;
    uint8_t status = 0;
    int32_t confidence = 0;
    std::array<uint8_t, 16> uid{};
    std::vector<uint64_t> values;
};

// Crops one classifier network was given (on one frame, or summed over a
// stream's frames), and how many of them it failed to classify (an error of
// the network, or an output that is not finite).
struct CropClassifications {
    uint64_t crops = 0;
    uint64_t failed = 0;
};

// Results of one frame, written by the stages in pipeline order (detector,
// tracker, analytics). There is no lock: the pipeline hands the frame to one
// stage at a time, so every member has one writer at a time.
struct Metainfo {
    bool detected_ = false;                      // the detector ran inference on this frame
    std::vector<Detection> detections_;          // detector hits, frame pixels
    uint32_t startedTracks_ = 0;                 // tracks the tracker started on this frame
    // The classifications made while this frame was processed (the tracker's
    // vehicle types, the analytics' crops), by network name; every stage that
    // classifies counts into it (countedClassification, classifier.h).
    std::map<std::string, CropClassifications> classifications_;
    std::vector<Detection> filteredDetections_;  // one per active track (tracker)
    std::vector<TrackMetainfo> vehicleTracks_;   // Car, Bicycle, Motorcycle
    std::vector<TrackMetainfo> otherTracks_;     // Person, Animal
    // Every track of the frame: active ones, the ones lost on this frame
    // (lost set) and, on their last frame, the ones that ended (finished set).
    std::vector<TrackMetainfo> allTracks_;
    GroundCalibration calibration_;              // the stream's, as the tracker copied it
    // Inspection images an analytic may attach to the frame while it is
    // being debugged; no analytic fills it in normal processing, which would
    // cost an image per frame that nothing reads.
    std::vector<cv::Mat> debugImages_;
    std::unordered_map<std::string, std::string> extraData_;
    std::unordered_map<uint64_t, TrackPlateInfo> plates_;  // by track id

    Metainfo() = default;
};

// Filter bits of FrameCore::getTracks. Class bits select tracks by class;
// state bits by state. A group without any bit set lets every track pass.
namespace TrackFilterBits {
constexpr uint32_t Car = 0x01;
constexpr uint32_t Person = 0x02;
constexpr uint32_t Active = 0x04;    // neither finished nor lost
constexpr uint32_t Finished = 0x08;  // ended, reported on this frame
constexpr uint32_t Lost = 0x10;      // lost on this frame
constexpr uint32_t Motorcycle = 0x20;
constexpr uint32_t Bicycle = 0x40;
constexpr uint32_t Animal = 0x80;
constexpr uint32_t ClassMask = Car | Person | Motorcycle | Bicycle | Animal;
constexpr uint32_t StateMask = Active | Finished | Lost;
}  // namespace TrackFilterBits

// One frame inside the pipeline, shared by pointer between the stage threads
// and never copied.
//
// The image slots (main memory, device, BGR, gray) and the canvas are guarded
// by one recursive mutex. A slot is filled at most once and then kept, so the
// references and matrix headers handed out stay valid while the object lives
// (resetBgr, setFrameCpu and setFrameGpu are the exceptions; the pipeline
// calls none of them). The public data members are not guarded: the pipeline
// order gives each of them one writer at a time.
class FrameCore {
public:
    // Wraps the host's frame, sharing its memory. A frame in main memory
    // becomes the main-memory slot (and the BGR or gray slot when it already
    // has that layout); any other frame goes into the device slot.
    // Throws std::runtime_error for a frame that cannot be read safely: a
    // format outside the known ones, broken geometry, or (in main memory) a
    // plane that is missing or does not lie inside the frame's buffers. An
    // empty frame (0 x 0) is accepted.
    explicit FrameCore(FrameApi frame);

    FrameCore(const FrameCore&) = delete;
    FrameCore& operator=(const FrameCore&) = delete;
    FrameCore(FrameCore&&) = delete;
    FrameCore& operator=(FrameCore&&) = delete;
    ~FrameCore() = default;

    // The frame in main memory, copied from the device slot on first request.
    // A device frame throws std::runtime_error (no device support) and the
    // slot stays empty.
    FrameApi& getFrameCpu();
    // The device frame; std::logic_error when there is none.
    FrameApi& getFrameGpu();
    // Replace a slot. setFrameCpu takes a main-memory frame only and checks
    // it as the constructor does; setFrameGpu takes a device frame only.
    // Both throw std::runtime_error otherwise.
    void setFrameCpu(FrameApi frame);
    void setFrameGpu(FrameApi frame);
    bool hasFrameCpu() const;
    bool hasFrameGpu() const;

    // Packed BGR and 8-bit gray images, converted from the main-memory frame
    // on the first request (once, whichever thread asks first) and cached.
    // The result shares the cached pixels. Conversion errors pass to the
    // caller and leave the slot empty.
    MatCore getBgr();
    MatCore getGray();
    // Headers over the cached pixels, valid while the object lives.
    cv::Mat getBgrMat();
    cv::Mat getGrayMat();
    // Drops the cached BGR image (headers handed out before lose their pixels).
    void resetBgr();
    // The pixels of `area` (cut to the frame) of the BGR image, exactly as
    // getBgrMat would give them, without converting the whole frame: a header
    // over the cached image when there is one, otherwise the conversion of
    // just that part (widened to whole chroma samples), in memory of its own;
    // the cache is left as it is. Read only: the header may show memory the
    // host and the other stages see. Empty for an area outside the frame;
    // the errors of getBgr otherwise.
    cv::Mat getBgrRegion(const cv::Rect& area);

    // A writable deep copy of the BGR image, made on the first call; later
    // calls return the same matrix. Drawing on it is not guarded.
    cv::Mat& getCanvas();

    // Copies of the records of metainfo_.allTracks_ that pass the filter
    // bits (TrackFilterBits), in list order.
    std::vector<TrackMetainfo> getTracks(uint32_t filter) const;
    // Class bits of a set of ObjectClass codes; codes without a bit add nothing.
    static uint32_t trackFilterFlags(const std::unordered_set<int32_t>& classes);

    // First record of metainfo_.allTracks_ with the id, or null.
    TrackMetainfo* findTrack(uint64_t trackId);
    const TrackMetainfo* findTrack(uint64_t trackId) const;
    // The history boxes of the first track with the id, each coordinate
    // rounded to the nearest integer (halves to even); empty with a warning on
    // the default logger when no track has the id.
    std::vector<cv::Rect> getRectByTrackId(uint64_t trackId) const;

    cv::Size getSize() const { return cv::Size(cols_, rows_); }
    double getTimestampSec() const { return msToSeconds(timestampMs_); }
    // "stream_id is <id>, analytics_passed:{ <id>, <id>, }."
    std::string toString() const;

    bool labeled_ = false;        // picked for inference by the detector step
    int32_t detectorIndex_ = 0;   // detector instance that is to infer it

    // The host frame's metadata and size, copied once.
    const std::string streamId_;
    const std::string extraId_;
    const uint64_t frameNum_;
    const int32_t extraValue_;
    const uint64_t timestampMs_;
    const int32_t rows_;
    const int32_t cols_;

    Metainfo metainfo_;
    std::set<std::string> analyticsPassed_;  // ids of the analytics that processed it

private:
    cv::Mat canvas_;
    std::atomic<bool> canvasReady_{false};
    FrameApi frameCpu_;
    FrameApi frameGpu_;
    FrameApi frameBgr_;
    FrameApi frameGray_;
    mutable std::recursive_mutex mutex_;
};

}  // namespace an::core
