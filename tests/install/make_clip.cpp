// Writes the clip the installed-tree check feeds to the example host: the
// test car crossing a black picture from left to right in 40 frames.
//
//   an_install_clip OUTPUT.avi

#include <iostream>

#include "support/test_videos.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: an_install_clip OUTPUT.avi\n";
        return 2;
    }
    if (!an::test::writeTestCarVideo(argv[1], cv::Size(320, 176), 40, cv::Point(8, 176 / 3), 6)) {
        std::cerr << "an_install_clip: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
