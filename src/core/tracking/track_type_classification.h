#pragma once

// Vehicle-type vote of the tracker step: crops of each vehicle track are
// classified by the stream's CarClassifier and the class probabilities of a
// track's crops are summed into one vote (vehicle class, category and the
// share of the winning class).
//
// A Car track is classified on every frame until it has a vote; after that a
// new crop is taken only when the track's crowding score (box size against
// 100 px height, lowered by overlap with other vehicles) has just passed a
// peak that beats the crops so far, and only a few frames after every earlier
// crop. Bicycle and Motorcycle tracks get a fresh vote from one crop on every
// frame.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>

#include "src/core/nn/classifier.h"

namespace an::core {

class FrameCore;
struct Metainfo;
struct TrackMetainfo;

class TrackTypeClassification {
public:
    // The classifier's output for one crop and the crowding score of the
    // track on the frame the crop comes from.
    struct CropClassification {
        std::vector<float> probabilities;
        float score = 0.0f;
    };

    // What is known about one track.
    struct TypeVoteState {
        float lastScore = 0.0f;   // crowding score on the frame before
        float bestScore = 0.0f;   // largest score among the classified crops
        int32_t category = kNoVehicleCategory;
        int32_t vehicleClass = kNoVehicleClass;  // kNoVehicleClass: no vote yet
        float confidence = 0.0f;  // share of the winning class in the summed probabilities
        std::unordered_map<uint64_t, CropClassification> crops;  // by the frame number of the crop
    };

    // A null classifier is allowed: nothing is then classified or written.
    explicit TrackTypeClassification(std::shared_ptr<CarClassifier> classifier);

    // Updates the votes of the frame's vehicle tracks and writes them into the
    // frame's records. `image` is the 8-bit gray image of the frame before
    // (frame number `imageFrameNum`); crops are cut from it, and only for a
    // history entry of that frame. A crop the classifier fails on gives the
    // track's vote nothing (countedClassification); every crop is counted in
    // the frame's results.
    void classify_type_cars(FrameCore& frame, const cv::Mat& image, uint64_t imageFrameNum);

    // Crowding score in [0, 1] of the record on this frame: 0 outside the
    // inner region of the last classify_type_cars call.
    float crowdingScore(const FrameCore& frame, const TrackMetainfo& track) const;

    // Classifies the crop of history entry `index` of the record from `image`
    // and revises the track's vote. Nothing happens when the entry does not
    // belong to the image's frame or when the crop, clipped to the image, is 5
    // pixels or less wide or high, nor when the classifier fails on the crop.
    // The classification is counted in `results` (the frame's).
    void classifyCrop(Metainfo& results, const cv::Mat& image, uint64_t imageFrameNum, const TrackMetainfo& track,
                      std::size_t index, float score);

    // Recomputes the track's vote from its crops.
    void updateVote(const TrackMetainfo& track);

    // Copies the votes into the frame's vehicle records and into the Car
    // records of the all-tracks list, then forgets every track that has no Car
    // record in the all-tracks list.
    void writeResults(FrameCore& frame);

    // Forgets every track.
    void clear() { states_.clear(); }

    // The state of a track, made when missing.
    TypeVoteState& state(uint64_t trackId) { return states_[trackId]; }
    const std::unordered_map<uint64_t, TypeVoteState>& states() const { return states_; }

    // The region inside which crowding scores are counted: the image without
    // a 4 % margin on each side.
    static cv::Rect innerRegion(const cv::Size& image);

private:
    std::unordered_map<uint64_t, TypeVoteState> states_;
    cv::Rect roi_;
    std::shared_ptr<CarClassifier> classifier_;
};

}  // namespace an::core
