// Writes the clip the installed-tree check feeds to the example host: the
// test car crossing a black picture from left to right, 10 frames per second
// (MJPG in AVI, OpenCV's own writer).
//
//   an_install_clip OUTPUT.avi

#include <iostream>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "support/synthetic_images.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: an_install_clip OUTPUT.avi\n";
        return 2;
    }
    constexpr int kFrames = 40;
    const cv::Size size(320, 176);
    cv::VideoWriter writer(argv[1], cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, size);
    if (!writer.isOpened()) {
        std::cerr << "an_install_clip: cannot write " << argv[1] << "\n";
        return 1;
    }
    // Best quality: the test detector finds its box from the moments of the
    // whole picture, which compression noise on the black would pull.
    writer.set(cv::VIDEOWRITER_PROP_QUALITY, 100);
    const cv::Mat car = an::test::testCar();
    for (int i = 0; i < kFrames; ++i) {
        cv::Mat frame(size, CV_8UC3, cv::Scalar::all(0));
        an::test::pasteClipped(car, cv::Point(8 + 6 * i, size.height / 3), frame);
        writer.write(frame);
    }
    return 0;
}
