#pragma once

// Encrypted test models for the tests of the networks and of everything that
// opens them (detector, tracker, pipeline).
//
// The build generates tiny ONNX models for the five networks of the library
// (tests/support/make_test_models.py documents how their outputs are
// steered); the demo's classifiers are made at run time from the real
// detector (makeDemoClassifiers). TestModels::get() makes, once per test
// program run, a temporary networks folder with every test model encrypted as
// onnx/<name>.onnx.enc and, in a build with OpenVINO, as the IR pair
// openvino/<name>.xml.enc and .bin.enc (converted from the same ONNX file by
// the runtime's converter at build time), under a random key made for the
// run, writes that key to
// a key file of mode 0600 and points AN_MODEL_KEY_FILE at it. The folder is
// removed when the program ends.

#include <string>
#include <vector>

#include <cryptopp/secblock.h>

#include "src/core/nn/classifier.h"
#include "test_support.h"

namespace an::test {

struct TestModelInfo {
    const char* name;
    int inputWidth;
    int inputHeight;
    int outputs;  // class scores (classifiers) or rows per candidate (detector)
};

class TestModels {
public:
    static constexpr const char* kDetector = "yolov8n_2025_05_26";
    static constexpr const char* kVehicleType = "vehicle_type_analytics_2025_04_11";
    static constexpr const char* kPerson = "person_2025_04_11";
    static constexpr const char* kCargo = "cargo_2024_07_29";
    static constexpr const char* kVehicleBackground = "vehicle_background_2025_04_14";
    // A valid ONNX model that OpenCV's DNN module cannot load (it uses
    // DynamicQuantizeLinear); not one of all(): plainModelPath gives it.
    static constexpr const char* kDynamicQuantized = "dynamic_quantized";
    // A network of two outputs (the channel means and maxima of an 8 x 8
    // image); not one of all().
    static constexpr const char* kTwoOutputs = "two_outputs";
    // Candidates in the test detector's output [1, 9, N].
    static constexpr int kDetectorCandidates = 16;

    // The five networks with their input sizes.
    static const std::vector<TestModelInfo>& all();

    // The models of this run; made on first call (throws when the generated
    // models are missing). Sets AN_MODEL_KEY_FILE.
    static TestModels& get();

    // Folder to pass as networksFolderPath.
    const std::string& networksFolder() const { return networksFolder_; }
    const std::string& keyFile() const { return keyFile_; }
    const CryptoPP::SecByteBlock& key() const { return key_; }
    // The key as it is written in the key file (lower-case hex), for tests
    // that check that it never shows.
    std::string keyHex() const;

    // Encrypts one generated model, or every one, with the run's key into
    // the files of a networks folder for `name` (for tests that need a folder
    // of their own, e.g. to change or delete files): <folder>/onnx/<name>.onnx.enc
    // and, with OpenVINO, <folder>/openvino/<name>.xml.enc and .bin.enc. The
    // contents are those of the generated model `contents` (by default the
    // model of that name). Returns the path of the file the build's backend
    // reads first (modelFileOf).
    std::string writeModel(const std::string& folder, const std::string& name,
                           const std::string& contents = {}) const;
    void writeAllModels(const std::string& folder) const;

    // Encrypts a plain ONNX file with the run's key into the files of a
    // networks folder for `name`, as writeModel does; with OpenVINO the IR
    // pair is converted from it by the runtime's converter first. Returns the
    // path of the file the build's backend reads first.
    std::string writeModelFile(const std::string& folder, const std::string& name,
                               const std::string& plainPath) const;

    // The encrypted file of a networks folder that the backend of this build
    // reads first for a network requesting OpenVINO: openvino/<name>.xml.enc
    // with OpenVINO, onnx/<name>.onnx.enc without.
    static std::string modelFileOf(const std::string& folder, const std::string& name);
    // The weights file of the IR pair (openvino/<name>.bin.enc); empty in a
    // build without OpenVINO.
    static std::string weightsFileOf(const std::string& folder, const std::string& name);
    // The files the library names in a message about a network's outputs:
    // "<xml.enc> and <bin.enc>" with OpenVINO, the ONNX file without.
    static std::string modelFilesOf(const std::string& folder, const std::string& name);
    // Whether the networks requesting OpenVINO run on it in this build.
    static constexpr bool kWithOpenVino =
#ifdef AN_WITH_OPENVINO
        true;
#else
        false;
#endif

    // The plain generated model of a name (in the build tree).
    static std::string plainModelPath(const std::string& name);
    // Its IR pair (openvino/<name>.xml, .bin in the build tree), for the five
    // networks in a build with OpenVINO.
    static std::string plainIrPath(const std::string& name, const std::string& extension);
    // Converts a plain ONNX file with the runtime's converter into
    // <outFolder>/<name>.xml and .bin; throws std::runtime_error with the
    // converter's message when it fails. Only in a build with OpenVINO.
    static void convertToIr(const std::string& onnxPath, const std::string& outFolder, const std::string& name);

    // The demo's four classifier networks (make_test_models.py --demo: three
    // cut out of the real detector's 80-class source `detectorSource`, and
    // the cargo stand-in) written into `folder` as plain <name>.onnx files.
    // They are made from the assets, so at run time, never in the
    // repository. Throws std::runtime_error with the generator's message
    // when they cannot be made.
    static void makeDemoClassifiers(const std::string& detectorSource, const std::string& folder);
    static const std::vector<std::string>& demoClassifierNames();

    TestModels(const TestModels&) = delete;
    TestModels& operator=(const TestModels&) = delete;

private:
    TestModels();

    TempDir dir_;
    std::string networksFolder_;
    std::string keyFile_;
    CryptoPP::SecByteBlock key_;
};

// The four classifiers of a networks folder, each opened as the code that
// asks it opens it (model name, input size, threshold, class index).
struct AnalyticClassifiers {
    // Input sides of the vehicle-type and cargo networks as the pipeline and
    // the lost-cargo analytic open them.
    static constexpr int kVehicleTypeInputSize = 128;
    static constexpr int kCargoInputSize = 80;

    // Throws what opening a network throws.
    explicit AnalyticClassifiers(const std::string& networksFolder);

    an::core::Classifier person;    // sterile area: 64 x 64, class 1 at 0.5
    an::core::Classifier vehicle;   // vehicle stop: 128 x 128, class 1 at 0.6
    an::core::CarClassifier types;  // vehicle-type vote: 128 x 128
    an::core::Classifier cargo;     // lost cargo: 80 x 80, class 1 at 0.5
};

// Reads a whole file; throws std::runtime_error when it cannot.
std::string readFileBytes(const std::string& path);
// Writes a whole file (replacing it); throws std::runtime_error when it cannot.
void writeFileBytes(const std::string& path, const std::string& bytes);

}  // namespace an::test
