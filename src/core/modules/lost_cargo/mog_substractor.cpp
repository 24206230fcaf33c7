#include "src/core/modules/lost_cargo/mog_substractor.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>
#include <vector>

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

// A mode's weight and variance: the two floats at the start of its pair.
inline float& weightOf(float* pairs, int mode) { return pairs[2 * mode]; }
inline float& varianceOf(float* pairs, int mode) { return pairs[2 * mode + 1]; }

template <int CN>
inline void swapModes(float* pairs, float* means, int a, int b, int nch) {
    std::swap(pairs[2 * a], pairs[2 * b]);
    std::swap(pairs[2 * a + 1], pairs[2 * b + 1]);
    for (int c = 0; c < nch; ++c) {
        std::swap(means[a * nch + c], means[b * nch + c]);
    }
}

// The shadow test of the published algorithm: a sample is a shadow of a
// background mode when it is a darker copy of the mode's mean (brightness
// ratio a in [tau, 1]) within the background threshold, scaled by a^2.
template <int CN>
inline bool isShadow(const float* data, int nch, int nmodes, float* pairs, const float* means,
                     const UpdateParams& p) {
    float totalWeight = 0.f;
    for (int mode = 0; mode < nmodes; ++mode) {
        const float* mean = means + mode * nch;
        float numerator = 0.f;
        float denominator = 0.f;
        for (int c = 0; c < nch; ++c) {
            numerator += data[c] * mean[c];
            denominator += mean[c] * mean[c];
        }
        if (denominator == 0.f) {
            return false;
        }
        if (numerator <= denominator && numerator >= p.tau * denominator) {
            const float a = numerator / denominator;
            float dist2a = 0.f;
            for (int c = 0; c < nch; ++c) {
                const float d = a * mean[c] - data[c];
                dist2a += d * d;
            }
            if (dist2a < p.Tb * varianceOf(pairs, mode) * a * a) {
                return true;
            }
        }
        totalWeight += weightOf(pairs, mode);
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
inline uchar updatePixel(const float* data, int runtimeChannels, float* pairs, float* means, uchar& modesUsed,
                         const UpdateParams& p) {
    const int nch = CN > 0 ? CN : runtimeChannels;
    const float alpha1 = 1.f - p.alpha;
    float diff[CN > 0 ? CN : CV_CN_MAX];

    int nmodes = modesUsed;
    bool background = false;
    bool fits = false;
    float totalWeight = 0.f;

    for (int mode = 0; mode < nmodes; ++mode) {
        float weight = alpha1 * weightOf(pairs, mode) + p.prune;
        int moved = 0;
        if (!fits) {
            float* mean = means + mode * nch;
            const float var = varianceOf(pairs, mode);
            float dist2 = 0.f;
            for (int c = 0; c < nch; ++c) {
                diff[c] = mean[c] - data[c];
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
                    mean[c] -= k * diff[c];
                }
                float varNew = var + k * (dist2 - var);
                varNew = std::max(varNew, p.varMin);
                varNew = std::min(varNew, p.varMax);
                varianceOf(pairs, mode) = varNew;
                // Move the mode up past every mode whose (already updated)
                // weight does not exceed its new one.
                for (int i = mode; i > 0; --i) {
                    if (weight < weightOf(pairs, i - 1)) {
                        break;
                    }
                    ++moved;
                    swapModes<CN>(pairs, means, i, i - 1, nch);
                }
            }
        }
        if (weight < -p.prune) {
            weight = 0.f;
            --nmodes;
        }
        weightOf(pairs, mode - moved) = weight;
        totalWeight += weight;
    }

    if (totalWeight > FLT_EPSILON) {
        const float factor = 1.f / totalWeight;
        for (int mode = 0; mode < nmodes; ++mode) {
            weightOf(pairs, mode) *= factor;
        }
    }

    if (!fits && p.alpha > 0.f) {
        // A new mode, in place of the weakest when all are in use.
        const int mode = nmodes == p.nmixtures ? p.nmixtures - 1 : nmodes++;
        if (nmodes == 1) {
            weightOf(pairs, mode) = 1.f;
        } else {
            weightOf(pairs, mode) = p.alpha;
            for (int i = 0; i < nmodes - 1; ++i) {
                weightOf(pairs, i) *= alpha1;
            }
        }
        float* mean = means + mode * nch;
        for (int c = 0; c < nch; ++c) {
            mean[c] = data[c];
        }
        varianceOf(pairs, mode) = p.varInit;
        for (int i = nmodes - 1; i > 0; --i) {
            if (p.alpha < weightOf(pairs, i - 1)) {
                break;
            }
            swapModes<CN>(pairs, means, i, i - 1, nch);
        }
    }

    modesUsed = static_cast<uchar>(nmodes);
    if (background) {
        return 0;
    }
    if (p.detectShadows && isShadow<CN>(data, nch, nmodes, pairs, means, p)) {
        return p.shadowValue;
    }
    return 255;
}

}  // namespace

// The row worker: updates the model of the rows of a range and writes their
// output bytes, each pixel once per round (a round's constants in `params`).
// Every pixel's model entries, mode count and output byte belong to its row
// only, so workers share nothing but the read-only image and mask.
class MOG2InvokerMask : public ParallelLoopBody {
public:
    MOG2InvokerMask(const Mat& image, const Mat* mask, Mat& output, float* pairs, float* means, uchar* modesUsed,
                    const std::vector<UpdateParams>& params)
        : image_(&image),
          mask_(mask),
          output_(&output),
          pairs_(pairs),
          means_(means),
          modesUsed_(modesUsed),
          params_(&params) {}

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
        const int nmix = rounds.front().nmixtures;
        const bool needsConversion = image_->depth() != CV_32F;
        AutoBuffer<float> buffer(needsConversion ? static_cast<size_t>(cols) * nch : 0);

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
            const size_t firstPixel = static_cast<size_t>(y) * cols;
            float* pairs = pairs_ + firstPixel * nmix * 2;
            float* means = means_ + firstPixel * nmix * nch;
            uchar* used = modesUsed_ + firstPixel;

            for (int x = 0; x < cols; ++x, data += nch, pairs += 2 * nmix, means += nmix * nch) {
                if (maskRow != nullptr && maskRow[x] != 0) {
                    out[x] = 0;
                    continue;
                }
                uchar value = 0;
                for (const UpdateParams& round : rounds) {
                    value = updatePixel<CN>(data, nch, pairs, means, used[x], round);
                }
                out[x] = value;
            }
        }
    }

    const Mat* image_;
    const Mat* mask_;
    Mat* output_;
    float* pairs_;
    float* means_;
    uchar* modesUsed_;
    const std::vector<UpdateParams>* params_;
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

    const size_t pixels = static_cast<size_t>(size.width) * size.height;
    model_.create(1, static_cast<int>(pixels * nmixtures * (2 + nchannels)), CV_32F);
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

    const size_t pixels = static_cast<size_t>(image.rows) * image.cols;
    float* pairs = model_.ptr<float>();
    float* means = pairs + pixels * modelMixtures_ * 2;
    const MOG2InvokerMask worker(image, hasMask_ ? &mask_ : nullptr, fgmask, pairs, means, modesUsed_.ptr<uchar>(),
                                 params);
    parallel_for_(Range(0, image.rows), worker, static_cast<double>(image.total()) / (1 << 16));

    hasMask_ = false;
}

namespace {

template <typename T, int CN>
void backgroundImage(const float* pairs, const float* means, const Mat& modesUsed, int nmixtures,
                     float backgroundRatio, Mat& out) {
    for (int row = 0; row < out.rows; ++row) {
        const uchar* used = modesUsed.ptr<uchar>(row);
        T* dst = out.ptr<T>(row);
        for (int col = 0; col < out.cols; ++col) {
            const size_t pixel = static_cast<size_t>(row) * out.cols + col;
            const float* pixelPairs = pairs + pixel * nmixtures * 2;
            const float* pixelMeans = means + pixel * nmixtures * CN;
            float meanValue[CN] = {};
            float totalWeight = 0.f;
            for (int mode = 0; mode < used[col]; ++mode) {
                const float weight = pixelPairs[2 * mode];
                for (int c = 0; c < CN; ++c) {
                    meanValue[c] += weight * pixelMeans[mode * CN + c];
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
    const size_t pixels = static_cast<size_t>(frameSize_.width) * frameSize_.height;
    const float* pairs = model_.ptr<float>();
    const float* means = pairs + pixels * modelMixtures_ * 2;
    switch (frameType_) {
        case CV_8UC1:
            backgroundImage<uchar, 1>(pairs, means, modesUsed_, modelMixtures_, backgroundRatio_, out);
            break;
        case CV_8UC3:
            backgroundImage<uchar, 3>(pairs, means, modesUsed_, modelMixtures_, backgroundRatio_, out);
            break;
        case CV_32FC1:
            backgroundImage<float, 1>(pairs, means, modesUsed_, modelMixtures_, backgroundRatio_, out);
            break;
        default:
            backgroundImage<float, 3>(pairs, means, modesUsed_, modelMixtures_, backgroundRatio_, out);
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
