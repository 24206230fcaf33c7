#pragma once

// Gaussian-mixture background subtraction (Zivkovic's adaptive mixture of
// Gaussians per pixel, as OpenCV's MOG2 computes it on the CPU) with a mask of
// pixels that one update leaves out.

#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/video/background_segm.hpp>

namespace cv {

// OpenCV's MOG2 interface plus a mask for the next update.
class BackgroundSubtractorMaskMOG2 : public BackgroundSubtractorMOG2 {
public:
    // The next apply leaves out every pixel whose mask byte is non-zero: its
    // output is 0 and its model (weights, variances, means, mode count) stays
    // as it was. The mask must be CV_8UC1 of the size of that apply's image
    // (apply asserts it). Only the header is kept: the caller's buffer must
    // stay alive and unchanged until that apply. The mask governs one apply
    // only, whatever it contains.
    virtual void setMask(const Mat& mask) = 0;
};

// The masked subtractor. Without a mask, apply and getBackgroundImage give
// byte for byte what cv::createBackgroundSubtractorMOG2 gives for the same
// parameters and frames (always on the CPU). One instance serves one thread at
// a time; apply shares its rows out to OpenCV's parallel-loop workers.
class BackgroundSubtractorMaskMOG2Impl : public BackgroundSubtractorMaskMOG2 {
public:
    // history <= 0 gives 500, varThreshold <= 0 gives 16.
    BackgroundSubtractorMaskMOG2Impl(int history, float varThreshold, bool detectShadows);
    ~BackgroundSubtractorMaskMOG2Impl() override;

    // Writes OpenCV's format header and the parameters under the MOG2 keys.
    // Neither write nor read touches the model or the mask.
    void write(FileStorage& fs) const override;
    // Reads the parameters written by write (or by OpenCV's MOG2). The node's
    // "name" must be "BackgroundSubtractor.MOG2" (assertion otherwise). A node
    // with a history <= 0, nmixtures outside [1, 255], backgroundRatio outside
    // (0, 1], varMin > varMax or a non-finite number is refused with
    // cv::Error::StsOutOfRange; a refused node changes nothing.
    void read(const FileNode& fn) override;

    // Updates the model with the image and writes the foreground mask (0
    // background, 255 foreground, shadowValue for shadows when detectShadows
    // is set). A learning rate below 0 (or NaN) asks for the automatic rate
    // 1 / min(2 x updates, history). The model is rebuilt on the first call,
    // with a rate of 1 or more, and when the image's size or type or the
    // number of mixtures changed. With a mask from setMask, masked pixels give
    // 0 and keep their model; the mask must be CV_8UC1 of the image's size
    // (cv::Exception StsAssert otherwise, and the mask stays pending).
    void apply(InputArray image, OutputArray fgmask, double learningRate = -1) override;

    // The same as `rounds` calls of apply(image, fgmask) with the automatic
    // learning rate, each after setMask with the mask now pending (if any),
    // in one pass over the model: each pixel goes through all the rounds at
    // once. fgmask is the last round's. rounds below 1 do nothing.
    void applyRepeated(InputArray image, OutputArray fgmask, int rounds);

    // The background each pixel's strongest modes describe (their weighted
    // mean up to the backgroundRatio share), in the frame type. Supported
    // frame types: CV_8UC1, CV_8UC3, CV_32FC1, CV_32FC3. Empty before the
    // first apply and after a failed rebuild.
    void getBackgroundImage(OutputArray backgroundImage) const override;

    // Setters store without any check; nmixtures is checked when the model is
    // (re)built.
    int getHistory() const override { return history_; }
    void setHistory(int history) override { history_ = history; }
    int getNMixtures() const override { return nmixtures_; }
    void setNMixtures(int nmixtures) override { nmixtures_ = nmixtures; }
    double getBackgroundRatio() const override { return backgroundRatio_; }
    void setBackgroundRatio(double ratio) override { backgroundRatio_ = static_cast<float>(ratio); }
    double getVarThreshold() const override { return varThreshold_; }
    void setVarThreshold(double varThreshold) override { varThreshold_ = varThreshold; }
    double getVarThresholdGen() const override { return varThresholdGen_; }
    void setVarThresholdGen(double varThresholdGen) override {
        varThresholdGen_ = static_cast<float>(varThresholdGen);
    }
    double getVarInit() const override { return varInit_; }
    void setVarInit(double varInit) override { varInit_ = static_cast<float>(varInit); }
    double getVarMin() const override { return varMin_; }
    void setVarMin(double varMin) override { varMin_ = static_cast<float>(varMin); }
    double getVarMax() const override { return varMax_; }
    void setVarMax(double varMax) override { varMax_ = static_cast<float>(varMax); }
    double getComplexityReductionThreshold() const override { return complexityReductionThreshold_; }
    void setComplexityReductionThreshold(double ct) override {
        complexityReductionThreshold_ = static_cast<float>(ct);
    }
    bool getDetectShadows() const override { return detectShadows_; }
    void setDetectShadows(bool detectShadows) override {
        if (detectShadows_ != detectShadows) {
            detectShadows_ = detectShadows;
        }
    }
    int getShadowValue() const override { return shadowValue_; }
    void setShadowValue(int value) override { shadowValue_ = static_cast<uchar>(value); }
    double getShadowThreshold() const override { return shadowThreshold_; }
    void setShadowThreshold(double threshold) override { shadowThreshold_ = static_cast<float>(threshold); }

    void setMask(const Mat& mask) override;

private:
    // Lets the tests run the scalar update beside the vectorised one and
    // compare their models.
    friend struct MogTestAccess;

    // Stores size and type, resets the update counter and allocates the model
    // (contents not cleared; every mode count set to 0).
    void initialize(Size size, int type);
    // apply with `rounds` updates of the same image and mask.
    void update(InputArray image, OutputArray fgmask, double requestedRate, int rounds);

    Mat mask_;
    bool hasMask_ = false;
    Size frameSize_;
    int frameType_ = 0;
    // The modes' weights, variances and means of each channel, in blocks of
    // four neighbouring pixels of a row: a block's record of one mode holds
    // four weights, four variances and four means of each channel. The
    // records of mode 0 of every block come first, row by row, then those of
    // mode 1, and so on (mixtures x rows x ceil(cols / 4) x 4 x (2 +
    // channels) floats in one row). A pixel with few modes touches only the
    // first records, and one quantity of a block fills one vector of the
    // vectorised update.
    Mat model_;
    // Number of active modes of each pixel.
    Mat modesUsed_;
    // The number of mixtures the model was built for; a change of nmixtures_
    // rebuilds the model so the buffer is never read with another layout.
    int modelMixtures_ = 0;
    // The model matches the stored size and type (false before the first
    // apply and after a failed rebuild, which has already stored them).
    bool modelReady_ = false;
    int frameCount_ = 0;
    // The single-channel update without shadow detection runs on several
    // pixels at once where the build has vector instructions; the scalar
    // update gives the same bytes and floats and serves every other case.
    bool vectorUpdate_ = true;

    int history_;
    int nmixtures_ = 5;
    double varThreshold_;
    float backgroundRatio_ = 0.9f;
    float varThresholdGen_ = 9.0f;
    float varInit_ = 15.0f;
    float varMin_ = 4.0f;
    float varMax_ = 75.0f;
    float complexityReductionThreshold_ = 0.05f;
    bool detectShadows_;
    uchar shadowValue_ = 127;
    float shadowThreshold_ = 0.5f;
    std::string name_ = "BackgroundSubtractor.MOG2";
};

}  // namespace cv

namespace an::core {

// The masked subtractor as the lost-cargo segmentation makes it: history 500,
// varThreshold 60, no shadow detection.
std::shared_ptr<cv::BackgroundSubtractorMaskMOG2Impl> createBackgroundSubtractorMaskMOG2(
    int history = 500, float varThreshold = 60.0f, bool detectShadows = false);

}  // namespace an::core
