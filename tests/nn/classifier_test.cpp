/*
 * Tests the neural-network classifiers against small test models built to answer from the colour
 * of the crop. CarClassifier returns one of 23 vehicle classes, its category and a probability
 * vector. Classifier answers for one class index of a two-output model against an inclusive
 * threshold. The tests pin channel swapping, gray and empty crops, the model cache that lets a
 * second network open after its file is gone, and the errors raised at opening and at classifying.
 * The free functions vehicleCategoryOfClass and softmax are checked on their own.
 */
#include <cmath>
#include <filesystem>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "nn_test_helpers.h"
#include "src/core/nn/classifier.h"
#include "support/log_capture.h"

namespace {

using an::core::CarClassifier;
using an::core::CarClassResult;
using an::core::Classifier;
using an::test::TestModels;
using an::test::messageOf;
using ::testing::HasSubstr;
using ::testing::Not;

// The vehicle-type test model takes 128 by 128 inputs; the folder is a parameter so a test can
// load it from its own TempDir.
an::core::NetworkSettings vehicleTypeSettings(const std::string& folder) {
    return an::core::makeNetworkSettings(folder, TestModels::kVehicleType, 128, 128);
}

an::core::NetworkSettings personSettings() {
    return an::core::makeNetworkSettings(TestModels::get().networksFolder(), TestModels::kPerson, 64, 64);
}

// Level of one channel that the test vehicle-type model reads as class k.
double levelOfClass(int k) { return std::round(k * 255.0 / 22.0); }

TEST(VehicleCategory, ClassesMapToTheirCategories) {
    // Pairs of class and expected category that sample the ends of each range, e.g. 4 and 7 both
    // give 2; -1, 23 and 100 lie outside the 23 classes and give 8.
    const std::vector<std::pair<int, int>> cases = {
        {-1, 8}, {0, 0},  {1, 0},  {2, 1},  {3, 1},  {4, 2},  {7, 2},  {8, 3},   {12, 3},
        {13, 4}, {14, 4}, {15, 5}, {16, 5}, {17, 6}, {19, 6}, {20, 7}, {22, 7}, {23, 8}, {100, 8}};
    for (const auto& [vehicleClass, category] : cases) {
        EXPECT_EQ(an::core::vehicleCategoryOfClass(vehicleClass), category) << vehicleClass;
    }
}

TEST(Softmax, NormalisesWithoutOverflow) {
    struct Case {
        std::vector<float> in;
        std::vector<float> out;
    };
    // Expected outputs are exact softmax values: for {1, 2, 3}, e^3 / (e^1 + e^2 + e^3) is about
    // 0.665. The very large and very negative inputs reach these values only if softmax never
    // evaluates exp of them on their own.
    const std::vector<Case> cases = {
        {{1, 2, 3}, {0.0900306f, 0.2447285f, 0.6652410f}},
        {{1000, 1001}, {0.2689414f, 0.7310586f}},  // exp(1000) alone overflows
        {{-1000, -1000}, {0.5f, 0.5f}},            // exp(-1000) alone underflows to 0
        {{5}, {1.f}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<float> v = c.in;
        an::core::softmax(v);
        ASSERT_EQ(v.size(), c.out.size());
        for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], c.out[i], 1e-6) << i;
    }
}

// ---------------------------------------------------------------------------
// CarClassifier
// ---------------------------------------------------------------------------

TEST(CarClassifierTest, OpensThroughTheOpenVinoRequestAndClassifies) {
    an::test::LogCapture log;
    CarClassifier classifier(vehicleTypeSettings(TestModels::get().networksFolder()));
    if (TestModels::kWithOpenVino) {
        EXPECT_EQ(classifier.backendType(), an::core::OPENVINO);
        // With OpenVINO built in, the backend is the one asked for and no warning is logged;
        // otherwise the fallback to OpenCV must be logged.
        EXPECT_THAT(log.text(), Not(HasSubstr("[warning]")));
    } else {
        EXPECT_THAT(log.text(), HasSubstr("[warning] Specified backend <OPENVINO> not supported in this build. Using "
                                          "OPENCV backend instead\n"));
    }
    EXPECT_THAT(log.text(), HasSubstr("[info] Successfully Opened Network vehicle_type_analytics_2025_04_11\n"));

    for (int k : {0, 1, 5, 12, 13, 16, 22}) {
        SCOPED_TRACE(k);
        // The vote swaps red and blue: the model then reads the red level.
        const cv::Mat crop(37, 91, CV_8UC3, cv::Scalar(200, 30, levelOfClass(k)));
        // Pre-filled with 50 entries of -1, so the size and sum checks prove that classify resized
        // and overwrote the vector.
        std::vector<float> probabilities(50, -1.f);
        const CarClassResult result = classifier.classify(crop, probabilities, true);
        EXPECT_EQ(result.vehicleClass, k);
        EXPECT_EQ(result.category, an::core::vehicleCategoryOfClass(k));
        ASSERT_EQ(probabilities.size(), 23u);
        EXPECT_NEAR(std::accumulate(probabilities.begin(), probabilities.end(), 0.f), 1.f, 1e-4);
        // For a flat crop at the class's level the model gives more than 0.9 to the right class.
        EXPECT_GT(probabilities[static_cast<std::size_t>(k)], 0.9f);
    }
}

TEST(CarClassifierTest, ChannelOrderAndGrayCrops) {
    CarClassifier classifier(vehicleTypeSettings(TestModels::get().networksFolder()));
    std::vector<float> probabilities;
    // Blue 0, red at class 20: without the swap the model reads the blue level.
    const cv::Mat crop(64, 64, CV_8UC3, cv::Scalar(0, 0, levelOfClass(20)));
    EXPECT_EQ(classifier.classify(crop, probabilities, true).vehicleClass, 20);
    // The same crop without the swap reads the blue level 0, so class 0.
    EXPECT_EQ(classifier.classify(crop, probabilities, false).vehicleClass, 0);
    // A gray crop becomes BGR first: every channel carries the level.
    const cv::Mat gray(30, 50, CV_8UC1, cv::Scalar(levelOfClass(9)));
    EXPECT_EQ(classifier.classify(gray, probabilities, false).vehicleClass, 9);
}

TEST(CarClassifierTest, EmptyCropIsNoVehicleWithoutInference) {
    CarClassifier classifier(vehicleTypeSettings(TestModels::get().networksFolder()));
    std::vector<float> probabilities = {1.f, 2.f, 3.f};
    // An empty crop gives category 8 and class 100 and leaves probabilities untouched, since no
    // inference runs.
    const CarClassResult result = classifier.classify(cv::Mat(), probabilities, true);
    EXPECT_EQ(result.category, 8);
    EXPECT_EQ(result.vehicleClass, 100);
    EXPECT_EQ(probabilities, (std::vector<float>{1.f, 2.f, 3.f}));
}

TEST(CarClassifierTest, SecondNetworkOfTheNameDoesNotReadTheFileAgain) {
    an::test::TempDir dir;
    const std::string path = TestModels::get().writeModel(dir.path(), TestModels::kVehicleType);
    CarClassifier first(vehicleTypeSettings(dir.path()));
    // The file is deleted once the first network has opened; the second still opens, so the model
    // bytes are served from a per-path cache rather than read again.
    std::filesystem::remove(path);
    CarClassifier second(vehicleTypeSettings(dir.path()));

    const cv::Mat crop(40, 40, CV_8UC3, cv::Scalar(0, 0, levelOfClass(6)));
    std::vector<float> a, b;
    EXPECT_EQ(first.classify(crop, a, true).vehicleClass, 6);
    EXPECT_EQ(second.classify(crop, b, true).vehicleClass, 6);
    // Both networks give identical probabilities, being the same model.
    EXPECT_EQ(a, b);
}

// ---------------------------------------------------------------------------
// Classifier
// ---------------------------------------------------------------------------

TEST(ClassifierTest, EveryBinaryModelAnswersByGreen) {
    const std::vector<std::pair<const char*, int>> models = {
        {TestModels::kPerson, 64}, {TestModels::kCargo, 80}, {TestModels::kVehicleBackground, 128}};
    for (const auto& [name, size] : models) {
        SCOPED_TRACE(name);
        // Threshold 0.5 on class index 1. The binary test models answer class 1 by green: p1
        // follows 1 / (1 + exp(-20 (g/255 - 0.5))), so g = 255 gives about 0.99995 and g = 0 about
        // 0.0000454.
        Classifier classifier(an::core::makeNetworkSettings(TestModels::get().networksFolder(), name, size, size),
                              0.5f, 1);
        EXPECT_EQ(classifier.classIndex(), 1);
        EXPECT_EQ(classifier.threshold(), 0.5f);
        float p = -1.f;
        EXPECT_TRUE(classifier.classify(cv::Mat(20, 30, CV_8UC3, cv::Scalar(0, 255, 0)), &p, false));
        EXPECT_NEAR(p, 0.99995f, 1e-5);
        // Magenta has no green, so swapping red and blue changes nothing and class 1 is refused.
        EXPECT_FALSE(classifier.classify(cv::Mat(20, 30, CV_8UC3, cv::Scalar(255, 0, 255)), &p, true));
        EXPECT_LT(p, 1e-4f);
    }
}

TEST(ClassifierTest, ThresholdIsInclusive) {
    // Green 140 gives p1 of about 1 / (1 + exp(-0.98)) = 0.73, strictly between 0 and 1, so
    // thresholds just at it and just above it can be built.
    const cv::Mat crop(16, 16, CV_8UC3, cv::Scalar(0, 140, 0));
    float p = -1.f;
    Classifier probe(personSettings(), 0.f, 1);
    EXPECT_TRUE(probe.classify(crop, &p, false));
    ASSERT_GT(p, 0.f);
    ASSERT_LT(p, 1.f);

    Classifier exact(personSettings(), p, 1);
    EXPECT_TRUE(exact.classify(crop, nullptr, false));
    // The next float above p turns the answer false while p itself passes, so the comparison is p
    // >= threshold.
    Classifier above(personSettings(), std::nextafter(p, 2.f), 1);
    EXPECT_FALSE(above.classify(crop, nullptr, false));
}

TEST(ClassifierTest, ProbabilitiesOfTheNetworkAreKeptAsGiven) {
    // The binary models end in a softmax: their output sums to 1 and is
    // returned unchanged, so class 0 and class 1 add up to exactly 1.
    Classifier classIndex0(personSettings(), 0.f, 0);
    Classifier classIndex1(personSettings(), 0.f, 1);
    const cv::Mat crop(16, 16, CV_8UC3, cv::Scalar(0, 100, 0));
    float p0 = 0.f, p1 = 0.f;
    classIndex0.classify(crop, &p0, false);
    classIndex1.classify(crop, &p1, false);
    // Green 100 gives about 1 / (1 + exp(2.16)) = 0.10 for class 1.
    EXPECT_NEAR(p1, 1.f / (1.f + std::exp(-20.f * (100.f / 255.f - 0.5f))), 1e-4);
    EXPECT_NEAR(p0 + p1, 1.f, 1e-6);
}

TEST(ClassifierTest, ClassIndexOutsideTheOutputIsRefusedWhenOpened) {
    // The binary model gives two values: indices 0 and 1 only.
    for (int index : {2, 100, -1}) {
        SCOPED_TRACE(index);
        // The check happens when the Classifier is constructed; the message names the model and
        // either the negative index or the output shape.
        const std::string message = messageOf([&] { Classifier classifier(personSettings(), 0.5f, index); });
        EXPECT_THAT(message, HasSubstr(TestModels::kPerson));
        EXPECT_THAT(message, HasSubstr(index < 0 ? "class index -1" : "it gave an output of [1, 2]"));
    }
}

TEST(ClassifierTest, ImageLibraryErrorsPassThrough) {
    Classifier classifier(personSettings(), 0.5f, 1);
    // Unlike CarClassifier, this class does not treat an empty crop specially: the image library's
    // exception reaches the caller.
    EXPECT_THROW(classifier.classify(cv::Mat(), nullptr, false), cv::Exception);
}

}  // namespace
