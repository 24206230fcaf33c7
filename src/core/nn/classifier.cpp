/*
 * Runs image classifiers on crops and counts their results. When either kind of network is opened,
 * it is run once on a blank crop and rejected unless its first output holds one value per class.
 * On each crop, classifyImage fits the crop to the network's channel count, runs the network,
 * checks that the output is finite, turns it into probabilities if it does not already sum to 1,
 * and returns the most probable index. Classifier tests one class against a threshold, and
 * CarClassifier maps that index to a vehicle category. countedClassification wraps each call,
 * counts crops and failures under the network's name, and warns once per model file.
 */
#include "src/core/nn/classifier.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include "benchmark/qbenchmark.h"

namespace an::core {

namespace {

// What becomes of a crop on which a classifier's output is not finite.
constexpr const char* kFailedCrop =
    "Each crop on which it does fails its classification: the crop counts as not confirmed, and as a failed "
    "classification in the stream's figures";

// "[1, 23] CV_32FC1": the shape and element type of a matrix, for messages.
std::string describeShape(const cv::Mat& mat) {
    std::string text = "[";
    // Example output: "[1, 23, 1, 1] CV_32FC1".
    for (int i = 0; i < mat.dims; ++i) text += (i > 0 ? ", " : "") + std::to_string(mat.size[i]);
    return text + "] " + cv::typeToString(mat.type());
}

// Runs a freshly opened classifier network once on a blank crop of its input
// size and checks that its first output, the one classifyImage reads, holds
// one value per class: shape [1, K] (trailing dimensions of 1 allowed) with K
// == expectedClasses, or K > minClassIndex when expectedClasses is 0. A
// detector in a classifier's place fails here instead of on every crop later.
// Values that are not finite there only give a warning (finiteBlankOutput);
// other outputs are not looked at.
void checkClassifierShape(Network& network, int expectedClasses, int minClassIndex) {
    const NetworkSettings& settings = network.settings();
    const std::string expected = expectedClasses > 0 ? "N = " + std::to_string(expectedClasses)
                                                     : "N > " + std::to_string(minClassIndex);
    std::string problem;
    cv::Mat read;  // the output classifyImage reads, once its shape passed
    try {
        // The blank crop has the network's own input size and channel count, so no resizing or
        // colour conversion takes part in this check.
        const cv::Mat blank = cv::Mat::zeros(settings.inputHeight, settings.inputWidth,
                                             settings.channels == 1 ? CV_8UC1 : CV_8UC3);
        std::vector<cv::Mat> outputs;
        network.loadedBackend()->forward(
            cv::dnn::blobFromImage(blank, static_cast<double>(1.f / 255.f), blank.size(), cv::Scalar(), false,
                                   false, CV_32F),
            outputs);
        if (outputs.empty() || outputs.front().empty()) {
            problem = "it gave no output";
        } else {
            const cv::Mat& output = outputs.front();
            // Example: [1, 23] and [1, 23, 1, 1] pass with 23 classes, while [1, 84, 8400] fails
            // because a trailing size is not 1.
            bool perClass = output.dims >= 2 && output.size[0] == 1;
            for (int i = 2; i < output.dims; ++i) perClass = perClass && output.size[i] == 1;
            const int classes = perClass ? output.size[1] : 0;
            // For a Classifier with class index 3, at least 4 values are needed. For
            // CarClassifier, exactly 23 are needed.
            if (!perClass || (expectedClasses > 0 ? classes != expectedClasses : classes <= minClassIndex)) {
                problem = "it gave an output of " + describeShape(output);
            } else {
                read = output;
            }
        }
    } catch (const std::exception& e) {
        problem = e.what();
    }
    if (!problem.empty()) {
        throw std::runtime_error(fmt::format(
            "Model {} ({}) cannot serve as a classifier here: it must take a {} x {} x {} input and give [1, N] "
            "class values with {}; {}",
            settings.networkName, network.loadedBackend()->modelFile(), settings.channels, settings.inputHeight,
            settings.inputWidth, expected, problem));
    }
    network.finiteBlankOutput(read, "a blank crop", kFailedCrop);
}

}  // namespace

bool countedClassification(const Network& network, Metainfo& results, const std::function<void()>& classify) {
    // operator[] creates a zeroed entry the first time a network name is seen.
    CropClassifications& counts = results.classifications_[network.settings().networkName];
    ++counts.crops;
    std::string error;
    try {
        classify();
        return true;
    } catch (const NonFiniteCropOutput&) {
        // Network::finiteOutput has said it, once.
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    ++counts.failed;
    // Error is left empty only by NonFiniteCropOutput, whose warning has already been given, so no
    // second warning is logged.
    if (error.empty()) return false;
    // A network without a loaded backend ("Backend not loaded!") is named by
    // its name alone.
    std::string file = network.settings().networkName;
    std::string files = "no model loaded";
    // If no backend is loaded, the lookup throws and the fallbacks above name the network instead.
    try {
        const std::shared_ptr<Backend> backend = network.loadedBackend();
        file = backend->modelFile();
        files = backend->modelFiles();
    } catch (const std::exception&) {
    }
    // Keyed by model file, so each file's failures are logged once in the process.
    if (firstWarningOf("crop error", file)) {
        spdlog::default_logger()->warn(
            "Network {} ({}) failed to classify a crop: {}. Each crop on which it fails counts as not confirmed, and "
            "as a failed classification in the stream's figures; this is said once",
            network.settings().networkName, files, error);
    }
    return false;
}

int vehicleCategoryOfClass(int vehicleClass) {
    // First class of each category 0..7; classes 0..22 have one.
    static constexpr int kFirstClass[] = {0, 2, 4, 8, 13, 15, 17, 20, kVehicleClassCount};
    if (vehicleClass < 0 || vehicleClass >= kVehicleClassCount) {
        return kNoVehicleCategory;
    }
    int category = 0;
    while (vehicleClass >= kFirstClass[category + 1]) ++category;
    return category;
}

void softmax(std::vector<float>& values) {
    if (values.empty()) return;
    // Subtracting the maximum keeps every exponent at or below 0, so exp cannot overflow.
    const float maximum = *std::max_element(values.begin(), values.end());
    float sum = 0.f;
    for (float& v : values) {
        v = std::exp(v - maximum);
        sum += v;
    }
    // The largest value contributes exp(0) = 1, so the sum is at least 1.
    for (float& v : values) v /= sum;
}

int Network::classifyImage(const cv::Mat& image, std::vector<float>& probabilities, bool swapRB) {
    QBenchmark::BenchmarkScope scope(settings_.networkName);
    const cv::Size inputSize(settings_.inputWidth, settings_.inputHeight);

    // When the channel counts already match, the crop is used as is, and blobFromImage does the
    // resizing.
    cv::Mat adapted = image;
    // Resizing comes before the colour conversion so that the conversion only touches a
    // network-sized image. blobFromImage's own resize then has nothing left to do.
    if (image.channels() == 3 && settings_.channels == 1) {
        cv::Mat resized;
        cv::resize(image, resized, inputSize, 0, 0, cv::INTER_LINEAR);
        cv::cvtColor(resized, adapted, cv::COLOR_BGR2GRAY);
    } else if (image.channels() == 1 && settings_.channels == 3) {
        cv::Mat resized;
        cv::resize(image, resized, inputSize, 0, 0, cv::INTER_LINEAR);
        cv::cvtColor(resized, adapted, cv::COLOR_GRAY2BGR);
    }
    // Pixels are scaled to 0..1 with no mean subtracted and no cropping. swapRB is left to the
    // caller.
    const cv::Mat blob = cv::dnn::blobFromImage(adapted, static_cast<double>(1.f / 255.f), inputSize,
                                                cv::Scalar(), swapRB, false, CV_32F);

    std::vector<cv::Mat> outputs;
    loadedBackend()->forward(blob, outputs);
    if (outputs.empty() || outputs.front().empty()) {
        throw std::runtime_error(fmt::format("Network {} gave no output values", settings_.networkName));
    }
    cv::Mat first = outputs.front();
    if (!finiteOutput(first, kFailedCrop)) {
        throw NonFiniteCropOutput(
            fmt::format("Network {} ({}): its output on this crop is not finite (NaN or infinite)",
                        settings_.networkName, loadedBackend()->modelFiles()));
    }
    // A continuous CV_32F matrix lets the output be read below as one flat float array.
    if (first.depth() != CV_32F) {
        first.convertTo(first, CV_32F);
    } else if (!first.isContinuous()) {
        first = first.clone();
    }
    const float* values = first.ptr<float>();
    // Every value of the first output is taken in order. Example: [1, 23] gives 23 values.
    probabilities.assign(values, values + first.total() * first.channels());

    float sum = 0.f;
    for (float v : probabilities) sum += v;
    // Outputs that already sum to within 0.01 of 1 are kept, e.g. 0.995. Any other sum, such as
    // logits adding up to 3.2, is passed through softmax.
    if (static_cast<double>(std::abs(sum - 1.f)) > 0.01) {
        softmax(probabilities);
    }
    // On a tie, max_element returns the first, so the lowest index wins.
    return static_cast<int>(std::max_element(probabilities.begin(), probabilities.end()) - probabilities.begin());
}

Classifier::Classifier(NetworkSettings settings, float threshold, int classIndex)
    : Network(std::move(settings)), classIndex_(classIndex), threshold_(threshold) {
    // Only the lower bound is checked here. The upper bound comes from the shape check, which
    // requires more values than the class index.
    if (classIndex_ < 0) {
        throw std::runtime_error(
            fmt::format("Classifier {}: class index {} is out of range", settings_.networkName, classIndex_));
    }
    // An expected count of 0 means any number of classes greater than classIndex_ is accepted.
    checkClassifierShape(*this, 0, classIndex_);
}

bool Classifier::classify(const cv::Mat& image, float* probability, bool swapRB) {
    std::vector<float> probabilities;
    classifyImage(image, probabilities, swapRB);
    // The check is repeated against this crop's output, so an index beyond its values throws
    // instead of reading past the vector.
    if (classIndex_ < 0 || static_cast<std::size_t>(classIndex_) >= probabilities.size()) {
        throw std::runtime_error(fmt::format("Classifier {}: class index {} is out of range, the network gives {} values",
                                             settings_.networkName, classIndex_, probabilities.size()));
    }
    const float p = probabilities[static_cast<std::size_t>(classIndex_)];
    if (probability != nullptr) {
        *probability = p;
    }
    // The threshold is inclusive: a probability equal to the threshold confirms the crop.
    return p >= threshold_;
}

CarClassifier::CarClassifier(NetworkSettings settings) : Network(std::move(settings)) {
    // Exactly 23 values are required. The minimum class index of 0 plays no part once a count is
    // given.
    checkClassifierShape(*this, kVehicleClassCount, 0);
}

CarClassResult CarClassifier::classify(const cv::Mat& image, std::vector<float>& probabilities, bool swapRB) {
    if (image.empty()) {
        return CarClassResult{};
    }
    const int k = classifyImage(image, probabilities, swapRB);
    // The shape check ensures k lies within 0..22, which vehicleCategoryOfClass maps to 0..7.
    return CarClassResult{vehicleCategoryOfClass(k), k};
}

}  // namespace an::core
