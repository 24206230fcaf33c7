/*
 * Implements the format geometry queries, the three ways a FrameBuffer gets its memory, and the
 * FrameApi constructors and moves. Each FrameApi constructor fills default strides and validates
 * the geometry through the core helpers. Only then does it allocate or size-check buffers and set
 * the plane pointers, so a bad geometry throws before any buffer work. Moves carry the plane
 * pointers along with the buffers they point into and reset the source to the empty frame.
 * getPlaneSize and getFrameSize give the sizes that the validation, the allocations and the buffer
 * checks all use.
 */
#include "api/frame_api.h"

#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include "common/shown_text.h"
#include "api/detail/frame_geometry.h"

namespace an::v1 {

namespace {

// Sentinel for a format outside 0..10. A negative value cast to uint32_t also lands above GRAY and
// maps here.
constexpr uint32_t kNoFormat = 0xFFFFFFFFu;

uint32_t formatIndex(ImageFormat format) {
    const auto value = static_cast<uint32_t>(format);
    return value <= static_cast<uint32_t>(ImageFormat::GRAY) ? value : kNoFormat;
}

}  // namespace

// The switch has no default label, so any value not listed, negative ones included, falls through
// to 0 planes.
uint32_t getNumPlanes(ImageFormat format) {
    switch (format) {
        case ImageFormat::BGR:
        case ImageFormat::RGB:
        case ImageFormat::GRAY:
            return 1;
        case ImageFormat::NV12:
            return 2;
        case ImageFormat::BGRp:
        case ImageFormat::YUV420:
        case ImageFormat::YUV422:
        case ImageFormat::YUV444:
        case ImageFormat::YUVJ420:
        case ImageFormat::YUVJ422:
        case ImageFormat::YUVJ444:
            return 3;
    }
    return 0;
}

uint32_t getNumChannels(ImageFormat format) { return format == ImageFormat::GRAY ? 1 : 3; }

uint32_t getElemSize(ImageFormat format, uint32_t plane) {
    if (formatIndex(format) == kNoFormat) return 0;
    // Packed BGR and RGB take three bytes per pixel, and NV12's plane 1 holds two-byte U, V pairs.
    // Every other plane of a known format has one-byte elements.
    if (format == ImageFormat::BGR || format == ImageFormat::RGB) return 3;
    if (format == ImageFormat::NV12 && plane == 1) return 2;
    return 1;
}

uint32_t getPlaneWidthDiv(ImageFormat format, uint32_t plane) {
    switch (format) {
        case ImageFormat::YUV420:
        case ImageFormat::YUV422:
        case ImageFormat::YUVJ420:
        case ImageFormat::YUVJ422:
            // Only the two chroma planes are halved; plane 0 (Y) keeps full width.
            return plane == 1 || plane == 2 ? 2 : 1;
        case ImageFormat::NV12:
            return plane == 1 ? 2 : 1;
        default:
            // An unknown format answers 0. planeRowBytes turns that into 0 bytes and getPlaneSize
            // replaces it by 1, so neither divides by it.
            return formatIndex(format) == kNoFormat ? 0 : 1;
    }
}

uint32_t getPlaneHeightDiv(ImageFormat format, uint32_t plane) {
    switch (format) {
        case ImageFormat::YUV420:
        case ImageFormat::YUVJ420:
            // Only the 4:2:0 layouts halve the chroma height; 4:2:2 keeps full height through the
            // default case.
            return plane == 1 || plane == 2 ? 2 : 1;
        case ImageFormat::NV12:
            return plane == 1 ? 2 : 1;
        default:
            return formatIndex(format) == kNoFormat ? 0 : 1;
    }
}

uint64_t getPlaneSize(int32_t rows, ImageFormat format, uint32_t plane, int32_t stride) {
    uint32_t div = getPlaneHeightDiv(format, plane);
    // Keeps an unknown format from dividing by zero. Example: YUV420 with 480 rows and plane 1 at
    // stride 320 gives 320 · 240 = 76800 bytes.
    if (div == 0) div = 1;
    return static_cast<uint64_t>(static_cast<uint32_t>(stride)) *
           (static_cast<uint32_t>(rows) / div);
}

uint64_t getFrameSize(int32_t rows, ImageFormat format, const std::array<int32_t, 3>& strides) {
    uint64_t total = 0;
    const uint32_t planes = getNumPlanes(format);
    // Example: YUV420 at 640 x 480 with default strides sums to 307200 + 76800 + 76800 = 460800
    // bytes.
    for (uint32_t i = 0; i < planes; ++i) total += getPlaneSize(rows, format, i, strides[i]);
    return total;
}

// ---------------------------------------------------------------------------
// FrameBuffer

namespace {

void logDeleterFailure(const char* what) noexcept {
    // This runs inside the noexcept deleter wrapper, so anything the logging throws is swallowed
    // here. An exception escaping it would call std::terminate.
    try {
        // The text is the host's own.
        spdlog::default_logger()->error("FrameBuffer: the deleter of host memory failed: {}",
                                        an::common::withoutControls(what));
    } catch (...) {
    }
}

void checkBufferArgs(const void* ptr, uint64_t size) {
    // A pointer and a size must be both empty or both set.
    if (ptr && size == 0) {
        throw std::runtime_error("Cannot create a buffer of size 0 with a non-empty pointer");
    }
    if (!ptr && size != 0) {
        throw std::runtime_error("Cannot create a buffer of non-zero size with an empty pointer");
    }
}

}  // namespace

FrameBuffer::FrameBuffer(uint64_t size) {
    // Size 0 leaves the buffer empty, just as the default constructor does.
    if (size == 0) return;
    // new[] without () leaves the bytes uninitialised: the frames written by
    // the converters would only pay for a useless clearing pass.
    memory = std::shared_ptr<void>(new uint8_t[size], std::default_delete<uint8_t[]>());
    byteSize = size;
}

FrameBuffer::FrameBuffer(std::shared_ptr<void> ptr, uint64_t size) {
    // The check runs before the move, so on a throw ptr still owns the memory and releases it when
    // the parameter is destroyed.
    checkBufferArgs(ptr.get(), size);
    memory = std::move(ptr);
    byteSize = size;
}

FrameBuffer::FrameBuffer(std::unique_ptr<void, Deleter> ptr, uint64_t size) {
    if (ptr && !ptr.get_deleter()) {
        // Nothing could ever release this memory: calling the empty deleter
        // (here or later, by the last holder) would end the process. The
        // pointer is let go of unreleased and the host hears why.
        ptr.release();
        throw std::runtime_error("Cannot create a buffer with an empty deleter");
    }
    // A null pointer passes the deleter check whatever its deleter is. It then needs size 0 here
    // and leaves memory empty.
    checkBufferArgs(ptr.get(), size);
    if (ptr) {
        // The shared pointer takes the deleter over; should its control block
        // fail to allocate, it runs the deleter itself. The host's deleter
        // runs on whichever thread lets go last, often a stage thread of the
        // library, and inside a release that must not throw: a failure of
        // the deleter is logged there instead of ending the process.
        Deleter deleter = std::move(ptr.get_deleter());
        memory = std::shared_ptr<void>(ptr.release(), [deleter = std::move(deleter)](void* p) noexcept {
            try {
                deleter(p);
            } catch (const std::exception& e) {
                logDeleterFailure(e.what());
            } catch (...) {
                logDeleterFailure("unknown exception");
            }
        });
    }
    byteSize = size;
}

// ---------------------------------------------------------------------------
// FrameApi

FrameApi::FrameApi(int32_t cols_, int32_t rows_, ImageFormat format_, int32_t stride0,
                   int32_t stride1, int32_t stride2)
    : format(format_), rows(rows_), cols(cols_), strides{stride0, stride1, stride2} {
    // Strides must be filled before validation. Both steps run before any allocation, so a bad
    // geometry throws without allocating.
    core::fillDefaultStrides(cols, format, strides);
    core::validateFrameGeometry(cols, rows, format, strides);
    const uint32_t count = getNumPlanes(format);
    for (uint32_t i = 0; i < count; ++i) {
        // Example: NV12 at 640 x 480 gets buffer 0 of 307200 bytes and buffer 1 of 640 · 240 =
        // 153600 bytes, and buffer 2 stays empty. A format with no planes allocates nothing.
        buffers[i] = FrameBuffer(getPlaneSize(rows, format, i, strides[i]));
        planes[i] = static_cast<uint8_t*>(buffers[i].data());
    }
}

FrameApi::FrameApi(int32_t cols_, int32_t rows_, ImageFormat format_, FrameBuffer buffer0,
                   FrameBuffer buffer1, FrameBuffer buffer2, int32_t stride0, int32_t stride1,
                   int32_t stride2, DeviceType device_)
    : buffers{std::move(buffer0), std::move(buffer1), std::move(buffer2)},
      format(format_),
      rows(rows_),
      cols(cols_),
      strides{stride0, stride1, stride2},
      device(device_) {
    core::fillDefaultStrides(cols, format, strides);
    core::validateFrameGeometry(cols, rows, format, strides);
    const uint32_t count = getNumPlanes(format);
    for (uint32_t i = 0; i < count; ++i) {
        // Every buffer is checked before any plane pointer is set. A buffer may be larger than its
        // plane, and each plane starts at offset 0 of its own buffer.
        if (buffers[i].size() < getPlaneSize(rows, format, i, strides[i])) {
            throw std::runtime_error("One of the given buffers is not large enough to fit a plane");
        }
    }
    for (uint32_t i = 0; i < count; ++i) planes[i] = static_cast<uint8_t*>(buffers[i].data());
}

FrameApi::FrameApi(int32_t cols_, int32_t rows_, ImageFormat format_, FrameBuffer buffer,
                   int32_t stride0, int32_t stride1, int32_t stride2, DeviceType device_)
    : buffers{std::move(buffer), FrameBuffer(), FrameBuffer()},
      format(format_),
      rows(rows_),
      cols(cols_),
      strides{stride0, stride1, stride2},
      device(device_) {
    core::fillDefaultStrides(cols, format, strides);
    core::validateFrameGeometry(cols, rows, format, strides);
    // The single buffer must hold all planes back to back, with each plane's stride padding
    // included.
    if (buffers[0].size() < getFrameSize(rows, format, strides)) {
        throw std::runtime_error("The given buffer is not large enough to fit the frame");
    }
    const uint32_t count = getNumPlanes(format);
    uint64_t offset = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Example: YUV420 at 640 x 480 with default strides places the planes at offsets 0, 307200
        // and 384000.
        planes[i] = static_cast<uint8_t*>(buffers[0].data()) + offset;
        offset += getPlaneSize(rows, format, i, strides[i]);
    }
}

// The plane pointers are copied unchanged. They still point into the buffers moved into this
// frame, because moving a FrameBuffer keeps its memory.
FrameApi::FrameApi(FrameApi&& other) noexcept
    : streamId(std::move(other.streamId)),
      extraId(std::move(other.extraId)),
      frameNum(other.frameNum),
      extraValue(other.extraValue),
      timestampMs(other.timestampMs),
      extraStrings(std::move(other.extraStrings)),
      buffers(std::move(other.buffers)),
      planes(other.planes),
      format(other.format),
      rows(other.rows),
      cols(other.cols),
      strides(other.strides),
      device(other.device) {
    other.resetAfterMove();
}

FrameApi& FrameApi::operator=(FrameApi&& other) noexcept {
    // Without this check, resetAfterMove would wipe the frame that was just assigned to itself.
    if (this == &other) return *this;
    streamId = std::move(other.streamId);
    extraId = std::move(other.extraId);
    frameNum = other.frameNum;
    extraValue = other.extraValue;
    timestampMs = other.timestampMs;
    extraStrings = std::move(other.extraStrings);
    // Move-assigning the buffers drops this frame's previous shares before it takes over the other
    // frame's.
    buffers = std::move(other.buffers);
    planes = other.planes;
    format = other.format;
    rows = other.rows;
    cols = other.cols;
    strides = other.strides;
    device = other.device;
    other.resetAfterMove();
    return *this;
}

void FrameApi::resetAfterMove() noexcept {
    // Strings and buffers were moved out (and are cleared again to be sure);
    // the rest goes back to the empty frame's values so that nothing points
    // into memory this frame no longer holds.
    streamId.clear();
    extraId.clear();
    extraStrings.clear();
    for (auto& buffer : buffers) buffer = FrameBuffer();
    frameNum = 0;
    extraValue = 0;
    timestampMs = 0;
    planes = {};
    format = ImageFormat::BGR;
    rows = 0;
    cols = 0;
    strides = {};
    device = DeviceType::CPU;
}

// Frames from the single-buffer constructor answer false, since their buffers 1 and 2 stay empty.
// The answer looks only at which buffers hold memory, not at the format's plane count.
bool FrameApi::isMultiBuf() const {
    return buffers[0].data() != nullptr &&
           (buffers[1].data() != nullptr || buffers[2].data() != nullptr);
}

void FrameApi::setMetadata(std::string streamId_, uint64_t frameNum_, int32_t extraValue_,
                           uint64_t timestampMs_, std::string extraId_) {
    // The strings arrive by value and are moved in. extraStrings, the geometry and the buffers are
    // left untouched.
    streamId = std::move(streamId_);
    frameNum = frameNum_;
    extraValue = extraValue_;
    timestampMs = timestampMs_;
    extraId = std::move(extraId_);
}

void FrameApi::setMetadataFrom(const FrameApi& other) {
    // Geometry, buffers and extraStrings are not copied; only the identity fields change.
    if (this == &other) return;
    streamId = other.streamId;
    extraId = other.extraId;
    frameNum = other.frameNum;
    extraValue = other.extraValue;
    timestampMs = other.timestampMs;
}

}  // namespace an::v1
