#pragma once

// Builders for small test frames over host memory in the layouts a host may
// hand over, with a deleter that counts the buffers it releases, and a check
// of the exact text of a refusal.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/frame_api.h"

namespace an::test {

using an::v1::DeviceType;
using an::v1::FrameApi;
using an::v1::FrameBuffer;
using an::v1::ImageFormat;

constexpr uint8_t kPoison = 0xA5;  // fills every byte outside the pixels

inline std::vector<ImageFormat> allFormats() {
    std::vector<ImageFormat> out;
    for (int f = 0; f <= 10; ++f) out.push_back(static_cast<ImageFormat>(f));
    return out;
}

inline const char* formatName(ImageFormat f) {
    static const char* names[] = {"BGR",     "RGB",     "BGRp",    "YUV420", "YUV422", "YUV444",
                                  "YUVJ420", "YUVJ422", "YUVJ444", "NV12",   "GRAY"};
    const auto v = static_cast<uint32_t>(f);
    return v <= 10 ? names[v] : "unknown";
}

// Host memory whose release is counted.
struct HostMemory {
    std::shared_ptr<std::atomic<int>> released = std::make_shared<std::atomic<int>>(0);

    FrameBuffer make(uint64_t size, uint8_t fill = kPoison) const {
        auto* bytes = new uint8_t[size];
        std::fill(bytes, bytes + size, fill);
        auto counter = released;
        std::unique_ptr<void, FrameBuffer::Deleter> ptr(bytes, [counter](void* p) {
            delete[] static_cast<uint8_t*>(p);
            counter->fetch_add(1);
        });
        return FrameBuffer(std::move(ptr), size);
    }
    int count() const { return released->load(); }
};

// How the planes of a test frame lie in memory.
enum class Layout {
    ThreeBuffers,           // one buffer per plane, packed rows
    ThreeBuffersOddStrides, // one buffer per plane, odd padding after each row
    OneBuffer,              // all planes back to back in one buffer
    OneBufferOddStrides,    // the same with odd row padding: planes 1 and 2 at odd offsets
};

inline const char* layoutName(Layout l) {
    switch (l) {
        case Layout::ThreeBuffers: return "ThreeBuffers";
        case Layout::ThreeBuffersOddStrides: return "ThreeBuffersOddStrides";
        case Layout::OneBuffer: return "OneBuffer";
        case Layout::OneBufferOddStrides: return "OneBufferOddStrides";
    }
    return "?";
}

inline std::vector<Layout> allLayouts() {
    return {Layout::ThreeBuffers, Layout::ThreeBuffersOddStrides, Layout::OneBuffer,
            Layout::OneBufferOddStrides};
}

// Visible bytes of a row of plane i and the plane's row count.
inline int rowBytes(const FrameApi& f, uint32_t i) {
    return f.cols / static_cast<int>(an::v1::getPlaneWidthDiv(f.format, i)) *
           static_cast<int>(an::v1::getElemSize(f.format, i));
}
inline int planeRows(const FrameApi& f, uint32_t i) {
    return f.rows / static_cast<int>(an::v1::getPlaneHeightDiv(f.format, i));
}

// The pixel bytes of each plane, packed row after row (padding left out).
using PlaneBytes = std::array<std::vector<uint8_t>, 3>;

inline PlaneBytes readPlanes(const FrameApi& f) {
    PlaneBytes out;
    for (uint32_t i = 0; i < an::v1::getNumPlanes(f.format); ++i) {
        const int rb = rowBytes(f, i);
        for (int r = 0; r < planeRows(f, i); ++r) {
            const uint8_t* row = f.planes[i] + static_cast<ptrdiff_t>(r) * f.strides[i];
            out[i].insert(out[i].end(), row, row + rb);
        }
    }
    return out;
}

// A frame of the given layout over counted host memory, pixels from `content`
// (packed planes as readPlanes gives them), every other byte kPoison.
inline FrameApi makeFrame(int cols, int rows, ImageFormat format, Layout layout,
                          const HostMemory& memory, const PlaneBytes& content,
                          DeviceType device = DeviceType::CPU) {
    const bool odd = layout == Layout::ThreeBuffersOddStrides || layout == Layout::OneBufferOddStrides;
    std::array<int32_t, 3> strides{0, 0, 0};
    const uint32_t count = an::v1::getNumPlanes(format);
    for (uint32_t i = 0; i < count; ++i) {
        const int rb = cols / static_cast<int>(an::v1::getPlaneWidthDiv(format, i)) *
                       static_cast<int>(an::v1::getElemSize(format, i));
        strides[i] = odd ? rb + 3 + 2 * static_cast<int>(i) : rb;
    }
    FrameApi frame;
    if (layout == Layout::OneBuffer || layout == Layout::OneBufferOddStrides) {
        const uint64_t size = an::v1::getFrameSize(rows, format, strides) + 5;  // slack at the end
        frame = FrameApi(cols, rows, format, memory.make(size), strides[0], strides[1], strides[2],
                         device);
    } else {
        std::array<FrameBuffer, 3> buffers;
        for (uint32_t i = 0; i < count; ++i) {
            buffers[i] = memory.make(an::v1::getPlaneSize(rows, format, i, strides[i]));
        }
        frame = FrameApi(cols, rows, format, std::move(buffers[0]), std::move(buffers[1]),
                         std::move(buffers[2]), strides[0], strides[1], strides[2], device);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const int rb = rowBytes(frame, i);
        for (int r = 0; r < planeRows(frame, i); ++r) {
            std::copy_n(content[i].begin() + static_cast<ptrdiff_t>(r) * rb, rb,
                        frame.planes[i] + static_cast<ptrdiff_t>(r) * frame.strides[i]);
        }
    }
    return frame;
}

// Sizes of the packed planes of a frame.
inline std::array<size_t, 3> packedSizes(int cols, int rows, ImageFormat format) {
    std::array<size_t, 3> out{0, 0, 0};
    for (uint32_t i = 0; i < an::v1::getNumPlanes(format); ++i) {
        out[i] = static_cast<size_t>(cols / static_cast<int>(an::v1::getPlaneWidthDiv(format, i)) *
                                     static_cast<int>(an::v1::getElemSize(format, i))) *
                 static_cast<size_t>(rows / static_cast<int>(an::v1::getPlaneHeightDiv(format, i)));
    }
    return out;
}

inline PlaneBytes randomContent(int cols, int rows, ImageFormat format, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    PlaneBytes out;
    const auto sizes = packedSizes(cols, rows, format);
    for (size_t i = 0; i < 3; ++i) {
        out[i].resize(sizes[i]);
        for (auto& b : out[i]) b = static_cast<uint8_t>(byte(rng));
    }
    return out;
}

// A colour in the source's own terms: B, G, R for BGR, RGB and BGRp; Y, U, V
// for the YUV layouts and NV12; the first value for GRAY.
using Triple = std::array<uint8_t, 3>;

inline PlaneBytes uniformContent(int cols, int rows, ImageFormat format, Triple c) {
    PlaneBytes out;
    const auto sizes = packedSizes(cols, rows, format);
    switch (format) {
        case ImageFormat::BGR:
        case ImageFormat::RGB: {
            const Triple px = format == ImageFormat::BGR ? c : Triple{c[2], c[1], c[0]};
            for (size_t k = 0; k < sizes[0]; ++k) out[0].push_back(px[k % 3]);
            break;
        }
        case ImageFormat::NV12:
            out[0].assign(sizes[0], c[0]);
            for (size_t k = 0; k < sizes[1]; ++k) out[1].push_back(k % 2 == 0 ? c[1] : c[2]);
            break;
        case ImageFormat::GRAY:
            out[0].assign(sizes[0], c[0]);
            break;
        default:
            for (size_t i = 0; i < 3; ++i) out[i].assign(sizes[i], c[i]);
            break;
    }
    return out;
}

// Expects `fn` to throw `Exception` with exactly `text`; no exception or one
// of another type is a failure.
template <class Exception, class Fn>
void expectThrowWithText(Fn&& fn, const std::string& text) {
    try {
        fn();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), text);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong exception type, text: " << e.what();
    }
}

template <class Fn>
void expectRuntimeError(Fn&& fn, const std::string& text) {
    expectThrowWithText<std::runtime_error>(std::forward<Fn>(fn), text);
}

// True when p lies in one of the frame's buffers.
inline bool pointsInto(const FrameApi& frame, const uint8_t* p) {
    for (const auto& b : frame.buffers) {
        const auto* begin = static_cast<const uint8_t*>(b.data());
        if (begin && p >= begin && p < begin + b.size()) return true;
    }
    return false;
}

}  // namespace an::test

namespace an::v1 {
inline void PrintTo(ImageFormat f, std::ostream* os) { *os << an::test::formatName(f); }
}  // namespace an::v1
