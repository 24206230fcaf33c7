#pragma once

#include <cmath>
#include <limits>

namespace an::core {

// Rounds to the nearest integer with halves going to the even neighbour
// (0.5 -> 0, 1.5 -> 2, 2.5 -> 2, -0.5 -> -0). std::nearbyint follows the
// floating-point rounding mode, which is round-to-nearest-even unless someone
// changes it; the library never does. std::round (halves away from zero) must
// not be used where this rounding is meant.
inline double roundHalfToEven(double value) { return std::nearbyint(value); }
inline float roundHalfToEven(float value) { return std::nearbyint(value); }

// The same rounding to an int: values beyond the int range saturate and NaN
// gives 0, so a wild coordinate never turns into undefined behaviour.
inline int roundHalfToEvenInt(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    const double rounded = std::nearbyint(value);
    if (rounded >= static_cast<double>(std::numeric_limits<int>::max())) {
        return std::numeric_limits<int>::max();
    }
    if (rounded <= static_cast<double>(std::numeric_limits<int>::min())) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(rounded);
}

}  // namespace an::core
