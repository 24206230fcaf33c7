#pragma once

// Networks and their inference backends.
//
// A `Network` keeps the `NetworkSettings` of one model and owns the `Backend`
// that runs it. The factory `Network::createBackend` chooses the backend from
// the requested `BackendType`: OPENVINO and RKNN go to `VinoBackend`, which
// reads "openvino/<name>.xml.enc" and ".bin.enc"; OPENCV and every other value
// to `DnnBackend`, which reads "onnx/<name>.onnx.enc". A build without OpenVINO
// (AN_WITH_OPENVINO off) serves every request with `DnnBackend`, with a
// warning when another type was asked for.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/cuda.hpp>

#include "api/detail/core_aliases.h"

namespace an::core {

// Inference runtime of a network, stored as a 32-bit int.
enum BackendType : int32_t {
    RKNN = 0,
    OPENVINO = 1,
    OPENCV = 2,
};

// "RKNN", "OPENVINO", "OPENCV", or "NOT_DEFINED" for any other value.
std::string backendTypeToString(int type);

// Description of one model. Fields that nothing in the library reads are
// carried unchanged through every copy.
struct NetworkSettings {
    std::string networksFolderPath;        // root folder of the model files
    std::string networkName;               // model name: file names, logs, benchmark keys
    std::vector<std::string> inputNames;   // not read
    std::vector<std::string> outputNames;  // DnnBackend::forward: named outputs when not empty
    std::vector<int> extraList;            // not read
    int batchSize = 0;                     // not read
    int channels = 0;                      // channels the network expects (classifyImage)
    int inputWidth = 0;
    int inputHeight = 0;
    cv::Size inputSize;                    // not read
    cv::Size extraSize;                    // not read
    int extraCount = 0;                    // not read
    std::string extraName;                 // not read
    bool extraFlag = false;                // not read
    int extraValue = 0;                    // not read
    int backendType = OPENVINO;            // requested BackendType

    NetworkSettings() = default;
    NetworkSettings(std::string networksFolderPath, std::string networkName, std::vector<std::string> inputNames,
                    std::vector<std::string> outputNames, std::vector<int> extraList, int batchSize, int channels,
                    int inputWidth, int inputHeight, cv::Size inputSize, cv::Size extraSize, int extraCount,
                    std::string extraName, bool extraFlag, int extraValue, int backendType);
};

// The settings every owner of a network passes: no input or output names,
// {1}, batch 1, 3 channels, the input size W x H (also as both sizes), 1, an
// empty name, false, 0 and the requested backend (OPENVINO by default).
NetworkSettings makeNetworkSettings(std::string networksFolderPath, std::string networkName, int inputWidth,
                                    int inputHeight, int backendType = OPENVINO);

// A dimension of a model's declared input that the model leaves open.
inline constexpr int64_t kOpenDimension = -1;

// "[1,3,?,?]": dimensions as a model declares them, the open ones as "?".
std::string dimensionsText(const std::vector<int64_t>& dimensions);

// The input the owner of a network feeds it, in the order batch, channels,
// height, width: [1, channels, inputHeight, inputWidth]. A size the settings
// leave at 0 is kOpenDimension: nothing is known of it.
std::vector<int64_t> fedInput(const NetworkSettings& settings);

// Refuses a model of another number of inputs than one: the owners feed
// one. Throws std::runtime_error naming the network and `file`.
void checkOneInput(const NetworkSettings& settings, const std::string& file, std::size_t inputs);

// Refuses, before anything runs, a model whose declared input cannot take
// what its owner feeds it (fedInput): another number of dimensions, or a
// fixed dimension of another size (the height and width swapped, the
// channels last, a size far beyond the network's). Open dimensions pass
// here; each backend says what it does with them. Throws std::runtime_error
// naming the network and `file`.
void checkDeclaredInput(const NetworkSettings& settings, const std::string& file,
                        const std::vector<int64_t>& declared);

// Refuse a model that takes its input, or gives its output `index`, as
// other values than the 32-bit floats every owner feeds and reads. `type`
// names them as OpenVINO does ("u8", "f16", "i64"). Throw std::runtime_error
// naming the network and `file`.
void checkInputElementType(const NetworkSettings& settings, const std::string& file, const std::string& type);
void checkOutputElementType(const NetworkSettings& settings, const std::string& file, std::size_t index,
                            const std::string& type);

// An error text of an inference runtime on one line: each line is handed to
// `clean`, which returns what of it to keep (nothing, to drop it); what is
// kept is trimmed of white space and the lines are joined with "; ". "no
// reason given" when nothing is kept.
std::string reasonOnOneLine(const std::string& text, const std::function<std::string(std::string)>& clean);

// True the first time in the process that a warning of this `kind` is asked
// for about the model file `file`: what a network's failures point to is
// said once per model file, however many networks read it.
bool firstWarningOf(const char* kind, const std::string& file);

// Polymorphic base of the inference backends. A derived constructor either
// leaves the backend loaded (loaded_ true, type_ set) or throws.
class Backend {
public:
    virtual ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // Runs one inference on the input; fills the outputs.
    virtual void forward(const cv::Mat& input, std::vector<cv::Mat>& outputs) = 0;
    // Detection in one step, in the image's pixels. Not supported by the
    // backends of this build: throws std::runtime_error.
    virtual std::vector<Detection> yoloDetect(const cv::Mat& image);
    // Device-memory counterparts of forward. Not supported by the backends of
    // this build (no device support): throw std::runtime_error.
    virtual void forwardDevice(const cv::cuda::GpuMat& input, std::vector<cv::cuda::GpuMat>& outputs);
    virtual void forwardDeviceUnsafeOutput(const cv::cuda::GpuMat& input, std::vector<cv::cuda::GpuMat>& outputs);

    // The model file the backend reads (the first, when it reads two), for
    // messages that name it.
    virtual std::string modelFile() const = 0;
    // Every file the model is read from, for messages about what it computes
    // (its outputs), which its weights decide as much as its description:
    // "<description> and <weights>" for a model of two files, else modelFile.
    virtual std::string modelFiles() const { return modelFile(); }

    bool isLoaded() const { return loaded_; }
    int getType() const { return type_; }
    const NetworkSettings& settings() const { return settings_; }

protected:
    Backend() = default;
    explicit Backend(NetworkSettings settings) : settings_(std::move(settings)) {}

    bool loaded_ = false;
    int type_ = -1;  // the BackendType the backend serves, set once loaded
    NetworkSettings settings_;
};

// A loaded model with its backend; the base of the detector and the
// classifiers. Used by one thread (its owner's) after construction.
class Network {
public:
    // Opens the network (createBackend) and logs "Successfully Opened Network
    // <name>" at info level on the default logger. Errors of the backend
    // (missing or undecryptable model file, unreadable model) pass through.
    explicit Network(NetworkSettings settings);
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // Stores the settings and makes the backend for their backendType,
    // replacing any earlier one. Logs a warning when the backend made is not
    // of the requested type; throws std::runtime_error "Model: <name> not
    // loaded" (also logged) when the backend does not report loaded.
    void createBackend(NetworkSettings settings);

    // The backend when it exists and is loaded; otherwise throws
    // std::runtime_error "Backend not loaded!".
    std::shared_ptr<Backend> loadedBackend() const;

    void forward(const cv::Mat& input, std::vector<cv::Mat>& outputs);
    std::vector<Detection> yoloDetect(const cv::Mat& image);
    // getType of the backend; throws "Backend not loaded!" when there is none.
    int backendType() const;

    // Class probabilities of an 8-bit BGR or gray image crop: the crop is
    // adapted to the network's channels, turned into a blob of the input size
    // (values / 255, red and blue swapped when asked), run, and the first
    // output becomes the probabilities (normalised with softmax unless they
    // already sum to 1 within 0.01). Returns the index of the first largest
    // probability. Throws std::runtime_error when the network gives no output
    // values, or values that are not finite (NaN or infinite; the first time
    // with a warning, see finiteOutput); errors of the image library pass
    // through. (Defined with the classifiers, classifier.cpp.)
    int classifyImage(const cv::Mat& image, std::vector<float>& probabilities, bool swapRB);

    const NetworkSettings& settings() const { return settings_; }

    // True when every value of `output`, the output the owner reads of the
    // network's run on `blank` (what the owner fed it when it opened the
    // network, as "a blank crop"), is finite. Such values are no refusal: a
    // model that divides its input by its range (a per-image contrast
    // stretch) gives 0 / 0 on an all-zero input and works on real ones, and
    // damaged weights show on real inputs too, where finiteOutput fails them.
    // The first time in the process for the network's model file a warning
    // says so, naming the network and its files, with `consequence` (what
    // the owner does with an input on which it happens in the run).
    bool finiteBlankOutput(const cv::Mat& output, const char* blank, const char* consequence);

protected:
    // For owners that open the network themselves through createBackend.
    Network() = default;

    // True the first time in the process that a warning of this `kind` is
    // asked for about the network's model file (which the two detectors of a
    // stream, and every stream, share): such warnings are said once.
    bool firstWarning(const char* kind) const { return firstWarningOf(kind, loadedBackend()->modelFile()); }

    // True when every value of `output`, an output of this network on one
    // input, is finite. A network may give NaN or infinite values on real
    // images (damaged weights, a model that overflows, one that divides by
    // its input's range on a uniform image): the owner then treats the input
    // as failed. The first time in the process for the network's model file
    // a warning says so, naming the network and its files, with
    // `consequence` (what the owner does with such an input); later ones are
    // only counted by the owner.
    bool finiteOutput(const cv::Mat& output, const char* consequence);

    NetworkSettings settings_;
    std::shared_ptr<Backend> backend_;
};

}  // namespace an::core
