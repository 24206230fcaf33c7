// The masked Gaussian-mixture background subtractor: byte-identical to
// OpenCV's MOG2 without a mask, its vectorised update bit-identical to its
// scalar one, the one-shot mask, model rebuilds, failures and the persisted
// parameters.

#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>

#include "src/core/modules/lost_cargo/mog_substractor.h"
#include "support/synthetic_images.h"

namespace {

using an::core::createBackgroundSubtractorMaskMOG2;

// True when both matrices have the same size and type and equal bytes (float
// elements compared by their bits).
::testing::AssertionResult sameBytes(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) {
        return ::testing::AssertionFailure() << "size/type " << a.size() << "/" << a.type() << " vs " << b.size()
                                             << "/" << b.type();
    }
    if (a.empty()) {
        return ::testing::AssertionSuccess();
    }
    const auto bytes = [](const cv::Mat& m) {
        return cv::Mat(m.rows, m.cols * static_cast<int>(m.elemSize()), CV_8UC1, m.data, m.step);
    };
    cv::Mat diff;
    cv::compare(bytes(a), bytes(b), diff, cv::CMP_NE);
    const int differing = cv::countNonZero(diff);
    if (differing != 0) {
        return ::testing::AssertionFailure() << differing << " differing bytes";
    }
    return ::testing::AssertionSuccess();
}

// Frame i of a noisy scene with a bright square moving right by 3 px a frame:
// a fixed random background, per-frame noise (so pixels grow several modes)
// and every 7th frame a global brightness dip (exercises the shadow test).
cv::Mat sceneFrame(int i, cv::Size size, int type) {
    cv::RNG rng(1234);
    cv::Mat background(size, CV_32FC(CV_MAT_CN(type)));
    rng.fill(background, cv::RNG::UNIFORM, 40, 200);
    cv::GaussianBlur(background, background, cv::Size(0, 0), 2.0);
    cv::Mat noise(size, background.type());
    cv::RNG frameRng(static_cast<uint64_t>(1000 + i));
    frameRng.fill(noise, cv::RNG::NORMAL, 0, 6);
    cv::Mat frame = background + noise;
    if (i % 7 == 6) {
        frame *= 0.7;
    }
    const cv::Rect square(5 + 3 * i, size.height / 3, 14, 14);
    frame(square & cv::Rect(cv::Point(), size)).setTo(cv::Scalar::all(245));
    cv::Mat converted;
    frame.convertTo(converted, CV_MAT_DEPTH(type));
    return converted;
}

struct ReferenceCase {
    const char* name;
    int type;
    bool detectShadows;
    double learningRate;
};

class MogReferenceTest : public ::testing::TestWithParam<ReferenceCase> {};

// Without a mask every foreground mask and the background image equal OpenCV's
// MOG2 for the same parameters, byte for byte.
TEST_P(MogReferenceTest, MatchesOpenCvMog2WithoutMask) {
    const ReferenceCase& c = GetParam();
    const cv::Size size(97, 61);
    auto reference = cv::createBackgroundSubtractorMOG2(500, 60, c.detectShadows);
    auto masked = createBackgroundSubtractorMaskMOG2(500, 60.0f, c.detectShadows);
    cv::Mat expectedMask;
    cv::Mat actualMask;
    cv::Mat expectedBackground;
    cv::Mat actualBackground;
    int foreground = 0;
    int shadows = 0;
    int background = 0;
    for (int i = 0; i < 30; ++i) {
        const cv::Mat frame = sceneFrame(i, size, c.type);
        reference->apply(frame, expectedMask, c.learningRate);
        masked->apply(frame, actualMask, c.learningRate);
        ASSERT_TRUE(sameBytes(actualMask, expectedMask)) << "frame " << i;
        foreground += cv::countNonZero(actualMask == 255);
        shadows += cv::countNonZero(actualMask == 127);
        background += cv::countNonZero(actualMask == 0);
        if (c.type == CV_8UC1 || c.type == CV_8UC3 || c.type == CV_32FC1 || c.type == CV_32FC3) {
            reference->getBackgroundImage(expectedBackground);
            masked->getBackgroundImage(actualBackground);
            ASSERT_TRUE(sameBytes(actualBackground, expectedBackground)) << "frame " << i;
        }
    }
    // The scene must have exercised every output.
    EXPECT_GT(foreground, 0);
    EXPECT_GT(background, 0);
    EXPECT_EQ(shadows > 0, c.detectShadows);
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, MogReferenceTest,
    ::testing::Values(ReferenceCase{"gray8", CV_8UC1, false, -1}, ReferenceCase{"bgr8Shadows", CV_8UC3, true, -1},
                      ReferenceCase{"gray8FixedRate", CV_8UC1, false, 0.2},
                      ReferenceCase{"grayFloatShadows", CV_32FC1, true, -1},
                      ReferenceCase{"bgrFloat", CV_32FC3, false, 0.05},
                      ReferenceCase{"gray16", CV_16UC1, false, -1}),
    [](const ::testing::TestParamInfo<ReferenceCase>& info) { return std::string(info.param.name); });

// Rounds in one pass are the same updates as one apply after another, each
// after setMask with the same mask: the same foreground and the same model
// (its background image, and the next updates), from the first call on (a
// rebuild) and later; with a mask and without, gray and colour.
TEST(MogRepeatedRounds, OnePassEqualsOneApplyPerRound) {
    const cv::Size size(97, 61);
    for (int type : {CV_8UC1, CV_8UC3}) {
        for (bool masked : {false, true}) {
            SCOPED_TRACE(std::string(type == CV_8UC1 ? "gray" : "colour") + (masked ? ", masked" : ""));
            auto stepwise = createBackgroundSubtractorMaskMOG2(500, 60.0f, type == CV_8UC3);
            auto repeated = createBackgroundSubtractorMaskMOG2(500, 60.0f, type == CV_8UC3);
            cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
            cv::Mat expected;
            cv::Mat actual;
            cv::Mat expectedBackground;
            cv::Mat actualBackground;
            for (int i = 0; i < 12; ++i) {
                const cv::Mat frame = sceneFrame(i, size, type);
                mask.setTo(0);
                if (masked) mask(cv::Rect(3 * i, 10, 20, 30)).setTo(255);
                const int rounds = i < 8 ? 3 : 1;
                for (int round = 0; round < rounds; ++round) {
                    stepwise->setMask(mask);
                    stepwise->apply(frame, expected);
                }
                repeated->setMask(mask);
                repeated->applyRepeated(frame, actual, rounds);
                ASSERT_TRUE(sameBytes(actual, expected)) << "frame " << i;
                stepwise->getBackgroundImage(expectedBackground);
                repeated->getBackgroundImage(actualBackground);
                ASSERT_TRUE(sameBytes(actualBackground, expectedBackground)) << "frame " << i;
            }
            // The mask was used up: the next update has none.
            const cv::Mat frame = sceneFrame(12, size, type);
            stepwise->apply(frame, expected);
            repeated->applyRepeated(frame, actual, 1);
            EXPECT_TRUE(sameBytes(actual, expected));
        }
    }
}

}  // namespace

// Reaches the model of the subtractor, and its choice of update, for the tests
// that compare the vectorised update with the scalar one.
namespace cv {
struct MogTestAccess {
    static void useVectorUpdate(BackgroundSubtractorMaskMOG2Impl& mog, bool vectorised) {
        mog.vectorUpdate_ = vectorised;
    }
    // Allocates the model for frames of `size` and `type` and clears every
    // float of it, used or not, so that two instances' whole models can be
    // compared; the next apply rebuilds it in place.
    static void clearModel(BackgroundSubtractorMaskMOG2Impl& mog, Size size, int type) {
        mog.initialize(size, type);
        mog.model_ = Scalar::all(0);
    }
    static const Mat& model(const BackgroundSubtractorMaskMOG2Impl& mog) { return mog.model_; }
    static const Mat& modesUsed(const BackgroundSubtractorMaskMOG2Impl& mog) { return mog.modesUsed_; }
};
}  // namespace cv

namespace {

enum class Scene { Steady, Blocks, Noise, Levels, Mixed };
enum class Masks { None, Ragged, Sparse };
enum class Rates { Automatic, WarmUp, Varied, HalfOrNone };

struct LanesCase {
    const char* name;
    cv::Size size;
    int type;
    Scene scene;
    Masks masks;
    Rates rates;
    int mixtures;
    int history;
    double complexityReduction;
    double backgroundRatio;
    double varMin;
    double varMax;
    // The background test's threshold; the fit test's (varThresholdGen) stays 9.
    double varThreshold = 16;
};

// Frame i of a scene: a steady textured picture with a little noise (most
// pixels keep one mode); the same with blocks of several brightnesses moving
// across at different speeds and every 9th frame darker; uniform noise over
// the whole range (modes come and go every frame); each pixel at one of three
// levels picked at random each frame (with a rate of 0.5 the modes' weights
// often tie, and a rate of 0 keeps the ties while a fitting mode moves up);
// or the first three in turn.
cv::Mat lanesFrame(Scene scene, int i, cv::Size size, int type, const cv::Mat& texture) {
    if (scene == Scene::Mixed) {
        const int phase = (i / 25) % 4;
        scene = phase == 0 ? Scene::Steady : phase == 2 ? Scene::Noise : Scene::Blocks;
    }
    cv::RNG rng(static_cast<uint64_t>(7919 * i + 17));
    cv::Mat frame(size, CV_32FC1);
    if (scene == Scene::Noise) {
        rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    } else if (scene == Scene::Levels) {
        cv::Mat level(size, CV_8UC1);
        rng.fill(level, cv::RNG::UNIFORM, 0, 3);
        level.convertTo(frame, CV_32F, 60, 60);
    } else {
        cv::Mat noise(size, CV_32FC1);
        rng.fill(noise, cv::RNG::NORMAL, 0, scene == Scene::Steady ? 1.5 : 5);
        frame = texture + noise;
    }
    if (scene == Scene::Blocks) {
        if (i % 9 == 8) frame *= 0.8;
        for (int b = 0; b < 4; ++b) {
            const int side = 3 + 4 * b;
            const cv::Rect block((b + 1) * i % (size.width + side) - side, (b * size.height) / 4 + i % 3, side, side);
            frame(block & cv::Rect(cv::Point(), size)).setTo(cv::Scalar(30 + 60 * b));
        }
    }
    cv::Mat converted;
    frame.convertTo(converted, type);
    return converted;
}

// The mask of frame i, or an empty matrix for none: rows masked over runs of
// random starts and lengths (ragged left and right edges), or scattered single
// pixels; every 11th frame masks everything, every 13th nothing.
cv::Mat lanesMask(Masks masks, int i, cv::Size size) {
    if (masks == Masks::None) return {};
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    if (i % 11 == 10) {
        mask.setTo(200);
        return mask;
    }
    if (i % 13 == 12) return mask;
    cv::RNG rng(static_cast<uint64_t>(31 * i + 5));
    if (masks == Masks::Sparse) {
        cv::Mat values(size, CV_8UC1);
        rng.fill(values, cv::RNG::UNIFORM, 0, 256);
        mask.setTo(1, values < 40);
        return mask;
    }
    for (int y = 0; y < size.height; ++y) {
        if (rng.uniform(0, 3) == 0) continue;
        const int start = rng.uniform(0, size.width);
        const int length = rng.uniform(1, size.width - start + 1);
        mask.row(y).colRange(start, start + length).setTo(255);
    }
    return mask;
}

class MogLanesTest : public ::testing::TestWithParam<LanesCase> {};

// The vectorised update of one-channel frames without shadow detection and
// the scalar update give the same output bytes and leave every float of the
// model and every mode count with the same bits, over long sequences: every
// learning rate the subtractor takes (the automatic one, the warm-up's
// repeated rounds, 0, small, above 0.5 and the rebuilding 1 and more), masks
// with ragged edges, widths that are no multiple of the vector width, one to
// five modes, parameters that prune and re-sort often, and a background
// threshold above or below the fit threshold.
TEST_P(MogLanesTest, VectorisedUpdateEqualsScalarUpdate) {
    const LanesCase& c = GetParam();
    const cv::Mat texture = [&] {
        cv::Mat t;
        an::test::makeTexture(c.size, 3, 1.0).convertTo(t, CV_32F);
        return t;
    }();
    auto vectorised = createBackgroundSubtractorMaskMOG2(c.history, static_cast<float>(c.varThreshold), false);
    auto scalar = createBackgroundSubtractorMaskMOG2(c.history, static_cast<float>(c.varThreshold), false);
    cv::MogTestAccess::useVectorUpdate(*scalar, false);
    for (cv::BackgroundSubtractorMaskMOG2Impl* mog : {vectorised.get(), scalar.get()}) {
        mog->setNMixtures(c.mixtures);
        mog->setComplexityReductionThreshold(c.complexityReduction);
        mog->setBackgroundRatio(c.backgroundRatio);
        mog->setVarMin(c.varMin);
        mog->setVarMax(c.varMax);
        cv::MogTestAccess::clearModel(*mog, c.size, c.type);
    }
    const double varied[] = {-1, -1, 0.01, 0, -1, 0.7, -1, 1e-6, 0.25, -1, 1.0, -1, -1, 3.0, 0.05};
    cv::Mat expected;
    cv::Mat actual;
    int foreground = 0;
    int background = 0;
    for (int i = 0; i < 240; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const cv::Mat frame = lanesFrame(c.scene, i, c.size, c.type, texture);
        const cv::Mat mask = lanesMask(c.masks, i, c.size);
        if (!mask.empty()) {
            vectorised->setMask(mask);
            scalar->setMask(mask);
        }
        if (c.rates == Rates::WarmUp && i < 20) {
            vectorised->applyRepeated(frame, actual, 3);
            scalar->applyRepeated(frame, expected, 3);
        } else {
            const double rate = c.rates == Rates::Varied ? varied[i % std::size(varied)]
                                : c.rates == Rates::HalfOrNone ? (i % 3 == 2 ? 0 : 0.5)
                                                           : -1;
            vectorised->apply(frame, actual, rate);
            scalar->apply(frame, expected, rate);
        }
        ASSERT_TRUE(sameBytes(actual, expected));
        ASSERT_TRUE(sameBytes(cv::MogTestAccess::modesUsed(*vectorised), cv::MogTestAccess::modesUsed(*scalar)));
        ASSERT_TRUE(sameBytes(cv::MogTestAccess::model(*vectorised), cv::MogTestAccess::model(*scalar)));
        foreground += cv::countNonZero(actual);
        background += static_cast<int>(actual.total()) - cv::countNonZero(actual);
    }
    EXPECT_GT(foreground, 0);
    EXPECT_GT(background, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, MogLanesTest,
    ::testing::Values(
        // The lost-cargo configuration: five modes, warm-up, masks.
        LanesCase{"cargoWarmUp", {67, 21}, CV_8UC1, Scene::Mixed, Masks::Ragged, Rates::WarmUp,
                  5, 500, 0.05, 0.9, 4, 75},
        LanesCase{"steadyWide", {131, 9}, CV_8UC1, Scene::Steady, Masks::Sparse, Rates::Automatic,
                  5, 500, 0.05, 0.9, 4, 75},
        LanesCase{"blocksVaried", {50, 19}, CV_8UC1, Scene::Blocks, Masks::Ragged, Rates::Varied,
                  5, 500, 0.05, 0.9, 4, 75},
        LanesCase{"noiseVaried", {33, 17}, CV_8UC1, Scene::Noise, Masks::Sparse, Rates::Varied,
                  5, 500, 0.05, 0.9, 4, 75},
        // One to four modes, fast learning and heavy pruning.
        LanesCase{"oneMode", {16, 12}, CV_8UC1, Scene::Mixed, Masks::Ragged, Rates::Varied, 1, 500, 0.05, 0.9, 4, 75},
        LanesCase{"twoModesShortHistory", {37, 15}, CV_8UC1, Scene::Mixed, Masks::None, Rates::Automatic,
                  2, 4, 0.05, 0.9, 4, 75},
        LanesCase{"threeModesPruning", {45, 13}, CV_8UC1, Scene::Noise, Masks::Ragged, Rates::Automatic,
                  3, 8, 0.9, 0.5, 4, 75},
        LanesCase{"fourModesNoPruning", {29, 23}, CV_8UC1, Scene::Mixed, Masks::Sparse, Rates::Varied,
                  4, 500, 0, 1.0, 4, 75},
        LanesCase{"tiedWeights", {41, 14}, CV_8UC1, Scene::Levels, Masks::Sparse, Rates::HalfOrNone,
                  5, 500, 0.05, 0.9, 4, 75},
        LanesCase{"tiedWeightsTwoModes", {23, 9}, CV_8UC1, Scene::Levels, Masks::None, Rates::HalfOrNone,
                  2, 500, 0.05, 0.9, 4, 75},
        // Narrow frames (no whole vector run), a fixed variance, float frames.
        LanesCase{"narrow", {7, 40}, CV_8UC1, Scene::Blocks, Masks::Ragged, Rates::Varied, 5, 500, 0.05, 0.9, 4, 75},
        LanesCase{"fixedVariance", {48, 10}, CV_8UC1, Scene::Mixed, Masks::Ragged, Rates::Varied,
                  5, 20, 0.05, 0.3, 9, 9},
        LanesCase{"float", {53, 11}, CV_32FC1, Scene::Mixed, Masks::Sparse, Rates::Varied, 5, 30, 0.2, 0.9, 0.5, 200},
        // A background threshold below the fit threshold (4 < 9): a sample
        // can fit its one mode without being background, so the one-mode
        // path's background test is checked with its own threshold (above
        // the fit threshold it passes whenever the sample fits). A steady
        // picture, where most blocks keep one mode.
        LanesCase{"backgroundBelowFit", {64, 12}, CV_8UC1, Scene::Steady, Masks::None, Rates::Automatic,
                  5, 500, 0.05, 0.9, 4, 75, 4}),
    [](const ::testing::TestParamInfo<LanesCase>& info) { return std::string(info.param.name); });

// Restores OpenCV's worker count (the test programs run parallel loops on the
// calling thread) when the test ends.
class WorkerThreads {
public:
    explicit WorkerThreads(int count) : previous_(cv::getNumThreads()) { cv::setNumThreads(count); }
    ~WorkerThreads() { cv::setNumThreads(previous_); }

private:
    int previous_;
};

// OpenCV's worker pool is not built with ThreadSanitizer, which cannot see
// the hand-over of a loop body to it; under ThreadSanitizer the stripes run on
// the calling thread.
#if defined(__SANITIZE_THREAD__)
constexpr int kStripeWorkers = 0;
#else
constexpr int kStripeWorkers = 4;
#endif

// A 960 x 540 frame spans several stripes of the parallel loop: with the rows
// shared out to OpenCV's workers the result is still OpenCV's.
TEST(MogSubtractorTest, MatchesOpenCvMog2OnAFrameOfManyStripes) {
    const WorkerThreads workers(kStripeWorkers);
    const cv::Size size(960, 540);
    auto reference = cv::createBackgroundSubtractorMOG2(500, 60, false);
    auto masked = createBackgroundSubtractorMaskMOG2();
    cv::Mat expected;
    cv::Mat actual;
    for (int i = 0; i < 4; ++i) {
        const cv::Mat frame = sceneFrame(i, size, CV_8UC1);
        reference->apply(frame, expected);
        masked->apply(frame, actual);
        ASSERT_TRUE(sameBytes(actual, expected)) << "frame " << i;
    }
    cv::Mat expectedBackground;
    cv::Mat actualBackground;
    reference->getBackgroundImage(expectedBackground);
    masked->getBackgroundImage(actualBackground);
    EXPECT_TRUE(sameBytes(actualBackground, expectedBackground));
}

TEST(MogSubtractorTest, FactoryAndConstructionDefaults) {
    auto mog = createBackgroundSubtractorMaskMOG2();
    EXPECT_EQ(mog->getHistory(), 500);
    EXPECT_DOUBLE_EQ(mog->getVarThreshold(), 60.0);
    EXPECT_FALSE(mog->getDetectShadows());
    EXPECT_EQ(mog->getNMixtures(), 5);
    EXPECT_FLOAT_EQ(static_cast<float>(mog->getBackgroundRatio()), 0.9f);
    EXPECT_FLOAT_EQ(static_cast<float>(mog->getVarThresholdGen()), 9.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(mog->getVarInit()), 15.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(mog->getVarMin()), 4.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(mog->getVarMax()), 75.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(mog->getComplexityReductionThreshold()), 0.05f);
    EXPECT_EQ(mog->getShadowValue(), 127);
    EXPECT_FLOAT_EQ(static_cast<float>(mog->getShadowThreshold()), 0.5f);

    cv::BackgroundSubtractorMaskMOG2Impl fallback(0, -1.0f, true);
    EXPECT_EQ(fallback.getHistory(), 500);
    EXPECT_DOUBLE_EQ(fallback.getVarThreshold(), 16.0);
    EXPECT_TRUE(fallback.getDetectShadows());

    mog->setShadowValue(300);  // keeps the low byte
    EXPECT_EQ(mog->getShadowValue(), 300 & 0xff);
}

// Masked pixels give 0 and keep their model for that apply; every other pixel
// is updated exactly as without a mask; the next apply uses no mask.
TEST(MogSubtractorTest, MaskLeavesPixelsOutOfOneUpdate) {
    const cv::Size size(64, 48);
    auto masked = createBackgroundSubtractorMaskMOG2();
    auto plain = createBackgroundSubtractorMaskMOG2();
    cv::Mat out;
    cv::Mat plainOut;
    for (int i = 0; i < 5; ++i) {
        masked->apply(sceneFrame(i, size, CV_8UC1), out);
        plain->apply(sceneFrame(i, size, CV_8UC1), plainOut);
    }
    cv::Mat backgroundBefore;
    masked->getBackgroundImage(backgroundBefore);

    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    const cv::Rect hidden(10, 10, 30, 20);
    mask(hidden).setTo(7);  // any non-zero byte masks
    const cv::Mat changed = cv::Mat(size, CV_8UC1, cv::Scalar(0));
    masked->setMask(mask);
    masked->apply(changed, out);
    plain->apply(changed, plainOut);

    EXPECT_EQ(cv::countNonZero(out(hidden)), 0);
    cv::Mat backgroundAfter;
    masked->getBackgroundImage(backgroundAfter);
    EXPECT_TRUE(sameBytes(backgroundAfter(hidden), backgroundBefore(hidden)));
    cv::Mat plainBackground;
    plain->getBackgroundImage(plainBackground);
    cv::Mat outside = mask == 0;
    cv::Mat diff;
    cv::absdiff(out, plainOut, diff);
    EXPECT_EQ(cv::countNonZero(diff & outside), 0);
    cv::absdiff(backgroundAfter, plainBackground, diff);
    EXPECT_EQ(cv::countNonZero(diff & outside), 0);

    // The mask was consumed: the hidden pixels now learn the bright image.
    masked->apply(changed, out);
    EXPECT_EQ(cv::countNonZero(out(hidden)), hidden.area());
    masked->getBackgroundImage(backgroundAfter);
    EXPECT_FALSE(sameBytes(backgroundAfter(hidden), backgroundBefore(hidden)));
}

// The first apply (rate 1) reports every unmasked pixel as foreground with one
// mode of weight 1; a pixel masked on that frame gets its first mode, and is
// foreground, on its first unmasked frame.
TEST(MogSubtractorTest, FirstApplyMarksEveryUnmaskedPixelForeground) {
    const cv::Size size(20, 10);
    const cv::Mat frame(size, CV_8UC1, cv::Scalar(90));
    auto mog = createBackgroundSubtractorMaskMOG2();
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    mask.col(3).setTo(255);
    mog->setMask(mask);
    cv::Mat out;
    mog->apply(frame, out);
    EXPECT_EQ(cv::countNonZero(out), size.area() - size.height);
    EXPECT_EQ(cv::countNonZero(out.col(3)), 0);
    cv::Mat background;
    mog->getBackgroundImage(background);
    EXPECT_EQ(cv::countNonZero(background.col(3)), 0);  // no mode: 0
    EXPECT_EQ(background.at<uchar>(0, 0), 90);

    mog->apply(frame, out);
    EXPECT_EQ(cv::countNonZero(out.col(3)), size.height);  // its first mode now
    EXPECT_EQ(cv::countNonZero(out), size.height);         // the others match their mode
    mog->getBackgroundImage(background);
    EXPECT_EQ(cv::countNonZero(background != 90), 0);
}

// Two instances handed one mask each use it for their own next apply only.
TEST(MogSubtractorTest, OneMaskSharedByTwoInstances) {
    const cv::Size size(16, 16);
    auto first = createBackgroundSubtractorMaskMOG2();
    auto second = createBackgroundSubtractorMaskMOG2();
    const cv::Mat frame(size, CV_8UC1, cv::Scalar(60));
    cv::Mat inverted;
    cv::bitwise_not(frame, inverted);
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    mask.row(0).setTo(255);
    cv::Mat out1;
    cv::Mat out2;
    for (int round = 0; round < 2; ++round) {
        first->setMask(mask);
        second->setMask(mask);
        first->apply(frame, out1);
        second->apply(inverted, out2);
        EXPECT_EQ(cv::countNonZero(out1.row(0)), 0);
        EXPECT_EQ(cv::countNonZero(out2.row(0)), 0);
    }
    first->apply(frame, out1);
    second->apply(inverted, out2);
    EXPECT_EQ(cv::countNonZero(out1.row(0)), size.width);  // unmasked at last: no mode yet
    EXPECT_EQ(cv::countNonZero(out2.row(0)), size.width);
}

// A learning rate of 1 or more, a new frame size, type or number of mixtures
// each rebuild the model: every pixel is foreground again and the background
// is the new frame.
TEST(MogSubtractorTest, RebuildsTheModel) {
    const cv::Size size(24, 18);
    const cv::Mat dark(size, CV_8UC1, cv::Scalar(40));
    const cv::Mat bright(size, CV_8UC1, cv::Scalar(200));
    struct Step {
        const char* what;
        cv::Mat frame;
        double rate;
        int mixtures;
    };
    const std::vector<Step> steps = {
        {"rate 1", bright, 1.0, 5},
        {"rate above 1", dark, 3.0, 5},
        {"smaller frame", cv::Mat(12, 9, CV_8UC1, cv::Scalar(120)), -1, 5},
        {"colour frame", cv::Mat(size, CV_8UC3, cv::Scalar(10, 20, 30)), -1, 5},
        {"fewer mixtures", bright, -1, 2},
        {"more mixtures", dark, -1, 7},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        auto mog = createBackgroundSubtractorMaskMOG2();
        cv::Mat out;
        for (int i = 0; i < 10; ++i) {
            mog->apply(i % 2 == 0 ? dark : bright, out);
        }
        mog->setNMixtures(step.mixtures);
        mog->apply(step.frame, out, step.rate);
        EXPECT_EQ(out.size(), step.frame.size());
        EXPECT_EQ(cv::countNonZero(out), step.frame.size().area());
        cv::Mat background;
        mog->getBackgroundImage(background);
        EXPECT_TRUE(sameBytes(background, step.frame));
        // A rate of 1 or more rebuilds on every call.
        if (step.rate >= 1) {
            mog->apply(step.frame, out, step.rate);
            EXPECT_EQ(cv::countNonZero(out), step.frame.size().area());
        }
    }
}

// The failures name this class's own functions; the mask of a failed apply
// stays pending, and a failed apply leaves the model untouched.
TEST(MogSubtractorTest, FailuresAreOpenCvAssertions) {
    const auto expectAssertion = [](const std::function<void()>& call, const std::string& expression,
                                    const std::string& function) {
        try {
            call();
            ADD_FAILURE() << "no exception for " << expression;
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.code, cv::Error::StsAssert);
            EXPECT_EQ(e.err, expression);
            EXPECT_EQ(e.func, function);
        }
    };
    const cv::Mat frame(8, 8, CV_8UC1, cv::Scalar(50));
    cv::Mat out;

    auto mog = createBackgroundSubtractorMaskMOG2();
    expectAssertion(
        [&] {
            mog->setMask(cv::Mat::zeros(4, 8, CV_8UC1));
            mog->apply(frame, out);
        },
        "mask_.type() == CV_8UC1 && mask_.size() == image.size()", "cv::BackgroundSubtractorMaskMOG2Impl::apply");
    expectAssertion(
        [&] {
            mog->setMask(cv::Mat::zeros(8, 8, CV_8UC3));
            mog->apply(frame, out);
        },
        "mask_.type() == CV_8UC1 && mask_.size() == image.size()", "cv::BackgroundSubtractorMaskMOG2Impl::apply");
    // Still pending: an image of the mask's size uses it.
    mog->setMask(cv::Mat(4, 8, CV_8UC1, cv::Scalar(1)));
    EXPECT_THROW(mog->apply(frame, out), cv::Exception);
    mog->apply(cv::Mat(4, 8, CV_8UC1, cv::Scalar(50)), out);
    EXPECT_EQ(cv::countNonZero(out), 0);

    for (int mixtures : {256, 0}) {
        auto bad = createBackgroundSubtractorMaskMOG2();
        bad->apply(frame, out);
        bad->setNMixtures(mixtures);
        expectAssertion([&] { bad->apply(cv::Mat(16, 16, CV_8UC1, cv::Scalar(50)), out); },
                        mixtures > 0 ? "nmixtures <= 255" : "nmixtures > 0",
                        "cv::BackgroundSubtractorMaskMOG2Impl::initialize");
        // The failed rebuild stored the new size; the model is still the old
        // one, so there is no background to read (rather than reading past it).
        cv::Mat background;
        bad->getBackgroundImage(background);
        EXPECT_TRUE(background.empty());
        // Valid again: the next apply rebuilds.
        bad->setNMixtures(3);
        bad->apply(cv::Mat(16, 16, CV_8UC1, cv::Scalar(50)), out);
        EXPECT_EQ(cv::countNonZero(out), 256);
    }

    auto negativeHistory = createBackgroundSubtractorMaskMOG2();
    negativeHistory->setHistory(-4);
    expectAssertion([&] { negativeHistory->apply(frame, out); }, "learningRate >= 0",
                    "cv::BackgroundSubtractorMaskMOG2Impl::apply");

    auto wide = createBackgroundSubtractorMaskMOG2();
    wide->apply(cv::Mat(2, 2, CV_16UC1, cv::Scalar(9)), out);
    cv::Mat background;
    expectAssertion([&] { wide->getBackgroundImage(background); },
                    "frameType == CV_8UC1 || frameType == CV_8UC3 || frameType == CV_32FC1 || frameType == CV_32FC3",
                    "cv::BackgroundSubtractorMaskMOG2Impl::getBackgroundImage");

    auto fresh = createBackgroundSubtractorMaskMOG2();
    fresh->getBackgroundImage(background);
    EXPECT_TRUE(background.empty());
}

std::string writeToString(const cv::Algorithm& algorithm) {
    cv::FileStorage fs(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    algorithm.write(fs);
    return fs.releaseAndGetString();
}

void readFromString(cv::Algorithm& algorithm, const std::string& text) {
    cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    algorithm.read(fs.root());
}

void setAll(cv::BackgroundSubtractorMOG2& mog) {
    mog.setHistory(77);
    mog.setNMixtures(3);
    mog.setBackgroundRatio(0.75);
    mog.setVarThreshold(22.5);
    mog.setVarThresholdGen(7.5);
    mog.setVarInit(11);
    mog.setVarMin(2);
    mog.setVarMax(50);
    mog.setComplexityReductionThreshold(0.125);
    mog.setDetectShadows(true);
    mog.setShadowValue(99);
    mog.setShadowThreshold(0.25);
}

void expectAll(const cv::BackgroundSubtractorMOG2& mog) {
    EXPECT_EQ(mog.getHistory(), 77);
    EXPECT_EQ(mog.getNMixtures(), 3);
    EXPECT_DOUBLE_EQ(mog.getBackgroundRatio(), 0.75);
    EXPECT_DOUBLE_EQ(mog.getVarThreshold(), 22.5);
    EXPECT_DOUBLE_EQ(mog.getVarThresholdGen(), 7.5);
    EXPECT_DOUBLE_EQ(mog.getVarInit(), 11);
    EXPECT_DOUBLE_EQ(mog.getVarMin(), 2);
    EXPECT_DOUBLE_EQ(mog.getVarMax(), 50);
    EXPECT_DOUBLE_EQ(mog.getComplexityReductionThreshold(), 0.125);
    EXPECT_TRUE(mog.getDetectShadows());
    EXPECT_EQ(mog.getShadowValue(), 99);
    EXPECT_DOUBLE_EQ(mog.getShadowThreshold(), 0.25);
}

// Parameters round-trip through write and read, and the stored form is
// OpenCV's MOG2 form: each reads what the other wrote.
TEST(MogSubtractorTest, ParametersRoundTripInOpenCvsForm) {
    auto ours = createBackgroundSubtractorMaskMOG2();
    setAll(*ours);
    const std::string text = writeToString(*ours);
    const std::vector<std::string> keys = {"name",          "history",        "nmixtures",
                                           "backgroundRatio", "varThreshold", "varThresholdGen",
                                           "varInit",       "varMin",         "varMax",
                                           "complexityReductionThreshold", "detectShadows", "shadowValue",
                                           "shadowThreshold"};
    size_t previous = 0;
    for (const std::string& key : keys) {
        const size_t at = text.find(key + ":", previous);
        ASSERT_NE(at, std::string::npos) << key << " in order in\n" << text;
        previous = at;
    }

    auto back = createBackgroundSubtractorMaskMOG2();
    readFromString(*back, text);
    expectAll(*back);

    auto opencv = cv::createBackgroundSubtractorMOG2();
    readFromString(*opencv, text);
    expectAll(*opencv);

    auto fromOpenCv = createBackgroundSubtractorMaskMOG2();
    readFromString(*fromOpenCv, writeToString(*opencv));
    expectAll(*fromOpenCv);

    // Neither write nor read touches the model.
    cv::Mat out;
    const cv::Mat frame(6, 6, CV_8UC1, cv::Scalar(70));
    ours->apply(frame, out);
    readFromString(*ours, text);
    writeToString(*ours);
    ours->apply(frame, out);
    EXPECT_EQ(cv::countNonZero(out), 0);
}

// A node of another algorithm and a node with values that would break the
// model are refused, and the refused node changes nothing.
TEST(MogSubtractorTest, ReadRefusesForeignAndOutOfRangeNodes) {
    auto source = createBackgroundSubtractorMaskMOG2();
    setAll(*source);
    const std::string good = writeToString(*source);
    const auto replaced = [&good](const std::string& key, const std::string& value) {
        const size_t at = good.find(key + ":");
        const size_t end = good.find('\n', at);
        return good.substr(0, at) + key + ": " + value + good.substr(end);
    };
    struct Bad {
        std::string text;
        int code;
    };
    const std::vector<Bad> cases = {
        {replaced("name", "\"BackgroundSubtractor.KNN\""), cv::Error::StsAssert},
        {replaced("history", "0"), cv::Error::StsOutOfRange},
        {replaced("history", "-3"), cv::Error::StsOutOfRange},
        {replaced("nmixtures", "0"), cv::Error::StsOutOfRange},
        {replaced("nmixtures", "256"), cv::Error::StsOutOfRange},
        {replaced("backgroundRatio", "0."), cv::Error::StsOutOfRange},
        {replaced("backgroundRatio", "1.5"), cv::Error::StsOutOfRange},
        {replaced("backgroundRatio", ".NaN"), cv::Error::StsOutOfRange},
        {replaced("varMin", "60."), cv::Error::StsOutOfRange},
        {replaced("varThreshold", ".Inf"), cv::Error::StsOutOfRange},
        {replaced("varInit", "-.Inf"), cv::Error::StsOutOfRange},
        {replaced("shadowThreshold", ".NaN"), cv::Error::StsOutOfRange},
    };
    for (const Bad& bad : cases) {
        auto target = createBackgroundSubtractorMaskMOG2();
        const std::string before = writeToString(*target);
        try {
            readFromString(*target, bad.text);
            ADD_FAILURE() << "accepted:\n" << bad.text;
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.code, bad.code) << e.what();
            EXPECT_EQ(e.func, "cv::BackgroundSubtractorMaskMOG2Impl::read");
        }
        EXPECT_EQ(writeToString(*target), before) << bad.text;
    }

    // A stored shadow value beyond a byte is saturated.
    auto saturated = createBackgroundSubtractorMaskMOG2();
    readFromString(*saturated, replaced("shadowValue", "1000"));
    EXPECT_EQ(saturated->getShadowValue(), 255);
}

}  // namespace
