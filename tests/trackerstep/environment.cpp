#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace {

// The pipeline runs OpenCV's parallel loops on the calling stage thread
// (cv::setNumThreads(0)), and so do these tests: OpenCV's own thread pool is
// not instrumented for ThreadSanitizer.
class OpenCvOnCallingThread : public ::testing::Environment {
public:
    void SetUp() override { cv::setNumThreads(0); }
};

[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new OpenCvOnCallingThread);

}  // namespace
