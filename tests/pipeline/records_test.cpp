// Exported records: events and their ids, queue statistics, provider details.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/analytic_api.h"
#include "api/detail/build_info.h"
#include "common/event_id.h"
#include "support/sync.h"

namespace {

using namespace an::v1;

// ---------------------------------------------------------------------------
// Event kinds and records

TEST(AnalyticEventType, NamesEveryKindAndRejectsOthers) {
    // Each pair maps a raw value to the expected name: 0 to 18 are the named kinds, while 19, -1
    // and 1 << 30 lie outside them and must all give "UnknownAnalyticEventType".
    const std::vector<std::pair<int32_t, std::string>> table = {
        {0, "SterileAreaEvent"},       {1, "BorderCrossedEvent"},   {2, "DefocusEvent"},
        {3, "MotionDetectorEvent"},    {4, "ObjectCountEvent"},     {5, "CameraRotationEvent"},
        {6, "LostCargoEvent"},         {7, "VehicleStopEvent"},     {8, "WrongDirectionEvent"},
        {9, "TrafficJamEvent"},        {10, "SpeedDecreaseEvent"},  {11, "RoadAccidentEvent"},
        {12, "OverspeedEvent"},        {13, "VehicleTransitEvent"}, {14, "DataCollectionEvent"},
        {15, "StatisticsCollectionEvent"}, {16, "CrossroadPassEvent"}, {17, "FireEvent"},
        {18, "TrafficLightViolationEvent"},
        {19, "UnknownAnalyticEventType"}, {-1, "UnknownAnalyticEventType"},
        {1 << 30, "UnknownAnalyticEventType"},
    };
    for (const auto& [value, name] : table) {
        // The cast lets out-of-range ints reach the function; streaming value labels a failure
        // with the number that caused it.
        EXPECT_EQ(analyticEventTypeToStr(static_cast<AnalyticEventType>(value)), name) << value;
    }
}

TEST(AnalyticEvent, ConstructorsFillTheirFieldsAndKeepTheDefaults) {
    // The last argument is eventKind, as the image test below confirms with 1.
    AnalyticEvent event(AnalyticEventType::LostCargoEvent, kEventStateEnd, "id-1", "stream", "analytic",
                        "tag", 42, 1234, 0);
    EXPECT_EQ(event.type, AnalyticEventType::LostCargoEvent);
    EXPECT_EQ(event.state, 1);
    EXPECT_EQ(event.eventId, "id-1");
    EXPECT_EQ(event.streamId, "stream");
    EXPECT_EQ(event.analyticId, "analytic");
    EXPECT_EQ(event.extraId, "tag");
    EXPECT_EQ(event.frameNum, 42u);
    EXPECT_EQ(event.timestampMs, 1234u);
    EXPECT_TRUE(event.beginEventId.empty());
    EXPECT_FALSE(event.hasFrame);
    EXPECT_TRUE(event.frame.empty());
    // Fields the constructor does not take keep fixed defaults; these checks pin the values as
    // they stand.
    EXPECT_EQ(event.objectCategory, 8);
    EXPECT_EQ(event.objectVehicleClass, 100);
    EXPECT_EQ(event.extraCode, 2);
    EXPECT_EQ(event.objectCode, 8);
    EXPECT_EQ(event.measuredSpeed, 0);
    EXPECT_EQ(event.objectId, 0u);
    EXPECT_TRUE(event.boxes.empty());
    EXPECT_TRUE(event.detections.empty());
    EXPECT_TRUE(event.trajectory.empty());
    EXPECT_TRUE(event.objects.empty());
    EXPECT_TRUE(event.zones.empty());
    EXPECT_EQ(event.box, cv::Rect2f());

    EventObject object;
    EXPECT_EQ(object.infoText1, "unknown");
    EXPECT_EQ(object.infoText2, "unknown");
    EXPECT_EQ(object.infoText4, "unknown");
    EXPECT_TRUE(object.infoText3.empty());
    EXPECT_TRUE(object.typeText.empty());
    // A speed of -1 marks an object whose speed was not measured.
    EXPECT_EQ(object.speed, -1) << "unmeasured";
    EXPECT_EQ(object.value, 0.0);

    EventZone zone;
    EXPECT_EQ(zone.values, (std::array<int32_t, 6>{0, 0, 0, 0, 0, 0}));
}

TEST(AnalyticEvent, ImageIsTakenOverAndCopiesShareIt) {
    FrameApi image(8, 4, ImageFormat::BGR);
    // The pointer is taken before the move so the test can check the event holds the same buffer,
    // not a copy.
    const void* pixels = image.buffers[0].data();

    AnalyticEvent withImage(AnalyticEventType::VehicleTransitEvent, 0, "a", "s", "x", "t", 1, 2, 1,
                            std::move(image));
    EXPECT_TRUE(withImage.hasFrame);
    EXPECT_EQ(withImage.frame.buffers[0].data(), pixels);
    EXPECT_EQ(withImage.eventKind, 1);

    // Copying the event keeps the same pixel pointer, so copies share one image buffer.
    const AnalyticEvent copy = withImage;
    EXPECT_EQ(copy.frame.buffers[0].data(), pixels);

    AnalyticEvent later(AnalyticEventType::OverspeedEvent, 0, "b", "s", "x", "t", 1, 2, 0);
    FrameApi other(2, 2, ImageFormat::BGR);
    const void* otherPixels = other.buffers[0].data();
    // setFrame moves a frame in after construction and sets hasFrame; cols of 2 shows the new
    // frame replaced the empty one.
    later.setFrame(std::move(other));
    EXPECT_TRUE(later.hasFrame);
    EXPECT_EQ(later.frame.buffers[0].data(), otherPixels);
    EXPECT_EQ(later.frame.cols, 2);
}

// ---------------------------------------------------------------------------
// Event ids

TEST(GenerateUuid, IdsHaveTheVersion4FormAndNeverRepeatAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    // Lower-case hex groups of 8-4-4-4-12, with 4 opening the third group and one of 8, 9, a, b
    // opening the fourth.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

    std::vector<std::vector<std::string>> ids(kThreads);
    // The barrier releases all four threads together, so generateUuid is called concurrently.
    an::test::Barrier together(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            together.arriveAndWait();
            for (int i = 0; i < kPerThread; ++i) ids[t].push_back(generateUuid());
        });
    }
    for (auto& thread : threads) thread.join();

    std::set<std::string> unique;
    std::set<char> variants;
    for (const auto& list : ids) {
        for (const auto& id : list) {
            ASSERT_TRUE(std::regex_match(id, form)) << id;
            // Index 19 is the first character of the fourth group (8 + 1 + 4 + 1 + 4 + 1); over
            // 8000 ids all four variant characters are expected to appear.
            variants.insert(id[19]);
            unique.insert(id);
        }
    }
    // All 4 × 2000 = 8000 ids must be distinct.
    EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
}

TEST(GenerateUuid, ProcessBitsSeparateIdsOfEqualCounterAndMillisecond) {
    // Two processes whose counters and clocks agree still differ by the
    // process bits; with equal bits the id is a pure function of the seed.
    const uint64_t ms = 1700000000123ull;
    // uuidSeed takes counter, milliseconds and process bits; changing only the process bits
    // changes the id, while equal inputs give equal ids.
    EXPECT_NE(an::core::uuidFromSeed(an::core::uuidSeed(1, ms, 0x1234)),
              an::core::uuidFromSeed(an::core::uuidSeed(1, ms, 0x5678)));
    EXPECT_EQ(an::core::uuidFromSeed(an::core::uuidSeed(7, ms, 99)),
              an::core::uuidFromSeed(an::core::uuidSeed(7, ms, 99)));
    EXPECT_NE(an::core::nextUuidSeed(), an::core::nextUuidSeed());
}

TEST(GenerateUuid, SeedsOfConsecutiveCallsNeverRepeat) {
    // Counters 1, 2, ... with the clock advancing a millisecond every few
    // calls: adding up FNV-1a hashes of counter and time, as the seed once
    // was made, repeated hundreds of seeds (and so ids) in such a run.
    const uint64_t startMs = 1765720000000ull;
    std::set<uint64_t> seeds;
    std::set<std::string> ids;
    for (uint64_t counter = 1; counter <= 200000; ++counter) {
        // counter / 13 moves the clock one millisecond every 13 calls, e.g. counters 1 to 12 share
        // startMs and 13 gets startMs + 1; every seed must be new.
        const uint64_t seed = an::core::uuidSeed(counter, startMs + counter / 13, 0x123456789abcdef0ull);
        ASSERT_TRUE(seeds.insert(seed).second) << counter;
        // Only the first 20000 seeds are also turned into ids and checked for repeats.
        if (counter <= 20000) {
            ASSERT_TRUE(ids.insert(an::core::uuidFromSeed(seed)).second) << counter;
        }
    }
}

// ---------------------------------------------------------------------------
// Queue statistics

class QueueReport : public ::testing::Test {
protected:
    // The statistics registry is global, so it is emptied before and after each test to keep
    // entries from leaking between tests.
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        std::lock_guard<std::mutex> lock(getGlobalStatsMutex());
        getGlobalQueuesStats().clear();
    }
    static void put(const std::string& name, QueueStats stats) {
        std::lock_guard<std::mutex> lock(getGlobalStatsMutex());
        // QueueStats fields go in the order capacity, size, maxSize, order, as the expected report
        // text below shows.
        getGlobalQueuesStats()[name] = stats;
    }
};

TEST_F(QueueReport, EmptyRegistryGivesEmptyText) { EXPECT_EQ(getQueueReport(), ""); }

TEST_F(QueueReport, LinesComeByOrderPaddedToColumn45AndMaximaAreReset) {
    // Report lines follow the order field, not the name: b-first (0), c-middle (1), a-last (2).
    put("a-last", {10, 1, 5, 2});
    put("b-first", {100, 3, 7, 0});
    put("c-middle", {4, 0, 0, 1});

    const std::string report = getQueueReport();
    const std::string first = "Size: 3 Max: 7 Cap: 100 Order: 0";
    // Each numbers part is padded with spaces to 45 characters before "Name:"; e.g. "Size: 0 Max:
    // 0 Cap: 4 Order: 1" is 30 characters, so 15 spaces follow.
    const std::string expected = first + std::string(45 - first.size(), ' ') + "Name: b-first\n" +
                                 "Size: 0 Max: 0 Cap: 4 Order: 1" + std::string(45 - 30, ' ') + "Name: c-middle\n" +
                                 "Size: 1 Max: 5 Cap: 10 Order: 2" + std::string(45 - 31, ' ') + "Name: a-last\n";
    EXPECT_EQ(report, expected);

    std::lock_guard<std::mutex> lock(getGlobalStatsMutex());
    const auto& stats = getGlobalQueuesStats();
    // Building the report resets every maxSize to 0 but keeps size, capacity and order.
    EXPECT_EQ(stats.at("b-first").maxSize, 0u);
    EXPECT_EQ(stats.at("a-last").maxSize, 0u);
    EXPECT_EQ(stats.at("b-first").size, 3u);
    EXPECT_EQ(stats.at("b-first").capacity, 100u);
    EXPECT_EQ(stats.at("a-last").order, 2);
}

TEST_F(QueueReport, LongNumbersGetExactlyOneSpaceBeforeTheName) {
    // Numbers are the uint64 maximum and the int32 minimum; a numbers part already longer than 45
    // characters gets a single space before the name.
    put("q", {18446744073709551615ull, 18446744073709551615ull, 1, -2147483647 - 1});
    const std::string report = getQueueReport();
    const std::string numbers = "Size: 18446744073709551615 Max: 1 Cap: 18446744073709551615 Order: -2147483648";
    EXPECT_EQ(report, numbers + " Name: q\n");
}

TEST_F(QueueReport, ReportsWhileHostThreadsUpdateUnderTheMutex) {
    constexpr int kUpdates = 2000;
    an::test::Latch started(1);
    // The writer updates "busy" 2000 times under the shared mutex while the main thread builds
    // reports; started ensures the entry exists before the first report.
    std::thread writer([&] {
        for (int i = 0; i < kUpdates; ++i) {
            std::lock_guard<std::mutex> lock(getGlobalStatsMutex());
            auto& entry = getGlobalQueuesStats()["busy"];
            entry.size = static_cast<uint64_t>(i);
            entry.maxSize = std::max<uint64_t>(entry.maxSize, entry.size);
            if (i == 0) started.countDown();
        }
    });
    started.wait();
    for (int i = 0; i < 50; ++i) {
        EXPECT_NE(getQueueReport().find("Name: busy"), std::string::npos);
    }
    writer.join();
}

// ---------------------------------------------------------------------------
// Provider details

TEST(ProviderInfo, BuildIdIsEightLowerCaseHexDigits) {
    // providerCode must be 0, and buildId must be eight lower-case hex digits that stay the same
    // across calls.
    const ProviderInfo info = an::core::providerInfo();
    EXPECT_EQ(info.providerCode, 0);
    EXPECT_TRUE(std::regex_match(info.buildId, std::regex("^[0-9a-f]{8}$"))) << info.buildId;
    EXPECT_EQ(an::core::providerInfo().buildId, info.buildId);
}

}  // namespace
