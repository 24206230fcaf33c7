// The demo's classifiers (demo_run.h: cut out of the real detector, and the
// cargo stand-in) on crops of the real camera video, through the library's
// Classifier and CarClassifier with the input size, threshold, class index and
// channel order of the code that asks them:
// - the person check of the sterile-area analytic (BGR crop, red/blue swapped)
//   accepts the pedestrian and the cyclist and refuses cars and the road;
// - the vehicle check of the vehicle-stop analytic (the same) accepts the two
//   cars and refuses persons and the road;
// - the vehicle-type vote (a gray crop, three equal channels) calls the cars
//   "Car";
// - the cargo stand-in, as the lost-cargo analytic scores it from three crops
//   of the same place, refuses the unchanged road and accepts an object of
//   enough contrast put on it.
// Without the assets the tests skip themselves.

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "api/analytic_params.h"
#include "demo_run.h"
#include "src/core/modules/common/geometry.h"
#include "src/core/modules/lost_cargo/lost_cargo_analytic.h"
#include "src/core/nn/classifier.h"
#include "support/test_models.h"
#include "support/test_support.h"

namespace {


enum class Kind { Car, Person, Road };

// Boxes of the video (frame pixels): the detector's boxes of the two cars
// (the one leaving on the left at the start and the one leaving through the
// aisle at the end), of the pedestrian on the walkway and of the cyclist on
// the right, and places where there is only asphalt and stall lines.
struct Crop {
    const char* what;
    uint64_t frame;
    cv::Rect box;
    Kind kind;
};
const std::vector<Crop> kCrops = {
    {"first car", 30, {0, 100, 145, 133}, Kind::Car},
    {"first car", 33, {0, 103, 121, 127}, Kind::Car},
    {"aisle car", 387, {6, 53, 187, 117}, Kind::Car},
    {"aisle car", 390, {0, 50, 163, 113}, Kind::Car},
    {"aisle car", 393, {0, 52, 137, 104}, Kind::Car},
    {"pedestrian", 306, {35, 39, 43, 74}, Kind::Person},
    {"pedestrian", 321, {111, 31, 43, 76}, Kind::Person},
    {"pedestrian", 339, {202, 8, 41, 78}, Kind::Person},
    {"cyclist", 390, {665, 28, 30, 54}, Kind::Person},
    {"asphalt", 390, {350, 250, 163, 113}, Kind::Road},
    {"stall lines", 390, {400, 60, 160, 110}, Kind::Road},
    {"hatched island", 390, {200, 40, 120, 90}, Kind::Road},
    {"asphalt", 321, {550, 300, 43, 76}, Kind::Road},
    {"stall line", 321, {420, 100, 43, 76}, Kind::Road},
    {"asphalt", 30, {300, 180, 145, 133}, Kind::Road},
};

class RealVideoClassifiers : public testing::Test {
protected:
    void SetUp() override {
        const an::test::DemoClassifiers& classifiers = an::test::demoClassifiers();
        if (!classifiers.available) GTEST_SKIP() << classifiers.skipReason;
        const std::string networks = dir_.file("networks");
        an::test::writeDemoNetworks(classifiers, networks);
        classifiers_ = std::make_unique<an::test::AnalyticClassifiers>(networks);
        videoPath_ = classifiers.videoPath;
    }

    std::map<uint64_t, cv::Mat> frames(const std::set<uint64_t>& wanted) const {
        auto decoded = an::test::decodeFrames(videoPath_, wanted);
        EXPECT_EQ(decoded.size(), wanted.size()) << "frames the video did not give";
        return decoded;
    }

    std::map<uint64_t, cv::Mat> cropFrames() const {
        std::set<uint64_t> wanted;
        for (const Crop& crop : kCrops) wanted.insert(crop.frame);
        return frames(wanted);
    }

    an::test::TempDir dir_;
    std::unique_ptr<an::test::AnalyticClassifiers> classifiers_;
    std::string videoPath_;
};

TEST_F(RealVideoClassifiers, PersonAndVehicleChecksTellTheRoadUsersFromTheRoad) {
    an::core::Classifier& person = classifiers_->person;
    an::core::Classifier& vehicle = classifiers_->vehicle;
    const auto decoded = cropFrames();
    for (const Crop& crop : kCrops) {
        SCOPED_TRACE(std::string(crop.what) + " on frame " + std::to_string(crop.frame));
        const cv::Mat bgr = decoded.at(crop.frame)(crop.box);
        float personProbability = 0.0f;
        float vehicleProbability = 0.0f;
        EXPECT_EQ(person.classify(bgr, &personProbability, true), crop.kind == Kind::Person) << personProbability;
        EXPECT_EQ(vehicle.classify(bgr, &vehicleProbability, true), crop.kind == Kind::Car) << vehicleProbability;
    }
}

TEST_F(RealVideoClassifiers, TheTypeVoteCallsTheCarsCars) {
    an::core::CarClassifier& types = classifiers_->types;
    const auto decoded = cropFrames();
    for (const Crop& crop : kCrops) {
        if (crop.kind != Kind::Car) continue;
        SCOPED_TRACE(std::string(crop.what) + " on frame " + std::to_string(crop.frame));
        cv::Mat gray;
        cv::cvtColor(decoded.at(crop.frame), gray, cv::COLOR_BGR2GRAY);
        std::vector<float> probabilities;
        const an::core::CarClassResult result = types.classify(gray(crop.box), probabilities, true);
        EXPECT_EQ(result.vehicleClass, 0);
        EXPECT_EQ(result.category, 0);
        ASSERT_EQ(probabilities.size(), static_cast<std::size_t>(an::core::kVehicleClassCount));
        EXPECT_GT(probabilities[0], 0.5f) << "the car's share of the detector's vehicle scores";
    }
}

// The lost-cargo analytic's view of an object lying on the asphalt: the
// region the segmentation finds (the object's box widened by 10 % a side),
// the near crop (that region grown by half its size on every side) and the
// middle half of the wide crop (the region grown by 2.5 times its size on
// every side), all cut from the half-size gray frame; channel 0 from before
// the object came, channels 1 and 2 from when it lies there.
TEST_F(RealVideoClassifiers, CargoStandInAcceptsAnObjectOfEnoughContrastAndNotTheUnchangedRoad) {
    an::core::Classifier& cargo = classifiers_->cargo;
    const auto decoded = frames({100, 200, 300});
    const auto halfGray = [&](uint64_t frame) {
        cv::Mat gray;
        cv::Mat half;
        cv::cvtColor(decoded.at(frame), gray, cv::COLOR_BGR2GRAY);
        cv::resize(gray, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
        return half;
    };
    const cv::Rect2f object(520.0f, 300.0f, 40.0f, 30.0f);  // on the empty asphalt, frame pixels
    const cv::Rect2f frameRect(0.0f, 0.0f, 768.0f, 432.0f);
    const auto pad = [](const cv::Rect2f& box, float share) {
        return an::core::padRect(box, cv::Rect2f(share, share, share, share), true);
    };
    const cv::Rect2f region = pad(object, 0.1f);
    const auto halfRect = [](const cv::Rect2f& rect) { return cv::Rect(an::core::scaleRect(rect, 0.5f)); };
    const cv::Rect nearRect = halfRect(pad(region, 0.5f) & frameRect);
    const cv::Rect wideRect = halfRect(pad(region, 2.5f) & frameRect);
    const cv::Rect2f wideWhole(0.0f, 0.0f, static_cast<float>(wideRect.width), static_cast<float>(wideRect.height));
    const cv::Rect middle(pad(wideWhole, -0.25f));

    struct Case {
        const char* what;
        double contrast;  // gray levels the object differs from the asphalt by
        bool raised;
    };
    const std::vector<Case> cases = {
        {"unchanged road", 0.0, false},
        {"faint object", 20.0, false},
        {"bright object", 60.0, true},
        {"dark object", -60.0, true},
    };
    const cv::Mat before = halfGray(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<cv::Mat> now = {halfGray(200), halfGray(300)};
        for (cv::Mat& image : now) {
            cv::Mat lying = image(halfRect(object));
            lying.convertTo(lying, -1, 1.0, c.contrast);
        }
        const auto merged = [&](const cv::Rect& rect, const cv::Rect& part) {
            cv::Mat image;
            cv::merge(std::vector<cv::Mat>{before(rect)(part), now[0](rect)(part), now[1](rect)(part)}, image);
            return image;
        };
        float nearProbability = 0.0f;
        float wideProbability = 0.0f;
        cargo.classify(merged(nearRect, cv::Rect(cv::Point(), nearRect.size())), &nearProbability, false);
        cargo.classify(merged(wideRect, middle), &wideProbability, false);
        const float score = an::core::cargoScore(nearProbability, wideProbability,
                                                 an::v1::LostCargoSettings().minConfidence);
        EXPECT_EQ(score > 0.0f, c.raised) << "near " << nearProbability << ", wide " << wideProbability;
    }
}

}  // namespace
