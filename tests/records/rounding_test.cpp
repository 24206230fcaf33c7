/*
 * These tests check half-to-even rounding in its double, float and int forms. Exact halves go to
 * the even neighbour and other values go to the nearest integer. The int form clamps to the int
 * range, and NaN becomes 0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/rounding.h"

namespace {

using an::core::roundHalfToEven;
using an::core::roundHalfToEvenInt;

TEST(Rounding, HalvesGoToEven) {
    const struct {
        double value;
        double expected;
    } cases[] = {{0.5, 0.0}, {1.5, 2.0}, {2.5, 2.0}, {3.5, 4.0}, {-0.5, -0.0}, {-1.5, -2.0},
                 {-2.5, -2.0}, {2.4999, 2.0}, {2.5001, 3.0}, {7.0, 7.0}};
    for (const auto& c : cases) {
        EXPECT_EQ(roundHalfToEven(c.value), c.expected) << c.value;
        // Each case is also run through the float overload, with the expected value cast to float.
        EXPECT_EQ(roundHalfToEven(static_cast<float>(c.value)), static_cast<float>(c.expected)) << c.value;
        // The int form gives the same result as the floating forms for values inside the int
        // range.
        EXPECT_EQ(roundHalfToEvenInt(c.value), static_cast<int>(c.expected)) << c.value;
    }
}

TEST(Rounding, IntFormSaturates) {
    // Values past the int range clamp to its limits instead of overflowing.
    EXPECT_EQ(roundHalfToEvenInt(1e12), std::numeric_limits<int>::max());
    EXPECT_EQ(roundHalfToEvenInt(-1e12), std::numeric_limits<int>::min());
    EXPECT_EQ(roundHalfToEvenInt(std::numeric_limits<double>::infinity()), std::numeric_limits<int>::max());
    EXPECT_EQ(roundHalfToEvenInt(std::nan("")), 0);
}

}  // namespace
