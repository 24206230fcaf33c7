// The OpenVINO backend on the real runtime, with the test networks converted
// to IR by the runtime's converter. Built only with OpenVINO.
#ifdef AN_WITH_OPENVINO

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "nn_test_helpers.h"
#include "src/core/nn/dnn_backend.h"
#include "src/core/nn/model_file.h"
#include "src/core/nn/network.h"
#include "src/core/nn/vino_backend.h"
#include "support/log_capture.h"

namespace {

using an::core::DnnBackend;
using an::core::NetworkSettings;
using an::core::VinoBackend;
using an::test::messageOf;
using an::test::TempDir;
using an::test::TestModels;
using ::testing::HasSubstr;
using ::testing::Not;

NetworkSettings settingsIn(const std::string& folder, const std::string& name, int width, int height,
                           int backendType = an::core::OPENVINO) {
    return an::core::makeNetworkSettings(folder, name, width, height, backendType);
}

// An 8-bit RGB picture of the detector's input size with a few coloured
// boxes on grey.
cv::Mat detectorPicture() {
    cv::Mat rgb(448, 768, CV_8UC3, cv::Scalar::all(90));
    cv::rectangle(rgb, cv::Rect(100, 50, 200, 120), cv::Scalar(255, 0, 0), cv::FILLED);
    cv::rectangle(rgb, cv::Rect(500, 300, 40, 100), cv::Scalar(0, 200, 0), cv::FILLED);
    return rgb;
}

cv::Mat blobOf(const cv::Mat& rgb) { return cv::dnn::blobFromImage(rgb, 1.0 / 255, rgb.size()); }

TEST(VinoBackendTest, ReadsTheEncryptedIrPairAndServesAsOpenVino) {
    const NetworkSettings settings =
        settingsIn(TestModels::get().networksFolder(), TestModels::kPerson, 64, 64);
    EXPECT_EQ(VinoBackend::modelPath(settings), TestModels::get().networksFolder() + "/openvino/person_2025_04_11.xml.enc");
    EXPECT_EQ(VinoBackend::weightsPath(settings),
              TestModels::get().networksFolder() + "/openvino/person_2025_04_11.bin.enc");
    VinoBackend backend(settings);
    EXPECT_TRUE(backend.isLoaded());
    EXPECT_EQ(backend.getType(), an::core::OPENVINO);
    EXPECT_EQ(backend.settings().networkName, TestModels::kPerson);
}

// A network named with "yolo" takes the 8-bit RGB image itself and converts
// it inside the compiled model; its answer is the OpenCV backend's on the
// blob of the same image. Other names, "YOLO" in capitals among them, take
// the float blob, and an 8-bit image is refused as an input of the wrong size.
TEST(VinoBackendTest, OnlyANameHoldingYoloTakesTheEightBitImage) {
    const std::string folder = TestModels::get().networksFolder();
    TempDir capitals;
    TestModels::get().writeModel(capitals.path(), "YOLO_DETECTOR", TestModels::kDetector);
    const cv::Mat rgb = detectorPicture();

    DnnBackend reference(settingsIn(folder, TestModels::kDetector, 768, 448, an::core::OPENCV));
    std::vector<cv::Mat> expected;
    reference.forward(blobOf(rgb), expected);

    struct Case {
        std::string folder, name;
        bool preprocessed;
    };
    const std::vector<Case> cases = {{folder, TestModels::kDetector, true},
                                     {capitals.path(), "YOLO_DETECTOR", false},
                                     {folder, TestModels::kVehicleType, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        an::test::LogCapture log;
        const bool detector = c.name != TestModels::kVehicleType;
        VinoBackend backend(settingsIn(c.folder, c.name, detector ? 768 : 128, detector ? 448 : 128));
        const std::string line = "[info] Use PrePostProcessor for " + c.name + "\n";
        if (c.preprocessed) {
            EXPECT_THAT(log.text(), HasSubstr(line));
        } else {
            EXPECT_THAT(log.text(), Not(HasSubstr("PrePostProcessor")));
        }
        if (!detector) continue;
        std::vector<cv::Mat> outputs;
        if (c.preprocessed) {
            backend.forward(rgb, outputs);
            EXPECT_THROW(backend.forward(blobOf(rgb), outputs), std::invalid_argument);
        } else {
            backend.forward(blobOf(rgb), outputs);
            EXPECT_THROW(backend.forward(rgb, outputs), std::invalid_argument);
        }
        ASSERT_EQ(outputs.size(), 1u);
        ASSERT_EQ(outputs[0].dims, 3);
        EXPECT_EQ(outputs[0].size[1], 9);
        EXPECT_EQ(outputs[0].size[2], TestModels::kDetectorCandidates);
        EXPECT_LE(cv::norm(outputs[0], expected[0], cv::NORM_INF), 1e-3);
    }
}

TEST(VinoBackendTest, FillsOneMatrixPerOutputAndResizesOnlyAnEmptyVector) {
    TempDir dir;
    TestModels::get().writeModel(dir.path(), TestModels::kTwoOutputs);
    VinoBackend backend(settingsIn(dir.path(), TestModels::kTwoOutputs, 8, 8));
    cv::Mat image(8, 8, CV_8UC3, cv::Scalar(10, 20, 30));
    image.at<cv::Vec3b>(3, 4) = cv::Vec3b(250, 200, 150);
    const cv::Mat blob = cv::dnn::blobFromImage(image, 1.0);

    std::vector<cv::Mat> outputs;
    backend.forward(blob, outputs);
    ASSERT_EQ(outputs.size(), 2u);
    for (const cv::Mat& output : outputs) {
        EXPECT_EQ(output.type(), CV_32F);
        ASSERT_EQ(output.dims, 2);
        EXPECT_EQ(output.size[0], 1);
        EXPECT_EQ(output.size[1], 3);
    }
    EXPECT_NEAR(outputs[0].at<float>(0, 0), (63 * 10 + 250) / 64.0, 1e-3);  // the means
    EXPECT_EQ(outputs[1].at<float>(0, 2), 150.0f);                          // the maxima

    // A vector that already holds the outputs' count is filled, not grown.
    std::vector<cv::Mat> two(2);
    backend.forward(blob, two);
    EXPECT_EQ(two.size(), 2u);
    EXPECT_EQ(cv::norm(two[1], outputs[1], cv::NORM_INF), 0.0);
}

// The owners read the first output only; one after it of another element
// type is converted to floats in the compiled model, not refused.
TEST(VinoBackendTest, AnOutputAfterTheFirstOfIntegersIsGivenAsFloats) {
    TempDir dir;
    TestModels::get().writeModel(dir.path(), TestModels::kDetector, "detector_aux_i64");
    VinoBackend backend(settingsIn(dir.path(), TestModels::kDetector, 768, 448));
    std::vector<cv::Mat> outputs;
    backend.forward(detectorPicture(), outputs);
    ASSERT_EQ(outputs.size(), 2u);
    ASSERT_EQ(outputs[1].type(), CV_32F);
    ASSERT_EQ(outputs[1].dims, outputs[0].dims);
    for (int i = 0; i < outputs[0].dims; ++i) EXPECT_EQ(outputs[1].size[i], outputs[0].size[i]);
    // Whole numbers within one of the first output's values.
    cv::Mat whole;
    outputs[1].convertTo(whole, CV_32S);
    whole.convertTo(whole, CV_32F);
    EXPECT_EQ(cv::norm(whole, outputs[1], cv::NORM_INF), 0.0);
    EXPECT_LT(cv::norm(outputs[1], outputs[0], cv::NORM_INF), 1.0);
    EXPECT_GT(cv::norm(outputs[1], cv::NORM_INF), 100.0);  // the box values came through
}

TEST(VinoBackendTest, EveryCallReturnsResultsOfItsOwn) {
    VinoBackend backend(settingsIn(TestModels::get().networksFolder(), TestModels::kPerson, 64, 64));
    const auto blobOfGreen = [](double green) {
        return cv::dnn::blobFromImage(cv::Mat(64, 64, CV_8UC3, cv::Scalar(0, green, 0)), 1.0 / 255);
    };
    std::vector<cv::Mat> first;
    backend.forward(blobOfGreen(255), first);
    const cv::Mat kept = first.at(0).clone();
    std::vector<cv::Mat> second;
    backend.forward(blobOfGreen(0), second);
    EXPECT_EQ(cv::norm(first.at(0), kept, cv::NORM_INF), 0.0) << "the second inference changed the first result";
    EXPECT_GT(first.at(0).at<float>(0, 1), 0.99f);
    EXPECT_LT(second.at(0).at<float>(0, 1), 0.01f);
}

TEST(VinoBackendTest, AMissingWeightsFileFailsAfterTheDescriptionWasReadAndCached) {
    TempDir dir;
    TestModels::get().writeModel(dir.path(), TestModels::kPerson);
    const std::string xml = TestModels::modelFileOf(dir.path(), TestModels::kPerson);
    const std::string bin = TestModels::weightsFileOf(dir.path(), TestModels::kPerson);
    const std::string description = an::core::decodeStr(an::test::readFileBytes(xml), TestModels::get().key());
    std::filesystem::remove(bin);

    an::test::LogCapture log;
    EXPECT_EQ(messageOf([&] { VinoBackend backend(settingsIn(dir.path(), TestModels::kPerson, 64, 64)); }),
              "Fail to find files for: " + bin);
    // The description stays cached: it is served without its file.
    std::filesystem::remove(xml);
    EXPECT_EQ(an::core::loadModelFile(xml), description);
    // Through the factory, the same error and no other backend tried.
    EXPECT_EQ(messageOf([&] { an::core::Network n(settingsIn(dir.path(), TestModels::kPerson, 64, 64)); }),
              "Fail to find files for: " + bin);
    EXPECT_THAT(log.text(), Not(HasSubstr("Successfully Opened")));
    EXPECT_THAT(log.text(), Not(HasSubstr("[warning]")));
}

// Files that do not hold the model their name says. Each case makes the
// detector's two files from the converted test model as a user might have
// them, damaged or mixed up.
struct DamagedCase {
    const char* what;
    // Makes the plain description and weights (given the right ones).
    std::function<void(std::string& description, std::string& weights)> damage;
    bool namesTheWeights;  // the message names the weights file, not the description
    const char* says;
    // The weights are written as they are, not encrypted.
    bool plainWeights = false;
    // The message says what is wrong of the other file too, by its path.
    bool alsoNamesTheOther = false;
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.what; }

class DamagedModelFiles : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedModelFiles, AreRefusedNamingTheNetworkAndTheFileWithTheRuntimesReasonOnOneLine) {
    const DamagedCase& c = GetParam();
    std::string description = an::test::readFileBytes(TestModels::plainIrPath(TestModels::kDetector, ".xml"));
    std::string weights = an::test::readFileBytes(TestModels::plainIrPath(TestModels::kDetector, ".bin"));
    c.damage(description, weights);

    TempDir dir;
    TestModels::get().writeModel(dir.path(), TestModels::kDetector);
    const std::string xml = TestModels::modelFileOf(dir.path(), TestModels::kDetector);
    const std::string bin = TestModels::weightsFileOf(dir.path(), TestModels::kDetector);
    an::test::writeFileBytes(xml, an::core::encodeStr(description, TestModels::get().key()));
    an::test::writeFileBytes(bin, c.plainWeights ? weights : an::core::encodeStr(weights, TestModels::get().key()));

    const std::string message =
        messageOf([&] { VinoBackend backend(settingsIn(dir.path(), TestModels::kDetector, 768, 448)); });
    const std::string file = c.namesTheWeights ? bin : xml;
    if (c.plainWeights) {
        EXPECT_THAT(message, HasSubstr("File " + file + " cannot be decrypted ("));
        EXPECT_THAT(message,
                    HasSubstr("an-model-tool encrypt --key-file \"$AN_MODEL_KEY_FILE\" <the plain file> " + file));
    } else {
        EXPECT_THAT(message, HasSubstr("Network yolov8n_2025_05_26 (" + file + "): "));
    }
    EXPECT_THAT(message, HasSubstr(c.says));
    if (c.alsoNamesTheOther) {
        EXPECT_THAT(message, HasSubstr(c.namesTheWeights ? xml : bin));
    }
    // Where the key opened the files, it is not blamed.
    if (!c.plainWeights && std::string(c.says).find("wrong model key") == std::string::npos) {
        EXPECT_THAT(message, Not(HasSubstr("wrong model key")));
    }
    // The runtime's reason without its source places, on one line.
    for (const char* noise : {"Exception from", "src/", "failed at", "\n"}) {
        EXPECT_THAT(message, Not(HasSubstr(noise))) << noise;
    }
    EXPECT_EQ(message.find('\n'), std::string::npos);
}

std::string firstHalf(const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }

INSTANTIATE_TEST_SUITE_P(
    AsAUserMightHaveThem, DamagedModelFiles,
    ::testing::Values(
        // Valid XML up to the cut: the key opened it.
        DamagedCase{"description cut in half", [](std::string& d, std::string&) { d = firstHalf(d); }, false,
                    "the description cannot be read: it is damaged or cut short (it decrypted to XML, so the key is "
                    "right): "},
        // What a wrong key gives when it happens to pass the padding check.
        DamagedCase{"description of random bytes",
                    [](std::string& d, std::string&) {
                        cv::RNG rng(7);
                        for (char& ch : d) ch = static_cast<char>(rng.uniform(0, 256));
                    },
                    false, "the description holds no OpenVINO model description (XML) (wrong model key or damaged file)"},
        DamagedCase{"the two files swapped", [](std::string& d, std::string& w) { std::swap(d, w); }, false,
                    "the description holds no XML, but the weights file "},
        DamagedCase{"weights cut before they were encrypted",
                    [](std::string&, std::string& w) { w.resize(w.size() - 4096); }, true,
                    "the weights do not fit the description "},
        DamagedCase{"the weights of another model",
                    [](std::string&, std::string& w) {
                        w = an::test::readFileBytes(TestModels::plainIrPath(TestModels::kPerson, ".bin"));
                    },
                    true, "(damaged, or the weights of another model): Incorrect weights in bin file!"},
        // Weights long enough for every offset of the description, but not
        // its own: a larger network's, or bytes of no sense, as weights
        // encrypted under another key decrypt to when they happen to pass
        // the padding check.
        DamagedCase{"the weights of a larger model",
                    [](std::string&, std::string& w) {
                        w = an::test::readFileBytes(TestModels::plainIrPath("detector_channels_last", ".bin"));
                    },
                    false, "the runtime cannot read the model with the weights ", false, true},
        DamagedCase{"weights under another key",
                    [](std::string&, std::string& w) {
                        cv::RNG rng(11);
                        for (char& ch : w) ch = static_cast<char>(rng.uniform(0, 256));
                    },
                    false, "(they may not belong to this description: another model's, damaged, or encrypted under "
                           "another key)",
                    false, true},
        // A plain weights file of a length an encrypted one may have.
        DamagedCase{"plain weights in place of the encrypted ones",
                    [](std::string&, std::string& w) { w.resize((w.size() / 16 + 1) * 16); }, true,
                    "(wrong model key or damaged file, or a plain file that is not encrypted): ", true},
        DamagedCase{"offsets past the weights",
                    [](std::string& d, std::string&) {
                        const std::size_t at = d.find("offset=\"") + 8;
                        d.insert(at, "9999");
                    },
                    true, "(damaged, or the weights of another model)"},
        DamagedCase{"XML that is no model description",
                    [](std::string& d, std::string&) {
                        d = "<?xml version=\"1.0\"?>\n<net name=\"x\" version=\"99\"><layers/><edges/></net>\n<!--" +
                            std::string(11000, ' ') + "-->\n";
                    },
                    false, "the runtime cannot read the model: Unable to read the model."}));

TEST(VinoBackendTest, AFailedInferenceNamesTheNetworkAndItsFile) {
    VinoBackend backend(settingsIn(TestModels::get().networksFolder(), TestModels::kPerson, 64, 64));
    std::vector<cv::Mat> outputs;
    const std::string message = messageOf([&] { backend.forward(cv::Mat(8, 8, CV_32F), outputs); });
    EXPECT_THAT(message, HasSubstr("Network person_2025_04_11 (" + backend.modelFile() + "): the input holds 256 bytes"));
}

}  // namespace

#endif  // AN_WITH_OPENVINO
