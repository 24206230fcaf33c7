/*
 * Tests the network layer: how backend types are named, what the settings record carries, which
 * backend serves each requested type, and the guard that stops inference without a loaded backend.
 * They also cover how the OpenCV DNN backend loads encrypted ONNX files and words its errors, and
 * how detector and classifier owners refuse, open or warn about generated models of the wrong
 * shape, element type or numeric behaviour. The helpers settingsFor and colourBlob build settings
 * and inputs from the TestModels catalogue, LogCapture records the log lines the tests match, and
 * TempDir holds models written for one test. Parameterised suites list their cases as small
 * structs, each with a PrintTo. Tests adapt to builds without OpenVINO, and to absent real assets,
 * through AN_WITH_OPENVINO, TestModels::kWithOpenVino or GTEST_SKIP.
 */
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "nn_test_helpers.h"
#include "src/core/nn/classifier.h"
#include "src/core/nn/detector.h"
#include "src/core/nn/dnn_backend.h"
#include "src/core/nn/network.h"
#include "support/core_frames.h"
#include "support/log_capture.h"

namespace {

using an::core::DnnBackend;
using an::core::Network;
using an::core::NetworkSettings;
using an::test::messageOf;
using an::test::TestModels;
using ::testing::HasSubstr;
using ::testing::Not;

// Looks the model up in TestModels::all() to take its input width and height, so callers give only
// a name. The backend defaults to OPENVINO, which builds without OpenVINO serve with OpenCV.
NetworkSettings settingsFor(const std::string& name, int backendType = an::core::OPENVINO) {
    for (const auto& m : TestModels::all()) {
        if (name == m.name) {
            return an::core::makeNetworkSettings(TestModels::get().networksFolder(), name, m.inputWidth,
                                                 m.inputHeight, backendType);
        }
    }
    // An unknown name throws rather than building settings with a guessed input size.
    throw std::invalid_argument("no test model " + name);
}

// A blob of the network's input size filled with one BGR colour.
cv::Mat colourBlob(const NetworkSettings& s, const cv::Scalar& bgr) {
    // Filled with one colour, the image makes every pixel of each channel plane equal.
    const cv::Mat image(s.inputHeight, s.inputWidth, CV_8UC3, bgr);
    // Scales 0..255 to 0..1 into a float NCHW blob. With blobFromImage's default swapRB of false,
    // the planes stay in B, G, R order, so cv::Scalar(0, 153, 0) puts 0.6 in the second plane and
    // 0 in the others.
    return cv::dnn::blobFromImage(image, 1.0 / 255, cv::Size(s.inputWidth, s.inputHeight));
}

// A network whose owner has not opened it, to reach the guard.
class UnopenedNetwork : public Network {
public:
    // Leaves backend_ empty, as a network that was never opened has it.
    UnopenedNetwork() = default;
    // Writes Network's backend_ member directly, skipping the loading that the settings
    // constructor does, so a backend that reports itself unloaded can be installed.
    void setBackend(std::shared_ptr<an::core::Backend> backend) { backend_ = std::move(backend); }
};

// A backend that never finished loading.
class UnloadedBackend : public an::core::Backend {
public:
    // Records a test failure if reached, proving that Network checks the backend before delegating
    // to it.
    void forward(const cv::Mat&, std::vector<cv::Mat>&) override { ADD_FAILURE() << "forward reached"; }
    std::string modelFile() const override { return "unloaded/model"; }
};

// Out-of-range values (7 and -1) must fall to NOT_DEFINED rather than index past the names.
TEST(BackendTypeName, NamesEveryValue) {
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "RKNN"}, {1, "OPENVINO"}, {2, "OPENCV"}, {3, "NOT_DEFINED"}, {7, "NOT_DEFINED"}, {-1, "NOT_DEFINED"}};
    // The type is streamed with each failure so the failing case is visible.
    for (const auto& [type, name] : cases) EXPECT_EQ(an::core::backendTypeToString(type), name) << type;
}

TEST(NetworkSettingsRecord, CarriesEveryField) {
    // Every field gets a distinct value, so two constructor parameters taken in the wrong order
    // show up as a mismatch below.
    const NetworkSettings s("f", "n", {"in"}, {"out"}, {4, 5}, 6, 7, 8, 9, {10, 11}, {12, 13}, 14, "x", true, 15, 2);
    // Checks that copying carries every field, not only that the constructor sets them.
    const NetworkSettings copy = s;
    EXPECT_EQ(copy.networksFolderPath, "f");
    EXPECT_EQ(copy.networkName, "n");
    EXPECT_EQ(copy.inputNames, std::vector<std::string>{"in"});
    EXPECT_EQ(copy.outputNames, std::vector<std::string>{"out"});
    EXPECT_EQ(copy.extraList, (std::vector<int>{4, 5}));
    EXPECT_EQ(copy.batchSize, 6);
    EXPECT_EQ(copy.channels, 7);
    EXPECT_EQ(copy.inputWidth, 8);
    EXPECT_EQ(copy.inputHeight, 9);
    EXPECT_EQ(copy.inputSize, cv::Size(10, 11));
    EXPECT_EQ(copy.extraSize, cv::Size(12, 13));
    EXPECT_EQ(copy.extraCount, 14);
    EXPECT_EQ(copy.extraName, "x");
    EXPECT_TRUE(copy.extraFlag);
    EXPECT_EQ(copy.extraValue, 15);
    EXPECT_EQ(copy.backendType, 2);

    // A default-constructed record must ask for OPENVINO and leave channels at 0.
    const NetworkSettings defaults;
    EXPECT_EQ(defaults.backendType, an::core::OPENVINO);
    EXPECT_EQ(defaults.channels, 0);

    // The four-argument helper fills the usual values: batch 1, three channels, one extra entry,
    // and inputSize as cv::Size(width, height), so 128 and 64 give Size(128, 64).
    const NetworkSettings usual = an::core::makeNetworkSettings("f", "n", 128, 64);
    EXPECT_EQ(usual.extraList, std::vector<int>{1});
    EXPECT_EQ(usual.batchSize, 1);
    EXPECT_EQ(usual.channels, 3);
    EXPECT_EQ(usual.inputSize, cv::Size(128, 64));
    EXPECT_EQ(usual.extraCount, 1);
    EXPECT_EQ(usual.backendType, an::core::OPENVINO);
}

struct FactoryCase {
    int requested;
    // Differs from requested when the build lacks the requested backend and falls back.
    int served;           // the backend type that serves it
    // The exact warning text expected after "[warning] ", matched up to the line end.
    const char* warning;  // nullptr: no warning
};

// Lets gtest print the requested type in test names and failures instead of the struct's raw
// bytes.
void PrintTo(const FactoryCase& c, std::ostream* os) { *os << "requested type " << c.requested; }

class BackendFactory : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(BackendFactory, EveryTypeIsServedByItsBackend) {
    an::test::LogCapture log;
    // Log capture starts first so that the factory's info and warning lines are caught.
    Network network(settingsFor(TestModels::kVehicleType, GetParam().requested));
    EXPECT_EQ(network.backendType(), GetParam().served);
    EXPECT_TRUE(network.loadedBackend()->isLoaded());
    // The settings keep the requested type; only backendType() reports the one that serves it.
    EXPECT_EQ(network.settings().backendType, GetParam().requested);
    EXPECT_THAT(log.text(), HasSubstr("[info] Successfully Opened Network vehicle_type_analytics_2025_04_11\n"));
    // A fallback must log its warning; a served request must log no warning at all.
    if (GetParam().warning) {
        EXPECT_THAT(log.text(), HasSubstr(std::string("[warning] ") + GetParam().warning + "\n"));
    } else {
        EXPECT_THAT(log.text(), Not(HasSubstr("[warning]")));
    }
}

// With OpenVINO, OPENVINO and RKNN run on it and the rest on OpenCV's DNN
// module; without it, everything runs on OpenCV.
INSTANTIATE_TEST_SUITE_P(
    RequestedTypes, BackendFactory,
    ::testing::Values(
#ifdef AN_WITH_OPENVINO
        FactoryCase{an::core::OPENVINO, an::core::OPENVINO, nullptr},
        FactoryCase{an::core::RKNN, an::core::OPENVINO,
                    "Specified backend <RKNN> not supported in this build. Using OPENVINO backend instead"},
#else
        FactoryCase{an::core::OPENVINO, an::core::OPENCV,
                    "Specified backend <OPENVINO> not supported in this build. Using OPENCV backend instead"},
        FactoryCase{an::core::RKNN, an::core::OPENCV,
                    "Specified backend <RKNN> not supported in this build. Using OPENCV backend instead"},
#endif
        FactoryCase{7, an::core::OPENCV,
                    "Specified backend <NOT_DEFINED> not supported in this build. Using OPENCV backend instead"},
        FactoryCase{-1, an::core::OPENCV,
                    "Specified backend <NOT_DEFINED> not supported in this build. Using OPENCV backend instead"},
        FactoryCase{an::core::OPENCV, an::core::OPENCV, nullptr}),
    [](const ::testing::TestParamInfo<FactoryCase>& info) {
        // gtest names may hold only letters, digits and underscores, so -1 becomes "TypeMinus1"
        // and 7 becomes "Type7".
        const int type = info.param.requested;
        return type < 0 ? "TypeMinus" + std::to_string(-type) : "Type" + std::to_string(type);
    });

TEST(BackendFactoryErrors, MissingModelPassesTheLoadErrorThrough) {
    // An empty folder, so no model file exists under any name.
    an::test::TempDir empty;
    an::test::LogCapture log;
    const auto settings = an::core::makeNetworkSettings(empty.path(), "absent_model", 64, 64);
    // The message must be the loader's own text, naming the file that was looked for.
    const std::string expected = "Fail to find files for: " + TestModels::modelFileOf(empty.path(), "absent_model");
    // messageOf runs the lambda and returns the text of what it throws; constructing the Network
    // is what fails here.
    EXPECT_EQ(messageOf([&] { Network n(settings); }), expected);
    // No other backend is tried on the way.
    EXPECT_THAT(log.text(), Not(HasSubstr("not loaded")));
    // Neither a success line nor a fallback warning may follow a failed load.
    EXPECT_THAT(log.text(), Not(HasSubstr("Successfully Opened")));
    EXPECT_THAT(log.text(), Not(HasSubstr("[warning]")));
}

TEST(NetworkGuard, InferenceWithoutLoadedBackendFails) {
    // Checked at compile time: a Network cannot be copied.
    static_assert(!std::is_copy_constructible_v<Network>, "a network owns its backend");
    UnopenedNetwork network;
    std::vector<cv::Mat> outputs;
    std::vector<float> probabilities;
    const cv::Mat image(8, 8, CV_8UC3, cv::Scalar::all(0));
    // First with no backend at all (an empty pointer), then with one that reports itself not
    // loaded; both must give the same message.
    for (bool withBackend : {false, true}) {
        SCOPED_TRACE(withBackend);
        if (withBackend) network.setBackend(std::make_shared<UnloadedBackend>());
        EXPECT_EQ(messageOf([&] { network.forward(cv::Mat(), outputs); }), "Backend not loaded!");
        // yoloDetect is guarded like forward, so UnloadedBackend's default is never reached.
        EXPECT_EQ(messageOf([&] { network.yoloDetect(image); }), "Backend not loaded!");
        // Even asking for the backend throws, so callers cannot get an unloaded one.
        EXPECT_EQ(messageOf([&] { network.loadedBackend(); }), "Backend not loaded!");
    }
    UnopenedNetwork empty;
    // A fresh unopened network, since the loop above gave the first one a backend.
    EXPECT_EQ(messageOf([&] { empty.backendType(); }), "Backend not loaded!");
    // forward threw before writing anything into the output vector.
    EXPECT_TRUE(outputs.empty());
}

// Operations a backend does not override fail with the method's name in the message.
TEST(BackendDefaults, UnsupportedOperationsFailWithTheirNames) {
    UnloadedBackend backend;
    const cv::cuda::GpuMat device;
    std::vector<cv::cuda::GpuMat> deviceOutputs;
    EXPECT_EQ(messageOf([&] { backend.yoloDetect(cv::Mat()); }), "Backend  does not support method: yoloDetect");
    EXPECT_EQ(messageOf([&] { backend.forwardDevice(device, deviceOutputs); }),
              "Backend  does not support method: forwardDevice");
    EXPECT_EQ(messageOf([&] { backend.forwardDeviceUnsafeOutput(device, deviceOutputs); }),
              "Backend  does not support method: forwardDeviceUnsafeOutput");
    // UnloadedBackend does not override isLoaded, so this reports the base default.
    EXPECT_FALSE(backend.isLoaded());

    // A real loaded network whose backend lacks yoloDetect passes the backend's message through
    // unchanged.
    Network network(settingsFor(TestModels::kPerson));
    EXPECT_EQ(messageOf([&] { network.yoloDetect(cv::Mat(8, 8, CV_8UC3)); }),
              "Backend  does not support method: yoloDetect");
}

// ---------------------------------------------------------------------------
// DnnBackend
// ---------------------------------------------------------------------------

TEST(DnnBackendTest, ReadsTheEncryptedOnnxFile) {
    const auto settings = settingsFor(TestModels::kPerson, an::core::OPENCV);
    // The path is the networks folder, then "onnx/", then the network name with ".onnx.enc".
    EXPECT_EQ(DnnBackend::modelPath(settings),
              TestModels::get().networksFolder() + "/onnx/person_2025_04_11.onnx.enc");
    DnnBackend backend(settings);
    EXPECT_TRUE(backend.isLoaded());
    EXPECT_EQ(backend.getType(), an::core::OPENCV);
    // The backend keeps the settings it was built from.
    EXPECT_EQ(backend.settings().networkName, "person_2025_04_11");
}

TEST(DnnBackendTest, DefaultOutputIsAppended) {
    const auto settings = settingsFor(TestModels::kPerson, an::core::OPENCV);
    DnnBackend backend(settings);
    // Two empty Mats given in advance show how forward treats what is already there.
    std::vector<cv::Mat> outputs(2);
    backend.forward(colourBlob(settings, cv::Scalar(0, 255, 0)), outputs);
    // Without output names, forward appends its one output and keeps the earlier entries: 2 + 1 =
    // 3.
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_TRUE(outputs[0].empty());
    ASSERT_EQ(outputs[2].total(), 2u);
    // Pure green gives logits 0 and 20 * (1 - 0.5) = 10, so the second class's softmax is 1 / (1 +
    // e^-10) ≈ 0.99995.
    EXPECT_NEAR(outputs[2].at<float>(1), 0.99995f, 1e-5);
}

TEST(DnnBackendTest, NamedOutputsReplaceTheVectorInNameOrder) {
    auto settings = settingsFor(TestModels::kPerson, an::core::OPENCV);
    // OpenCV names the layer of an ONNX node "onnx_node!<node name>".
    settings.outputNames = {"output", "onnx_node!logits"};
    // With output names set, forward returns exactly those outputs in that order.
    DnnBackend backend(settings);
    std::vector<cv::Mat> outputs(3);
    backend.forward(colourBlob(settings, cv::Scalar(0, 153, 0)), outputs);  // g = 0.6
    // The three Mats given in advance are replaced, not appended to.
    ASSERT_EQ(outputs.size(), 2u);
    ASSERT_EQ(outputs[0].total(), 2u);
    ASSERT_EQ(outputs[1].total(), 2u);
    const float* logits = outputs[1].ptr<float>();
    EXPECT_NEAR(logits[0], 0.f, 1e-5);
    EXPECT_NEAR(logits[1], 2.f, 1e-4);  // 20 * (0.6 - 0.5)
    // For two classes the softmax of the second reduces to 1 / (1 + e^(l0 - l1)); here 1 / (1 +
    // e^-2) ≈ 0.881.
    const float p1 = 1.f / (1.f + std::exp(logits[0] - logits[1]));
    EXPECT_NEAR(outputs[0].ptr<float>()[1], p1, 1e-5);
}

TEST(DnnBackendTest, ResultsAreNotOverwrittenByTheNextInference) {
    const auto settings = settingsFor(TestModels::kPerson, an::core::OPENCV);
    DnnBackend backend(settings);
    // Each run gets its own vector, so the test can check that the first run's Mats do not share
    // memory with the second's.
    std::vector<cv::Mat> first, second;
    backend.forward(colourBlob(settings, cv::Scalar(0, 255, 0)), first);
    // A deep copy taken before the second run.
    const cv::Mat kept = first[0].clone();
    backend.forward(colourBlob(settings, cv::Scalar(0, 0, 0)), second);
    // The first result is unchanged, bit for bit, after the second run.
    EXPECT_EQ(cv::norm(first[0], kept, cv::NORM_INF), 0.0);
    // Green against black: about 0.99995 against about 0.00005, which differ by more than 0.9.
    EXPECT_GT(cv::norm(first[0], second[0], cv::NORM_INF), 0.9);
}

TEST(DnnBackendTest, AFailedInferenceNamesTheNetworkAndItsFileWithOpenCvsReasonOnOneLine) {
    const auto settings = settingsFor(TestModels::kVehicleType, an::core::OPENCV);
    DnnBackend backend(settings);
    std::vector<cv::Mat> outputs;
    // Two channels where the first convolution takes three.
    const int sizes[] = {1, 2, 128, 128};
    // A 4-D zero blob of shape [1, 2, 128, 128].
    const std::string message = messageOf([&] { backend.forward(cv::Mat(4, sizes, CV_32F, cv::Scalar(0)), outputs); });
    // The prefix gives the network name and its file path, then the cause.
    EXPECT_THAT(message, HasSubstr("Network vehicle_type_analytics_2025_04_11 (" + DnnBackend::modelPath(settings) +
                                   "): inference failed: "));
    // The cause is flattened to one line; OpenCV's own message spans several.
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    // OpenCV's "OpenCV(<version>)" prefix is removed from the reason.
    EXPECT_THAT(message, Not(HasSubstr("OpenCV(")));
    // A failed run leaves the output vector empty.
    EXPECT_TRUE(outputs.empty());
}

TEST(DnnBackendTest, ContentsThatAreNoModelFailNamingThePath) {
    an::test::TempDir dir;
    const std::string path = dir.file("onnx/garbage.onnx.enc");
    // The backend looks for the file under the folder's onnx subfolder.
    std::filesystem::create_directories(dir.file("onnx"));
    // Twenty thousand identical bytes, encoded with the right key: they decrypt, but hold no
    // model.
    an::test::writeFileBytes(path, an::core::encodeStr(std::string(20000, '\x07'), TestModels::get().key()));
    const std::string message =
        messageOf([&] { DnnBackend backend(an::core::makeNetworkSettings(dir.path(), "garbage", 64, 64)); });
    // The message names the file that failed.
    EXPECT_THAT(message, HasSubstr(path));
    // What a wrong key gives when the padding check happens to pass.
    EXPECT_THAT(message, HasSubstr("(wrong model key or damaged file)"));
}

// A plain ONNX model in place of the encrypted file is said to be one, with
// the way to encrypt it, not blamed on the key.
TEST(DnnBackendTest, APlainModelInPlaceOfItsEncryptedFileIsSaidToBeOne) {
    an::test::TempDir dir;
    std::filesystem::create_directories(dir.file("onnx"));
    const std::string path = dir.file("onnx/plain.onnx.enc");
    // Unencoded ONNX bytes copied under the name the backend decrypts.
    an::test::writeFileBytes(path, an::test::readFileBytes(TestModels::plainModelPath(TestModels::kPerson)));
    const std::string message =
        messageOf([&] { DnnBackend backend(an::core::makeNetworkSettings(dir.path(), "plain", 64, 64)); });
    EXPECT_THAT(message, HasSubstr("Model file " + path + " is not encrypted: it holds a plain ONNX model"));
    EXPECT_THAT(message, HasSubstr("an-model-tool encrypt"));
    // Not blamed on the key, because the bytes are recognised as a plain model.
    EXPECT_THAT(message, Not(HasSubstr("model key or damaged")));
}

// Contents that decrypt under the right key are blamed on the key (or on a
// damaged file) only when they are no ONNX model; a model that OpenCV's DNN
// module cannot load is reported with OpenCV's reason instead.
TEST(DnnBackendTest, SaysWhetherTheDecryptedContentsHoldAModel) {
    // A model that parses as ONNX but uses an operator that OpenCV cannot build.
    const std::string quantized = an::test::readFileBytes(TestModels::plainModelPath(TestModels::kDynamicQuantized));
    std::string noise(20000, '\0');
    // A fixed seed makes the noise the same on each run.
    std::uint32_t state = 12345;
    for (char& c : noise) {
        // A linear congruential step; the top byte of the state is taken, whose bits vary more
        // than the low ones.
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    struct Case {
        const char* what;
        std::string contents;
        bool isModel;
    };
    // Only the first case is a whole model; cutting 200 bytes off, or putting four bytes before
    // it, must give the key-or-damage message.
    const std::vector<Case> cases = {
        {"a model with an operator OpenCV lacks", quantized, true},
        {"the same model cut short", quantized.substr(0, quantized.size() - 200), false},
        {"the same model behind other bytes", "PK\x03\x04" + quantized, false},
        {"random bytes, as a wrong key gives them", noise, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder for each case, because decrypted contents stay cached by path.
        an::test::TempDir dir;
        std::filesystem::create_directories(dir.file("onnx"));
        const std::string path = dir.file("onnx/model.onnx.enc");
        // Encoded with the right key, so decryption succeeds and only the contents differ.
        an::test::writeFileBytes(path, an::core::encodeStr(c.contents, TestModels::get().key()));
        const std::string message =
            messageOf([&] { DnnBackend backend(an::core::makeNetworkSettings(dir.path(), "model", 8, 8)); });
        EXPECT_THAT(message, HasSubstr(path));
        if (c.isModel) {
            // OpenCV's reason names the operator, on one line, without the
            // version, source places and function names OpenCV adds.
            EXPECT_THAT(message, HasSubstr("decrypted, but OpenCV's DNN module cannot load the ONNX model in it: "
                                           "Node [DynamicQuantizeLinear@ai.onnx]:(onnx_node!quantize) parse error: "
                                           "Can't create layer \"onnx_node!quantize\" of type "
                                           "\"DynamicQuantizeLinear\""));
            // None of the markers OpenCV adds to its messages may survive the trimming: newlines,
            // "> " prefixes, the version banner, function names and source file places.
            for (const char* noise : {"\n", "> ", "OpenCV(", "in function", ".cpp:"}) {
                EXPECT_THAT(message, Not(HasSubstr(noise)));
            }
            // A model that OpenCV cannot load is not blamed on the key.
            EXPECT_THAT(message, Not(HasSubstr("model key")));
        } else {
            EXPECT_THAT(message, HasSubstr("(wrong model key or damaged file)"));
        }
    }
}

// ---------------------------------------------------------------------------
// The generated test models
// ---------------------------------------------------------------------------

TEST(TestModelFiles, EveryModelLoadsAndAnswersWithItsShape) {
    for (const auto& m : TestModels::all()) {
        SCOPED_TRACE(m.name);
        // Each generated file is larger than the library's minimum model size, so the loader does
        // not refuse it for size alone.
        EXPECT_GT(std::filesystem::file_size(TestModels::get().networksFolder() + "/onnx/" + m.name + ".onnx.enc"),
                  an::core::kMinModelFileSize);
        // OpenCV is forced so every model runs the same way in every build.
        Network network(settingsFor(m.name, an::core::OPENCV));
        std::vector<cv::Mat> outputs;
        network.forward(colourBlob(network.settings(), cv::Scalar(10, 20, 30)), outputs);
        ASSERT_EQ(outputs.size(), 1u);
        // The detector gives a 3-D [1, 9, candidates] output: 4 box values and 5 class scores per
        // candidate. The other models give one flat vector of m.outputs values.
        if (std::string(m.name) == TestModels::kDetector) {
            ASSERT_EQ(outputs[0].dims, 3);
            EXPECT_EQ(outputs[0].size[0], 1);
            EXPECT_EQ(outputs[0].size[1], 9);
            EXPECT_EQ(outputs[0].size[2], TestModels::kDetectorCandidates);
        } else {
            EXPECT_EQ(outputs[0].total(), static_cast<size_t>(m.outputs));
        }
    }
}

// What an owner does with a network found under its model name: refuses it
// (a refusal names the network and its file) or opens it.
struct ShapeCase {
    const char* what;
    // The name the owner asks for, which decides the file path.
    std::string slot;      // the model name the owner opens
    // Either a catalogue name or the name of a variant model that the test models can write.
    std::string contents;  // the generated model found under that name
    // The number that open() switches on.
    int owner;             // 0 the detector, 1 the vehicle type network, 2 the person classifier
    const char* refusal;  // a text of the refusal; nullptr: opened
    // Opened by OpenCV's DNN module (a build without OpenVINO) all the same.
    bool opensWithoutOpenVino = false;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.what; }

class NetworkShapes : public ::testing::TestWithParam<ShapeCase> {
protected:
    // Each owner is constructed and destroyed within its case, so only the constructor's checks
    // run; a refusal is an exception thrown from the constructor.
    static void open(int owner, const std::string& folder) {
        switch (owner) {
            case 0: {
                an::core::Detector d(folder, TestModels::kDetector, an::core::kYoloNetworkType, 0, 0.36f,
                                     "VinoDetectorKT", {});
                break;
            }
            case 1: {
                // The vehicle type network is opened at 128 x 128, the size its refusals quote.
                an::core::CarClassifier c(an::core::makeNetworkSettings(folder, TestModels::kVehicleType, 128, 128));
                break;
            }
            default: {
                // The person classifier is opened at 64 x 64.
                an::core::Classifier c(an::core::makeNetworkSettings(folder, TestModels::kPerson, 64, 64), 0.5f, 1);
                break;
            }
        }
    }
};

// Each owner holds the network against what it feeds and reads before the
// first frame: a network of another shape would otherwise fail on every
// frame, or worse find nothing, while the stream seems to run.
TEST_P(NetworkShapes, AnOwnerRefusesWhatItCannotFeedOrRead) {
    const ShapeCase& c = GetParam();
    an::test::TempDir dir;
    // writeModel returns the path it wrote, which the refusal must name.
    const std::string file = TestModels::get().writeModel(dir.path(), c.slot, c.contents);
    // In builds without OpenVINO, cases marked opensWithoutOpenVino expect success instead of
    // their refusal.
    const char* refusal = TestModels::kWithOpenVino || !c.opensWithoutOpenVino ? c.refusal : nullptr;
    if (refusal == nullptr) {
        EXPECT_NO_THROW(open(c.owner, dir.path()));
        return;
    }
    const std::string message = messageOf([&] { open(c.owner, dir.path()); });
    // The refusal names the network and its file in the form "name (path)".
    EXPECT_THAT(message, HasSubstr(c.slot + " (" + file + ")"));
    EXPECT_THAT(message, HasSubstr(refusal));

    // The same owner opens the right model in that place (another folder:
    // the decrypted contents of a path stay cached).
    an::test::TempDir right;
    // Without contents, writeModel writes the slot's own model.
    TestModels::get().writeModel(right.path(), c.slot);
    // Proves the refusal came from the wrong contents, not from the owner or the folder.
    EXPECT_NO_THROW(open(c.owner, right.path()));
}

// Shapes read [batch, channels, height, width]. For the transposed detector, [1, 16, 9] leaves 16
// - 4 = 12 class rows for 9 candidates, and 9 is not more than 16, so it is refused. The huge
// input is 3 x 12000 x 12000 floats of 4 bytes each, about 1.7 GB.
INSTANTIATE_TEST_SUITE_P(
    EveryOwner, NetworkShapes,
    ::testing::Values(
        // Another network in an owner's place.
        ShapeCase{"classifier as detector", TestModels::kDetector, TestModels::kVehicleType, 0,
                  "takes an input of [1,3,128,128], but the library feeds it [1,3,448,768] (batch, channels, "
                  "height, width)"},
        ShapeCase{"detector as vehicle type", TestModels::kVehicleType, TestModels::kDetector, 1,
                  "takes an input of [1,3,448,768], but the library feeds it [1,3,128,128]"},
        // OpenCV's DNN module would run the 64 x 64 classifier on a 128 x 128 blob.
        ShapeCase{"binary classifier as vehicle type", TestModels::kVehicleType, TestModels::kPerson, 1,
                  "takes an input of [1,3,64,64], but the library feeds it [1,3,128,128]"},
        ShapeCase{"detector as binary classifier", TestModels::kPerson, TestModels::kDetector, 2,
                  "takes an input of [1,3,448,768], but the library feeds it [1,3,64,64]"},
        // The right network in the wrong layout or size.
        ShapeCase{"height and width swapped", TestModels::kDetector, "detector_swapped", 0,
                  "takes an input of [1,3,768,448], but the library feeds it [1,3,448,768]"},
        ShapeCase{"detector taking channels last", TestModels::kDetector, "detector_channels_last", 0,
                  "takes an input of [1,448,768,3], but the library feeds it [1,3,448,768]"},
        ShapeCase{"classifier taking channels last", TestModels::kPerson, "person_channels_last", 2,
                  "takes an input of [1,64,64,3], but the library feeds it [1,3,64,64]"},
        // Refused before anything is compiled or run: no 1.7 GB input is made.
        ShapeCase{"input far beyond the network's", TestModels::kVehicleType, "vehicle_type_huge", 1,
                  "takes an input of [1,3,12000,12000], but the library feeds it [1,3,128,128]"},
        // OpenCV's DNN module would feed floats that the model divides by
        // 255 again.
        ShapeCase{"detector taking 8-bit values", TestModels::kDetector, "detector_u8", 0,
                  "the model takes its input as u8 values; the library feeds 32-bit floats (f32)"},
        ShapeCase{"classifier taking 8-bit values", TestModels::kVehicleType, "vehicle_type_u8", 1,
                  "the model takes its input as u8 values; the library feeds 32-bit floats (f32)"},
        ShapeCase{"classifier giving integers", TestModels::kVehicleType, "vehicle_type_i64_output", 1,
                  "the model gives its output 0 as i64 values; the library reads 32-bit floats (f32)"},
        ShapeCase{"detector output transposed", TestModels::kDetector, "detector_transposed", 0,
                  "cannot serve as the object detector: it must take a 3 x 448 x 768 input and give an output of "
                  "[1, 4 + classes, candidates] with more candidates than rows; its output [1, 16, 9] CV_32FC1 "
                  "would be 12 classes for 9 candidates"},
        // Open dimensions: a batch is one image; OpenCV's DNN module takes
        // the blob's size for an open size, the compiled model cannot.
        ShapeCase{"detector of an open batch", TestModels::kDetector, "detector_open_batch", 0, nullptr},
        ShapeCase{"classifier of an open batch", TestModels::kPerson, "person_open_batch", 2, nullptr},
        ShapeCase{"classifier of an open size", TestModels::kVehicleType, "vehicle_type_open_size", 1,
                  "the model leaves its input's height, width open ([1,3,?,?]); the library feeds it "
                  "[1,3,128,128] (batch, channels, height, width): convert it with that input fixed, ovc "
                  "<model>.onnx --input \"[1,3,128,128]\" --output_model vehicle_type_analytics_2025_04_11.xml",
                  true}));

// A network whose batch is left open answers as the same network of batch 1.
TEST(NetworkShapesOpenBatch, AnswersAsTheNetworkOfBatchOne) {
    an::test::TempDir open;
    // The open-batch variant is written under the person classifier's name in its own folder.
    TestModels::get().writeModel(open.path(), TestModels::kPerson, "person_open_batch");
    an::core::Classifier opened(an::core::makeNetworkSettings(open.path(), TestModels::kPerson, 64, 64), 0.5f, 1);
    // The same classifier from the shared folder, as the reference.
    an::core::Classifier usual(an::core::makeNetworkSettings(TestModels::get().networksFolder(), TestModels::kPerson,
                                                             64, 64),
                               0.5f, 1);
    // Three colours, so agreement is not limited to one output.
    for (const cv::Scalar& bgr : {cv::Scalar(0, 255, 0), cv::Scalar(0, 0, 0), cv::Scalar(40, 128, 200)}) {
        const cv::Mat crop(30, 20, CV_8UC3, bgr);
        float p = 0.f, q = 0.f;
        // Class and probability must both match the batch-1 network for each colour.
        EXPECT_EQ(opened.classify(crop, &p, false), usual.classify(crop, &q, false));
        EXPECT_FLOAT_EQ(p, q);
    }
}

// Networks that open in an owner's place, and what each real input of theirs
// gives: the answers of the owner's own network, or (outputs that are not
// finite) a failed input each time, with one warning that names the network
// and its files. Values that are not finite on the blank input of the load
// check give one warning of their own, and no refusal.
struct RunCase {
    const char* what;
    std::string slot;      // the model name the owner opens
    std::string contents;  // the generated model found under that name
    bool failsEachInput;   // false: answers as the network of the slot
    // Also selects the wording expected in the blank-input warning.
    bool blankNotFinite = false;  // its output on the blank input of the load check is not finite
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.what; }

class NetworksThatOpen : public ::testing::TestWithParam<RunCase> {};

TEST_P(NetworksThatOpen, AnswerAsTheirOwnerSaysOrFailEachInputWithOneWarning) {
    const RunCase& c = GetParam();
    an::test::TempDir dir;
    // Written before the log capture starts, so only the owners' lines are captured.
    TestModels::get().writeModel(dir.path(), c.slot, c.contents);
    // What the outputs come from: the description and its weights.
    const std::string files = TestModels::modelFilesOf(dir.path(), c.slot);
    an::test::LogCapture log;
    // Two inputs of the owner: the detector finds a red rectangle (a car),
    // the vehicle-type network types a crop (class 11).
    std::vector<std::string> answers;
    std::vector<std::string> usual;
    // The same lambda runs the variant's folder and the shared folder, so the answers are compared
    // as text.
    if (c.slot == TestModels::kDetector) {
        const auto detect = [](const std::string& folder, std::vector<std::string>& found) {
            an::core::Detector detector(folder, TestModels::kDetector, an::core::kYoloNetworkType, 0, 0.36f,
                                        "VinoDetectorKT", {});
            for (int i = 0; i < 2; ++i) {
                // Two 480 x 270 frames; the red rectangle moves 40 pixels right in the second, so
                // the two answers differ.
                cv::Mat bgr(270, 480, CV_8UC3, cv::Scalar::all(0));
                cv::rectangle(bgr, cv::Rect(150 + 40 * i, 90, 120, 60), cv::Scalar(0, 0, 255), cv::FILLED);
                // A white mark: every channel reaches its full value, which
                // a contrast stretch then leaves as it is.
                cv::rectangle(bgr, cv::Rect(10, 10, 6, 6), cv::Scalar::all(255), cv::FILLED);
                const auto frame = an::test::FrameBuilder(bgr).picked().build();
                // The detector does not throw on a bad frame; it marks the frame as not detected.
                EXPECT_NO_THROW(detector.detect(frame));
                // Each answer holds "detected:" or "failed:", then one " class x y width height"
                // group for each detection.
                std::string text = frame->metainfo_.detected_ ? "detected:" : "failed:";
                for (const auto& d : frame->metainfo_.detections_) {
                    text += fmt::format(" {} {} {} {} {}", d.classId, d.box.x, d.box.y, d.box.width, d.box.height);
                }
                found.push_back(text);
            }
        };
        detect(dir.path(), answers);
        detect(TestModels::get().networksFolder(), usual);
    } else {
        const auto classify = [](const std::string& folder, std::vector<std::string>& found) {
            an::core::CarClassifier classifier(an::core::makeNetworkSettings(folder, TestModels::kVehicleType, 128, 128));
            for (int i = 0; i < 2; ++i) {
                // The red channel is round(11 * 255 / 22) = round(127.5) = 128, a uniform 60 x 40
                // crop.
                const cv::Mat crop(40, 60, CV_8UC3, cv::Scalar(0, 0, std::round(11 * 255.0 / 22)));
                std::vector<float> probabilities;
                try {
                    const an::core::CarClassResult result = classifier.classify(crop, probabilities, true);
                    found.push_back(fmt::format("class {} category {}", result.vehicleClass, result.category));
                } catch (const std::runtime_error& e) {
                    found.push_back(std::string("failed: ") + e.what());
                }
            }
        };
        classify(dir.path(), answers);
        classify(TestModels::get().networksFolder(), usual);
    }

    // Warnings about the all-zero input of the load check, matched by their wording.
    const auto blankWarnings = an::test::linesWith(*log.sink(), spdlog::level::warn, "of all zeros");
    if (c.blankNotFinite) {
        ASSERT_EQ(blankWarnings.size(), 1u) << log.text();
        // The consequence sentence depends on the owner, which reads frames or crops.
        const std::string consequence = c.slot == TestModels::kDetector
                                            ? "Each frame on which it does counts as a failed detection"
                                            : "Each crop on which it does fails its classification";
        EXPECT_THAT(blankWarnings.front(),
                    HasSubstr("Network " + c.slot + " (" + files + ") gives values that are not finite (NaN or "
                              "infinite) on a blank " + (c.slot == TestModels::kDetector ? "input" : "crop") +
                              " of all zeros, as a model that divides its input by its range does; it is opened "
                              "all the same. " + consequence));
        EXPECT_THAT(blankWarnings.front(), Not(HasSubstr("damaged")));
    } else {
        EXPECT_TRUE(blankWarnings.empty()) << log.text();
    }
    // Warnings about real inputs, separate from the blank-input ones.
    const auto warnings = an::test::linesWith(*log.sink(), spdlog::level::warn, "on a real input");
    if (!c.failsEachInput) {
        EXPECT_EQ(answers, usual);
        // The first answer shows the usual result: class 0 for the detector's red rectangle, class
        // 11 for the classifier's crop.
        EXPECT_THAT(answers.front(), ::testing::AnyOf(HasSubstr("detected: 0 "), HasSubstr("class 11 ")));
        EXPECT_TRUE(warnings.empty()) << log.text();
        return;
    }
    for (const std::string& answer : answers) {
        EXPECT_THAT(answer, HasSubstr("failed"));
        EXPECT_THAT(answer, Not(HasSubstr(":  ")));  // nothing found on a failed frame
    }
    // Only the classifier's failure carries its reason in the answer; the detector only marks the
    // frame as failed.
    if (c.slot != TestModels::kDetector) {
        EXPECT_THAT(answers.front(), HasSubstr("Network " + c.slot + " (" + files + "): its output on this crop is "
                                               "not finite (NaN or infinite)"));
    }
    // Exactly one warning for two failing inputs: the network is reported once, not on every
    // input.
    ASSERT_EQ(warnings.size(), 1u) << log.text();
    EXPECT_THAT(warnings.front(), HasSubstr("Network " + c.slot + " (" + files + ") gives outputs that are not finite "
                                            "(NaN or infinite) on a real input: its weights may be damaged, or the "
                                            "model overflows."));
}

// Cases with failsEachInput set fail on both real inputs; blankNotFinite cases also warn about the
// blank load-check input.
INSTANTIATE_TEST_SUITE_P(
    EveryOwner, NetworksThatOpen,
    ::testing::Values(
        // OpenCV's DNN module would run it for its last output.
        RunCase{"detector with a second output after its own", TestModels::kDetector, "detector_aux", false},
        // The second output is not read: what it holds changes nothing.
        RunCase{"detector with a second output of NaN", TestModels::kDetector, "detector_aux_nan", false},
        RunCase{"detector with a second output of integers", TestModels::kDetector, "detector_aux_i64", false},
        RunCase{"detector of an open batch", TestModels::kDetector, "detector_open_batch", false},
        // 0 / 0 on the blank input only.
        RunCase{"detector stretching its input's contrast", TestModels::kDetector, "detector_stretch", false, true},
        RunCase{"detector overflowing on real images", TestModels::kDetector, "detector_overflow", true},
        RunCase{"classifier overflowing on real images", TestModels::kVehicleType, "vehicle_type_overflow", true},
        // Not finite on every input, the blank one too.
        RunCase{"detector of a NaN weight", TestModels::kDetector, "detector_nan", true, true},
        RunCase{"classifier of a NaN weight", TestModels::kVehicleType, "vehicle_type_nan", true, true}));

struct DetectorCase {
    const char* what;
    cv::Rect rect;
    cv::Scalar bgr;
    // The index among the five class scores that must win.
    int bestIndex;  // -1: no score above 0.05
};

// Candidates of the detector output [1, 9, N] as rows of 9 values.
cv::Mat candidates(const cv::Mat& output) {
    // Wraps the output's data as a 9 x N matrix without copying; the Mat constructor takes a
    // non-const pointer, hence the const_cast.
    const cv::Mat rows(output.size[1], output.size[2], CV_32F, const_cast<float*>(output.ptr<float>()));
    // Transposed to N x 9, so each row holds cx, cy, w, h and then the five class scores.
    return rows.t();
}

TEST(TestDetectorModel, BoxFromMomentsAndClassFromColour) {
    // OpenCV is forced, so the blob below is what the model gets in every build.
    Network detector(settingsFor(TestModels::kDetector, an::core::OPENCV));
    const std::vector<DetectorCase> cases = {
        {"red car", {100, 50, 200, 120}, {0, 0, 255}, 1},
        {"green person", {700, 300, 40, 100}, {0, 200, 0}, 0},
        {"blue motorcycle", {0, 0, 31, 17}, {255, 0, 0}, 2},
        {"yellow bicycle", {300, 200, 64, 64}, {0, 255, 255}, 3},
        {"magenta animal", {500, 20, 90, 45}, {255, 0, 255}, 4},
        {"dark red car", {10, 400, 120, 48}, {0, 0, 60}, 1},
        {"white", {200, 100, 50, 50}, {255, 255, 255}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cv::Mat bgr(448, 768, CV_8UC3, cv::Scalar::all(0));
        cv::rectangle(bgr, c.rect, c.bgr, cv::FILLED);
        cv::Mat rgb;
        // Converted to RGB before the blob, the order this detector takes, as the real detector
        // test does.
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        std::vector<cv::Mat> outputs;
        detector.forward(cv::dnn::blobFromImage(rgb, 1.0 / 255, cv::Size(768, 448)), outputs);
        const cv::Mat rows = candidates(outputs.at(0));

        const float cx = rows.at<float>(0, 0), cy = rows.at<float>(0, 1);
        const float w = rows.at<float>(0, 2), h = rows.at<float>(0, 3);
        // The first candidate's centre and size give back the rectangle: cx - w / 2 is its left
        // edge and cy - h / 2 its top edge, each within 0.1 pixel.
        EXPECT_NEAR(cx - w / 2, c.rect.x, 0.1);
        EXPECT_NEAR(cy - h / 2, c.rect.y, 0.1);
        EXPECT_NEAR(w, c.rect.width, 0.1);
        EXPECT_NEAR(h, c.rect.height, 0.1);
        for (int k = 0; k < 5; ++k) {
            const float score = rows.at<float>(0, 4 + k);
            // Only the expected class comes near 0.898; every other stays below 0.05.
            if (k == c.bestIndex) {
                EXPECT_NEAR(score, 0.898, 0.002) << k;
            } else {
                EXPECT_LT(score, 0.05) << k;
            }
        }
        // All further rows share the first row's centre and score nothing, so a detector must rely
        // on the first row alone.
        for (int n = 1; n < rows.rows; ++n) {
            EXPECT_EQ(rows.at<float>(n, 0), cx);
            EXPECT_EQ(cv::countNonZero(rows.row(n).colRange(4, 9)), 0) << n;
        }
    }
}

TEST(TestDetectorModel, BlackFrameScoresNothing) {
    Network detector(settingsFor(TestModels::kDetector, an::core::OPENCV));
    std::vector<cv::Mat> outputs;
    // No colour conversion is needed here: an all-black image is the same in BGR and RGB.
    detector.forward(cv::dnn::blobFromImage(cv::Mat(448, 768, CV_8UC3, cv::Scalar::all(0)), 1.0 / 255), outputs);
    const cv::Mat rows = candidates(outputs.at(0));
    // Every value is finite.
    EXPECT_TRUE(cv::checkRange(rows));
    // No class score reaches 1e-3 on black.
    EXPECT_LT(cv::norm(rows.colRange(4, 9), cv::NORM_INF), 1e-3);
}

// ---------------------------------------------------------------------------
// The real detector (skipped without the assets)
// ---------------------------------------------------------------------------

TEST(RealDetector, EncryptedRealModelDetectsOnAVideoFrame) {
    const std::string assets = an::test::assetsDir();
    const std::string model = assets + "/models/yolox_nano_768x448.onnx";
    const std::string video = assets + "/videos/person-bicycle-car-detection.mp4";
    // Skipped, rather than failed, when the assets folder is not set or lacks either file.
    if (assets.empty() || !std::filesystem::exists(model) || !std::filesystem::exists(video)) {
        GTEST_SKIP() << "real detector or video not found (set AN_ASSETS to the assets folder)";
    }
    cv::VideoCapture capture(video);
    cv::Mat frame;
    // Reads up to 30 frames and keeps the last one decoded.
    for (int i = 0; i < 30 && capture.read(frame); ++i) {
    }
    if (frame.empty()) GTEST_SKIP() << "the video cannot be decoded here";

    an::test::TempDir dir;
    // The real model is encoded into a temporary folder under the detector's name.
    TestModels::get().writeModelFile(dir.path(), TestModels::kDetector, model);
    // The default backend is used, so with OpenVINO the compiled model runs.
    Network detector(an::core::makeNetworkSettings(dir.path(), TestModels::kDetector, 768, 448));

    cv::Mat resized, rgb;
    cv::resize(frame, resized, cv::Size(768, 448));
    cv::cvtColor(resized, rgb, cv::COLOR_BGR2RGB);
    std::vector<cv::Mat> outputs;
    // OpenVINO's compiled detector takes the 8-bit image itself.
    detector.forward(detector.backendType() == an::core::OPENVINO
                         ? rgb
                         : cv::dnn::blobFromImage(rgb, 1.0 / 255, cv::Size(768, 448)),
                     outputs);
    ASSERT_EQ(outputs.size(), 1u);
    ASSERT_EQ(outputs[0].dims, 3);
    // Nine rows: 4 box values and 5 class scores per candidate.
    EXPECT_EQ(outputs[0].size[1], 9);
    EXPECT_EQ(outputs[0].size[2], 7056);
    double best = 0;
    // The highest class score over all candidates.
    cv::minMaxLoc(candidates(outputs[0]).colRange(4, 9), nullptr, &best);
    // Above 0.36, the same threshold the tests above pass to the Detector.
    EXPECT_GT(best, 0.36) << "a parking lot with cars and people shows something";
}

}  // namespace
