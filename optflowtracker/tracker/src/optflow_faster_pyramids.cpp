/*
 * Builds the image pyramids used by pyramidal Lucas-Kanade flow from integer-factor box
 * downscaling of 8-bit rows, Scharr derivatives and padded buffers that are reused between builds.
 * Each kernel uses SSE2 for the wide middle of a row and scalar code for the rest.
 * buildOpticalFlowPyramidFast fills level 0 with either the input itself or a copy into a padded
 * buffer. For each further level it takes a padded interior through makePaddedInterior, halves the
 * level above with fastDownscale and computes derivatives with calcScharrDeriv. fastDownscale and
 * calcScharrDeriv split rows over cv::parallel_for_ through DownscaleInvoker and
 * ScharrDerivInvoker, whose stripes write disjoint output rows.
 */
#include "optflowtracker/tracker/src/optflow_faster_pyramids.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
// Each vector loop below is followed by a scalar loop that continues from the same index and uses
// the same arithmetic, so without SSE2 the scalar loops cover the whole range and give identical
// results.
#define OFT_HAVE_SSE2 1
#else
#define OFT_HAVE_SSE2 0
#endif

#include "benchmark/qbenchmark.h"

namespace OptFlowTracker {

namespace {

// Rounding byte average, as the SIMD byte-average instruction computes it.
inline int ravg(int a, int b) { return (a + b + 1) >> 1; }

// Pixel c of a source row, 0 past the row's end.
inline int pixel(const uint8_t* row, int c, int cols) { return c < cols ? row[c] : 0; }

// Images above this many pixels are reduced in two parallel stripes.
constexpr long kParallelDownscalePixels = 150000;

// ---------------------------------------------------------------------------
// Row kernels. `rows` holds the f source rows of one output row; a row past
// the source points at zeros. Outputs whose block reaches past the source
// columns count the missing pixels as 0.
// ---------------------------------------------------------------------------

void downscaleRow2(const uint8_t* const* rows, int srcCols, uint8_t* out, int dstCols) {
    // Up to groupEnd each output is (ravg of the two rows at column c + ravg at c + 1) >> 1; past
    // it, it is the exact sum of the four pixels >> 2. The two can differ by rounding: pixels 1, 2
    // over 2, 2 give (2 + 2) >> 1 = 2 in the middle part but 7 >> 2 = 1 in the tail.
    const uint8_t* r0 = rows[0];
    const uint8_t* r1 = rows[1];
    // Whole groups of 16 outputs (32 source columns) inside the row.
    const int groupEnd = std::min((srcCols / 32) * 16, (dstCols / 16) * 16);
    int x = 0;
#if OFT_HAVE_SSE2
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    for (; x < groupEnd; x += 16) {
        const int c = 2 * x;
        const __m128i v0 = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + c)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + c)));
        const __m128i v1 = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + c + 16)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + c + 16)));
        // In each 16-bit lane the low byte is the even column and the high byte the odd one, so
        // masking plus shifting adds the two horizontal neighbours; the >> 1 truncates, and the
        // pack cannot saturate because the value is at most 255.
        const __m128i s0 = _mm_srli_epi16(_mm_add_epi16(_mm_and_si128(v0, lowBytes), _mm_srli_epi16(v0, 8)), 1);
        const __m128i s1 = _mm_srli_epi16(_mm_add_epi16(_mm_and_si128(v1, lowBytes), _mm_srli_epi16(v1, 8)), 1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(s0, s1));
    }
#endif
    for (; x < groupEnd; ++x) {
        const int c = 2 * x;
        out[x] = static_cast<uint8_t>((ravg(r0[c], r1[c]) + ravg(r0[c + 1], r1[c + 1])) >> 1);
    }
    // Outputs from groupEnd on, including a last one whose block passes srcCols, read missing
    // pixels as 0 through pixel().
    for (; x < dstCols; ++x) {
        const int c = 2 * x;
        const int sum = pixel(r0, c, srcCols) + pixel(r0, c + 1, srcCols) + pixel(r1, c, srcCols) +
                        pixel(r1, c + 1, srcCols);
        out[x] = static_cast<uint8_t>(sum >> 2);
    }
}

// Factor 3 uses the exact truncated mean for every output: column sums of the
// three rows, then sum / 9 as (sum * 7282) >> 16, exact for sums up to 9 x 255.
void downscaleRow3(const uint8_t* const* rows, int srcCols, uint8_t* out, int dstCols, uint16_t* columnSums) {
    const uint8_t* r0 = rows[0];
    const uint8_t* r1 = rows[1];
    const uint8_t* r2 = rows[2];
    // columnSums must hold srcCols values; the vector loop stores 16 sums only while all 16
    // columns lie inside the row, so it never writes past srcCols.
    int c = 0;
#if OFT_HAVE_SSE2
    const __m128i zero = _mm_setzero_si128();
    for (; c + 16 <= srcCols; c += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + c));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + c));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r2 + c));
        const __m128i lo = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero)),
                                         _mm_unpacklo_epi8(d, zero));
        const __m128i hi = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero)),
                                         _mm_unpackhi_epi8(d, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(columnSums + c), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(columnSums + c + 8), hi);
    }
#endif
    for (; c < srcCols; ++c) {
        columnSums[c] = static_cast<uint16_t>(r0[c] + r1[c] + r2[c]);
    }
    // Sums past srcCols count as 0, so a last output whose block extends past the row still
    // divides by 9 with the missing pixels as 0.
    auto sumAt = [&](int col) -> uint32_t { return col < srcCols ? columnSums[col] : 0u; };
    for (int x = 0; x < dstCols; ++x) {
        const int col = 3 * x;
        const uint32_t sum = sumAt(col) + sumAt(col + 1) + sumAt(col + 2);
        // Worked example: sum 18 gives 18 * 7282 = 131076, >> 16 = 2; the largest sum 2295 gives
        // 255, so the byte cast never wraps.
        out[x] = static_cast<uint8_t>((sum * 7282u) >> 16);
    }
}

// Needs four readable rows. Up to groupEnd each output is the truncated mean, over four columns,
// of the rounded average of ravg(r0, r3) and ravg(r1, r2); from groupEnd on it is the exact sum of
// the 16 pixels >> 4, with pixels past srcCols as 0.
void downscaleRow4(const uint8_t* const* rows, int srcCols, uint8_t* out, int dstCols) {
    const uint8_t* r0 = rows[0];
    const uint8_t* r1 = rows[1];
    const uint8_t* r2 = rows[2];
    const uint8_t* r3 = rows[3];
    // Whole groups of 16 outputs (64 source columns) inside the row.
    const int groupEnd = std::min((srcCols / 64) * 16, (dstCols / 16) * 16);
    int x = 0;
#if OFT_HAVE_SSE2
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    const __m128i ones = _mm_set1_epi16(1);
    for (; x < groupEnd; x += 16) {
        __m128i quads[4];
        for (int k = 0; k < 4; ++k) {
            const int c = 4 * x + 16 * k;
            auto load = [c](const uint8_t* r) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + c)); };
            const __m128i m = _mm_avg_epu8(_mm_avg_epu8(load(r0), load(r3)), _mm_avg_epu8(load(r1), load(r2)));
            const __m128i pairs = _mm_add_epi16(_mm_and_si128(m, lowBytes), _mm_srli_epi16(m, 8));
            // pairs holds sums of two neighbouring columns per 16-bit lane; madd with ones adds
            // neighbouring lanes into 32-bit sums of four columns, so quads[k] carries outputs x +
            // 4k to x + 4k + 3.
            quads[k] = _mm_madd_epi16(pairs, ones);
        }
        // Sums are at most 4 x 255, so the signed 32-to-16 pack does not saturate; >> 2 makes the
        // means, and packing quads 0, 1 then 2, 3 keeps the outputs in column order.
        const __m128i lo = _mm_srli_epi16(_mm_packs_epi32(quads[0], quads[1]), 2);
        const __m128i hi = _mm_srli_epi16(_mm_packs_epi32(quads[2], quads[3]), 2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(lo, hi));
    }
#endif
    for (; x < groupEnd; ++x) {
        int sum = 0;
        for (int k = 0; k < 4; ++k) {
            const int c = 4 * x + k;
            sum += ravg(ravg(r0[c], r3[c]), ravg(r1[c], r2[c]));
        }
        out[x] = static_cast<uint8_t>(sum >> 2);
    }
    for (; x < dstCols; ++x) {
        int sum = 0;
        for (int k = 0; k < 4; ++k) {
            const int c = 4 * x + k;
            sum += pixel(r0, c, srcCols) + pixel(r1, c, srcCols) + pixel(r2, c, srcCols) + pixel(r3, c, srcCols);
        }
        out[x] = static_cast<uint8_t>(sum >> 4);
    }
}

// Reduces the output rows of its range; stripes write disjoint rows.
class DownscaleInvoker : public cv::ParallelLoopBody {
public:
    DownscaleInvoker(const uint8_t* src, int srcRows, int srcCols, size_t srcStep, size_t dstStep, uint8_t* dst,
                     int dstCols, int factor, const uint8_t* zeroRow)
        : src_(src),
          srcRows_(srcRows),
          srcCols_(srcCols),
          srcStep_(srcStep),
          dstStep_(dstStep),
          dst_(dst),
          dstCols_(dstCols),
          factor_(factor),
          zeroRow_(zeroRow) {}

    void operator()(const cv::Range& range) const override {
        // Column sums are needed only for factor 3; each call of the body allocates its own
        // buffer, so parallel stripes never share it.
        cv::AutoBuffer<uint16_t> columnSums(factor_ == 3 ? static_cast<size_t>(srcCols_) + 1 : 1);
        const uint8_t* rows[4] = {zeroRow_, zeroRow_, zeroRow_, zeroRow_};
        for (int y = range.start; y < range.end; ++y) {
            for (int i = 0; i < factor_; ++i) {
                const int sy = y * factor_ + i;
                // Source row y * factor + i, or the zero row once that passes srcRows; e.g.
                // srcRows 5 with factor 2 gives output row 2 source row 4 and the zero row.
                rows[i] = sy < srcRows_ ? src_ + static_cast<size_t>(sy) * srcStep_ : zeroRow_;
            }
            uint8_t* out = dst_ + static_cast<size_t>(y) * dstStep_;
            switch (factor_) {
                case 2: downscaleRow2(rows, srcCols_, out, dstCols_); break;
                case 3: downscaleRow3(rows, srcCols_, out, dstCols_, columnSums.data()); break;
                // fastDownscale builds this invoker only for factors 2 to 4, so the default case
                // is factor 4.
                default: downscaleRow4(rows, srcCols_, out, dstCols_); break;
            }
        }
    }

private:
    const uint8_t* src_;
    int srcRows_;
    int srcCols_;
    size_t srcStep_;
    size_t dstStep_;
    uint8_t* dst_;
    int dstCols_;
    int factor_;
    const uint8_t* zeroRow_;
};

// Scharr derivatives of the rows of its range (x and y interleaved per channel).
class ScharrDerivInvoker : public cv::ParallelLoopBody {
public:
    ScharrDerivInvoker(const cv::Mat& src, const cv::Mat& dst) : src_(src), dst_(dst) {}

    // Per row, a vertical pass gives the smoothed value 3 * (above + below) + 10 * centre and the
    // difference below - above. A horizontal pass then forms dx as the smoothed row's difference
    // across one pixel and dy as the 3-10-3 smoothing of the vertical difference. Both stay within
    // 16 * 255 = 4080 in magnitude, so int16 holds them.
    void operator()(const cv::Range& range) const override {
        const int rows = src_.rows;
        const int cols = src_.cols;
        const int cn = src_.channels();
        const int colsn = cols * cn;
        // Two temporary rows, each with one pixel (cn values) of border on both sides.
        cv::AutoBuffer<int16_t> buffer(static_cast<size_t>(colsn + 2 * cn) * 2);
        int16_t* trow0 = buffer.data() + cn;
        int16_t* trow1 = trow0 + colsn + 2 * cn;
#if OFT_HAVE_SSE2
        const __m128i c3 = _mm_set1_epi16(3);
        const __m128i c10 = _mm_set1_epi16(10);
        const __m128i zero = _mm_setzero_si128();
#endif
        for (int y = range.start; y < range.end; ++y) {
            // Rows outside the image are reflected without repeating the edge: row 1 stands for
            // row -1 and row rows - 2 for row rows. A one-row image uses row 0 for both, which
            // makes dy 0.
            const uint8_t* srow0 = src_.ptr<uint8_t>(y > 0 ? y - 1 : rows > 1 ? 1 : 0);
            const uint8_t* srow1 = src_.ptr<uint8_t>(y);
            const uint8_t* srow2 = src_.ptr<uint8_t>(y < rows - 1 ? y + 1 : rows > 1 ? rows - 2 : 0);
            int16_t* drow = const_cast<int16_t*>(dst_.ptr<int16_t>(y));

            // Vertical pass.
            int x = 0;
#if OFT_HAVE_SSE2
            for (; x + 8 <= colsn; x += 8) {
                const __m128i s0 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(srow0 + x)), zero);
                const __m128i s1 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(srow1 + x)), zero);
                const __m128i s2 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(srow2 + x)), zero);
                const __m128i t0 = _mm_add_epi16(_mm_mullo_epi16(_mm_add_epi16(s0, s2), c3), _mm_mullo_epi16(s1, c10));
                const __m128i t1 = _mm_sub_epi16(s2, s0);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(trow0 + x), t0);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(trow1 + x), t1);
            }
#endif
            for (; x < colsn; ++x) {
                trow0[x] = static_cast<int16_t>((srow0[x] + srow2[x]) * 3 + srow1[x] * 10);
                trow1[x] = static_cast<int16_t>(srow2[x] - srow0[x]);
            }

            // Border columns: column 1 on the left, column cols - 2 on the right.
            const int x0 = (cols > 1 ? 1 : 0) * cn;
            const int x1 = (cols > 1 ? cols - 2 : 0) * cn;
            for (int k = 0; k < cn; ++k) {
                trow0[-cn + k] = trow0[x0 + k];
                trow0[colsn + k] = trow0[x1 + k];
                trow1[-cn + k] = trow1[x0 + k];
                trow1[colsn + k] = trow1[x1 + k];
            }

            // Horizontal pass, x and y derivatives interleaved.
            x = 0;
#if OFT_HAVE_SSE2
            for (; x + 8 <= colsn; x += 8) {
                auto load = [](const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
                const __m128i dx = _mm_sub_epi16(load(trow0 + x + cn), load(trow0 + x - cn));
                const __m128i dy = _mm_add_epi16(
                    _mm_mullo_epi16(_mm_add_epi16(load(trow1 + x - cn), load(trow1 + x + cn)), c3),
                    _mm_mullo_epi16(load(trow1 + x), c10));
                // The unpacks interleave dx and dy, so eight values give sixteen int16 outputs in
                // the scalar layout drow[2x], drow[2x + 1].
                _mm_storeu_si128(reinterpret_cast<__m128i*>(drow + 2 * x), _mm_unpacklo_epi16(dx, dy));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(drow + 2 * x + 8), _mm_unpackhi_epi16(dx, dy));
            }
#endif
            for (; x < colsn; ++x) {
                drow[2 * x] = static_cast<int16_t>(trow0[x + cn] - trow0[x - cn]);
                drow[2 * x + 1] = static_cast<int16_t>((trow1[x + cn] + trow1[x - cn]) * 3 + trow1[x] * 10);
            }
        }
    }

private:
    // Held by reference, so the invoker must not outlive the two matrices it was built from.
    const cv::Mat& src_;
    const cv::Mat& dst_;
};

// Makes `entry` the interior (border x border on every side) of a padded
// buffer of `size` and `type`. The entry's present buffer is reused when its
// whole extent is exactly the padded size, its type fits and no other matrix
// shares it; otherwise a new zero-filled buffer is made.
void makePaddedInterior(cv::Mat& entry, cv::Size size, int type, cv::Size border) {
    const cv::Size whole(size.width + 2 * border.width, size.height + 2 * border.height);
    bool fits = false;
    // A buffer is reused only with the same type and a reference count of 1, so a buffer still
    // held by another Mat is never overwritten.
    if (!entry.empty() && entry.type() == type && entry.u != nullptr && entry.u->refcount == 1) {
        cv::Size wholeSize;
        cv::Point offset;
        entry.locateROI(wholeSize, offset);
        if (wholeSize == whole) {
            // Widens the view to the whole underlying buffer; the buffer is kept only if that
            // equals the padded size. Its border pixels are not rewritten here.
            entry.adjustROI(offset.y, wholeSize.height - offset.y - entry.rows, offset.x,
                            wholeSize.width - offset.x - entry.cols);
            fits = entry.size() == whole;
        }
    }
    if (!fits) {
        entry = cv::Mat::zeros(whole, type);
    }
    // The interior starts at (border.width, border.height); e.g. size 320 x 240 with border 15 x
    // 15 lies in a 350 x 270 buffer at (15, 15).
    entry = entry(cv::Rect(border.width, border.height, size.width, size.height));
}

}  // namespace

void fastDownscale(const uint8_t* src, int srcRows, int srcCols, size_t srcStep, size_t dstStep, uint8_t* dst,
                   int factor, bool linear, int dstRows, int dstCols) {
    if (factor < 1 || src == nullptr || dst == nullptr || srcRows <= 0 || srcCols <= 0) {
        return;
    }
    // maxRows and maxCols are ceilings, so an explicit size may exceed the floor default by one;
    // e.g. srcCols 7 with factor 2 defaults to 3 and allows up to 4.
    const int maxRows = (srcRows + factor - 1) / factor;
    const int maxCols = (srcCols + factor - 1) / factor;
    dstRows = dstRows < 0 ? srcRows / factor : std::min(dstRows, maxRows);
    dstCols = dstCols < 0 ? srcCols / factor : std::min(dstCols, maxCols);
    if (dstRows <= 0 || dstCols <= 0) {
        return;
    }

    if (factor == 1) {
        for (int y = 0; y < dstRows; ++y) {
            std::copy_n(src + static_cast<size_t>(y) * srcStep, dstCols, dst + static_cast<size_t>(y) * dstStep);
        }
        return;
    }

    if (factor > 4) {
        // The buffers are wrapped without copying; destination already has the requested size and
        // type, so cv::resize keeps its data pointer and writes straight into dst.
        const cv::Mat source(srcRows, srcCols, CV_8UC1, const_cast<uint8_t*>(src), srcStep);
        cv::Mat destination(dstRows, dstCols, CV_8UC1, dst, dstStep);
        cv::resize(source, destination, destination.size(), 0, 0, linear ? cv::INTER_LINEAR : cv::INTER_AREA);
        return;
    }

    // Source rows past the image (only for a destination one row larger than
    // srcRows / factor) read this zero row.
    std::vector<uint8_t> zeroRow(static_cast<size_t>(srcCols) + 64, 0);
    // zeroRow and the invoker must outlive the row loop; cv::parallel_for_ returns only after
    // every stripe has finished.
    DownscaleInvoker invoker(src, srcRows, srcCols, srcStep, dstStep, dst, dstCols, factor, zeroRow.data());
    const cv::Range rows(0, dstRows);
    // e.g. 640 x 480 = 307200 source pixels is split into two stripes, while 320 x 240 = 76800
    // runs inline.
    if (static_cast<long>(srcRows) * srcCols > kParallelDownscalePixels) {
        cv::parallel_for_(rows, invoker, 2);
    } else {
        invoker(rows);
    }
}

void calcScharrDeriv(const cv::Mat& src, cv::Mat& dst) {
    const int depth = src.depth();
    // Only 8-bit input is accepted; any channel count gives an output with twice the channels.
    CV_Assert(depth == CV_8U);
    const int cn = src.channels();
    dst.create(src.rows, src.cols, CV_MAKETYPE(CV_16S, cn * 2));
    if (src.empty()) return;
    // Rows are independent, since each reads only its neighbours in src, so the stripes can run in
    // any order.
    cv::parallel_for_(cv::Range(0, src.rows), ScharrDerivInvoker(src, dst), cv::getNumThreads());
}

int buildOpticalFlowPyramidFast(const cv::Mat& img, std::vector<cv::Mat>& pyramid, cv::Size winSize, int maxLevel,
                                bool withDerivatives, bool tryReuseInputImage) {
    CV_Assert(img.depth() == CV_8U && winSize.width > 2 && winSize.height > 2);
    maxLevel = std::max(maxLevel, 0);
    // With derivatives each level takes two entries, the image at 2 * level and its derivatives at
    // 2 * level + 1; without them, one entry per level.
    const int pyrstep = withDerivatives ? 2 : 1;
    // Resizing keeps existing entries, so makePaddedInterior can reuse their buffers.
    pyramid.resize(static_cast<size_t>((maxLevel + 1) * pyrstep));

    const int derivType = CV_MAKETYPE(CV_16S, img.channels() * 2);

    // Level 0: the input itself when it already has the border, else a copy
    // into the interior of a padded buffer.
    bool inputIsLevel0 = false;
    if (tryReuseInputImage && img.isSubmatrix()) {
        cv::Size wholeSize;
        cv::Point offset;
        img.locateROI(wholeSize, offset);
        // The input serves as level 0 only if its buffer extends at least winSize beyond it on
        // every side, the same border a copied level gets.
        inputIsLevel0 = offset.x >= winSize.width && offset.y >= winSize.height &&
                        offset.x + img.cols + winSize.width <= wholeSize.width &&
                        offset.y + img.rows + winSize.height <= wholeSize.height;
    }
    if (inputIsLevel0) {
        // pyramid[0] then shares the caller's pixels, so they must stay unchanged while the
        // pyramid is in use.
        pyramid[0] = img;
    } else {
        makePaddedInterior(pyramid[0], img.size(), img.type(), winSize);
        img.copyTo(pyramid[0]);
    }

    cv::Size size = img.size();
    for (int level = 0; level <= maxLevel; ++level) {
        cv::Mat& image = pyramid[static_cast<size_t>(level * pyrstep)];
        if (level > 0) {
            const cv::Mat& above = pyramid[static_cast<size_t>((level - 1) * pyrstep)];
            makePaddedInterior(image, size, img.type(), winSize);
            QBenchmark::BenchmarkScope scope("sse_downscale");
            if (img.channels() == 1) {
                // Each level is the ceiling half of the one above, and a block at an odd edge
                // counts its missing pixels as 0; other channel counts use cv::resize with
                // INTER_AREA.
                fastDownscale(above.ptr<uint8_t>(), above.rows, above.cols, above.step, image.step,
                              image.ptr<uint8_t>(), 2, true, size.height, size.width);
            } else {
                cv::resize(above, image, size, 0, 0, cv::INTER_AREA);
            }
        }
        if (withDerivatives) {
            cv::Mat& deriv = pyramid[static_cast<size_t>(level * pyrstep + 1)];
            makePaddedInterior(deriv, size, derivType, winSize);
            QBenchmark::BenchmarkScope scope("deriv");
            calcScharrDeriv(image, deriv);
        }
        // Stops when the next level would not be larger than the window in either dimension, drops
        // unused entries and returns the last level built. Example: 64 x 48 with window 21 x 21
        // builds level 0 and level 1 (32 x 24); 16 x 12 is too small, so it returns 1 with four
        // entries.
        const cv::Size next((size.width + 1) / 2, (size.height + 1) / 2);
        if (next.width <= winSize.width || next.height <= winSize.height) {
            pyramid.resize(static_cast<size_t>((level + 1) * pyrstep));
            return level;
        }
        size = next;
    }
    // Reached only when every level up to maxLevel was built; e.g. 640 x 480, window 15 and
    // maxLevel 3 give 320 x 240, 160 x 120 and 80 x 60.
    return maxLevel;
}

}  // namespace OptFlowTracker
