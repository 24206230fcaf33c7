#pragma once

// Host frames: the pixel layouts, the shared byte buffers that hold the
// planes, and the frame record with its metadata.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "an_export.h"

namespace an::v1 {

// Pixel layout of a frame. Values 3 to 5 and 9 hold BT.601 limited-range
// YUV, values 6 to 8 the same layouts in full range.
enum class ImageFormat : int32_t {
    BGR = 0,      // packed, bytes B, G, R per pixel
    RGB = 1,      // packed, bytes R, G, B per pixel
    BGRp = 2,     // three full-size planes B, G, R
    YUV420 = 3,   // planar Y, U, V; chroma at half width and half height
    YUV422 = 4,   // planar Y, U, V; chroma at half width
    YUV444 = 5,   // planar Y, U, V; chroma at full size
    YUVJ420 = 6,  // as YUV420, full range
    YUVJ422 = 7,  // as YUV422, full range
    YUVJ444 = 8,  // as YUV444, full range
    NV12 = 9,     // Y plane, then one half-size plane of interleaved U, V pairs
    GRAY = 10,    // one 8-bit plane
};

// Where the planes live. This build reads and writes main memory only: any
// value other than CPU is device memory.
enum class DeviceType : int32_t {
    CPU = 0,
    GPU = 1,
};

// Geometry of the formats. A format outside 0..10 (negative values included)
// has no planes: the functions answer 0 for it, getNumChannels answers 3.
AN_API uint32_t getNumPlanes(ImageFormat format);
AN_API uint32_t getNumChannels(ImageFormat format);
AN_API uint32_t getElemSize(ImageFormat format, uint32_t plane);
AN_API uint32_t getPlaneWidthDiv(ImageFormat format, uint32_t plane);
AN_API uint32_t getPlaneHeightDiv(ImageFormat format, uint32_t plane);
// stride x (rows / height divisor), both read as unsigned 32-bit numbers and
// multiplied in 64 bits, so the result never wraps.
AN_API uint64_t getPlaneSize(int32_t rows, ImageFormat format, uint32_t plane, int32_t stride);
// Sum of the plane sizes of the format's planes, in 64 bits.
AN_API uint64_t getFrameSize(int32_t rows, ImageFormat format, const std::array<int32_t, 3>& strides);

// Byte memory shared by every holder; the last holder releases it through
// the deleter chosen when the buffer was made. Copies share, never duplicate.
struct AN_API FrameBuffer {
    using Deleter = std::function<void(void*)>;

    std::shared_ptr<void> memory;
    uint64_t byteSize = 0;

    // Empty: no memory, size 0.
    FrameBuffer() = default;
    // Allocates `size` uninitialised bytes (nothing for size 0).
    explicit FrameBuffer(uint64_t size);
    // Takes the pointer over. A non-null pointer with size 0, or a null
    // pointer with a size above 0, throws std::runtime_error (the pointer is
    // released on the way out).
    FrameBuffer(std::shared_ptr<void> ptr, uint64_t size);
    // Host memory with its own deleter, run when the last holder lets go (on
    // any thread; an exception it throws is logged, not passed on). Same
    // checks as above; a non-null pointer with an empty deleter throws
    // std::runtime_error and is left unreleased.
    FrameBuffer(std::unique_ptr<void, Deleter> ptr, uint64_t size);

    // Copies share the memory; a moved-from buffer is left empty.
    FrameBuffer(const FrameBuffer&) = default;
    FrameBuffer& operator=(const FrameBuffer&) = default;
    FrameBuffer(FrameBuffer&& other) noexcept
        : memory(std::move(other.memory)), byteSize(other.byteSize) {
        other.byteSize = 0;
    }
    FrameBuffer& operator=(FrameBuffer&& other) noexcept {
        if (this != &other) {
            memory = std::move(other.memory);
            byteSize = other.byteSize;
            other.byteSize = 0;
        }
        return *this;
    }
    ~FrameBuffer() = default;

    void* data() const { return memory.get(); }
    uint64_t size() const { return byteSize; }
};

// A host frame: up to three planes over shared buffers, with metadata.
// Constructors take the width first and the height second; strides of 0 or
// below are replaced by the packed default, and the geometry is checked
// (std::runtime_error on failure).
struct AN_API FrameApi {
    std::string streamId;
    std::string extraId;
    uint64_t frameNum = 0;
    int32_t extraValue = 0;
    uint64_t timestampMs = 0;
    std::vector<std::string> extraStrings;
    std::array<FrameBuffer, 3> buffers{};
    std::array<uint8_t*, 3> planes{};
    ImageFormat format = ImageFormat::BGR;
    int32_t rows = 0;
    int32_t cols = 0;
    std::array<int32_t, 3> strides{};
    DeviceType device = DeviceType::CPU;

    // Empty frame (BGR, 0 x 0, no memory, CPU).
    FrameApi() = default;

    // Allocates one buffer of its own per plane, exactly as large as the plane.
    FrameApi(int32_t cols, int32_t rows, ImageFormat format,
             int32_t stride0 = 0, int32_t stride1 = 0, int32_t stride2 = 0);

    // One buffer per plane; plane i starts at buffer i. Buffers beyond the
    // format's plane count are kept but not used.
    FrameApi(int32_t cols, int32_t rows, ImageFormat format,
             FrameBuffer buffer0, FrameBuffer buffer1, FrameBuffer buffer2,
             int32_t stride0 = 0, int32_t stride1 = 0, int32_t stride2 = 0,
             DeviceType device = DeviceType::CPU);

    // All planes one after the other in one buffer.
    FrameApi(int32_t cols, int32_t rows, ImageFormat format, FrameBuffer buffer,
             int32_t stride0 = 0, int32_t stride1 = 0, int32_t stride2 = 0,
             DeviceType device = DeviceType::CPU);

    // Copies share the buffers (the copy's planes point into the same memory).
    FrameApi(const FrameApi&) = default;
    FrameApi& operator=(const FrameApi&) = default;
    // A moved-from frame is left empty, as made by FrameApi().
    FrameApi(FrameApi&& other) noexcept;
    FrameApi& operator=(FrameApi&& other) noexcept;
    ~FrameApi() = default;

    // True when cols and rows are both 0.
    bool empty() const { return cols == 0 && rows == 0; }
    // True when buffer 0 and buffer 1 or 2 hold memory.
    bool isMultiBuf() const;

    void setMetadata(std::string streamId, uint64_t frameNum, int32_t extraValue,
                     uint64_t timestampMs, std::string extraId);
    // Copies streamId, extraId, frameNum, extraValue and timestampMs.
    void setMetadataFrom(const FrameApi& other);

    // Deep copy into new main memory with the same geometry, plane offsets,
    // pixels, metadata and extraStrings. A frame in device memory throws
    // std::runtime_error.
    FrameApi clone() const;

private:
    void resetAfterMove() noexcept;
};

}  // namespace an::v1
