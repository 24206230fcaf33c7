// The layout of the exported records, pinned for the SOVERSION it belongs to.
//
// A host compiled against api/ allocates these records, reads their members
// at fixed offsets and hands them to the library, which does the same with its
// own idea of them. A host built against other headers than the library's
// reads garbage (a stream count from getPerformanceStats) and dies. So the
// SONAME and the package version change whenever an exported layout changes
// (docs/architecture.md), and this table makes such a change fail here until
// both are done together:
//
//   1. Raise the project's major version in CMakeLists.txt (the SOVERSION is
//      that major version).
//   2. Write the sizes and offsets the failure prints into the table below,
//      and kTableSoversion with them.
//
// The table holds every struct and class of api/ that a host allocates or
// reads by layout, with the offset of every data member in declaration
// order (the analytics' blocks: their bases' members first). A member added
// to a record belongs in it: one slipped into padding changes neither size
// nor offsets. Classes whose members are private give their size alone.
// The numbers are those of x86-64 Linux with libstdc++; elsewhere the test
// is skipped.

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/analytic_api.h"

#ifndef AN_SOVERSION
#error "the build passes the library's SOVERSION as AN_SOVERSION"
#endif

namespace {

using namespace an::v1;

struct Member {
    const char* name;
    std::size_t pinned;
    std::size_t actual;
};

struct Record {
    const char* name;
    std::size_t pinnedSize;
    std::size_t actualSize;
    std::vector<Member> members;
};

// The SOVERSION the table below was made for.
constexpr int kTableSoversion = 3;

// offsetof of records that are not standard-layout (std::string members,
// bases with members) is what GCC and Clang compute on this platform.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

#define RECORD(Type, size) Record{#Type, size, sizeof(Type), [] { using R = Type; return std::vector<Member>{
#define AT(member, offset) Member{#member, offset, offsetof(R, member)},
#define END }; }()},
#define SIZE(Type, size) Record{#Type, size, sizeof(Type), {}},

// clang-format off
const std::vector<Record>& pinnedLayouts() {
    static const std::vector<Record> records = {
        // api_settings.h
        RECORD(AnalyticsApiSettings, 112)
            AT(networksFolderPath, 0) AT(reservedText1, 32) AT(reservedText2, 64) AT(reservedValue, 96)
            AT(queueCapacity, 100) AT(detectorQueueCapacity, 104)
        END
        RECORD(StreamSettings, 24) AT(calibration, 0) AT(streamValue, 16) END
        RECORD(AnalyticState, 64) AT(typeName, 0) AT(analyticId, 32) END
        RECORD(StreamState, 56) AT(streamId, 0) AT(analytics, 32) END
        RECORD(ApiState, 64) AT(streams, 0) AT(stateCode, 24) AT(stateText, 32) END
        RECORD(ClassifierPerfStats, 48) AT(networkName, 0) AT(crops, 32) AT(failedCrops, 40) END
        RECORD(StreamPerfStats, 144)
            AT(streamId, 0) AT(avgFps, 32) AT(recentFps, 40) AT(recentValueRate, 48) AT(maxTimestampGapMs, 56)
            AT(totalFrames, 64) AT(cols, 68) AT(rows, 72) AT(detectedFrames, 80) AT(failedDetections, 88)
            AT(failedClassifications, 96) AT(keptDetections, 104) AT(startedTracks, 112) AT(classifiers, 120)
        END
        RECORD(ApiPerfStats, 24) AT(streams, 0) END
        RECORD(ProviderInfo, 40) AT(providerCode, 0) AT(buildId, 8) END

        // analytic_api.h, thread_safe_queue.h
        SIZE(AnalyticApi, 8)
        SIZE(FrameInputQueue, 264)
        SIZE(EventOutputQueue, 264)

        // frame_api.h, frame_result.h, detection.h
        RECORD(FrameBuffer, 24) AT(memory, 0) AT(byteSize, 16) END
        RECORD(FrameApi, 240)
            AT(streamId, 0) AT(extraId, 32) AT(frameNum, 64) AT(extraValue, 72) AT(timestampMs, 80)
            AT(extraStrings, 88) AT(buffers, 112) AT(planes, 184) AT(format, 208) AT(rows, 212) AT(cols, 216)
            AT(strides, 220) AT(device, 232)
        END
        RECORD(TrackResult, 56)
            AT(kind, 0) AT(trackId, 8) AT(frameNum, 16) AT(box, 24) AT(speed, 40) AT(vehicleCategory, 48)
            AT(vehicleClass, 52)
        END
        RECORD(FrameResult, 264) AT(tracks, 0) AT(frame, 24) END
        RECORD(Detection, 48) AT(frameNum, 0) AT(box, 8) AT(classId, 24) AT(timestampMs, 32) AT(score, 40) END

        // analytic_event.h
        RECORD(TrajectoryPoint, 24) AT(time, 0) AT(box, 8) END
        RECORD(EventObject, 240)
            AT(box, 0) AT(infoText1, 16) AT(infoText2, 48) AT(value, 80) AT(infoText3, 88) AT(reservedPair, 120)
            AT(typeText, 136) AT(speed, 168) AT(infoText4, 176) AT(infoText5, 208)
        END
        RECORD(EventZone, 56) AT(zoneId, 0) AT(values, 32) END
        RECORD(AnalyticEvent, 800)
            AT(type, 0) AT(state, 4) AT(eventId, 8) AT(beginEventId, 40) AT(streamId, 72) AT(analyticId, 104)
            AT(extraId, 136) AT(frameNum, 168) AT(timestampMs, 176) AT(reservedCode, 184) AT(frame, 192)
            AT(hasFrame, 432) AT(box, 436) AT(boxes, 456) AT(detections, 480) AT(trajectory, 504) AT(objects, 528)
            AT(zones, 552) AT(extraText1, 576) AT(extraText2, 608) AT(extraNumber1, 640) AT(extraNumber2, 648)
            AT(objectCategory, 656) AT(objectVehicleClass, 660) AT(extraCode, 664) AT(measuredSpeed, 668)
            AT(objectValue, 672) AT(objectId, 680) AT(eventKind, 688) AT(extraText3, 696) AT(objectCode, 728)
            AT(extraText4, 736) AT(extraText5, 768)
        END

        // polygons.h
        RECORD(Size<float>, 8) AT(width, 0) AT(height, 4) END
        RECORD(CustomPolygonIdPoints, 56) AT(id, 0) AT(points, 32) END
        RECORD(CustomPolygonEntity, 88) AT(id, 0) AT(points, 32) AT(normalizedPoints, 56) AT(normalized, 80) END
        RECORD(StaticObstacle, 88) AT(id, 0) AT(points, 32) AT(normalizedPoints, 56) AT(normalized, 80) END
        RECORD(RoadLane, 96)
            AT(id, 0) AT(points, 32) AT(normalizedPoints, 56) AT(normalized, 80) AT(direction, 84)
        END
        RECORD(RoadBorder, 224)
            AT(id, 0) AT(points, 32) AT(normalizedPoints, 56) AT(normalized, 80) AT(borderText1, 88)
            AT(borderText2, 120) AT(direction, 152) AT(borderValue, 160) AT(classes, 168)
        END
        RECORD(GroundCalibration, 40) AT(homography, 0) AT(normalized, 36) END

        // analytic_params.h
        RECORD(AnalyticParams, 224)
            AT(analyticId, 0) AT(reservedName, 32) AT(attachImages, 64) AT(pointsBlock, 72)
            AT(classPointsBlock, 80) AT(bordersBlock, 88) AT(crossingBlock, 96) AT(sterileArea, 104)
            AT(quadBlock, 112) AT(levelBlock, 120) AT(lostCargo, 128) AT(vehicleStop, 136) AT(wrongDirection, 144)
            AT(trafficJam, 152) AT(averageSpeedDecrease, 160) AT(roadAccident, 168) AT(overspeed, 176)
            AT(vehicleTransit, 184) AT(pairBlock, 192) AT(doubleBlock, 200) AT(statistics, 208)
            AT(namedValuesBlock, 216)
        END
        RECORD(PointsSettings, 40) AT(value, 0) AT(points, 8) AT(extraValue, 32) END
        RECORD(ClassPointsSettings, 88) AT(classes, 0) AT(points, 56) AT(extraValue, 80) END
        RECORD(BordersSettings, 24) AT(borders, 0) END
        RECORD(FlaggedPolygon, 88)
            AT(id, 0) AT(points, 32) AT(normalizedPoints, 56) AT(normalized, 80) AT(firstFlag, 81)
            AT(secondFlag, 82)
        END
        RECORD(CrossingSettings, 48) AT(borders, 0) AT(polygons, 24) END
        RECORD(QuadSettings, 16) AT(value1, 0) AT(value2, 4) AT(value3, 8) AT(value4, 12) END
        RECORD(PairSettings, 8) AT(first, 0) AT(second, 4) END
        RECORD(NamedValue, 48) AT(name, 0) AT(value, 32) END

        // analytics/*.h: the blocks of the analytics
        RECORD(SterileAreaSettings, 104)
            AT(lanes, 0) AT(classes, 24) AT(previewDelaySec, 80) AT(minConfidence, 88) AT(maxWidth, 92)
            AT(maxHeight, 96)
        END
        RECORD(LostCargoSettings, 48)
            AT(lanes, 0) AT(minConfidence, 24) AT(minCargoWidth, 28) AT(maxCargoWidth, 32)
            AT(minCargoHeight, 36) AT(maxCargoHeight, 40)
        END
        RECORD(VehicleStopSettings, 40)
            AT(lanes, 0) AT(maxWidthM, 24) AT(maxHeightM, 28) AT(stopDurationSec, 32) AT(ignoreInJammedLane, 36)
        END
        RECORD(WrongDirectionSettings, 88)
            AT(lanes, 0) AT(minAngle, 24) AT(boxAreaPortionInsideLaneForEventRaise, 28) AT(extraSet, 32)
        END
        RECORD(TrafficJamSettings, 40)
            AT(lanes, 0) AT(minSlowVehicles, 24) AT(slowSpeedKmh, 28) AT(jamDurationSec, 32)
            AT(minBoxShareInLane, 36)
        END
        RECORD(AverageSpeedDecreaseSettings, 40)
            AT(lanes, 0) AT(thresholdKmh, 24) AT(windowSec, 28) AT(minSamples, 32) AT(hysteresisKmh, 36)
        END
        RECORD(RoadAccidentSettings, 80)
            AT(lanes, 0) AT(staticObstacles, 24) AT(scoreThreshold, 48) AT(witnessDurationSec, 52)
            AT(dangerZoneWeight, 56) AT(stopWeight, 60) AT(pedestriansAroundWeight, 64)
            AT(vehiclesOverlapWeight, 68) AT(speedSpikeWeight, 72)
        END
        RECORD(OverspeedSettings, 32) AT(lanes, 0) AT(speedLimitKmh, 24) AT(minIntervalSec, 28) END
        RECORD(VehicleTransitSettings, 32) AT(lanes, 0) AT(mode, 24) END
        RECORD(StatisticsSettings, 32) AT(lanes, 0) AT(intervalSec, 24) END

        // queue_stats.h
        RECORD(QueueStats, 32) AT(capacity, 0) AT(size, 8) AT(maxSize, 16) AT(order, 24) END
    };
    return records;
}
// clang-format on

#undef RECORD
#undef AT
#undef END
#undef SIZE
#pragma GCC diagnostic pop

// The table as this build has it, in the table's own form.
std::string currentTable(const std::vector<Record>& records) {
    std::ostringstream out;
    for (const Record& record : records) {
        if (record.members.empty()) {
            out << "SIZE(" << record.name << ", " << record.actualSize << ")\n";
            continue;
        }
        out << "RECORD(" << record.name << ", " << record.actualSize << ")";
        for (const Member& member : record.members) out << " AT(" << member.name << ", " << member.actual << ")";
        out << " END\n";
    }
    return out.str();
}

TEST(ExportedLayout, IsTheOneItsSoversionStandsFor) {
#if !(defined(__x86_64__) && defined(__linux__) && defined(__GLIBCXX__) && _GLIBCXX_USE_CXX11_ABI)
    GTEST_SKIP() << "the pinned layouts are those of x86-64 Linux with libstdc++";
#endif
    const std::vector<Record>& records = pinnedLayouts();
    std::vector<std::string> changed;
    for (const Record& record : records) {
        if (record.actualSize != record.pinnedSize) {
            changed.push_back(std::string(record.name) + ": " + std::to_string(record.actualSize) + " bytes, pinned " +
                              std::to_string(record.pinnedSize));
        }
        for (const Member& member : record.members) {
            if (member.actual != member.pinned) {
                changed.push_back(std::string(record.name) + "::" + member.name + " at " +
                                  std::to_string(member.actual) + ", pinned at " + std::to_string(member.pinned));
            }
        }
    }
    std::string list;
    for (const std::string& line : changed) list += "  " + line + "\n";
    EXPECT_TRUE(changed.empty()) << "The exported layout changed:\n"
                                 << list
                                 << "Hosts built against the earlier headers break. Raise the major version in "
                                    "CMakeLists.txt (the SOVERSION), then pin this layout, with a row for any "
                                    "new member, and set kTableSoversion to it:\n"
                                 << currentTable(records);
    EXPECT_EQ(kTableSoversion, AN_SOVERSION)
        << "The SOVERSION changed: check the table against this build and set kTableSoversion to "
        << AN_SOVERSION << " with it.";
}

}  // namespace
