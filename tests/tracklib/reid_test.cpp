/*
 * Tests ReIdentification with a fake model whose features turn a box's x into an angle, so every
 * similarity is a known cosine. The fixture gives a 640x480 gray frame, a box far from the edges,
 * a box near the left edge and helpers that build one-track box sets and count gallery samples.
 * update only captures patches into per-track galleries and is limited by time, view cleanliness
 * and gallery size. compare runs the network lazily on the query region and on stored samples, and
 * returns the mean similarity for each track that has a gallery.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "optflowtracker/tracker/src/reid.h"

namespace {

using namespace OptFlowTracker;

// A model whose features are the unit vector at angle box.x / 100, so the
// similarity of two captures is cos((x1 - x2) / 100).
class FakeModel : public ReidModel {
public:
    // Counts every call and throws before touching the sample when failCapture is set. Otherwise
    // it stores box.x in a 1x1 float patch so forward can recover it later.
    void capture(const ImageView&, const cv::Rect2f& box, ReidSample& sample) override {
        ++captures;
        if (failCapture) throw std::runtime_error("capture failed");
        sample.patch = cv::Mat(1, 1, CV_32FC1, cv::Scalar(box.x));
    }
    void forward(ReidSample& sample) override {
        ++forwards;
        // The angle in radians is x / 100, so x = 200 gives 2 rad.
        const float angle = sample.patch.at<float>(0, 0) / 100.0f;
        // Only the first two entries end up non-zero, which makes the features a unit vector. The
        // indexing relies on features already holding at least two entries when forward is called.
        std::fill(sample.features.begin(), sample.features.end(), 0.0f);
        sample.features[0] = std::cos(angle);
        sample.features[1] = std::sin(angle);
    }
    // Read by the tests to check how often capture and the network ran.
    int captures = 0;
    int forwards = 0;
    bool failCapture = false;
};

struct ReidFixture : ::testing::Test {
    std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>();
    cv::Mat frameImage = cv::Mat(480, 640, CV_8UC1, cv::Scalar(0));
    ImageView frame{frameImage};
    // Its edges stay at least 190 px from every side of the frame, while atBorder starts 10 px
    // from the left edge and counts as near the border.
    const cv::Rect2f clean{200, 200, 50, 50};
    const cv::Rect2f atBorder{10, 200, 50, 50};

    static ReidBoxes one(uint64_t id, cv::Rect2f box) { return ReidBoxes{{id, Detection{box, 0.9f, 0}}}; }
    // A track with no gallery reports zero samples, the same as an empty gallery.
    static size_t samplesOf(const ReIdentification& reid, uint64_t id) {
        const auto it = reid.galleries().find(id);
        return it == reid.galleries().end() ? 0 : it->second.samples.size();
    }
};

// Gaps measured from the first accepted sample: 4.99 s is refused and exactly 5.0 s is accepted,
// so the interval is inclusive.
TEST_F(ReidFixture, ASampleAtMostEveryFiveSeconds) {
    ReIdentification reid(model);
    reid.update(frame, one(1, clean), 1, 10.0);
    EXPECT_EQ(samplesOf(reid, 1), 1u);
    reid.update(frame, one(1, clean), 2, 14.99);
    EXPECT_EQ(samplesOf(reid, 1), 1u);
    reid.update(frame, one(1, clean), 3, 15.0);
    EXPECT_EQ(samplesOf(reid, 1), 2u);
    EXPECT_EQ(model->forwards, 0) << "update never runs the network";
}

// The times are 10 s apart, so the time limit never binds and only the border matters. Calls 1-5
// are refused and 6 is taken, then 7-11 are refused and 12 is taken, then 13-23 are refused and 24
// is taken.
TEST_F(ReidFixture, UncleanViewsWaitFiveRefusalsThenEleven) {
    ReIdentification reid(model);
    std::vector<int> captureCalls;
    for (int call = 1; call <= 24; ++call) {
        const size_t before = samplesOf(reid, 1);
        reid.update(frame, one(1, atBorder), static_cast<uint64_t>(call), 10.0 * call);
        if (samplesOf(reid, 1) != before) captureCalls.push_back(call);
    }
    EXPECT_EQ(captureCalls, (std::vector<int>{6, 12, 24}));
}

TEST_F(ReidFixture, CoveredTracksCountAsUnclean) {
    ReIdentification reid(model);
    // Boxes 1 and 2 share x 240-250 over their full height, which is 10 x 50 = 500 of 2500 px. Box
    // 3 touches neither of them.
    ReidBoxes tracks{{1, {cv::Rect2f(200, 200, 50, 50), 0.9f, 0}}, {2, {cv::Rect2f(240, 200, 50, 50), 0.9f, 0}},
                     {3, {cv::Rect2f(400, 300, 40, 40), 0.9f, 0}}};
    // maxOverlap gives the covered fraction of the named track's own area, here 500 / 2500 = 0.2.
    EXPECT_NEAR(ReIdentification::maxOverlap(tracks, 1), 0.2, 1e-6);
    EXPECT_NEAR(ReIdentification::maxOverlap(tracks, 3), 0.0, 1e-6);
    reid.update(frame, tracks, 1, 0.0);
    EXPECT_EQ(samplesOf(reid, 1), 0u);  // 20 % covered: not clean
    // Box 2 is covered by the same 500 px, which is 0.2 of its area.
    EXPECT_EQ(samplesOf(reid, 2), 0u);
    EXPECT_EQ(samplesOf(reid, 3), 1u);
    // An id missing from the set throws std::out_of_range rather than giving 0.
    try {
        ReIdentification::maxOverlap(tracks, 9);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
    }
}

TEST_F(ReidFixture, NearBorder) {
    EXPECT_FALSE(ReIdentification::nearBorder(frame, clean));
    EXPECT_TRUE(ReIdentification::nearBorder(frame, atBorder));
    // In the 640x480 frame this box keeps exactly 50 px from every side and is not near the
    // border. Widening it by 1 px leaves 49 px on the right and makes it near.
    EXPECT_FALSE(ReIdentification::nearBorder(frame, cv::Rect2f(50, 50, 540, 380)));
    EXPECT_TRUE(ReIdentification::nearBorder(frame, cv::Rect2f(50, 50, 541, 380)));
    const cv::Mat small(100, 300, CV_8UC1, cv::Scalar(0));
    EXPECT_TRUE(ReIdentification::nearBorder(ImageView(small), cv::Rect2f(100, 40, 10, 10)));
    // With zero width the box does not count as near the border, even where the 10 px wide box at
    // the same spot does.
    EXPECT_FALSE(ReIdentification::nearBorder(ImageView(small), cv::Rect2f(100, 40, 0, 10)));
    // A huge finite box spilling over the frame counts as near the border. A NaN coordinate does
    // not.
    EXPECT_TRUE(ReIdentification::nearBorder(frame, cv::Rect2f(-1e30f, 100, 2e30f, 10)));
    EXPECT_FALSE(ReIdentification::nearBorder(frame, cv::Rect2f(std::nanf(""), 100, 10, 10)));
}

TEST_F(ReidFixture, AFifthSamplePushesOutTheOldest) {
    ReIdentification reid(model);
    // The times 0, 5, 10, 15 and 20 s are each 5 s apart, so all five are accepted. The cap then
    // drops frame 100 and leaves 101-104.
    for (int i = 0; i < 5; ++i) reid.update(frame, one(1, clean), static_cast<uint64_t>(100 + i), 5.0 * i);
    const auto& samples = reid.galleries().at(1).samples;
    ASSERT_EQ(samples.size(), ReidGallery::kMaxSamples);
    EXPECT_EQ(samples.front().frameNum, 101u);
    EXPECT_EQ(samples.back().frameNum, 104u);
}

TEST_F(ReidFixture, CompareIsTheMeanOverTheGalleryWithLazyFeatures) {
    ReIdentification reid(model);
    // Samples at x = 200, 200, 200 and one bad one at 357 (angle + pi/2).
    for (int i = 0; i < 4; ++i) {
        // 50π moves the angle by π/2, so this sample's similarity to x = 200 is cos(π/2) = 0.
        const cv::Rect2f box(i == 3 ? 200.0f + 50.0f * static_cast<float>(CV_PI) : 200.0f, 200, 50, 50);
        reid.update(frame, one(1, box), static_cast<uint64_t>(i), 5.0 * i);
    }
    ASSERT_EQ(samplesOf(reid, 1), 4u);
    ReidBoxes regions{{1, {clean, 0.9f, 0}}, {2, {clean, 0.9f, 0}}};
    const auto result = reid.compare(frame, regions);
    ASSERT_EQ(result.size(), 1u);  // track 2 has no gallery
    EXPECT_NEAR(result.at(1), 0.75, 1e-5);  // (1 + 1 + 1 + 0) / 4
    EXPECT_EQ(model->forwards, 5);  // the region and each of the four samples

    // Repeating the query forwards only the new region, because the four samples already hold
    // their features.
    reid.compare(frame, regions);
    EXPECT_EQ(model->forwards, 6);  // samples are forwarded only once
}

TEST_F(ReidFixture, RemoveClearAndDeviceFrames) {
    ReIdentification reid(model);
    reid.update(frame, one(1, clean), 1, 0.0);
    reid.update(frame, one(2, clean), 1, 0.0);
    // The unknown id 99 is ignored.
    reid.remove({1, 99});
    EXPECT_EQ(samplesOf(reid, 1), 0u);
    EXPECT_EQ(samplesOf(reid, 2), 1u);
    reid.clear();
    EXPECT_TRUE(reid.galleries().empty());

    // For a device frame update captures nothing, so the count stays at the two host captures
    // above.
    reid.update(ImageView::emptyDevice(), one(3, clean), 1, 0.0);
    EXPECT_EQ(model->captures, 2);
}

TEST_F(ReidFixture, TheNumberOfGalleriesIsBounded) {
    // The second argument caps the number of galleries at 3.
    ReIdentification reid(model, 3);
    for (uint64_t id = 1; id <= 5; ++id) reid.update(frame, one(id, clean), id, static_cast<double>(id));
    EXPECT_EQ(reid.galleries().size(), 3u);
    // The galleries of ids 1 and 2, created first, are the ones gone once 5 tracks have arrived.
    EXPECT_EQ(samplesOf(reid, 1), 0u);
    EXPECT_EQ(samplesOf(reid, 2), 0u);
    EXPECT_EQ(samplesOf(reid, 5), 1u);
}

TEST_F(ReidFixture, AFailedCaptureLeavesNoEmptyGallery) {
    ReIdentification reid(model);
    model->failCapture = true;
    EXPECT_THROW(reid.update(frame, one(1, clean), 1, 0.0), std::runtime_error);
    EXPECT_TRUE(reid.galleries().empty());
    model->failCapture = false;
    // Without a gallery, track 1 is left out of the result entirely.
    EXPECT_TRUE(reid.compare(frame, one(1, clean)).empty());
    // Only 0.1 s after the failed attempt a sample is still taken, so a failed capture does not
    // start the 5 s interval.
    reid.update(frame, one(1, clean), 2, 0.1);
    EXPECT_EQ(samplesOf(reid, 1), 1u);
}

TEST(ReidFeatures, DotProductOnlyOverFeaturesBothHave) {
    ReidSample a;
    ReidSample b;
    a.features = {1, 2, 3};
    b.features = {4, 5};
    // Only the shared length counts: 1*4 + 2*5 = 14, whichever argument comes first.
    EXPECT_FLOAT_EQ(ReIdentification::featureDot(a, b), 14.0f);
    EXPECT_FLOAT_EQ(ReIdentification::featureDot(b, a), 14.0f);
    // An empty gallery gives 0 rather than dividing by zero.
    EXPECT_FLOAT_EQ(ReIdentification::meanSimilarity(ReidGallery{}, a), 0.0f);

    const auto normalized = ReIdentification::normalizedFeatures((cv::Mat_<double>(1, 2) << 3, 4));
    ASSERT_EQ(normalized.size(), 2u);
    // (3, 4) has norm 5, which gives 0.6 and 0.8.
    EXPECT_FLOAT_EQ(normalized[0], 0.6f);
    EXPECT_FLOAT_EQ(normalized[1], 0.8f);
    // A zero vector stays zero instead of being divided by a zero norm.
    EXPECT_EQ(ReIdentification::normalizedFeatures(cv::Mat::zeros(1, 3, CV_32F)), (std::vector<float>{0, 0, 0}));
    EXPECT_THROW(ReIdentification(nullptr), std::invalid_argument);
}

}  // namespace
