#include "src/core/modules/track_analyzer/track_motion.h"

#include <algorithm>
#include <cmath>

#include "src/core/frame/frame_core.h"

namespace an::core {

namespace {

// isTrackStationary: the two stretches of history compared, and how many
// confident entries a track needs.
constexpr int kStationaryMinEntries = 106;
constexpr int kStationaryOldFrom = 105;  // entries back where the old stretch starts
constexpr int kStationaryOldTo = 90;     // ... and where it ends
constexpr int kStationaryRecent = 15;    // entries of the recent stretch
constexpr int kStationaryMinConfident = 5;
constexpr float kConfidentScore = 0.5f;
constexpr float kStationaryDivisor = 7.0f;  // a seventh of the mean box size
constexpr double kLowerBorderShare = 0.97;

}  // namespace

int32_t historyIndexAtTime(const TrackMetainfo& track, double t) {
    for (auto i = static_cast<int64_t>(track.history.size()) - 1; i >= 0; --i) {
        if (msToSeconds(track.history[static_cast<std::size_t>(i)].timestampMs) <= t) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

float medianInPlace(std::vector<float>& values) {
    if (values.empty()) {
        return 0.0f;
    }
    const std::size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
    const float upper = values[middle];
    if (values.size() % 2 == 1) {
        return upper;
    }
    const float lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle));
    return (lower + upper) / 2.0f;
}

float medianOf(std::vector<float> values) { return medianInPlace(values); }

float angleBetween(const cv::Point2f& a, const cv::Point2f& b) {
    // A lane's direction may have any length a float holds. In float the
    // products of a long one overflow (and those of a very short one lose
    // their digits), which turns the angle into 45-degree steps or no number
    // at all. In double the products of two floats are exact and cannot
    // overflow; scaling both by one power of two then brings them into
    // float's range without changing a digit of their ratio, which alone
    // decides the arctangent.
    double cross = static_cast<double>(a.x) * b.y - static_cast<double>(a.y) * b.x;
    double dot = static_cast<double>(a.x) * b.x + static_cast<double>(a.y) * b.y;
    if (std::isfinite(cross) && std::isfinite(dot)) {
        int exponent = 0;
        std::frexp(std::max(std::fabs(cross), std::fabs(dot)), &exponent);
        cross = std::ldexp(cross, -exponent);
        dot = std::ldexp(dot, -exponent);
    } else {
        // An infinite or NaN component: the float products, as ever.
        cross = a.x * b.y - a.y * b.x;
        dot = a.x * b.x + a.y * b.y;
    }
    const float degreesTimesPi =
        std::fabs(std::atan2(static_cast<float>(cross), static_cast<float>(dot))) * 180.0f;
    return static_cast<float>(static_cast<double>(degreesTimesPi) / CV_PI);
}

bool angleExceeds(double a, double b, double c) { return a > b || std::fabs(b - a) < c; }

cv::Size2f meanTrackMetricSize(const TrackMetainfo& track, const GroundCalibration& calibration, int32_t n) {
    cv::Size2f mean(0.0f, 0.0f);
    const auto size = static_cast<int64_t>(track.history.size());
    const int64_t k = std::min<int64_t>(n, size);
    if (k <= 0) {
        return mean;
    }
    const auto share = static_cast<float>(k);
    for (int64_t i = size - k; i < size; ++i) {
        const cv::Size2f ground = calibration.getGroundSize(track.history[static_cast<std::size_t>(i)].box);
        mean.width += ground.width / share;
        mean.height += ground.height / share;
    }
    return mean;
}

bool isTrackStationary(const TrackMetainfo& track, const GroundCalibration& /*calibration*/,
                       const cv::Size& frameSize) {
    const auto n = static_cast<int>(track.history.size());
    if (n < kStationaryMinEntries) {
        return false;
    }
    int confident = 0;
    for (const auto& entry : track.history) {
        if (entry.score >= kConfidentScore && ++confident >= kStationaryMinConfident) {
            break;
        }
    }
    if (confident < kStationaryMinConfident) {
        return false;
    }
    const cv::Rect2f before = track.meanBoxOverRange(n - kStationaryOldFrom, n - kStationaryOldTo);
    const cv::Rect2f now = track.meanBoxOverRange(n - kStationaryRecent, n);

    const float horizontal = std::max(std::fabs(before.x - now.x),
                                      std::fabs((before.x + before.width) - (now.x + now.width)));
    const float bottomBefore = before.y + before.height;
    const float bottomNow = now.y + now.height;
    const bool cutByLowerBorder =
        static_cast<double>(std::max(bottomBefore, bottomNow)) > kLowerBorderShare * frameSize.height;
    const float vertical = cutByLowerBorder ? std::fabs(before.y - now.y) : std::fabs(bottomBefore - bottomNow);

    return horizontal < (before.width + now.width) * 0.5f / kStationaryDivisor &&
           vertical < (before.height + now.height) * 0.5f / kStationaryDivisor;
}

}  // namespace an::core
