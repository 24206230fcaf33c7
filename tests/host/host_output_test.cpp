// What an-host writes: event and track lines with every field a host needs,
// event images that read back as the event's picture, and files that appear
// under their final names only when whole.

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "support/test_models.h"
#include "support/test_support.h"
#include "tools/an-host/host_output.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Lists the entry names in the folder in the iterator's unspecified order. Callers therefore use
// ElementsAre only for a single entry, and UnorderedElementsAre or a count otherwise.
std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

// The cv::Mat wraps plane 0 with the frame's own stride, so setTo fills the frame's memory
// directly. cv::Scalar is in B, G, R order, so Scalar(10, 200, 30) reads back as Vec3b(10, 200,
// 30).
an::v1::FrameApi bgrImage(int cols, int rows, const cv::Scalar& colour) {
    an::v1::FrameApi frame(cols, rows, an::v1::ImageFormat::BGR);
    cv::Mat(rows, cols, CV_8UC3, frame.planes[0], static_cast<size_t>(frame.strides[0])).setTo(colour);
    return frame;
}

// An end-state overspeed event with one trajectory point, one object and one zone. Each field
// eventToJson writes gets a distinct value, so a field copied into the wrong key shows up.
an::v1::AnalyticEvent sampleEvent() {
    an::v1::AnalyticEvent event(an::v1::AnalyticEventType::OverspeedEvent, an::v1::kEventStateEnd,
                                "0a1b2c3d-0000-4000-8000-00000000abcd", "cam", "speed", "tag", 42, 3500, 0);
    event.beginEventId = "11111111-2222-4333-8444-555555555555";
    event.box = cv::Rect2f(1.5f, 2.5f, 30, 40);
    event.trajectory.push_back({3400, cv::Rect2f(1, 2, 3, 4)});
    an::v1::EventObject object;
    object.box = cv::Rect2f(5, 6, 7, 8);
    object.typeText = "truck";
    object.speed = 54;
    object.value = 12.5;
    event.objects.push_back(object);
    an::v1::EventZone zone;
    zone.zoneId = "lane-1";
    zone.values[an::v1::kZoneAverageSpeed] = 48;
    zone.values[an::v1::kZoneVehicleCount] = 7;
    zone.values[an::v1::kZoneJam] = 3;
    event.zones.push_back(zone);
    event.measuredSpeed = 73;
    event.objectId = 9;
    return event;
}

// typeCode, objectCategory, objectVehicleClass and infoText1 are not set by sampleEvent, so their
// expected values come from eventToJson or the event's own defaults. The zone's values are written
// as a list of six, with every unset entry as 0.
TEST(HostOutput, EventLinesCarryEveryFieldAHostNeeds) {
    const json line = an::host::eventToJson(sampleEvent(), "event-x.png");
    EXPECT_EQ(line.at("type"), "OverspeedEvent");
    EXPECT_EQ(line.at("typeCode"), 12);
    EXPECT_EQ(line.at("state"), "end");
    EXPECT_EQ(line.at("eventId"), "0a1b2c3d-0000-4000-8000-00000000abcd");
    EXPECT_EQ(line.at("beginEventId"), "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(line.at("streamId"), "cam");
    EXPECT_EQ(line.at("analyticId"), "speed");
    EXPECT_EQ(line.at("extraId"), "tag");
    EXPECT_EQ(line.at("frameNum"), 42);
    EXPECT_EQ(line.at("timestampMs"), 3500);
    EXPECT_EQ(line.at("box"), json::parse("[1.5, 2.5, 30.0, 40.0]"));
    EXPECT_EQ(line.at("trajectory").at(0).at("time"), 3400);
    EXPECT_EQ(line.at("objects").at(0).at("typeText"), "truck");
    EXPECT_EQ(line.at("objects").at(0).at("speed"), 54);
    EXPECT_EQ(line.at("objects").at(0).at("value"), 12.5);
    EXPECT_EQ(line.at("objects").at(0).at("infoText1"), "unknown");
    EXPECT_EQ(line.at("zones").at(0).at("zoneId"), "lane-1");
    EXPECT_EQ(line.at("zones").at(0).at("values"), json::parse("[48, 0, 0, 0, 7, 3]"));
    EXPECT_EQ(line.at("measuredSpeed"), 73);
    EXPECT_EQ(line.at("objectId"), 9);
    EXPECT_EQ(line.at("objectCategory"), 8);
    EXPECT_EQ(line.at("objectVehicleClass"), 100);
    EXPECT_EQ(line.at("image"), "event-x.png");

    // The begin variant covers the null cases. An empty image name becomes JSON null, a NaN object
    // value becomes null, and kSpeedUnmeasured is written as -1.
    an::v1::AnalyticEvent begin = sampleEvent();
    begin.state = an::v1::kEventStateBegin;
    begin.objects[0].value = std::nan("");
    begin.objects[0].speed = an::v1::kSpeedUnmeasured;
    const json beginLine = an::host::eventToJson(begin, "");
    EXPECT_EQ(beginLine.at("state"), "begin");
    EXPECT_TRUE(beginLine.at("image").is_null());
    EXPECT_TRUE(beginLine.at("objects").at(0).at("value").is_null()) << "NaN is no JSON number";
    EXPECT_EQ(beginLine.at("objects").at(0).at("speed"), -1);
}

TEST(HostOutput, EventImagesAreThePicturesOfTheirEvents) {
    an::v1::AnalyticEvent event = sampleEvent();
    // sampleEvent sets no frame, so there is no picture to give.
    EXPECT_TRUE(an::host::eventImage(event).empty()) << "no image";

    event.setFrame(bgrImage(40, 30, cv::Scalar(10, 200, 30)));
    const cv::Mat image = an::host::eventImage(event);
    ASSERT_EQ(image.size(), cv::Size(40, 30));
    an::test::TempDir dir;
    // eventImageName uses the event id when it is a plain name. The number passed in is used only
    // as the fallback, as shown for the odd ids further down.
    const std::string path = dir.file(an::host::eventImageName(event, 5));
    EXPECT_EQ(fs::path(path).filename(), "event-0a1b2c3d-0000-4000-8000-00000000abcd.png");
    ASSERT_TRUE(an::host::writePngFile(image, path));
    const cv::Mat back = cv::imread(path);
    ASSERT_EQ(back.size(), cv::Size(40, 30));
    EXPECT_EQ(back.at<cv::Vec3b>(15, 20), cv::Vec3b(10, 200, 30));
    // Compares the folder's first entry with the png path. A temporary file left beside the png
    // could come first and make this fail.
    EXPECT_EQ(fs::directory_iterator(dir.path())->path(), path) << "no temporary file left";

    // Images the host cannot write as they are.
    an::v1::AnalyticEvent gray = sampleEvent();
    // A GRAY frame is set the same way as the BGR one, but eventImage still returns an empty Mat
    // for it.
    gray.setFrame(an::v1::FrameApi(8, 8, an::v1::ImageFormat::GRAY));
    EXPECT_TRUE(an::host::eventImage(gray).empty());
    an::v1::AnalyticEvent noFlag = sampleEvent();
    // Assigning frame directly, without setFrame, is not enough: eventImage returns empty even
    // though the frame is BGR.
    noFlag.frame = bgrImage(8, 8, cv::Scalar::all(0));
    EXPECT_TRUE(an::host::eventImage(noFlag).empty());

    // Ids that are not plain names do not become file names.
    an::v1::AnalyticEvent odd = sampleEvent();
    // A path-like id and an empty id both fall back to "event-<number>.png", using the number
    // given.
    odd.eventId = "../../etc/x";
    EXPECT_EQ(an::host::eventImageName(odd, 5), "event-5.png");
    odd.eventId = "";
    EXPECT_EQ(an::host::eventImageName(odd, 6), "event-6.png");
}

// The track line's streamId, frameNum 17 and timestampMs 1417 come from the frame's metadata, and
// extraStrings become "analytics". The track keeps its own frameNum 16, and its speed is written
// as speedKmh. The check compares the whole object, so any extra key would fail it.
TEST(HostOutput, TrackLinesHoldTheFrameAndItsVehicles) {
    an::v1::FrameResult result;
    result.frame.setMetadata("cam", 17, 0, 1417, "");
    result.frame.extraStrings = {"a", "b"};
    an::v1::TrackResult track;
    track.trackId = 4;
    track.frameNum = 16;
    track.box = cv::Rect(10, 20, 30, 40);
    track.speed = 23.5;
    track.vehicleCategory = 2;
    track.vehicleClass = 5;
    result.tracks.push_back(track);
    const json line = an::host::frameResultToJson(result);
    EXPECT_EQ(line, json::parse(R"({"streamId": "cam", "frameNum": 17, "timestampMs": 1417, "analytics": ["a", "b"],
        "tracks": [{"trackId": 4, "frameNum": 16, "box": [10, 20, 30, 40], "speedKmh": 23.5,
                    "vehicleCategory": 2, "vehicleClass": 5}]})"));
}

TEST(HostOutput, StagedFilesAppearOnlyWhenCommitted) {
    an::test::TempDir dir;
    const std::string path = dir.file("lines.jsonl");
    // A file of the name the old temporary files had is someone else's.
    an::test::writeFileBytes(path + ".part", "not ours");
    {
        // StagedFile writes to a temporary file beside path, under a name of its own. The user's
        // ".part" file survives both the drop and the commit, so the temporary name is not path +
        // ".part".
        an::host::StagedFile file(path);
        file.writeLine("{\"a\": 1}");
        EXPECT_FALSE(fs::exists(path));
        // The two entries are the user's ".part" file and the StagedFile's own temporary file.
        EXPECT_EQ(filesIn(dir.path()).size(), 2u) << "a temporary file of its own";
    }
    // Dropping the StagedFile without commit removes its temporary file and creates nothing at
    // path.
    EXPECT_FALSE(fs::exists(path)) << "dropped without commit";
    EXPECT_THAT(filesIn(dir.path()), testing::ElementsAre("lines.jsonl.part"));

    // Committing replaces an earlier file of the name.
    an::test::writeFileBytes(path, "earlier\n");
    an::host::StagedFile file(path);
    file.writeLine("one");
    file.writeLine("two");
    EXPECT_EQ(file.lines(), 2u);
    // Commit replaces the earlier "earlier\n" content completely. writeLine ends each line with a
    // newline, so the file becomes "one\ntwo\n", and lines() counts the two calls.
    file.commit();
    EXPECT_EQ(an::test::readFileBytes(path), "one\ntwo\n");
    EXPECT_THAT(filesIn(dir.path()), testing::UnorderedElementsAre("lines.jsonl", "lines.jsonl.part"));
    EXPECT_EQ(an::test::readFileBytes(path + ".part"), "not ours");

    // The constructor itself throws when the target's folder does not exist, before any line is
    // written.
    EXPECT_THROW(an::host::StagedFile(dir.file("no/such/folder/x.jsonl")), std::runtime_error);
}

}  // namespace

namespace {

// an-host's own outputs are its fixed names and the event images named as
// eventImageName names them; a record of an earlier run's outputs that names
// anything else (a temporary file beside an output, a user's file) is not
// taken from summary.json.
TEST(HostOutput, TheOutputSetIsTheFixedNamesAndTheEventImages) {
    // Only exact names count as outputs: the fixed names, or "event-" with a uuid or number id and
    // ".png". Matching is case-sensitive and refuses any suffix, so "Event-1.png", "event-1.jpg",
    // "event-.png" and the temporary or ".previous" names are all refused.
    const struct {
        const char* name;
        bool output;
    } cases[] = {
        {"events.jsonl", true},
        {"tracks.jsonl", true},
        {"summary.json", true},
        {"annotated.mp4", true},
        {"contact-sheet.png", true},
        {"event-0a1b2c3d-0000-4000-8000-00000000abcd.png", true},
        {"event-17.png", true},
        {"event-.png", false},
        {"event-1.png.Ab3xYz.png", false},
        {"events.jsonl.Ab3xYz.part", false},
        {"summary.json.Ab3xYz.previous", false},
        {"event-my_notes.png", false},
        {"event-1.jpg", false},
        {"Event-1.png", false},
        {"notes.txt", false},
        {"annotated.mp4.old", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(an::host::isOutputName(c.name), c.output) << c.name;
    }
    // Each name eventImageName can produce, including its fallback for an unsafe id, must count as
    // an output. Otherwise a later run could not recognise that image as its own.
    EXPECT_TRUE(an::host::isOutputName(an::host::eventImageName(sampleEvent(), 3)));
    an::v1::AnalyticEvent unsafe = sampleEvent();
    unsafe.eventId = "../../x";
    EXPECT_TRUE(an::host::isOutputName(an::host::eventImageName(unsafe, 3)));
}

// The outputs of an earlier run that this run removes: those that run
// recorded in summary.json and this run does not write again, while each is
// still the very file that run wrote and none of this run's inputs.
TEST(HostOutput, ObsoleteOutputsAreTheEarlierRunsRecordedFilesStillAsItWroteThem) {
    // Each PendingFile has the same path in both places, as if it were already committed.
    // recordOutputs then records eight files that exist with their current identities.
    an::test::TempDir dir;
    std::vector<an::host::PendingFile> earlierRun;
    for (const char* name : {"events.jsonl", "annotated.mp4", "event-1.png", "event-2.png", "event-3.png",
                             "event-4.png", "event-5.png", "event-6.png"}) {
        an::test::writeFileBytes(dir.file(name), std::string("earlier ") + name);
        earlierRun.push_back({dir.file(name), dir.file(name)});
    }
    // outputsJson writes the record under "outputs" in summary.json, beside other keys such as
    // "frames". readEarlierSummary must give it back with the same order, names and identities.
    const std::vector<an::host::RecordedOutput> record = an::host::recordOutputs(earlierRun);
    an::test::writeFileBytes(dir.file("summary.json"),
                             json{{"frames", 3}, {"outputs", an::host::outputsJson(record)}}.dump(2));
    const std::optional<an::host::EarlierSummary> earlier = an::host::readEarlierSummary(dir.path());
    ASSERT_TRUE(earlier.has_value());
    const std::vector<an::host::RecordedOutput>& read = earlier->outputs;
    ASSERT_EQ(read.size(), record.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].name, record[i].name);
        EXPECT_EQ(read[i].identity, record[i].identity) << read[i].name;
    }

    // Since then: the user wrote over event-2.png, put a file of their own in
    // the place of event-3.png and a link in that of event-4.png, removed
    // event-6.png and added event-mine.png; this run reads event-5.png and
    // writes events.jsonl again.
    an::test::writeFileBytes(dir.file("event-2.png"), "the user's picture");
    // event-3.png is removed and rewritten with its earlier bytes. It still drops out of the
    // result, so a file's identity covers more than its content.
    fs::remove(dir.file("event-3.png"));
    an::test::writeFileBytes(dir.file("event-3.png"), "earlier event-3.png");
    fs::remove(dir.file("event-4.png"));
    // A link in a recorded file's place is not removed, even though it points at another recorded
    // file.
    fs::create_symlink(dir.file("event-1.png"), dir.file("event-4.png"));
    fs::remove(dir.file("event-6.png"));
    an::test::writeFileBytes(dir.file("event-mine.png"), "mine");
    // This run writes events.jsonl again, so it is not obsolete even though the earlier run
    // recorded it.
    const std::vector<an::host::PendingFile> written = {{dir.file("events.jsonl.Xy.part"), dir.file("events.jsonl")}};
    // filesNamedBy(event-5.png) stands for this run's inputs, so event-5.png is kept. Only
    // annotated.mp4 and event-1.png remain: each was recorded, is unchanged, is not rewritten and
    // is not an input. event-6.png is gone, and event-mine.png was never recorded.
    const std::vector<an::host::ObsoleteFile> obsolete =
        an::host::obsoleteOutputs(dir.path(), read, written, an::host::filesNamedBy(dir.file("event-5.png")));
    std::vector<std::string> paths;
    for (const auto& file : obsolete) paths.push_back(file.path);
    EXPECT_THAT(paths, testing::UnorderedElementsAre(dir.file("annotated.mp4"), dir.file("event-1.png")));
}

// A summary.json that holds no usable record is no reason to remove
// anything, and never a failure: the user's own file, one of an an-host from
// before the record, or entries that name no output of this folder.
TEST(HostOutput, ASummaryWithoutAUsableRecordRecordsNothing) {
    // A valid entry with all five fields. Each case below changes or drops a single key of it, so
    // that one fault alone must make the whole summary unusable.
    const json good = {{"file", "event-1.png"}, {"bytes", 3}, {"device", 1}, {"inode", 2}, {"modifiedNs", 4}};
    // Returns the summary text with good's key set to value. A null value, such as nullptr, erases
    // the key instead, so "no size" has no "bytes" at all.
    const auto with = [&good](const char* key, json value) {
        json entry = good;
        if (value.is_null()) {
            entry.erase(key);
        } else {
            entry[key] = value;
        }
        return json{{"outputs", {entry}}}.dump();
    };
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"not JSON", "{\"outputs\": ["},
        {"no object", "[1, 2]"},
        {"no record", R"({"frames": 3, "events": {}})"},
        {"record not a list", R"({"outputs": {"file": "event-1.png"}})"},
        {"a path", with("file", "../event-1.png")},
        {"a folder of the output's name", with("file", "event-1.png/x")},
        {"not an output's name", with("file", "notes.txt")},
        {"no size", with("bytes", nullptr)},
        {"negative inode", with("inode", -2)},
        {"size as text", with("bytes", "3")},
        {"nested a million deep", R"({"outputs": )" + std::string(1000000, '[')},
    };
    // Every case gets a fresh folder, so no case reads another's summary.json. Each case must give
    // no summary without throwing, including the unterminated million-deep nesting.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        an::test::TempDir dir;
        an::test::writeFileBytes(dir.file("summary.json"), c.text);
        EXPECT_FALSE(an::host::readEarlierSummary(dir.path()).has_value());
    }
    // The good entry itself is read; from a summary.json that is a link, not.
    an::test::TempDir dir;
    an::test::writeFileBytes(dir.file("elsewhere.json"), json{{"outputs", {good}}}.dump());
    // A copy of the text is a regular file and is read. The same text reached through a symbolic
    // link is refused.
    fs::copy_file(dir.file("elsewhere.json"), dir.file("summary.json"));
    const std::optional<an::host::EarlierSummary> read = an::host::readEarlierSummary(dir.path());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->outputs.size(), 1u);
    fs::remove(dir.file("summary.json"));
    fs::create_symlink(dir.file("elsewhere.json"), dir.file("summary.json"));
    EXPECT_FALSE(an::host::readEarlierSummary(dir.path()).has_value());
    // A folder that does not exist gives no summary rather than an error.
    EXPECT_FALSE(an::host::readEarlierSummary(dir.file("absent")).has_value());
}

// What a run may replace in its output folder: nothing, or a file an-host
// can show it wrote: one the earlier run's summary.json records with its
// identity, and summary.json itself when it is an an-host summary holding
// that record.
TEST(HostOutput, ARunMayReplaceOnlyWhatAnHostCanShowItWrote) {
    an::test::TempDir dir;
    std::vector<an::host::PendingFile> earlierRun;
    for (const char* name : {"events.jsonl", "tracks.jsonl", "annotated.mp4"}) {
        an::test::writeFileBytes(dir.file(name), std::string("earlier ") + name);
        earlierRun.push_back({dir.file(name), dir.file(name)});
    }
    an::test::writeFileBytes(
        dir.file("summary.json"),
        json{{"frames", 3}, {"outputs", an::host::outputsJson(an::host::recordOutputs(earlierRun))}}.dump(2));
    // After the record was written, contact-sheet.png is new and unrecorded, and annotated.mp4 is
    // rewritten so it no longer matches its record. event-1.png becomes a folder, and event-2.png
    // becomes a link to a recorded file.
    an::test::writeFileBytes(dir.file("contact-sheet.png"), "the user's");
    an::test::writeFileBytes(dir.file("annotated.mp4"), "written over");
    fs::create_directory(dir.file("event-1.png"));
    fs::create_symlink(dir.file("events.jsonl"), dir.file("event-2.png"));

    const std::optional<an::host::EarlierSummary> earlier = an::host::readEarlierSummary(dir.path());
    ASSERT_TRUE(earlier.has_value());
    // Three entries: summary.json itself is not among the recorded outputs.
    EXPECT_EQ(earlier->outputs.size(), 3u);
    const std::string notRecorded = "no earlier run of an-host recorded it as its own";
    const std::string noSummary = "it is no summary of an-host's holding the record of the files it wrote";
    const struct {
        const char* name;
        bool withRecord;
        std::string problem;
    } cases[] = {
        {"events.jsonl", true, ""},
        {"summary.json", true, ""},
        {"event-3.png", true, ""},  // nothing there
        {"contact-sheet.png", true, notRecorded},
        {"annotated.mp4", true, notRecorded},
        {"event-1.png", true, "it is a folder"},
        {"event-2.png", true, "it is a symbolic link"},
        {"events.jsonl", false, notRecorded},
        {"summary.json", false, noSummary},
    };
    // replacementProblem returns an empty string when the name may be replaced, and a reason
    // otherwise. When it is allowed and the file exists, it appends one ObsoleteFile with the
    // file's current identity. An absent name such as event-3.png is allowed and appends nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.withRecord ? "" : " without the record"));
        std::vector<an::host::ObsoleteFile> replaceable;
        // Without the record, even events.jsonl, which an-host did write, is refused. summary.json
        // is then not counted as an-host's summary either.
        EXPECT_EQ(an::host::replacementProblem(dir.path(), c.name, c.withRecord ? earlier : std::nullopt,
                                               replaceable),
                  c.problem);
        const bool present = fs::exists(dir.file(c.name));
        ASSERT_EQ(replaceable.size(), c.problem.empty() && present ? 1u : 0u);
        if (!replaceable.empty()) {
            EXPECT_EQ(replaceable[0].path, dir.file(c.name));
            EXPECT_EQ(replaceable[0].identity, an::host::regularFileIdentity(dir.file(c.name)).value());
        }
    }
    // summary.json changed since it was read is no longer that file.
    an::test::writeFileBytes(dir.file("summary.json"), "{}");
    // The earlier summary still holds its record. But summary.json was rewritten after it was
    // read, so it no longer matches and is refused.
    std::vector<an::host::ObsoleteFile> replaceable;
    EXPECT_EQ(an::host::replacementProblem(dir.path(), "summary.json", earlier, replaceable), noSummary);
}

// A summary.json that is no an-host summary holding a whole record is none,
// whatever else it holds.
TEST(HostOutput, OnlyASummaryWithAWholeRecordIsAnHostsSummary) {
    // A valid entry, used as the single member of a whole record and beside an unusable entry.
    const json good = {{"file", "event-1.png"}, {"bytes", 3}, {"device", 1}, {"inode", 2}, {"modifiedNs", 4}};
    const struct {
        const char* name;
        std::string text;
        bool isSummary;
    } cases[] = {
        {"a whole record", json{{"frames", 3}, {"outputs", {good}}}.dump(), true},
        {"an empty record", R"({"frames": 3, "outputs": []})", false},
        {"one entry of two is no record", json{{"outputs", {good, {{"file", "notes.txt"}}}}}.dump(), false},
        {"no record (an an-host from before it)", R"({"frames": 3, "interrupted": false})", false},
        {"not JSON", "precious\n", false},
        {"no object", "[]", false},
    };
    // A summary counts only when "outputs" is a non-empty list whose every entry is usable. One
    // bad entry of two, an empty list or a missing list each give no summary, whatever else the
    // file holds.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        an::test::TempDir dir;
        an::test::writeFileBytes(dir.file("summary.json"), c.text);
        EXPECT_EQ(an::host::readEarlierSummary(dir.path()).has_value(), c.isSummary);
    }
    an::test::TempDir dir;
    an::test::writeFileBytes(dir.file("elsewhere.json"), json{{"outputs", {good}}}.dump());
    // The same text reached through a symbolic link is not taken as a summary, and a missing
    // folder gives none.
    fs::create_symlink(dir.file("elsewhere.json"), dir.file("summary.json"));
    EXPECT_FALSE(an::host::readEarlierSummary(dir.path()).has_value()) << "a link";
    EXPECT_FALSE(an::host::readEarlierSummary(dir.file("absent")).has_value());
}

}  // namespace
