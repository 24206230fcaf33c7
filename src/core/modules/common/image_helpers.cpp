#include "src/core/modules/common/image_helpers.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace an::core {

std::vector<cv::Rect> filterComponentsBySize(const cv::Mat& mask, const cv::Size& minSize) {
    std::vector<cv::Rect> boxes;
    if (mask.empty()) {
        return boxes;
    }
    cv::Mat labels;
    cv::Mat stats;
    cv::Mat centroids;
    const int count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 4, CV_32S);
    for (int label = 1; label < count; ++label) {
        const int width = stats.at<int>(label, cv::CC_STAT_WIDTH);
        const int height = stats.at<int>(label, cv::CC_STAT_HEIGHT);
        if (width >= minSize.width && height >= minSize.height) {
            boxes.emplace_back(stats.at<int>(label, cv::CC_STAT_LEFT), stats.at<int>(label, cv::CC_STAT_TOP), width,
                               height);
        }
    }
    return boxes;
}

void gradientMagnitude(const cv::Mat& source, cv::Mat& destination, bool useScharr) {
    if (source.empty()) {
        destination.release();
        return;
    }
    const auto derivative = [&](int dx, int dy) {
        cv::Mat gradient;
        if (useScharr) {
            cv::Scharr(source, gradient, CV_16S, dx, dy, 1.0, 0.0, cv::BORDER_DEFAULT);
        } else {
            cv::Sobel(source, gradient, CV_16S, dx, dy, 3, 1.0, 0.0, cv::BORDER_DEFAULT);
        }
        cv::Mat magnitude;
        cv::convertScaleAbs(gradient, magnitude);
        return magnitude;
    };
    const cv::Mat gx = derivative(1, 0);
    const cv::Mat gy = derivative(0, 1);
    cv::addWeighted(gx, 0.5, gy, 0.5, 0.0, destination);
}

int showDebugImage(const std::string& /*windowName*/, const cv::Mat& /*image*/) { return 0; }

cv::Mat projectionProfile(const cv::Mat& matrix, bool byColumns) {
    const int n = byColumns ? matrix.cols : matrix.rows;
    cv::Mat profile = cv::Mat::zeros(1, n, CV_32F);
    for (int i = 0; i < n; ++i) {
        const cv::Mat line = byColumns ? matrix.col(i) : matrix.row(i);
        profile.at<float>(0, i) = static_cast<float>(cv::sum(line)[0]);
    }
    double largest = 0.0;
    if (n > 0) {
        cv::minMaxLoc(profile, nullptr, &largest);
    }
    if (largest > 0.0) {
        profile /= largest;
    }
    return profile;
}

cv::Mat profileBarImage(const cv::Mat& profile, bool vertical, int length, uint8_t value) {
    const int bars = profile.cols;
    const int l = std::max(length, 0);
    cv::Mat image = vertical ? cv::Mat::zeros(l, bars, CV_8U) : cv::Mat::zeros(bars, l, CV_8U);
    if (profile.empty()) {
        return image;
    }
    cv::Mat values;
    profile.row(0).convertTo(values, CV_32F);
    for (int i = 0; i < bars; ++i) {
        const double scaled = std::round(static_cast<double>(values.at<float>(0, i)) * l);
        if (!(scaled > 0.0)) {
            continue;  // also NaN
        }
        const int count = static_cast<int>(std::min(scaled, static_cast<double>(l)));
        if (vertical) {
            image(cv::Rect(i, 0, 1, count)).setTo(value);
        } else {
            image(cv::Rect(0, i, count, 1)).setTo(value);
        }
    }
    return image;
}

cv::Mat warpQuadToRect(const cv::Mat& image, const std::array<cv::Point2f, 4>& corners, const cv::Size& size,
                       bool linear) {
    const auto w = static_cast<float>(size.width);
    const auto h = static_cast<float>(size.height);
    const cv::Point2f target[4] = {{0.0f, 0.0f}, {w, 0.0f}, {w, h}, {0.0f, h}};
    const cv::Mat transform = cv::getPerspectiveTransform(corners.data(), target, cv::DECOMP_LU);
    cv::Mat warped;
    cv::warpPerspective(image, warped, transform, size, linear ? cv::INTER_LINEAR : cv::INTER_CUBIC,
                        cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return warped;
}

uint64_t matrixHash(const cv::Mat& matrix) {
    uint64_t hash = 14695981039346656037ull;
    if (matrix.empty()) {
        return hash;
    }
    // Row by row: a view into a larger matrix has gaps between its rows. A
    // matrix of more than two dimensions is continuous only when created so;
    // cloning makes it continuous and keeps the element order.
    const cv::Mat m = (matrix.dims <= 2 || matrix.isContinuous()) ? matrix : matrix.clone();
    const size_t rowBytes = m.dims <= 2 ? static_cast<size_t>(m.cols) * m.elemSize() : m.total() * m.elemSize();
    const int rows = m.dims <= 2 ? m.rows : 1;
    for (int r = 0; r < rows; ++r) {
        const uint8_t* bytes = m.dims <= 2 ? m.ptr<uint8_t>(r) : m.data;
        for (size_t i = 0; i < rowBytes; ++i) {
            hash ^= bytes[i];
            hash *= 1099511628211ull;
        }
    }
    return hash;
}

}  // namespace an::core
