#include "src/core/nn/detector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "benchmark/qbenchmark.h"
#include "common/rounding.h"
#include "src/core/frame/frame_core.h"
#include "src/core/frame/imgproc/imgproc.h"
#include "src/core/frame/mat_core.h"

namespace an::core {

namespace {

// An integer box (values already truncated, carried as doubles so that no
// finite network value can overflow) clipped to (0, 0, cols - 1, rows - 1),
// one pixel narrower and lower than the frame; (0, 0, 0, 0) when nothing of
// it lies inside.
cv::Rect2f clipToFrame(double x, double y, double width, double height, int cols, int rows) {
    if (!(width > 0) || !(height > 0)) {
        return cv::Rect2f();
    }
    const double left = std::max(x, 0.0);
    const double top = std::max(y, 0.0);
    const double right = std::min(x + width, static_cast<double>(cols) - 1);
    const double bottom = std::min(y + height, static_cast<double>(rows) - 1);
    if (!(right > left) || !(bottom > top)) {
        return cv::Rect2f();
    }
    return cv::Rect2f(static_cast<float>(left), static_cast<float>(top), static_cast<float>(right - left),
                      static_cast<float>(bottom - top));
}

std::string describeMat(const cv::Mat& mat) {
    std::string shape = "[";
    for (int i = 0; i < mat.dims; ++i) {
        if (i > 0) shape += ", ";
        shape += std::to_string(mat.size[i]);
    }
    shape += "]";
    return shape + " " + cv::typeToString(mat.type());
}

// The first network output as a continuous 32-bit float matrix [1, 4 + nc, N]
// with nc >= 1; std::runtime_error for anything else.
cv::Mat checkedYoloOutput(const std::vector<cv::Mat>& outputs) {
    if (outputs.empty()) {
        throw std::runtime_error("Detector: the network gave no output");
    }
    const cv::Mat& output = outputs.front();
    if (output.dims != 3 || output.size[0] != 1 || output.size[1] <= 4 || output.type() != CV_32FC1) {
        throw std::runtime_error(fmt::format(
            "Detector: unexpected network output {}, expected 32-bit float [1, 4 + classes, candidates]",
            describeMat(output)));
    }
    return output.isContinuous() ? output : output.clone();
}

// Integer box of a detection for the overlap test: every value rounded to
// the nearest integer, halves to even. The values are limited to +-2^30 and
// widened, so that areas and the sums below cannot overflow; real boxes are
// far smaller.
struct IntBox {
    int64_t x, y, width, height;
};

int64_t roundedCoordinate(float value) {
    constexpr int64_t kLimit = int64_t{1} << 30;
    return std::clamp<int64_t>(roundHalfToEvenInt(value), -kLimit, kLimit);
}

IntBox toIntBox(const cv::Rect2f& box) {
    return {roundedCoordinate(box.x), roundedCoordinate(box.y), roundedCoordinate(box.width),
            roundedCoordinate(box.height)};
}

bool isDuplicate(const IntBox& a, const IntBox& b) {
    int64_t overlap = 0;
    if (a.width > 0 && a.height > 0 && b.width > 0 && b.height > 0) {
        const int64_t w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
        const int64_t h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
        if (w > 0 && h > 0) overlap = w * h;
    }
    const int64_t areaA = a.width * a.height;
    const int64_t areaB = b.width * b.height;
    return 2 * overlap > (areaA + areaB) / 2;
}

// What the detector does with a frame on which its network gives values
// that are not finite.
constexpr const char* kFailedFrameConsequence =
    "Each frame on which it does counts as a failed detection, with nothing found";

}  // namespace

int remapClassId(int index, const std::string& detectorName) {
    if (detectorName == "FireDetector") {
        switch (index) {
            case 0: return toInt(ObjectClass::Smoke);
            case 1: return toInt(ObjectClass::Fire);
            default: return toInt(ObjectClass::None);
        }
    }
    switch (index) {
        case 0: return toInt(ObjectClass::Person);
        case 1: return toInt(ObjectClass::Car);
        case 2: return toInt(ObjectClass::Motorcycle);
        case 3: return toInt(ObjectClass::Bicycle);
        case 4: return toInt(ObjectClass::Animal);
        default: return toInt(ObjectClass::None);
    }
}

cv::Scalar objectClassColor(int classId) {
    switch (classId) {
        case 0: return cv::Scalar(255, 0, 0, 0);
        case 1: return cv::Scalar(0, 255, 0, 0);
        case 2: return cv::Scalar(0, 0, 255, 0);
        case 3: return cv::Scalar(255, 255, 0, 0);
        case 4: return cv::Scalar(255, 0, 255, 0);
        case 5: return cv::Scalar(0, 255, 255, 0);
        case 6: return cv::Scalar(0, 128, 128, 0);
        case 7: return cv::Scalar(128, 0, 128, 0);
        default: return cv::Scalar(128, 128, 128, 0);
    }
}

Detector::Detector(const std::string& networksFolderPath, const std::string& networkName, int networkType,
                   int detectorOption, float confThreshold, std::string detectorName,
                   std::map<int, float> classThresholds)
    : detectorOption_(detectorOption),
      classThresholds_(std::move(classThresholds)),
      networkType_(networkType),
      detectorName_(std::move(detectorName)),
      confThreshold_(confThreshold) {
    QBenchmark::BenchmarkScope scope("initNet detector");
    createBackend(makeNetworkSettings(networksFolderPath, networkName, inputWidth_, inputHeight_, OPENVINO));
    checkNetworkShape();
}

void Detector::checkNetworkShape() {
    // A network of another shape (a classifier in the detector's place, say)
    // would otherwise fail on every frame, or find nothing, while the stream
    // seems to run. Only the first output is decoded, so only it is judged.
    std::string problem;
    cv::Mat decoded;  // the output decoded, once it was had
    try {
        const cv::Mat blank = cv::Mat::zeros(inputHeight_, inputWidth_, CV_8UC3);
        std::vector<cv::Mat> outputs;
        if (backendType() == OPENVINO) {
            forward(blank, outputs);
        } else {
            forward(cv::dnn::blobFromImage(blank, 1.0 / 255.0, cv::Size(inputWidth_, inputHeight_), cv::Scalar(),
                                           false, false, CV_32F),
                    outputs);
        }
        if (!outputs.empty()) decoded = outputs.front();
        // The types whose output is decoded as YOLO candidates.
        if (networkType_ == 1 || networkType_ == kYoloNetworkType) {
            const cv::Mat output = checkedYoloOutput(outputs);
            // A single-stage detector has a candidate for every cell of its
            // grids, thousands at this input size, and far fewer classes. An
            // output with more rows than candidates is the transposed layout
            // [1, candidates, 4 + classes] of other exports, whose every row
            // would be misread as a candidate.
            if (output.size[1] > output.size[2]) {
                problem = fmt::format(
                    "its output {} would be {} classes for {} candidates: more rows than candidates is the "
                    "transposed layout [1, candidates, 4 + classes]",
                    describeMat(output), output.size[1] - 4, output.size[2]);
            }
        }
    } catch (const std::exception& e) {
        problem = e.what();
    }
    if (!problem.empty()) {
        throw std::runtime_error(fmt::format(
            "Model {} ({}) cannot serve as the object detector: it must take a 3 x {} x {} input and give an output "
            "of [1, 4 + classes, candidates] with more candidates than rows; {}",
            settings_.networkName, loadedBackend()->modelFile(), inputHeight_, inputWidth_, problem));
    }
    finiteBlankOutput(decoded, "a blank input", kFailedFrameConsequence);
}

Detector::~Detector() = default;

void Detector::detect(const std::shared_ptr<FrameCore>& framePtr) {
    if (!framePtr) return;
    FrameCore& frame = *framePtr;
    // Raised again only once the detections are in.
    frame.metainfo_.detected_ = false;
    if (!frame.labeled_ || frame.getFrameCpu().empty()) {
        return;
    }
    ++inferredFrames_;

    QBenchmark::BenchmarkScope scope(detectorName_);
    scope.nextStep("prepare");
    // Every type infers from this frame's image: the one preparation the
    // detector has, the one its YOLO types (1 and 2) decode.
    get_input_tensor(frame);

    std::vector<Detection> found;
    switch (backendType()) {
        case OPENVINO: {
            // The runtime takes the 8-bit RGB image as it is and converts it
            // to float inside the compiled model.
            scope.nextStep("infer");
            std::vector<cv::Mat> outputs;
            forward(input_, outputs);
            scope.nextStep("postprocess");
            if (!decodable(outputs)) return;
            found = postproc(frame, outputs);
            break;
        }
        case RKNN: {
            scope.nextStep("infer");
            std::vector<Detection> raw = yoloDetect(input_);
            scope.nextStep("postprocess");
            found = rescaleToFrame(frame, std::move(raw));
            break;
        }
        default: {
            scope.nextStep("blobFromImage");
            const cv::Mat blob = cv::dnn::blobFromImage(input_, 1.0 / 255.0, cv::Size(inputWidth_, inputHeight_),
                                                        cv::Scalar(), false, false, CV_32F);
            scope.nextStep("infer");
            std::vector<cv::Mat> outputs;
            forward(blob, outputs);
            scope.nextStep("postprocess");
            if (!decodable(outputs)) return;
            found = postproc(frame, outputs);
            break;
        }
    }

    std::vector<Detection>& detections = frame.metainfo_.detections_;
    detections.insert(detections.end(), found.begin(), found.end());
    frame.metainfo_.detected_ = true;
}

bool Detector::decodable(const std::vector<cv::Mat>& outputs) {
    // Candidates of no number would each be passed over, and the frame would
    // seem to show nothing: it is a failed detection instead.
    return outputs.empty() || finiteOutput(outputs.front(), kFailedFrameConsequence);
}

void Detector::get_input_tensor(FrameCore& frame) {
    QBenchmark::BenchmarkScope scope("get_input_tensor");
    const int width = settings_.inputWidth;
    const int height = settings_.inputHeight;
    const FrameApi& source = frame.getFrameCpu();

    // Scaled in the frame's own layout first, so that the colour conversions
    // below touch network-size images only.
    scope.nextStep("resize yuv");
    FrameApi scaled;
    resize(source, scaled, width, height);

    scope.nextStep("getBgr yuv");
    const FrameApi bgr = colorConverted(scaled, ImageFormat::BGR, false);

    scope.nextStep("COLOR_BGR2RGB");
    cv::cvtColor(matView(bgr), input_, cv::COLOR_BGR2RGB);
}

std::vector<Detection> Detector::postproc(const FrameCore& frame, const std::vector<cv::Mat>& outputs) {
    QBenchmark::BenchmarkScope scope("postproc");
    switch (networkType_) {
        case 1:
        case 2:
            return postprocYolo(frame, outputs);
        case 3:
            throw std::logic_error("No postproc defined for this network type");
        default:
            return {};
    }
}

std::vector<Detection> Detector::postprocYolo(const FrameCore& frame, const std::vector<cv::Mat>& outputs) {
    QBENCHMARK_STEP("postproc");
    const cv::Mat output = checkedYoloOutput(outputs);
    const int values = output.size[1];  // 4 box values, then the class scores
    const int candidates = output.size[2];
    std::vector<Detection> result;
    if (candidates == 0) {
        return result;
    }

    // One row per candidate: cx, cy, w, h, then the scores.
    const cv::Mat rows = cv::Mat(values, candidates, CV_32F, output.data).t();

    const cv::Size frameSize = frame.getSize();
    const float sx = static_cast<float>(frameSize.width) / static_cast<float>(inputWidth_);
    const float sy = static_cast<float>(frameSize.height) / static_cast<float>(inputHeight_);

    // The lowest and highest class score of the candidates decoded.
    float lowest = std::numeric_limits<float>::infinity();
    float highest = -std::numeric_limits<float>::infinity();
    for (int i = 0; i < candidates; ++i) {
        const float* row = rows.ptr<float>(i);
        bool finite = std::isfinite(row[0]) && std::isfinite(row[1]) && std::isfinite(row[2]) &&
                      std::isfinite(row[3]);
        int best = 0;
        float bestScore = row[4];
        float worstScore = row[4];
        for (int k = 4; k < values && finite; ++k) {
            const float score = row[k];
            finite = std::isfinite(score);
            if (score > bestScore) {
                bestScore = score;
                best = k - 4;
            }
            worstScore = std::min(worstScore, score);
        }
        if (!finite) {
            continue;
        }
        lowest = std::min(lowest, worstScore);
        highest = std::max(highest, bestScore);

        const int classId = remapClassId(best, detectorName_);
        const double threshold =
            classId == toInt(ObjectClass::Animal) ? kAnimalThreshold : static_cast<double>(confThreshold_);
        if (!(static_cast<double>(bestScore) > threshold)) {
            continue;
        }

        const float cx = row[0];
        const float cy = row[1];
        const float w = row[2];
        const float h = row[3];
        // Position in double, size in float, both truncated toward zero.
        const double x = std::trunc((static_cast<double>(cx) - 0.5 * static_cast<double>(w)) * sx);
        const double y = std::trunc((static_cast<double>(cy) - 0.5 * static_cast<double>(h)) * sy);
        const double width = std::trunc(w * sx);
        const double height = std::trunc(h * sy);

        const cv::Rect2f box = clipToFrame(x, y, width, height, frameSize.width, frameSize.height);
        if (box.width < kMinBoxSize || box.height < kMinBoxSize) {
            continue;
        }
        result.emplace_back(box, classId, bestScore, frame.frameNum_, frame.timestampMs_);
    }

    warnOfScoresBeyondProbabilities(frame, lowest, highest);
    removeDuplicates(result);
    return result;
}

void Detector::warnOfScoresBeyondProbabilities(const FrameCore& frame, float lowest, float highest) {
    // Probabilities computed in 16-bit floats, or read from an 8-bit
    // quantised output, may stray past 0 or 1 by a rounding step (below
    // 0.001 and 0.004): a margin of 0.01 lets them pass, while logits, scaled
    // or negated scores lie far beyond it.
    constexpr float kMargin = 0.01f;
    if (!(lowest < -kMargin || highest > 1.f + kMargin)) return;
    if (!firstWarning("class scores beyond probabilities")) return;
    spdlog::default_logger()->warn(
        "Network {} ({}) gives class scores from {:g} to {:g} on frame {}, outside 0 to 1: the library reads class "
        "probabilities (0 to 1) and compares them with its thresholds ({:g}, {:g} for animals). A model that gives "
        "logits needs its last sigmoid (export it with the sigmoid). Its scores are used as they are; this is said "
        "once",
        settings_.networkName, loadedBackend()->modelFiles(), lowest, highest, frame.frameNum_, confThreshold_,
        kAnimalThreshold);
}

std::vector<Detection> Detector::rescaleToFrame(const FrameCore& frame, std::vector<Detection> raw) const {
    const float inCols = static_cast<float>(input_.cols);
    const float inRows = static_cast<float>(input_.rows);
    const float frCols = static_cast<float>(frame.cols_);
    const float frRows = static_cast<float>(frame.rows_);

    std::vector<Detection> result;
    result.reserve(raw.size());
    for (Detection& detection : raw) {
        const cv::Rect2f& box = detection.box;
        const float x = box.x / inCols * frCols;
        const float y = box.y / inRows * frRows;
        const float w = box.width / inCols * frCols;
        const float h = box.height / inRows * frRows;
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) {
            continue;
        }
        const double width = std::trunc(w);
        const double height = std::trunc(h);
        // The size before clipping decides.
        if (width < kMinBoxSize || height < kMinBoxSize) {
            continue;
        }
        detection.frameNum = frame.frameNum_;
        detection.timestampMs = frame.timestampMs_;
        detection.box = clipToFrame(std::trunc(x), std::trunc(y), width, height, frame.cols_, frame.rows_);
        result.push_back(detection);
    }
    return result;
}

void Detector::removeDuplicates(std::vector<Detection>& detections) {
    bool removed = true;
    while (removed) {
        removed = false;
        std::size_t i = 0;
        while (i + 1 < detections.size()) {
            const IntBox kept = toIntBox(detections[i].box);
            bool merged = false;
            for (std::size_t j = i + 1; j < detections.size(); ++j) {
                if (!isDuplicate(kept, toIntBox(detections[j].box))) continue;
                if (detections[j].score >= detections[i].score) {
                    detections[i] = detections[j];
                }
                detections.erase(detections.begin() + static_cast<std::ptrdiff_t>(j));
                removed = true;
                merged = true;
                break;
            }
            // After a merge the record at i is scanned again against the rest.
            if (!merged) ++i;
        }
    }
}

}  // namespace an::core
