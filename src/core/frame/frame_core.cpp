/*
 * Wraps one frame handed over by the host and serves it in the pixel layouts the analytics need,
 * caching each conversion. The constructor copies the frame's identifying fields, checks the frame
 * and places it in the main-memory or the device slot; a main-memory frame that is already BGR or
 * gray also fills that cache slot. getBgr and getGray convert the main-memory frame on first use
 * and reuse the result; a recursive mutex guards the slots because these getters call getFrameCpu
 * while holding it. getCanvas keeps a drawable copy of the BGR image, and the track queries filter
 * and search the frame's track metadata.
 */
#include "src/core/frame/frame_core.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include "common/rounding.h"
#include "api/detail/frame_geometry.h"
#include "src/core/frame/imgproc/imgproc.h"

namespace an::core {

using an::v1::DeviceType;
using an::v1::ImageFormat;

namespace {

// Refuses a frame whose pixels could not be read safely. The host fills the
// frame's fields directly, so the checks its constructors made may no longer
// hold. Device memory is never addressed here, so only a main-memory frame
// has its planes checked against its buffers.
void checkWrappedFrame(const FrameApi& frame) {
    // The format is checked first, so even an empty frame of an unknown format is refused.
    if (!isKnownFormat(frame.format)) {
        throw std::runtime_error("Cannot wrap a frame of an unknown image format");
    }
    if (frame.empty()) return;
    // Geometry is checked for every non-empty frame, device frames too, before any plane is sized
    // from its stride.
    validateFrameGeometry(frame.cols, frame.rows, frame.format, frame.strides);
    if (frame.device != DeviceType::CPU) return;
    const uint32_t count = an::v1::getNumPlanes(frame.format);
    // Plane i must fit entirely inside one allocated buffer, its size derived from the row count,
    // the format and its stride; findBufferOf gives a negative index when no buffer holds it.
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t size = an::v1::getPlaneSize(frame.rows, frame.format, i, frame.strides[i]);
        if (findBufferOf(frame, frame.planes[i], size, false) < 0) {
            throw std::runtime_error(
                "Cannot wrap a frame: a plane pointer is outside the allocated buffers");
        }
    }
}

// Classes without a case give 0, so such a track never passes a filter that names any class.
uint32_t classBit(int32_t classId) {
    switch (static_cast<ObjectClass>(classId)) {
        case ObjectClass::Car: return TrackFilterBits::Car;
        case ObjectClass::Bicycle: return TrackFilterBits::Bicycle;
        case ObjectClass::Person: return TrackFilterBits::Person;
        case ObjectClass::Motorcycle: return TrackFilterBits::Motorcycle;
        case ObjectClass::Animal: return TrackFilterBits::Animal;
        default: return 0;
    }
}

// Active only when neither flag is set; a track both finished and lost gets both the Finished and
// the Lost bit.
uint32_t stateBits(const TrackMetainfo& track) {
    uint32_t bits = 0;
    if (!track.finished && !track.lost) bits |= TrackFilterBits::Active;
    if (track.finished) bits |= TrackFilterBits::Finished;
    if (track.lost) bits |= TrackFilterBits::Lost;
    return bits;
}

}  // namespace

// The identifying fields are copied before the frame is moved out below; if the check throws, no
// object is made.
FrameCore::FrameCore(FrameApi frame)
    : streamId_(frame.streamId),
      extraId_(frame.extraId),
      frameNum_(frame.frameNum),
      extraValue_(frame.extraValue),
      timestampMs_(frame.timestampMs),
      rows_(frame.rows),
      cols_(frame.cols) {
    checkWrappedFrame(frame);
    if (frame.device == DeviceType::CPU) {
        frameCpu_ = std::move(frame);
        // A frame that already has a cached layout fills that slot by sharing.
        if (frameCpu_.format == ImageFormat::BGR) {
            frameBgr_ = frameCpu_;
        } else if (frameCpu_.format == ImageFormat::GRAY) {
            frameGray_ = frameCpu_;
        }
    } else {
        // Any device value other than CPU goes to the device slot.
        frameGpu_ = std::move(frame);
    }
}

// The returned reference outlives the lock, so a caller holding it must not run alongside
// setFrameCpu.
FrameApi& FrameCore::getFrameCpu() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (frameCpu_.empty() && !frameGpu_.empty()) {
        // Throws for a device frame before the slot is touched.
        frameCpu_ = frameGpu_.clone();
    }
    return frameCpu_;
}

FrameApi& FrameCore::getFrameGpu() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Throws whenever the slot is empty, including for a frame that arrived in main memory.
    if (frameGpu_.empty()) {
        throw std::logic_error("Cannot get a GPU frame, compiled without GPU support!");
    }
    return frameGpu_;
}

void FrameCore::setFrameCpu(FrameApi frame) {
    if (frame.device != DeviceType::CPU) {
        throw std::runtime_error("Cannot set the CPU frame to a GPU frame!");
    }
    // The device is checked before the content, and both before the lock is taken. The cached BGR
    // and gray images are left as they are; resetBgr clears the BGR one.
    checkWrappedFrame(frame);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    frameCpu_ = std::move(frame);
}

void FrameCore::setFrameGpu(FrameApi frame) {
    // Every device value other than main memory is device memory.
    if (frame.device == DeviceType::CPU) {
        throw std::runtime_error("Cannot set the GPU frame to a CPU frame!");
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A device frame is stored without checkWrappedFrame, since its memory is never addressed
    // here.
    frameGpu_ = std::move(frame);
}

bool FrameCore::hasFrameCpu() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return !frameCpu_.empty();
}

bool FrameCore::hasFrameGpu() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return !frameGpu_.empty();
}

MatCore FrameCore::getBgr() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (frameBgr_.empty()) {
        // Re-locking the same mutex inside getFrameCpu is why the mutex is recursive.
        frameBgr_ = colorConverted(getFrameCpu(), ImageFormat::BGR, false);
    }
    return MatCore(frameBgr_);
}

MatCore FrameCore::getGray() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (frameGray_.empty()) {
        frameGray_ = colorConverted(getFrameCpu(), ImageFormat::GRAY, false);
    }
    return MatCore(frameGray_);
}

cv::Mat FrameCore::getBgrMat() { return getBgr().mat; }

cv::Mat FrameCore::getGrayMat() { return getGray().mat; }

// Converts only the part of the frame the clipped area needs. With a 2 x 2 chroma sample and area
// (5, 3, 4, 4) inside the frame, x0 = 4, y0 = 2, the bottom-right (9, 7) rounds up to (10, 8)
// unless clipped by the frame, so a 6 x 6 part is converted and (1, 1, 4, 4) is cut from it.
cv::Mat FrameCore::getBgrRegion(const cv::Rect& area) {
    const cv::Rect inside = area & cv::Rect(0, 0, cols_, rows_);
    // An area wholly outside the frame gives an empty Mat without taking the lock.
    if (inside.empty()) return cv::Mat();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // With a cached BGR image the area is returned directly from it, without a clone, unlike the
    // converted path below.
    if (!frameBgr_.empty()) return matView(frameBgr_)(inside);
    const FrameApi& source = getFrameCpu();
    // The part converted starts and ends on whole chroma samples, so that each
    // of its pixels reads the same samples as in the whole frame.
    const cv::Size sample = chromaSampleSize(source.format);
    const int x0 = inside.x / sample.width * sample.width;
    const int y0 = inside.y / sample.height * sample.height;
    const int x1 = std::min(cols_, (inside.br().x + sample.width - 1) / sample.width * sample.width);
    const int y1 = std::min(rows_, (inside.br().y + sample.height - 1) / sample.height * sample.height);
    const FrameApi part = colorConverted(frameRegionView(source, cv::Rect(x0, y0, x1 - x0, y1 - y0)),
                                         ImageFormat::BGR, true);
    // part is local and goes when the method returns, so the result is cloned out of it.
    return matView(part)(cv::Rect(inside.x - x0, inside.y - y0, inside.width, inside.height)).clone();
}

void FrameCore::resetBgr() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The next getBgr or getCanvas converts again from the main-memory frame.
    frameBgr_ = FrameApi();
}

cv::Mat& FrameCore::getCanvas() {
    // The canvas is written once, before the flag is raised, and never
    // replaced: a raised flag lets the caller use it without the lock.
    if (canvasReady_.load(std::memory_order_acquire)) return canvas_;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Checked again under the lock, so two first callers clone only once.
    if (!canvasReady_.load(std::memory_order_relaxed)) {
        // A clone, so drawing on the canvas leaves the cached BGR image unchanged.
        canvas_ = getBgr().mat.clone();
        canvasReady_.store(true, std::memory_order_release);
    }
    return canvas_;
}

// A filter with no class bits keeps every class and one with no state bits keeps every state; bits
// within a group are alternatives. For example Car | Lost keeps only lost cars.
std::vector<TrackMetainfo> FrameCore::getTracks(uint32_t filter) const {
    const uint32_t classFilter = filter & TrackFilterBits::ClassMask;
    const uint32_t stateFilter = filter & TrackFilterBits::StateMask;
    std::vector<TrackMetainfo> out;
    for (const auto& track : metainfo_.allTracks_) {
        if (classFilter != 0 && (classBit(track.classId) & classFilter) == 0) continue;
        if (stateFilter != 0 && (stateBits(track) & stateFilter) == 0) continue;
        out.push_back(track);
    }
    return out;
}

// Classes without a filter bit add nothing; an empty set gives 0, which getTracks treats as every
// class.
uint32_t FrameCore::trackFilterFlags(const std::unordered_set<int32_t>& classes) {
    uint32_t bits = 0;
    for (const int32_t classId : classes) bits |= classBit(classId);
    return bits;
}

// Linear search returning the first match; the pointer stays valid until allTracks_ changes.
TrackMetainfo* FrameCore::findTrack(uint64_t trackId) {
    for (auto& track : metainfo_.allTracks_) {
        if (track.id == trackId) return &track;
    }
    return nullptr;
}

const TrackMetainfo* FrameCore::findTrack(uint64_t trackId) const {
    for (const auto& track : metainfo_.allTracks_) {
        if (track.id == trackId) return &track;
    }
    return nullptr;
}

// One rectangle per history entry, each coordinate rounded half to even (2.5 gives 2, 3.5 gives
// 4); an unknown id logs a warning and gives an empty vector.
std::vector<cv::Rect> FrameCore::getRectByTrackId(uint64_t trackId) const {
    const TrackMetainfo* track = findTrack(trackId);
    if (!track) {
        spdlog::default_logger()->warn("No rect found for trackID: {}", trackId);
        return {};
    }
    std::vector<cv::Rect> rects;
    rects.reserve(track->history.size());
    for (const auto& entry : track->history) {
        const cv::Rect2f& box = entry.box;
        rects.emplace_back(roundHalfToEvenInt(box.x), roundHalfToEvenInt(box.y),
                           roundHalfToEvenInt(box.width), roundHalfToEvenInt(box.height));
    }
    return rects;
}

// Every id is followed by ", ", so ids a and b give "{ a, b, }.".
std::string FrameCore::toString() const {
    std::string text = "stream_id is " + streamId_ + ", analytics_passed:{ ";
    for (const auto& id : analyticsPassed_) {
        text += id;
        text += ", ";
    }
    text += "}.";
    return text;
}

}  // namespace an::core
