#include "src/core/modules/lost_cargo/mog_substractor.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>

// The vectorised and the scalar mixture updates do the same float operations
// in the same order and must give the same bits: no multiply and add of
// either may be fused into one instruction (x86-64's baseline has no fused
// multiply-add, other targets have and compilers fuse by default).
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

// The vectorised update runs where a vector lane computes exactly what a
// scalar float operation does: SSE2 on x86-64 and NEON on 64-bit ARM. 32-bit
// ARM's NEON divides through a reciprocal estimate and flushes subnormals to
// zero, so it and every other target take the scalar update.
#if CV_SIMD128 && ((CV_SSE2 && (defined(__x86_64__) || defined(_M_X64))) || (CV_NEON && defined(__aarch64__)))
#define AN_MOG2_LANES 1
#else
#define AN_MOG2_LANES 0
#endif

namespace cv {

namespace {

// OpenCV's assertion error (StsAssert) naming this class's own function.
#define AN_MOG2_ASSERT(expr, func)                                          \
    do {                                                                    \
        if (!(expr)) {                                                      \
            cv::error(cv::Error::StsAssert, #expr, func, __FILE__, __LINE__); \
        }                                                                   \
    } while (0)

constexpr const char* kInitialize = "cv::BackgroundSubtractorMaskMOG2Impl::initialize";
constexpr const char* kApply = "cv::BackgroundSubtractorMaskMOG2Impl::apply";
constexpr const char* kBackgroundImage = "cv::BackgroundSubtractorMaskMOG2Impl::getBackgroundImage";
constexpr const char* kRead = "cv::BackgroundSubtractorMaskMOG2Impl::read";

// The per-update constants of the row worker.
struct UpdateParams {
    int nmixtures;
    float alpha;    // learning rate
    float Tb;       // squared Mahalanobis threshold of the background test
    float TB;       // weight share that counts as background
    float Tg;       // squared distance threshold for a sample to fit a mode
    float varInit;  // variance of a new mode
    float varMin;
    float varMax;
    float prune;    // -alpha x complexity reduction prior
    float tau;      // shadow threshold
    bool detectShadows;
    uchar shadowValue;
};

// The model lies in blocks of kBlockPixels neighbouring pixels of one row (a
// row's last block may be partly unused). A block's record of one mode holds
// its pixels' weights, their variances and their means of each channel, one
// float per pixel each; the records of mode 0 of all blocks come first, in row
// order, then those of mode 1, and so on. Most pixels of a steady picture hold
// one mode, so an update mostly streams through the first records only, and
// one quantity of a block fills one vector.
constexpr int kBlockPixels = 4;

// Where the entries of a model of rows x cols pixels lie in its buffer.
struct ModelLayout {
    ModelLayout(int rows, int cols, int channels)
        : blockStep(static_cast<size_t>(kBlockPixels) * (2 + channels)),
          rowStep(blockStep * ((static_cast<size_t>(cols) + kBlockPixels - 1) / kBlockPixels)),
          modeStep(rowStep * rows) {}

    // The first float of the mode-0 record of the block of pixel (y, x).
    size_t block(int y, int x) const {
        return static_cast<size_t>(y) * rowStep + static_cast<size_t>(x / kBlockPixels) * blockStep;
    }

    size_t blockStep;  // floats from a block's record to the next block's
    size_t rowStep;    // floats from a row's records to the next row's
    size_t modeStep;   // floats from a block's record of a mode to that of the next mode
};

// One pixel's entries.
template <typename Float>
class PixelModel {
public:
    PixelModel(Float* model, const ModelLayout& layout, int y, int x)
        : entry_(model + layout.block(y, x) + x % kBlockPixels), modeStep_(layout.modeStep) {}

    Float& weight(int mode) const { return entry_[mode * modeStep_]; }
    Float& variance(int mode) const { return entry_[mode * modeStep_ + kBlockPixels]; }
    Float& mean(int mode, int channel) const { return entry_[mode * modeStep_ + (2 + channel) * kBlockPixels]; }

    void swapModes(int a, int b, int channels) const {
        for (int quantity = 0; quantity < 2 + channels; ++quantity) {
            std::swap(entry_[a * modeStep_ + quantity * kBlockPixels], entry_[b * modeStep_ + quantity * kBlockPixels]);
        }
    }

private:
    Float* entry_;
    size_t modeStep_;
};

// The shadow test of the published algorithm: a sample is a shadow of a
// background mode when it is a darker copy of the mode's mean (brightness
// ratio a in [tau, 1]) within the background threshold, scaled by a^2.
inline bool isShadow(const float* data, int nch, int nmodes, const PixelModel<float>& model,
                     const UpdateParams& p) {
    float totalWeight = 0.f;
    for (int mode = 0; mode < nmodes; ++mode) {
        float numerator = 0.f;
        float denominator = 0.f;
        for (int c = 0; c < nch; ++c) {
            const float mean = model.mean(mode, c);
            numerator += data[c] * mean;
            denominator += mean * mean;
        }
        if (denominator == 0.f) {
            return false;
        }
        if (numerator <= denominator && numerator >= p.tau * denominator) {
            const float a = numerator / denominator;
            float dist2a = 0.f;
            for (int c = 0; c < nch; ++c) {
                const float d = a * model.mean(mode, c) - data[c];
                dist2a += d * d;
            }
            if (dist2a < p.Tb * model.variance(mode) * a * a) {
                return true;
            }
        }
        totalWeight += model.weight(mode);
        if (totalWeight > p.TB) {
            return false;
        }
    }
    return false;
}

// One pixel's update: decays and prunes the modes, tests the sample against
// them in weight order (background within the TB share, fit with Tg), updates
// the first fitting mode and keeps the modes sorted by weight, renormalises
// the weights and adds a mode for a sample no mode fits. Returns the output
// byte. CN is the channel count, or 0 for a count known only at run time.
template <int CN>
inline uchar updatePixel(const float* data, int runtimeChannels, const PixelModel<float>& model, uchar& modesUsed,
                         const UpdateParams& p) {
    const int nch = CN > 0 ? CN : runtimeChannels;
    const float alpha1 = 1.f - p.alpha;
    float diff[CN > 0 ? CN : CV_CN_MAX];

    int nmodes = modesUsed;
    bool background = false;
    bool fits = false;
    float totalWeight = 0.f;

    for (int mode = 0; mode < nmodes; ++mode) {
        float weight = alpha1 * model.weight(mode) + p.prune;
        int moved = 0;
        if (!fits) {
            const float var = model.variance(mode);
            float dist2 = 0.f;
            for (int c = 0; c < nch; ++c) {
                diff[c] = model.mean(mode, c) - data[c];
                dist2 += diff[c] * diff[c];
            }
            if (totalWeight < p.TB && dist2 < p.Tb * var) {
                background = true;
            }
            if (dist2 < p.Tg * var) {
                fits = true;
                weight += p.alpha;
                const float k = p.alpha / weight;
                for (int c = 0; c < nch; ++c) {
                    model.mean(mode, c) -= k * diff[c];
                }
                float varNew = var + k * (dist2 - var);
                varNew = std::max(varNew, p.varMin);
                varNew = std::min(varNew, p.varMax);
                model.variance(mode) = varNew;
                // Move the mode up past every mode whose (already updated)
                // weight does not exceed its new one.
                for (int i = mode; i > 0; --i) {
                    if (weight < model.weight(i - 1)) {
                        break;
                    }
                    ++moved;
                    model.swapModes(i, i - 1, nch);
                }
            }
        }
        if (weight < -p.prune) {
            weight = 0.f;
            --nmodes;
        }
        model.weight(mode - moved) = weight;
        totalWeight += weight;
    }

    if (totalWeight > FLT_EPSILON) {
        const float factor = 1.f / totalWeight;
        for (int mode = 0; mode < nmodes; ++mode) {
            model.weight(mode) *= factor;
        }
    }

    if (!fits && p.alpha > 0.f) {
        // A new mode, in place of the weakest when all are in use.
        const int mode = nmodes == p.nmixtures ? p.nmixtures - 1 : nmodes++;
        if (nmodes == 1) {
            model.weight(mode) = 1.f;
        } else {
            model.weight(mode) = p.alpha;
            for (int i = 0; i < nmodes - 1; ++i) {
                model.weight(i) *= alpha1;
            }
        }
        for (int c = 0; c < nch; ++c) {
            model.mean(mode, c) = data[c];
        }
        model.variance(mode) = p.varInit;
        for (int i = nmodes - 1; i > 0; --i) {
            if (p.alpha < model.weight(i - 1)) {
                break;
            }
            model.swapModes(i, i - 1, nch);
        }
    }

    modesUsed = static_cast<uchar>(nmodes);
    if (background) {
        return 0;
    }
    if (p.detectShadows && isShadow(data, nch, nmodes, model, p)) {
        return p.shadowValue;
    }
    return 255;
}

// Pixels [from, to) of a row, one after another, each through all rounds.
template <int CN>
void updatePixels(int y, int from, int to, const float* data, int nch, const uchar* maskRow, uchar* out, uchar* used,
                  float* model, const ModelLayout& layout, const std::vector<UpdateParams>& rounds) {
    for (int x = from; x < to; ++x) {
        if (maskRow != nullptr && maskRow[x] != 0) {
            out[x] = 0;
            continue;
        }
        const PixelModel<float> pixel(model, layout, y, x);
        uchar value = 0;
        for (const UpdateParams& round : rounds) {
            value = updatePixel<CN>(data + static_cast<size_t>(x) * nch, nch, pixel, used[x], round);
        }
        out[x] = value;
    }
}

#if AN_MOG2_LANES

// The single-channel update without shadow detection on four neighbouring
// pixels at once, one per lane: the float operations of updatePixel<1> in the
// same order, the data-dependent steps as lane masks (all bits set or none).
// v_select moves bits, so a lane that a step leaves alone keeps its value bit
// for bit, and comparisons are written as updatePixel writes them (NaN
// included: std::max and std::min below keep their own NaN behaviour).

constexpr int kLanes = v_float32x4::nlanes;
static_assert(kLanes == kBlockPixels, "a block's quantity is one vector");

inline v_float32x4 asMask(const v_int32x4& mask) { return v_reinterpret_as_f32(mask); }

// std::max(a, b) and std::min(a, b), lane by lane.
inline v_float32x4 stdMax(const v_float32x4& a, const v_float32x4& b) { return v_select(a < b, b, a); }
inline v_float32x4 stdMin(const v_float32x4& a, const v_float32x4& b) { return v_select(b < a, b, a); }

// A run of four blocks: its mask, mode count and output bytes move as one
// vector each.
constexpr int kRunBlocks = 4;
constexpr int kRunPixels = kRunBlocks * kBlockPixels;

// The 16 bytes as four vectors of four lanes each, sign-extended.
inline void widen(const v_int8x16& bytes, v_int32x4 (&lanes)[kRunBlocks]) {
    v_int16x8 low;
    v_int16x8 high;
    v_expand(bytes, low, high);
    v_expand(low, lanes[0], lanes[1]);
    v_expand(high, lanes[2], lanes[3]);
}

// A round's constants in every lane.
struct LaneParams {
    explicit LaneParams(const UpdateParams& p)
        : nmixtures(p.nmixtures),
          addsModes(p.alpha > 0.f),
          alpha(v_setall_f32(p.alpha)),
          alpha1(v_setall_f32(1.f - p.alpha)),
          prune(v_setall_f32(p.prune)),
          pruneLimit(v_setall_f32(-p.prune)),
          Tb(v_setall_f32(p.Tb)),
          TB(v_setall_f32(p.TB)),
          Tg(v_setall_f32(p.Tg)),
          varInit(v_setall_f32(p.varInit)),
          varMin(v_setall_f32(p.varMin)),
          varMax(v_setall_f32(p.varMax)) {}

    int nmixtures;
    bool addsModes;
    v_float32x4 alpha, alpha1, prune, pruneLimit, Tb, TB, Tg, varInit, varMin, varMax;
};

// The modes of a block's pixels: read as far as an update reaches, written
// back whole at the end. A mode's three vectors lie side by side (three
// arrays of 256 vectors would put a mode's entries 4 KiB apart, and the
// processor would take their loads for loads of what was just stored).
class LaneModes {
public:
    LaneModes(float* block, size_t modeStep) : block_(block), modeStep_(modeStep) {}

    // Makes modes [0, count) available.
    void reach(int count) {
        for (; loaded_ < count; ++loaded_) {
            const float* entry = block_ + loaded_ * modeStep_;
            for (int quantity = 0; quantity < kQuantities; ++quantity) {
                modes_[loaded_][quantity] = v_load(entry + quantity * kLanes);
            }
        }
    }

    void store() const {
        for (int mode = 0; mode < loaded_; ++mode) {
            float* entry = block_ + mode * modeStep_;
            for (int quantity = 0; quantity < kQuantities; ++quantity) {
                v_store(entry + quantity * kLanes, modes_[mode][quantity]);
            }
        }
    }

    v_float32x4& weight(int mode) { return modes_[mode][0]; }
    v_float32x4& variance(int mode) { return modes_[mode][1]; }
    v_float32x4& mean(int mode) { return modes_[mode][2]; }

    // Swaps modes i and i - 1 in the lanes of `mask`.
    void swapModes(int i, const v_float32x4& mask) {
        for (int quantity = 0; quantity < kQuantities; ++quantity) {
            const v_float32x4 lower = modes_[i - 1][quantity];
            modes_[i - 1][quantity] = v_select(mask, modes_[i][quantity], lower);
            modes_[i][quantity] = v_select(mask, lower, modes_[i][quantity]);
        }
    }

private:
    static constexpr int kQuantities = 3;  // weight, variance, mean

    v_float32x4 modes_[255][kQuantities];
    float* block_;
    size_t modeStep_;
    int loaded_ = 0;
};

// One round of a block: updatePixel<1> lane by lane. `modes` holds each
// lane's mode count (0 for a masked lane, which the round leaves alone),
// `live` the unmasked lanes. Returns the lanes found background.
inline v_float32x4 updateLanes(const v_float32x4& sample, const v_float32x4& live, LaneModes& lanes,
                               v_int32x4& modes, const LaneParams& p) {
    const v_float32x4 zero = v_setzero_f32();
    v_float32x4 background = zero;
    v_float32x4 fits = zero;
    v_float32x4 totalWeight = zero;

    // Mode counts only fall in this loop (pruning): once no lane has a mode
    // left at `mode`, none has one further on.
    int visited = 0;
    for (; visited < p.nmixtures; ++visited) {
        const int mode = visited;
        const v_float32x4 active = asMask(v_setall_s32(mode) < modes);
        if (!v_check_any(active)) {
            break;
        }
        lanes.reach(mode + 1);
        v_float32x4 weight = p.alpha1 * lanes.weight(mode) + p.prune;
        const v_float32x4 open = active & ~fits;
        v_float32x4 fitted = zero;
        if (v_check_any(open)) {
            const v_float32x4 var = lanes.variance(mode);
            const v_float32x4 diff = lanes.mean(mode) - sample;
            const v_float32x4 dist2 = diff * diff;
            background = background | (open & (totalWeight < p.TB) & (dist2 < p.Tb * var));
            fitted = open & (dist2 < p.Tg * var);
            if (v_check_any(fitted)) {
                const v_float32x4 raised = weight + p.alpha;
                const v_float32x4 k = p.alpha / raised;
                lanes.mean(mode) = v_select(fitted, lanes.mean(mode) - k * diff, lanes.mean(mode));
                const v_float32x4 varNew = stdMin(stdMax(var + k * (dist2 - var), p.varMin), p.varMax);
                lanes.variance(mode) = v_select(fitted, varNew, var);
                weight = v_select(fitted, raised, weight);
                fits = fits | fitted;
            }
        }
        const v_float32x4 pruned = active & (weight < p.pruneLimit);
        const v_float32x4 kept = v_select(pruned, zero, weight);
        modes = modes + v_reinterpret_as_s32(pruned);
        lanes.weight(mode) = v_select(active, kept, lanes.weight(mode));
        // The fitted mode moves up past every mode whose weight does not
        // exceed its new one (compared before pruning, stored after).
        v_float32x4 moving = fitted;
        for (int i = mode; i > 0; --i) {
            moving = moving & ~(weight < lanes.weight(i - 1));
            if (!v_check_any(moving)) {
                break;
            }
            lanes.swapModes(i, moving);
        }
        totalWeight = v_select(active, totalWeight + kept, totalWeight);
    }

    const v_float32x4 normalise = totalWeight > v_setall_f32(FLT_EPSILON);
    if (v_check_any(normalise)) {
        const v_float32x4 factor = v_setall_f32(1.f) / totalWeight;
        for (int mode = 0; mode < visited; ++mode) {
            const v_float32x4 scaled = normalise & asMask(v_setall_s32(mode) < modes);
            lanes.weight(mode) = v_select(scaled, lanes.weight(mode) * factor, lanes.weight(mode));
        }
    }

    if (p.addsModes) {
        const v_float32x4 adds = live & ~fits;
        if (v_check_any(adds)) {
            // A new mode, in place of the weakest when all are in use: the
            // count grows by one where it is not full, the slot is the last.
            const v_int32x4 addsMask = v_reinterpret_as_s32(adds);
            const v_int32x4 full = modes == v_setall_s32(p.nmixtures);
            const v_int32x4 count = modes - (addsMask & ~full);
            const v_int32x4 slot = count - v_setall_s32(1);
            const int newReach = v_reduce_max(count);
            lanes.reach(newReach);
            const v_float32x4 newWeight = v_select(asMask(count == v_setall_s32(1)), v_setall_f32(1.f), p.alpha);
            for (int mode = 0; mode < newReach; ++mode) {
                const v_int32x4 index = v_setall_s32(mode);
                const v_float32x4 here = adds & asMask(slot == index);
                const v_float32x4 below = adds & asMask(index < slot);
                const v_float32x4 weight = lanes.weight(mode);
                lanes.weight(mode) = v_select(here, newWeight, v_select(below, weight * p.alpha1, weight));
                lanes.mean(mode) = v_select(here, sample, lanes.mean(mode));
                lanes.variance(mode) = v_select(here, p.varInit, lanes.variance(mode));
            }
            // It moves up past every mode whose weight does not exceed alpha;
            // each lane starts at its own slot.
            v_float32x4 moving = zero;
            for (int i = newReach - 1; i > 0; --i) {
                moving = (moving | (adds & asMask(slot == v_setall_s32(i)))) & ~(p.alpha < lanes.weight(i - 1));
                if (v_check_any(moving)) {
                    lanes.swapModes(i, moving);
                }
            }
            modes = count;
        }
    }
    return background;
}

// One round of a block whose live lanes all hold one mode that their sample
// fits, most of a steady picture: the steps updateLanes takes for it, and
// nothing else. Returns false, having changed nothing, for any other block;
// updateLanes then does the round.
inline bool updateSingleModeLanes(const v_float32x4& sample, const v_int32x4& liveMask, LaneModes& lanes,
                                  v_int32x4& modes, v_float32x4& background, const LaneParams& p) {
    if (!v_check_all(modes == (liveMask & v_setall_s32(1)))) {
        return false;
    }
    lanes.reach(1);
    const v_float32x4 live = asMask(liveMask);
    const v_float32x4 var = lanes.variance(0);
    const v_float32x4 diff = lanes.mean(0) - sample;
    const v_float32x4 dist2 = diff * diff;
    const v_float32x4 fitted = live & (dist2 < p.Tg * var);
    if (v_signmask(fitted) != v_signmask(live)) {
        return false;
    }
    const v_float32x4 zero = v_setzero_f32();
    background = live & (zero < p.TB) & (dist2 < p.Tb * var);
    const v_float32x4 raised = (p.alpha1 * lanes.weight(0) + p.prune) + p.alpha;
    const v_float32x4 k = p.alpha / raised;
    lanes.mean(0) = v_select(live, lanes.mean(0) - k * diff, lanes.mean(0));
    lanes.variance(0) = v_select(live, stdMin(stdMax(var + k * (dist2 - var), p.varMin), p.varMax), var);
    const v_float32x4 pruned = live & (raised < p.pruneLimit);
    const v_float32x4 kept = v_select(pruned, zero, raised);
    modes = modes + v_reinterpret_as_s32(pruned);
    v_float32x4 weight = v_select(live, kept, lanes.weight(0));
    const v_float32x4 totalWeight = v_select(live, zero + kept, zero);
    const v_float32x4 normalise = totalWeight > v_setall_f32(FLT_EPSILON);
    if (v_check_any(normalise)) {
        const v_float32x4 factor = v_setall_f32(1.f) / totalWeight;
        weight = v_select(normalise & asMask(v_setzero_s32() < modes), weight * factor, weight);
    }
    lanes.weight(0) = weight;
    return true;
}

// The row's whole runs of four blocks; returns the pixels done.
int updateRuns(int y, int cols, const float* data, const uchar* maskRow, uchar* out, uchar* used, float* model,
               const ModelLayout& layout, const std::vector<LaneParams>& rounds) {
    const int end = cols - cols % kRunPixels;
    for (int x = 0; x < end; x += kRunPixels) {
        v_int32x4 live[kRunBlocks];
        if (maskRow != nullptr) {
            const v_int8x16 unmasked = v_reinterpret_as_s8(v_load(maskRow + x) == v_setzero_u8());
            if (!v_check_any(unmasked)) {
                v_store(out + x, v_setzero_u8());
                continue;
            }
            widen(unmasked, live);
        } else {
            for (v_int32x4& lanes : live) {
                lanes = v_setall_s32(-1);
            }
        }
        v_int32x4 modes[kRunBlocks];
        widen(v_reinterpret_as_s8(v_load(used + x)), modes);
        v_int32x4 foreground[kRunBlocks];
        for (int b = 0; b < kRunBlocks; ++b) {
            // Counts are at most 255: sign extension made the ones above 127
            // negative.
            modes[b] = modes[b] & v_setall_s32(0xff);
            foreground[b] = v_setzero_s32();
            if (!v_check_any(live[b])) {
                continue;
            }
            const int first = x + b * kBlockPixels;
            LaneModes lanes(model + layout.block(y, first), layout.modeStep);
            const v_float32x4 sample = v_load(data + first);
            v_int32x4 liveModes = modes[b] & live[b];
            v_float32x4 background;
            for (const LaneParams& round : rounds) {
                if (!updateSingleModeLanes(sample, live[b], lanes, liveModes, background, round)) {
                    background = updateLanes(sample, asMask(live[b]), lanes, liveModes, round);
                }
            }
            lanes.store();
            modes[b] = v_select(live[b], liveModes, modes[b]);
            foreground[b] = live[b] & ~v_reinterpret_as_s32(background);
        }
        v_store(used + x, v_pack_u(v_pack(modes[0], modes[1]), v_pack(modes[2], modes[3])));
        v_store(out + x, v_reinterpret_as_u8(v_pack(v_pack(foreground[0], foreground[1]),
                                                    v_pack(foreground[2], foreground[3]))));
    }
    return end;
}

#endif  // AN_MOG2_LANES

}  // namespace

// The row worker: updates the model of the rows of a range and writes their
// output bytes, each pixel once per round (a round's constants in `params`).
// Every pixel's model entries, mode count and output byte belong to its row
// only, so workers share nothing but the read-only image and mask.
class MOG2InvokerMask : public ParallelLoopBody {
public:
    MOG2InvokerMask(const Mat& image, const Mat* mask, Mat& output, float* model, uchar* modesUsed,
                    const std::vector<UpdateParams>& params, bool vectorised)
        : image_(&image),
          mask_(mask),
          output_(&output),
          model_(model),
          modesUsed_(modesUsed),
          params_(&params),
          vectorised_(vectorised) {}

    void operator()(const Range& range) const override {
        switch (image_->channels()) {
            case 1:
                run<1>(range);
                break;
            case 3:
                run<3>(range);
                break;
            default:
                run<0>(range);
                break;
        }
    }

private:
    template <int CN>
    void run(const Range& range) const {
        const int cols = image_->cols;
        const int nch = image_->channels();
        const std::vector<UpdateParams>& rounds = *params_;
        const bool needsConversion = image_->depth() != CV_32F;
        AutoBuffer<float> buffer(needsConversion ? static_cast<size_t>(cols) * nch : 0);
        const ModelLayout layout(image_->rows, cols, nch);
#if AN_MOG2_LANES
        std::vector<LaneParams> laneRounds;
        if (CN == 1 && vectorised_) {
            for (const UpdateParams& round : rounds) {
                laneRounds.emplace_back(round);
            }
        }
#endif

        for (int y = range.start; y < range.end; ++y) {
            const float* data;
            if (needsConversion) {
                Mat rowBuffer(1, cols, CV_MAKETYPE(CV_32F, nch), buffer.data());
                image_->row(y).convertTo(rowBuffer, CV_32F);
                data = buffer.data();
            } else {
                data = image_->ptr<float>(y);
            }
            const uchar* maskRow = mask_ != nullptr ? mask_->ptr<uchar>(y) : nullptr;
            uchar* out = output_->ptr<uchar>(y);
            uchar* used = modesUsed_ + static_cast<size_t>(y) * cols;
            int x = 0;
#if AN_MOG2_LANES
            if (CN == 1 && vectorised_) {
                x = updateRuns(y, cols, data, maskRow, out, used, model_, layout, laneRounds);
            }
#endif
            updatePixels<CN>(y, x, cols, data, nch, maskRow, out, used, model_, layout, rounds);
        }
    }

    const Mat* image_;
    const Mat* mask_;
    Mat* output_;
    float* model_;
    uchar* modesUsed_;
    const std::vector<UpdateParams>* params_;
    bool vectorised_;
};

BackgroundSubtractorMaskMOG2Impl::BackgroundSubtractorMaskMOG2Impl(int history, float varThreshold,
                                                                   bool detectShadows)
    : history_(history > 0 ? history : 500),
      varThreshold_(varThreshold > 0 ? varThreshold : 16.0),
      detectShadows_(detectShadows) {}

BackgroundSubtractorMaskMOG2Impl::~BackgroundSubtractorMaskMOG2Impl() = default;

void BackgroundSubtractorMaskMOG2Impl::setMask(const Mat& mask) {
    mask_ = mask;
    hasMask_ = true;
}

void BackgroundSubtractorMaskMOG2Impl::initialize(Size size, int type) {
    frameSize_ = size;
    frameType_ = type;
    frameCount_ = 0;
    modelReady_ = false;

    // The assertion texts name the parameters, not the members.
    const int nchannels = CV_MAT_CN(type);
    const int nmixtures = nmixtures_;
    AN_MOG2_ASSERT(nchannels <= CV_CN_MAX, kInitialize);
    AN_MOG2_ASSERT(nmixtures <= 255, kInitialize);
    AN_MOG2_ASSERT(nmixtures > 0, kInitialize);

    const ModelLayout layout(size.height, size.width, nchannels);
    model_.create(1, static_cast<int>(layout.modeStep * nmixtures), CV_32F);
    modesUsed_.create(size, CV_8U);
    modesUsed_ = Scalar::all(0);
    modelMixtures_ = nmixtures;
    modelReady_ = true;
}

void BackgroundSubtractorMaskMOG2Impl::apply(InputArray imageArg, OutputArray fgmaskArg, double learningRate) {
    update(imageArg, fgmaskArg, learningRate, 1);
}

void BackgroundSubtractorMaskMOG2Impl::applyRepeated(InputArray imageArg, OutputArray fgmaskArg, int rounds) {
    if (rounds >= 1) update(imageArg, fgmaskArg, -1, rounds);
}

void BackgroundSubtractorMaskMOG2Impl::update(InputArray imageArg, OutputArray fgmaskArg, double requestedRate,
                                              int rounds) {
    const Mat image = imageArg.getMat();
    if (hasMask_) {
        AN_MOG2_ASSERT(mask_.type() == CV_8UC1 && mask_.size() == image.size(), kApply);
    }

    const bool rebuild = frameCount_ == 0 || requestedRate >= 1 || image.size() != frameSize_ ||
                         image.type() != frameType_ || modelMixtures_ != nmixtures_;
    if (rebuild) {
        initialize(image.size(), image.type());
    }

    fgmaskArg.create(image.size(), CV_8U);
    Mat fgmask = fgmaskArg.getMat();

    // Each round counts as one update: rounds after the first never rebuild
    // (the automatic rate stays below 1 and the image is the same).
    std::vector<UpdateParams> params(static_cast<size_t>(rounds));
    for (UpdateParams& round : params) {
        ++frameCount_;
        double learningRate = requestedRate;
        if (!(learningRate >= 0) || frameCount_ == 1) {
            learningRate = 1. / std::min(2 * frameCount_, history_);
        }
        AN_MOG2_ASSERT(learningRate >= 0, kApply);

        round.nmixtures = modelMixtures_;
        round.alpha = static_cast<float>(learningRate);
        round.Tb = static_cast<float>(varThreshold_);
        round.TB = backgroundRatio_;
        round.Tg = varThresholdGen_;
        round.varInit = varInit_;
        round.varMin = std::min(varMin_, varMax_);
        round.varMax = std::max(varMin_, varMax_);
        round.prune = static_cast<float>(-learningRate * complexityReductionThreshold_);
        round.tau = shadowThreshold_;
        round.detectShadows = detectShadows_;
        round.shadowValue = shadowValue_;
    }

    const bool vectorised = vectorUpdate_ && image.channels() == 1 && !detectShadows_;
    const MOG2InvokerMask worker(image, hasMask_ ? &mask_ : nullptr, fgmask, model_.ptr<float>(),
                                 modesUsed_.ptr<uchar>(), params, vectorised);
    parallel_for_(Range(0, image.rows), worker, static_cast<double>(image.total()) / (1 << 16));

    hasMask_ = false;
}

namespace {

template <typename T, int CN>
void backgroundImage(const float* model, const Mat& modesUsed, float backgroundRatio, Mat& out) {
    const ModelLayout layout(out.rows, out.cols, CN);
    for (int row = 0; row < out.rows; ++row) {
        const uchar* used = modesUsed.ptr<uchar>(row);
        T* dst = out.ptr<T>(row);
        for (int col = 0; col < out.cols; ++col) {
            const PixelModel<const float> pixel(model, layout, row, col);
            float meanValue[CN] = {};
            float totalWeight = 0.f;
            for (int mode = 0; mode < used[col]; ++mode) {
                const float weight = pixel.weight(mode);
                for (int c = 0; c < CN; ++c) {
                    meanValue[c] += weight * pixel.mean(mode, c);
                }
                totalWeight += weight;
                if (totalWeight > backgroundRatio) {
                    break;
                }
            }
            const float factor = totalWeight > FLT_EPSILON ? 1.f / totalWeight : 0.f;
            for (int c = 0; c < CN; ++c) {
                dst[col * CN + c] = saturate_cast<T>(meanValue[c] * factor);
            }
        }
    }
}

}  // namespace

void BackgroundSubtractorMaskMOG2Impl::getBackgroundImage(OutputArray backgroundImageArg) const {
    const int frameType = frameType_;
    AN_MOG2_ASSERT(frameType == CV_8UC1 || frameType == CV_8UC3 || frameType == CV_32FC1 || frameType == CV_32FC3,
                   kBackgroundImage);
    if (!modelReady_) {
        // Before the first apply, or after a failed rebuild: the stored size
        // is not the model's.
        backgroundImageArg.release();
        return;
    }
    backgroundImageArg.create(frameSize_, frameType_);
    Mat out = backgroundImageArg.getMat();
    if (out.empty()) {
        return;
    }
    const float* model = model_.ptr<float>();
    switch (frameType_) {
        case CV_8UC1:
            backgroundImage<uchar, 1>(model, modesUsed_, backgroundRatio_, out);
            break;
        case CV_8UC3:
            backgroundImage<uchar, 3>(model, modesUsed_, backgroundRatio_, out);
            break;
        case CV_32FC1:
            backgroundImage<float, 1>(model, modesUsed_, backgroundRatio_, out);
            break;
        default:
            backgroundImage<float, 3>(model, modesUsed_, backgroundRatio_, out);
            break;
    }
}

void BackgroundSubtractorMaskMOG2Impl::write(FileStorage& fs) const {
    writeFormat(fs);
    fs << "name" << name_ << "history" << history_ << "nmixtures" << nmixtures_ << "backgroundRatio"
       << backgroundRatio_ << "varThreshold" << varThreshold_ << "varThresholdGen" << varThresholdGen_ << "varInit"
       << varInit_ << "varMin" << varMin_ << "varMax" << varMax_ << "complexityReductionThreshold"
       << complexityReductionThreshold_ << "detectShadows" << static_cast<int>(detectShadows_) << "shadowValue"
       << static_cast<int>(shadowValue_) << "shadowThreshold" << shadowThreshold_;
}

void BackgroundSubtractorMaskMOG2Impl::read(const FileNode& fn) {
    AN_MOG2_ASSERT((String)fn["name"] == name_, kRead);

    const int history = static_cast<int>(fn["history"]);
    const int nmixtures = static_cast<int>(fn["nmixtures"]);
    const float backgroundRatio = static_cast<float>(fn["backgroundRatio"]);
    const double varThreshold = static_cast<double>(fn["varThreshold"]);
    const float varThresholdGen = static_cast<float>(fn["varThresholdGen"]);
    const float varInit = static_cast<float>(fn["varInit"]);
    const float varMin = static_cast<float>(fn["varMin"]);
    const float varMax = static_cast<float>(fn["varMax"]);
    const float complexityReductionThreshold = static_cast<float>(fn["complexityReductionThreshold"]);
    const bool detectShadows = static_cast<int>(fn["detectShadows"]) != 0;
    const int shadowValue = saturate_cast<uchar>(static_cast<int>(fn["shadowValue"]));
    const float shadowThreshold = static_cast<float>(fn["shadowThreshold"]);

    // Refuse the whole node before anything is stored.
    const auto refuse = [](const char* what) { cv::error(cv::Error::StsOutOfRange, what, kRead, __FILE__, __LINE__); };
    if (history <= 0) {
        refuse("history must be above 0");
    }
    if (nmixtures < 1 || nmixtures > 255) {
        refuse("nmixtures must be in [1, 255]");
    }
    if (!std::isfinite(backgroundRatio) || !std::isfinite(varThreshold) || !std::isfinite(varThresholdGen) ||
        !std::isfinite(varInit) || !std::isfinite(varMin) || !std::isfinite(varMax) ||
        !std::isfinite(complexityReductionThreshold) || !std::isfinite(shadowThreshold)) {
        refuse("every parameter must be a finite number");
    }
    if (!(backgroundRatio > 0.f && backgroundRatio <= 1.f)) {
        refuse("backgroundRatio must be in (0, 1]");
    }
    if (varMin > varMax) {
        refuse("varMin must not exceed varMax");
    }

    history_ = history;
    nmixtures_ = nmixtures;
    backgroundRatio_ = backgroundRatio;
    varThreshold_ = varThreshold;
    varThresholdGen_ = varThresholdGen;
    varInit_ = varInit;
    varMin_ = varMin;
    varMax_ = varMax;
    complexityReductionThreshold_ = complexityReductionThreshold;
    detectShadows_ = detectShadows;
    shadowValue_ = static_cast<uchar>(shadowValue);
    shadowThreshold_ = shadowThreshold;
}

#undef AN_MOG2_ASSERT

}  // namespace cv

namespace an::core {

std::shared_ptr<cv::BackgroundSubtractorMaskMOG2Impl> createBackgroundSubtractorMaskMOG2(int history,
                                                                                       float varThreshold,
                                                                                       bool detectShadows) {
    return std::make_shared<cv::BackgroundSubtractorMaskMOG2Impl>(history, varThreshold, detectShadows);
}

}  // namespace an::core
