/*
 * Checks an::core::isRectInside on boxes around a region spanning x 10 to 110 and y 20 to 70:
 * boxes inside it or exactly on its edges count as inside.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "common/rect_inside.h"

namespace {

TEST(Geometry, RectInsideAllowsTouchingEdgesOnly) {
    const cv::Rect2f region(10, 20, 100, 50);
    struct Case {
        cv::Rect2f box;
        bool inside;
    };
    // Each "false" box crosses one edge by a fraction: the left by 0.1, the right by 0.5 (100 +
    // 10.5 = 110.5) or the bottom by 0.1.
    for (const Case& c : {Case{{20, 30, 10, 10}, true}, Case{{10, 20, 100, 50}, true},  // the region itself
                          Case{{109, 60, 1, 10}, true},                                 // touching right and bottom
                          Case{{9.9f, 30, 10, 10}, false}, Case{{100, 30, 10.5f, 10}, false},
                          Case{{20, 60, 10, 10.1f}, false}, Case{{200, 200, 5, 5}, false}}) {
        EXPECT_EQ(an::core::isRectInside(c.box, region), c.inside) << c.box;
    }
}

}  // namespace
