// The one main() of every test program.

#include <gmock/gmock.h>
#include <opencv2/core.hpp>

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    // The library's stages run OpenCV's parallel loops on their own thread
    // (the pipeline controller sets this for the whole process); the tests do
    // the same, which also keeps OpenCV's uninstrumented worker pool out of
    // ThreadSanitizer's view.
    cv::setNumThreads(0);
    return RUN_ALL_TESTS();
}
