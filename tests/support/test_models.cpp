/*
 * Prepares encrypted copies of the test neural-network models and the key that decrypts them, once
 * per test process. The singleton's constructor draws a random key, encrypts every model of the
 * list into a temporary networks folder and writes the key as lowercase hex into a file that only
 * the owner can read. It then points the key-file environment variable at that file, so code under
 * test that reads the variable decrypts with the same key. Path helpers pick the encrypted ONNX
 * files, or the OpenVINO XML and weights when the build has OpenVINO, and Python scripts convert
 * models and make the demo classifiers.
 */
#include "test_models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <cryptopp/hex.h>
#include <cryptopp/osrng.h>

#include "run_program.h"
#include "src/core/modules/sterile_area/sterile_area_analytic.h"
#include "src/core/modules/vehicle_stop/vehicle_stop_analytic.h"
#include "src/core/nn/model_file.h"
#include "src/core/pipeline/analytic_factory.h"
#include "src/core/pipeline/analytics_pipeline_controller.h"

namespace an::test {

// A function-local static, built on the first call and shared after that.
const std::vector<TestModelInfo>& TestModels::all() {
    static const std::vector<TestModelInfo> models = {
        {kDetector, 768, 448, 9},
        {kVehicleType, 128, 128, 23},
        {kPerson, 64, 64, 2},
        {kCargo, 80, 80, 2},
        {kVehicleBackground, 128, 128, 2},
    };
    return models;
}

// The first call runs the constructor, with its files and environment change; every later call
// returns the same object.
TestModels& TestModels::get() {
    static TestModels models;
    return models;
}

// The key has the model-file key size and is drawn fresh in each process.
TestModels::TestModels() : key_(an::core::kModelKeySize) {
    CryptoPP::AutoSeededRandomPool rng;
    rng.GenerateBlock(key_, key_.size());

    networksFolder_ = dir_.file("networks");
    keyFile_ = dir_.file("model.key");
    // The models are encrypted before the key file exists, and the environment variable is set
    // last.
    writeAllModels(networksFolder_);

    // O_EXCL refuses a file that is already there, and O_CLOEXEC keeps the descriptor from passing
    // into programs started by runProgram.
    const int fd = ::open(keyFile_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create the test key file " + keyFile_);
    const std::string text = keyHex() + "\n";
    // A partial write counts as a failure; the descriptor is still closed before throwing.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::fchmod(fd, 0600);
    ::close(fd);
    if (!written) throw std::runtime_error("cannot write the test key file " + keyFile_);
    ::setenv(an::core::kModelKeyFileVariable, keyFile_.c_str(), 1);
}

std::string TestModels::keyHex() const {
    std::string hex;
    // false asks for lowercase hex; the encoder takes ownership of the sink it is given, and
    // MessageEnd flushes it into hex.
    CryptoPP::HexEncoder encoder(new CryptoPP::StringSink(hex), false);
    encoder.Put(key_, key_.size());
    encoder.MessageEnd();
    return hex;
}

std::string TestModels::plainModelPath(const std::string& name) {
    return std::string(AN_TEST_MODELS_DIR) + "/" + name + ".onnx";
}

const std::vector<std::string>& TestModels::demoClassifierNames() {
    static const std::vector<std::string> names = {kPerson, kVehicleBackground, kVehicleType, kCargo};
    return names;
}

void TestModels::makeDemoClassifiers(const std::string& detectorSource, const std::string& folder) {
    // Runs the script with the project's Python in demo mode, with the detector source and the
    // output folder.
    const ProgramResult result = runProgram({AN_DEBIAN_PYTHON, sourceDir() + "/tests/support/make_test_models.py",
                                             folder, "--demo", detectorSource});
    // An error ending by signal or by non-zero status shows the script's stderr, or a fixed
    // message when stderr is empty.
    if (result.signal != 0 || result.exitCode != 0) {
        throw std::runtime_error("the demo's classifiers were not made: " +
                                 (result.err.empty() ? "make_test_models.py failed" : result.err));
    }
    // A zero exit status alone is not taken as proof: every demo classifier must exist as a
    // regular file.
    for (const std::string& name : demoClassifierNames()) {
        if (!std::filesystem::is_regular_file(folder + "/" + name + ".onnx")) {
            throw std::runtime_error("the demo's classifier " + name + " was not written into " + folder);
        }
    }
}

std::string TestModels::plainIrPath(const std::string& name, const std::string& extension) {
    return std::string(AN_TEST_MODELS_DIR) + "/openvino/" + name + extension;
}

std::string TestModels::modelFileOf(const std::string& folder, const std::string& name) {
    // The file the build loads: the encrypted XML with OpenVINO, the encrypted ONNX without it.
    return kWithOpenVino ? folder + "/openvino/" + name + ".xml.enc" : folder + "/onnx/" + name + ".onnx.enc";
}

std::string TestModels::weightsFileOf(const std::string& folder, const std::string& name) {
    // Without OpenVINO there is no weights file, and the result is empty.
    return kWithOpenVino ? folder + "/openvino/" + name + ".bin.enc" : std::string();
}

// Text naming both files, for messages.
std::string TestModels::modelFilesOf(const std::string& folder, const std::string& name) {
    return kWithOpenVino ? modelFileOf(folder, name) + " and " + weightsFileOf(folder, name) : modelFileOf(folder, name);
}

void TestModels::convertToIr(const std::string& onnxPath, const std::string& outFolder, const std::string& name) {
#ifdef AN_WITH_OPENVINO
    // The script receives the converter path, the output folder and "onnxPath=name", which gives
    // the name of the files it writes.
    const ProgramResult result = runProgram({AN_DEBIAN_PYTHON, sourceDir() + "/tests/support/convert_models.py", AN_OVC,
                                             outFolder, onnxPath + "=" + name});
    if (result.signal != 0 || result.exitCode != 0) {
        throw std::runtime_error("the converter did not convert " + onnxPath + ": " + result.out + result.err);
    }
#else
    // Reaching this call in a build without OpenVINO throws logic_error.
    throw std::logic_error("convertToIr of " + onnxPath + " (" + outFolder + ", " + name +
                           "): this build has no OpenVINO");
#endif
}

namespace {

void encryptInto(const std::string& plainPath, const std::string& path, const CryptoPP::SecByteBlock& key) {
    // Creates missing folders on the way and encrypts the whole file at once.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeFileBytes(path, an::core::encodeStr(readFileBytes(plainPath), key));
}

}  // namespace

std::string TestModels::writeModel(const std::string& folder, const std::string& name,
                                   const std::string& contents) const {
    // With empty contents the model file named `name` is used; otherwise the files of `contents`
    // are stored under `name`.
    const std::string model = contents.empty() ? name : contents;
    // The encrypted ONNX is written in every build; with OpenVINO the XML and weights are added.
    encryptInto(plainModelPath(model), folder + "/onnx/" + name + ".onnx.enc", key_);
    if (kWithOpenVino) {
        encryptInto(plainIrPath(model, ".xml"), modelFileOf(folder, name), key_);
        encryptInto(plainIrPath(model, ".bin"), weightsFileOf(folder, name), key_);
    }
    return modelFileOf(folder, name);
}

std::string TestModels::writeModelFile(const std::string& folder, const std::string& name,
                                       const std::string& plainPath) const {
    // Unlike writeModel, this takes any ONNX file; with OpenVINO its IR is made on the fly in a
    // temporary folder.
    encryptInto(plainPath, folder + "/onnx/" + name + ".onnx.enc", key_);
    if (kWithOpenVino) {
        TempDir ir;
        convertToIr(plainPath, ir.path(), name);
        encryptInto(ir.file(name + ".xml"), modelFileOf(folder, name), key_);
        encryptInto(ir.file(name + ".bin"), weightsFileOf(folder, name), key_);
    }
    return modelFileOf(folder, name);
}

void TestModels::writeAllModels(const std::string& folder) const {
    // Writes each model of all() under its own name.
    for (const auto& model : all()) writeModel(folder, model.name);
}

// Builds each classifier's network settings from the networks folder with the input sizes,
// thresholds and class indices of the analytic that uses it; the vehicle-type settings have no
// threshold or index.
AnalyticClassifiers::AnalyticClassifiers(const std::string& networksFolder)
    : person(an::core::makeNetworkSettings(networksFolder, an::core::kSterileAreaModelName,
                                           an::core::SterileAreaAnalytic::kPersonInputSize,
                                           an::core::SterileAreaAnalytic::kPersonInputSize),
             an::core::SterileAreaAnalytic::kPersonThreshold, an::core::SterileAreaAnalytic::kPersonClassIndex),
      vehicle(an::core::makeNetworkSettings(networksFolder, an::core::kVehicleStopModelName,
                                            an::core::VehicleStopAnalytic::kClassifierInputSize,
                                            an::core::VehicleStopAnalytic::kClassifierInputSize),
              an::core::VehicleStopAnalytic::kClassifierThreshold, an::core::VehicleStopAnalytic::kVehicleClassIndex),
      types(an::core::makeNetworkSettings(networksFolder, an::core::AnalyticsPipelineController::kVehicleTypeModelName,
                                          kVehicleTypeInputSize, kVehicleTypeInputSize)),
      cargo(an::core::makeNetworkSettings(networksFolder, an::core::kLostCargoModelName, kCargoInputSize,
                                          kCargoInputSize),
            0.5f, 1) {}

std::string readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::ostringstream out;
    out << in.rdbuf();
    // An end-of-file state alone is not an error, so an empty file gives an empty string.
    if (!in && !in.eof()) throw std::runtime_error("cannot read " + path);
    return out.str();
}

void writeFileBytes(const std::string& path, const std::string& bytes) {
    // Replaces any earlier contents.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checked after close, so an error that shows up while flushing also throws.
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace an::test
