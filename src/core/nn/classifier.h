#pragma once

// Image classifiers: `Classifier` answers whether a crop shows one class,
// `CarClassifier` gives the vehicle class and category of a vehicle crop.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>

#include "src/core/frame/frame_core.h"
#include "src/core/nn/network.h"

namespace an::core {

// Number of vehicle classes of the vehicle-type network (0 to 22).
inline constexpr int kVehicleClassCount = 23;
// Category of a vehicle class without one, and the class of no vehicle.
inline constexpr int32_t kNoVehicleCategory = 8;
inline constexpr int32_t kNoVehicleClass = 100;

// Vehicle category (0 to 7) of a vehicle class; 8 for a value outside 0..22.
int vehicleCategoryOfClass(int vehicleClass);

// Turns scores into probabilities in place: exponentials of the values less
// their maximum, divided by their sum. Empty input stays empty.
void softmax(std::vector<float>& values);

// What Network::classifyImage throws for a crop on which the network's output
// is not finite (NaN or infinite); Network::finiteOutput has warned of it.
class NonFiniteCropOutput : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One classification of a crop, made while the frame whose results are
// `results` is processed: runs `classify` (the call of the network's classify
// on the crop) and counts the crop for the network (by its name) in
// results.classifications_. When the call throws, the crop is counted as
// failed too and false is returned: the caller takes the crop as not
// confirmed, as it takes one too small to classify, and everything else on
// the frame goes on. A failure is logged once per model file in the process:
// an output that is not finite by Network::finiteOutput's warning, any other
// error by a warning that names the network, its files and the error.
// Every owner of a classifier asks it through this function.
bool countedClassification(const Network& network, Metainfo& results, const std::function<void()>& classify);

// Result of CarClassifier::classify.
struct CarClassResult {
    int32_t category = kNoVehicleCategory;  // 0 to 7; 8 for none
    int32_t vehicleClass = kNoVehicleClass; // the network's class index; 100 for none
};

// A network that tells whether a crop shows one class: the probability of
// class `classIndex` reaches `threshold`.
class Classifier : public Network {
public:
    // Opens the network and runs it once on a blank crop of its input size:
    // std::runtime_error naming the model and its file when it does not take
    // that input or its first output does not give one value per class ([1,
    // classes], classes > classIndex), and for a negative class index. Values
    // that are not finite there give a warning only
    // (Network::finiteBlankOutput).
    Classifier(NetworkSettings settings, float threshold, int classIndex);

    // True when the probability of the class is at least the threshold; the
    // probability is stored through `probability` when it is not null. Throws
    // std::runtime_error when the network gives no value for the class index.
    bool classify(const cv::Mat& image, float* probability, bool swapRB);

    int classIndex() const { return classIndex_; }
    float threshold() const { return threshold_; }

private:
    int classIndex_;
    float threshold_;
};

// The vehicle-type network.
class CarClassifier : public Network {
public:
    // Opens the network and runs it once on a blank crop of its input size:
    // std::runtime_error naming the model and its file when it does not take
    // that input or its first output does not give the 23 vehicle-class
    // values ([1, 23]). Values that are not finite there give a warning only
    // (Network::finiteBlankOutput).
    explicit CarClassifier(NetworkSettings settings);

    // Vehicle class (the most probable class index) and its category. An
    // empty image gives category 8 and class 100 without inference and leaves
    // `probabilities` untouched; otherwise `probabilities` is replaced by one
    // value per network output value.
    CarClassResult classify(const cv::Mat& image, std::vector<float>& probabilities, bool swapRB);
};

}  // namespace an::core
