#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>

#include "optflowtracker/tracker/src/detection.h"
#include "optflowtracker/tracker/src/image_view.h"

namespace OptFlowTracker {

// One appearance sample of a track.
struct ReidSample {
    static constexpr size_t kFeatureCount = 512;

    uint64_t frameNum = 0;
    double timeSec = 0.0;
    cv::Mat patch;                                       // filled by ReidModel::capture
    bool forwarded = false;                              // features computed by ReidModel::forward
    std::vector<float> features = std::vector<float>(kFeatureCount, 0.0f);
};

// The appearance samples of one track, oldest first.
struct ReidGallery {
    static constexpr size_t kMaxSamples = 4;

    uint64_t trackId = 0;
    std::vector<ReidSample> samples;
};

// The external re-identification model. The library only asks it to cut a
// sample out of a frame and to compute the sample's features (normalised to
// length 1, so that their dot product is the cosine similarity).
class ReidModel {
public:
    virtual ~ReidModel() = default;
    // Fills sample.patch from the box (tracking-scale pixels) of the frame.
    virtual void capture(const ImageView& frame, const cv::Rect2f& box, ReidSample& sample) = 0;
    // Fills sample.features from sample.patch.
    virtual void forward(ReidSample& sample) = 0;
};

// Track id to its newest box (with confidence and class), as the tracker hands
// its tracks and regions over.
using ReidBoxes = std::unordered_map<uint64_t, Detection>;

// Optional stage of the tracker: keeps up to 4 appearance samples per track
// and compares a region with a track's samples, so that a lost object can be
// recognised when it comes back. A track gets a new sample at most every 5 s of
// frame time: at once when its view is clean (no other box covers 20 % of it,
// 50 pixels off the frame edges), else after 5 refusals in a row (11 once it
// has 2 samples). Features of the samples are computed lazily, once, when a
// comparison needs them. At most `maxGalleries` tracks keep samples: a new
// track beyond that replaces the track whose newest sample is oldest.
class ReIdentification {
public:
    static constexpr size_t kDefaultMaxGalleries = 256;

    // Throws std::invalid_argument for a null model or a zero gallery limit.
    explicit ReIdentification(std::shared_ptr<ReidModel> model, size_t maxGalleries = kDefaultMaxGalleries);

    // Samples the tracks that are due (device frames are skipped). Exceptions of
    // the model pass through.
    void update(const ImageView& frame, const ReidBoxes& tracks, uint64_t frameNumber, double timeSec);

    // Similarity (mean feature dot product over the gallery) of each listed
    // region with its track's samples; tracks without samples are left out.
    std::unordered_map<uint64_t, float> compare(const ImageView& frame, const ReidBoxes& regions);

    // Forgets the tracks.
    void remove(const std::vector<uint64_t>& trackIds);

    // Forgets every track.
    void clear();

    // Largest share of the id's box covered by another box of the list;
    // std::out_of_range ("invalid unordered_map<K, T> key") for an id not in it.
    static float maxOverlap(const ReidBoxes& tracks, uint64_t id);

    // True when the box (rounded) does not lie inside the frame without its
    // 50-pixel margin; every non-empty box is near the border of a frame of 100
    // pixels or less in width or height.
    static bool nearBorder(const ImageView& frame, const cv::Rect2f& box);

    // Whether the track takes a sample now (see the class comment); counts the
    // refusals.
    bool shouldCapture(uint64_t id, float overlap, uint64_t frameNumber, double timeSec, bool nearBorderFlag);

    // Takes a new sample of the track (features not yet computed).
    void capture(const ImageView& frame, uint64_t id, const cv::Rect2f& box, uint64_t frameNumber, double timeSec);

    // Dot product of a's features with the leading features of b, in double;
    // only the features both have count.
    static float featureDot(const ReidSample& a, const ReidSample& b);

    // Mean featureDot over the gallery's samples; 0 for an empty gallery.
    static float meanSimilarity(const ReidGallery& gallery, const ReidSample& sample);

    // The elements of the matrix as floats divided by their L2 norm (zeros stay
    // zeros).
    static std::vector<float> normalizedFeatures(const cv::Mat& values);

    // The model's capture then forward on the sample.
    void captureAndForward(const ImageView& frame, const cv::Rect2f& box, ReidSample& sample);

    const std::unordered_map<uint64_t, ReidGallery>& galleries() const { return galleries_; }

private:
    void evictStalestGallery();

    std::shared_ptr<ReidModel> model_;
    ReidSample current_;
    std::unordered_map<uint64_t, ReidGallery> galleries_;
    std::unordered_map<uint64_t, int32_t> skipCounts_;
    size_t maxGalleries_;
};

}  // namespace OptFlowTracker
