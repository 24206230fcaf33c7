#pragma once

// The object detector: a single-stage YOLO-type network that finds road users
// in a frame and appends them to the frame's results as `Detection` records in
// frame pixels.
//
// One detection runs in three steps:
//   prepare      the frame is scaled to the network's input size in its own
//                pixel format, and only then turned into an 8-bit RGB image
//                (so the colour conversion touches 768 x 448 pixels only);
//   infer        the RGB image goes to the backend (as a float blob on the
//                OpenCV DNN backend);
//   postprocess  the output [1, 4 + nc, N] (N candidates: centre x, centre y,
//                width, height in network-input pixels, then nc class scores)
//                is decoded into detections, which are then merged where they
//                overlap.
//
// A detector is used by one thread at a time (its detector stage).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "api/detail/core_aliases.h"
#include "src/core/nn/network.h"

namespace an::core {

class FrameCore;

// The network type every detector of the library uses: YOLO output, input
// prepared from the frame as 8-bit RGB. Type 1 is decoded the same way; type
// 3 has no decoding (detect throws std::logic_error "No postproc defined for
// this network type" after inference); any other type runs the network and
// finds nothing.
inline constexpr int kYoloNetworkType = 2;

// Object class of a network class index. The detector named exactly
// "FireDetector" maps 0 to Smoke and 1 to Fire; every other name maps 0 to
// Person, 1 to Car, 2 to Motorcycle, 3 to Bicycle and 4 to Animal. An index
// without an entry gives None (8).
int remapClassId(int index, const std::string& detectorName);

// Drawing colour of an object class (blue, green, red; fourth value 0).
cv::Scalar objectClassColor(int classId);

class Detector : public Network {
public:
    // Network input size of the detector.
    static constexpr int kInputWidth = 768;
    static constexpr int kInputHeight = 448;
    // Score a candidate of class Animal must exceed, whatever the detector's
    // own threshold.
    static constexpr double kAnimalThreshold = 0.7;
    // Smallest width and height, in frame pixels, of a detection that is kept.
    static constexpr int kMinBoxSize = 5;

    // Opens the network `networkName` below `networksFolderPath` at 768 x 448
    // (backend requested: OPENVINO; the backend refuses a declared input of
    // another shape) and runs it once on a blank input to check, for the
    // types decoded as YOLO, that its first output is one the detector
    // decodes: [1, 4 + classes, candidates] with more candidates than rows.
    // Other outputs are not read. Values that are not finite in the first
    // output give a warning, not a refusal (Network::finiteBlankOutput).
    // Every network type is accepted; what each one decodes is said at
    // kYoloNetworkType. Throws std::runtime_error naming the model and its
    // file for a network that fails the check; errors of the model file and
    // of the backend pass through. `detectorOption` and
    // `classThresholds` are kept but not consulted: candidates are judged by
    // `confThreshold` (and the Animal threshold).
    Detector(const std::string& networksFolderPath, const std::string& networkName, int networkType,
             int detectorOption, float confThreshold, std::string detectorName,
             std::map<int, float> classThresholds);
    ~Detector();

    // Runs the detector on a frame picked for inference (labeled_ set) and
    // appends what it finds to the frame's detections, after any records
    // already there. The input is prepared from the frame whatever the
    // network type, so no type infers from an empty or stale input.
    // `Metainfo::detected_` is set only when the inference and the decoding
    // succeeded; it is cleared first, so a frame that is not
    // labelled, has no main-memory image, or whose inference fails carries
    // false. Failures (frame conversion, backend, image library, malformed
    // network output) pass to the caller with nothing appended. An output
    // that holds values that are not finite (NaN or infinite) fails the
    // frame the same way, without an exception: the first such frame of the
    // detector logs a warning naming the network and its file. A null frame
    // does nothing.
    void detect(const std::shared_ptr<FrameCore>& frame);

    // Fills input_ with the frame's main-memory image scaled to the network
    // input size and converted to 8-bit RGB.
    void get_input_tensor(FrameCore& frame);

    // Decodes the network outputs of a frame (the frame gives size, number
    // and time) as the network type asks: types 1 and 2 with postprocYolo,
    // type 3 throws std::logic_error "No postproc defined for this network
    // type", any other type gives an empty list. postprocYolo throws
    // std::runtime_error when the first output is not a 32-bit float matrix
    // of shape [1, 4 + nc, N] with nc >= 1. Class scores are read as
    // probabilities: a frame whose scores lie clearly outside 0 to 1 (logits,
    // scaled scores) logs a warning naming the network and its files, the
    // first time in the process for its model file; the detections are
    // decoded from the scores as they are all the same.
    std::vector<Detection> postproc(const FrameCore& frame, const std::vector<cv::Mat>& outputs);
    std::vector<Detection> postprocYolo(const FrameCore& frame, const std::vector<cv::Mat>& outputs);

    // Merges overlapping detections in place: two records are duplicates
    // when twice the intersection of their boxes (rounded to integers, halves
    // to even) exceeds half the sum of their areas, whatever their classes;
    // the one with the higher score (the later one on a tie) takes the earlier
    // slot and the later slot is removed. Repeats until nothing merges.
    static void removeDuplicates(std::vector<Detection>& detections);

    // Frames detect ran inference on.
    uint64_t inferredFrames() const { return inferredFrames_; }
    // The last prepared network input: 8-bit RGB, 448 rows x 768 columns.
    const cv::Mat& input() const { return input_; }
    const std::string& detectorName() const { return detectorName_; }
    float confThreshold() const { return confThreshold_; }
    int networkType() const { return networkType_; }

private:
    // Runs the network on a blank input of its size and checks its first
    // output; std::runtime_error naming the model and its file when it fails.
    void checkNetworkShape();

    // The warning of postprocYolo for the class scores of a frame, the
    // lowest and highest of its decoded candidates, when they lie clearly
    // outside 0 to 1.
    void warnOfScoresBeyondProbabilities(const FrameCore& frame, float lowest, float highest);

    // False when the output to decode holds values that are not finite (the
    // first time, with the warning of Network::finiteOutput).
    bool decodable(const std::vector<cv::Mat>& outputs);

    // Boxes of a backend that detects in one step, given in input_ pixels,
    // scaled to the frame and clipped; records smaller than 5 pixels go.
    std::vector<Detection> rescaleToFrame(const FrameCore& frame, std::vector<Detection> raw) const;

    int detectorOption_;
    std::map<int, float> classThresholds_;
    int networkType_;
    std::string detectorName_;
    float confThreshold_;
    uint64_t inferredFrames_ = 0;
    int inputWidth_ = kInputWidth;
    int inputHeight_ = kInputHeight;
    cv::Mat input_;
};

}  // namespace an::core
