#pragma once

// Small measures of a track's history and motion shared by the lane
// analytics: where a track was at a time, medians, angles between motions,
// ground size and whether a track stands still.

#include <cstdint>
#include <vector>

#include <opencv2/core/types.hpp>

#include "src/core/frame/ground_calibration.h"
#include "src/core/frame/track_metainfo.h"

namespace an::core {

// Index of the newest history entry whose time in seconds is at most t,
// searching from the newest entry backwards; -1 when the history is empty
// or every entry is later than t.
int32_t historyIndexAtTime(const TrackMetainfo& track, double t);

// Median of the values: the middle one for an odd count, the mean of the two
// middle ones for an even count, 0 for none. Partially sorts its argument.
float medianOf(std::vector<float> values);
// The same on the caller's buffer, which it reorders.
float medianInPlace(std::vector<float>& values);

// Unsigned angle between two vectors in degrees: 0 for the same direction,
// 180 for opposite ones, whatever the lengths of the finite vectors. A zero
// vector gives 0 or 180 as the signs of its zero products fall.
float angleBetween(const cv::Point2f& a, const cv::Point2f& b);

// True when a > b or |b - a| < c: with b a minimum angle and c a margin,
// every angle above the minimum and every angle less than the margin below it.
bool angleExceeds(double a, double b, double c);

// Mean ground size in metres of the boxes of the last min(n, history length)
// entries; (0, 0) for an empty history or n <= 0.
cv::Size2f meanTrackMetricSize(const TrackMetainfo& track, const GroundCalibration& calibration, int32_t n);

// True when the track has stood still for the last hundred or so entries: it
// has more than 105 history entries, at least 5 of them with confidence of
// 0.5 or more, and the mean box of its last 15 entries lies within a seventh
// of the mean box size of the 15 entries about 100 entries back, compared by
// the left and right edges and by the bottom edge (the top edge when a box
// reaches into the lowest 3 % of the frame, where the border cuts it). The
// calibration is not used.
bool isTrackStationary(const TrackMetainfo& track, const GroundCalibration& calibration, const cv::Size& frameSize);

}  // namespace an::core
