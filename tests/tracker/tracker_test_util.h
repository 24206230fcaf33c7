#pragma once

// Synthetic road scenes for the tracker tests: textured vehicle patches moving
// over a textured road seen from above, with a known homography, and access to
// the tracker's internal state for setting up edge cases.

#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "optflowtracker/tracker/src/tracker.h"
#include "support/synthetic_images.h"

namespace OptFlowTracker {

// Reaches the tracker's lists and steps from the tests.
struct TrackerTestAccess {
    static std::vector<Track>& active(Tracker& t) { return t.active_; }
    static std::vector<Track>& lost(Tracker& t) { return t.lost_; }
    static void set_frame(Tracker& t, cv::Size size) {
        const auto w = static_cast<float>(size.width);
        const auto h = static_cast<float>(size.height);
        t.image_rect_ = cv::Rect2f(0.0f, 0.0f, w, h);
        t.inner_rect_ = cv::Rect2f(0.04f * w, 0.04f * h, 0.92f * w, 0.92f * h);
        t.frame_size_ = size;
    }
    static void set_views(Tracker& t, const ImageView& previous, const ImageView& current) {
        t.previous_view_ = previous;
        t.current_view_ = current;
    }
    static void merge_tentative(Tracker& t, int64_t frameNumber, double time) { t.merge_tentative(frameNumber, time); }
    static std::vector<Detection> match_active(Tracker& t, std::vector<Detection> d, int64_t frameNumber) {
        return t.match_active(std::move(d), frameNumber);
    }
    static void prune_lost(Tracker& t, double time) { t.prune_lost(time); }
    static bool single_track(const Tracker& t, const std::vector<cv::Point2f>& previous,
                             const std::vector<cv::Point2f>& next, const cv::Rect2f& box, bool small, int32_t model,
                             std::vector<cv::Point2f>& references) {
        std::vector<uchar> inliers;
        return t.single_track(previous, next, box, small, model, inliers, references);
    }
    static void split_reversed(Tracker& t) { t.split_reversed(); }
    static uint64_t take_id(Tracker& t) { return ++t.next_id_; }
};

}  // namespace OptFlowTracker

namespace tracker_test {

using namespace OptFlowTracker;

constexpr float kMetresPerPixel = 0.05f;
constexpr double kFps = 25.0;

using an::test::makeTexture;

// Full-frame pixels to metres on a road seen straight from above.
inline cv::Mat topDownHomography(float metresPerPixel = kMetresPerPixel) {
    return (cv::Mat_<float>(3, 3) << metresPerPixel, 0, 0, 0, metresPerPixel, 0, 0, 0, 1);
}

// Record of a car as the tracker step configures it.
inline ClassTrackParams carParams() {
    ClassTrackParams p;
    p.motion_model = 0;
    p.anchor = AnchorParams{0.96f, true};
    p.filter = FilterParams{0.07f, 0.15f, 1.0f, 1};
    p.min_start_confidence = 0.5f;
    p.min_confidence = 0.3f;
    p.min_ground_width = 1.5f;
    p.max_ground_width = 18.0f;
    p.min_ground_side = 4.0f;
    p.vehicle_rules = 1;
    return p;
}

// Record of a person as the tracker step configures it.
inline ClassTrackParams personParams() {
    ClassTrackParams p;
    p.motion_model = 1;
    p.anchor = AnchorParams{1.0f, false};
    p.filter = FilterParams{0.15f, 0.45f, 0.5f, 0};
    p.max_ground_width = 2.0f;
    p.max_ground_height = 4.0f;
    return p;
}

inline TrackerParams makeParams(float scale, bool withGround = true, int32_t maxLost = 50) {
    TrackerParams params;
    if (withGround) params.ground = topDownHomography();
    params.class_params[0] = carParams();
    params.class_params[2] = personParams();
    params.max_history = 1000;
    params.max_lost = maxLost;
    params.max_missed = 3;
    params.scale = scale;
    return params;
}

// A textured patch on the road: its position (top-left, full-frame pixels) per
// frame and whether it is drawn.
struct Patch {
    cv::Mat texture;
    cv::Point origin;     // position on frame 0
    cv::Point velocity;   // pixels per frame
    int32_t hideFrom = -1;  // frames [hideFrom, hideUntil) do not show it
    int32_t hideUntil = -1;
    int32_t classId = 0;

    cv::Rect boxAt(int32_t frame) const {
        return cv::Rect(origin + velocity * frame, texture.size());
    }
    bool visibleAt(int32_t frame) const { return !(frame >= hideFrom && frame < hideUntil); }
};

// Road with patches; later patches are drawn over earlier ones.
class Scene {
public:
    explicit Scene(cv::Size size, uint64_t roadSeed = 11) : size_(size), road_(makeTexture(size, roadSeed)) {
        // Calmer road than the vehicles, as asphalt is.
        road_.convertTo(road_, CV_8U, 0.4, 60);
    }

    Patch& add(cv::Size patchSize, uint64_t seed, cv::Point origin, cv::Point velocity, int32_t classId = 0) {
        Patch p;
        p.texture = makeTexture(patchSize, seed, 1.2);
        p.origin = origin;
        p.velocity = velocity;
        p.classId = classId;
        patches_.push_back(p);
        return patches_.back();
    }

    cv::Mat render(int32_t frame) const {
        cv::Mat image = road_.clone();
        for (const Patch& p : patches_) {
            if (p.visibleAt(frame)) an::test::pasteClipped(p.texture, p.boxAt(frame).tl(), image);
        }
        return image;
    }

    // Ground-truth detections of the visible patches (full-frame pixels).
    std::vector<Detection> detections(int32_t frame, float confidence = 0.9f) const {
        std::vector<Detection> result;
        const cv::Rect bounds(cv::Point(0, 0), size_);
        for (const Patch& p : patches_) {
            if (!p.visibleAt(frame)) continue;
            const cv::Rect clipped = p.boxAt(frame) & bounds;
            if (clipped.empty()) continue;
            result.push_back(Detection{cv::Rect2f(clipped), confidence, p.classId});
        }
        return result;
    }

    std::vector<Patch>& patches() { return patches_; }
    cv::Size size() const { return size_; }

private:
    cv::Size size_;
    cv::Mat road_;
    std::vector<Patch> patches_;
};

// Runs frames [1, frames) of a scene through the tracker the way the tracker
// step does: frame 0 is only remembered; `detectEvery` chooses the detected
// frames. `after` is called after each tracking call with the frame index.
template <class After>
void run(Tracker& tracker, const Scene& scene, int32_t frames, int32_t detectEvery, After after,
         int32_t firstFrame = 0) {
    cv::Mat previous = scene.render(firstFrame);
    for (int32_t f = firstFrame + 1; f < firstFrame + frames; ++f) {
        cv::Mat current = scene.render(f);
        std::optional<std::vector<Detection>> detections;
        if (detectEvery > 0 && f % detectEvery == 0) detections = scene.detections(f);
        tracker.track(ImageView(previous), ImageView(current), detections, f, f / kFps);
        after(f);
        previous = current;
    }
}

inline const Track* findById(const std::vector<Track>& tracks, uint64_t id) {
    for (const Track& t : tracks) {
        if (t.id == id) return &t;
    }
    return nullptr;
}

// The centre of the track's last box in full-frame pixels.
inline cv::Point2f lastCentre(const Track& t, float scale) {
    const cv::Rect2f& b = t.history.back().box;
    return cv::Point2f((b.x + 0.5f * b.width) / scale, (b.y + 0.5f * b.height) / scale);
}

}  // namespace tracker_test
