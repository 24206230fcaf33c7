// The annotated outputs of an-host: the scene taken from the configuration,
// what is drawn where, the contact sheet's choice of frames, and the writer
// that turns pictures, frame results and events into annotated.mp4 and
// contact-sheet.png under temporary names.

#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "src/core/modules/common/drawing.h"
#include "support/sync.h"
#include "support/test_support.h"
#include "tools/an-host/host_annotate.h"
#include "tools/an-host/host_config.h"
#include "tools/an-host/host_events.h"

namespace {

namespace fs = std::filesystem;
using an::host::Annotator;
using an::host::ContactSheet;
using an::host::FrameMarks;
using an::host::SceneShape;
using an::test::TempDir;
using nlohmann::json;

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

// Largest difference of one channel.
int colourDistance(const cv::Vec3b& pixel, const cv::Scalar& colour) {
    int distance = 0;
    for (int c = 0; c < 3; ++c) distance = std::max(distance, std::abs(pixel[c] - static_cast<int>(colour[c])));
    return distance;
}

TEST(HostAnnotate, TrackColoursFollowTheLibrarysRule) {
    // The host sees only the exported interface and keeps a copy of the rule:
    // a track has the colour of the library's event images.
    for (uint64_t id : {uint64_t{0}, uint64_t{1}, uint64_t{7}, uint64_t{199}, uint64_t{123456789},
                        ~uint64_t{0}, ~uint64_t{0} - 988}) {
        EXPECT_EQ(an::host::colorForId(id), an::core::colorForId(id)) << id;
    }
}

TEST(HostAnnotate, TheSceneHoldsEveryShapeOnceWithTheAnalyticsThatWatchIt) {
    const json lane = {{"id", "lane-1"}, {"points", {{0, 0.5}, {1, 0.5}, {1, 1}, {0, 1}}}, {"normalized", true},
                       {"direction", {1, 0}}};
    const json reversed = {{"id", "lane-1"}, {"points", {{0, 0.5}, {1, 0.5}, {1, 1}, {0, 1}}}, {"normalized", true},
                           {"direction", {-1, 0}}};
    const json zone = {{"id", "zone"}, {"points", {{10, 10}, {50, 10}, {50, 40}}}};
    an::host::HostConfig config = an::host::parseConfig(
        {{"analytics",
          {{{"id", "speed"}, {"kind", "overspeed"},
            {"settings", {{"lanes", {lane}}, {"speedLimitKmh", 60}, {"minIntervalSec", 10}}}},
           {{"id", "stats"}, {"kind", "statistics"}, {"settings", {{"lanes", {lane}}, {"intervalSec", 60}}}},
           {{"id", "wrong"}, {"kind", "wrongDirection"}, {"settings", {{"lanes", {reversed}}}}},
           {{"id", "intrusion"}, {"kind", "sterileArea"},
            {"settings",
             {{"lanes", {zone}}, {"classes", {"Person"}}, {"previewDelaySec", 1}, {"minConfidence", 0.3},
              {"maxWidth", 0}, {"maxHeight", 0}}}},
           {{"id", "crash"}, {"kind", "roadAccident"},
            {"settings", {{"lanes", {zone}}, {"staticObstacles", {zone}}}}}}}});
    an::host::applyFrameSize(config, 200, 100);

    const std::vector<SceneShape> shapes = an::host::sceneShapes(config);
    ASSERT_EQ(shapes.size(), 3u);
    // One lane given to three analytics, in pixels, with both directions.
    EXPECT_EQ(shapes[0].id, "lane-1");
    EXPECT_FALSE(shapes[0].obstacle);
    EXPECT_EQ(shapes[0].points,
              (std::vector<cv::Point2f>{{0, 50}, {200, 50}, {200, 100}, {0, 100}}));
    EXPECT_THAT(shapes[0].analytics, testing::ElementsAre("speed", "stats", "wrong"));
    EXPECT_THAT(shapes[0].directions, testing::ElementsAre(cv::Point2f(1, 0), cv::Point2f(-1, 0)));
    // A zone of two analytics, and the same polygon as an obstacle apart.
    EXPECT_EQ(shapes[1].id, "zone");
    EXPECT_THAT(shapes[1].analytics, testing::ElementsAre("intrusion", "crash"));
    EXPECT_TRUE(shapes[1].directions.empty());
    EXPECT_TRUE(shapes[2].obstacle);
    EXPECT_THAT(shapes[2].analytics, testing::ElementsAre("crash"));
}

TEST(HostAnnotate, TracksShapesAndEventsAreDrawnWhereTheyAre) {
    cv::Mat image(360, 640, CV_8UC3, cv::Scalar::all(0));
    SceneShape zone;
    zone.id = "zone";
    zone.points = {{400, 200}, {600, 200}, {600, 340}, {400, 340}};
    zone.directions = {{0, 1}};
    FrameMarks marks;
    marks.frameNum = 12;
    marks.timestampMs = 1200;
    marks.tracks = {{5, cv::Rect(100, 100, 80, 60), 43.6}, {6, cv::Rect(250, 150, 40, 40), -1.0}};
    an::host::EventMark event;
    event.text = "OverspeedEvent begin (speed)";
    event.boxes = {cv::Rect2f(240.0f, 140.0f, 60.0f, 60.0f)};
    marks.events = {event};
    an::host::drawAnnotations(image, {zone}, marks);

    // The track boxes in their id's colour, on every side.
    for (const auto& track : marks.tracks) {
        const cv::Scalar colour = an::host::colorForId(track.trackId);
        const cv::Rect& box = track.box;
        for (const cv::Point& p : {cv::Point(box.x, box.y + box.height / 2), cv::Point(box.br().x - 1, box.y + 20),
                                   cv::Point(box.x + box.width / 2, box.br().y - 1)}) {
            EXPECT_EQ(colourDistance(image.at<cv::Vec3b>(p), colour), 0) << track.trackId << " at " << p;
        }
        // Inside the box nothing is drawn.
        EXPECT_EQ(image.at<cv::Vec3b>(box.y + box.height / 2, box.x + box.width / 2), cv::Vec3b(0, 0, 0));
    }
    // The event's box in red around the second track, which stays on top.
    EXPECT_EQ(image.at<cv::Vec3b>(170, 240), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(colourDistance(image.at<cv::Vec3b>(170, 250), an::host::colorForId(6)), 0);
    // The zone's outline (anti-aliased) and its direction arrow through the middle.
    EXPECT_GT(image.at<cv::Vec3b>(270, 600)[0], 100);
    EXPECT_GT(image.at<cv::Vec3b>(270, 500)[0], 100);
    // The event line and the header at the bottom left; nothing elsewhere.
    const cv::Mat bottomLeft = image(cv::Rect(0, 300, 250, 60));
    EXPECT_GT(cv::countNonZero(cv::Mat(bottomLeft == cv::Scalar(0, 0, 255)).reshape(1)), 500);
    EXPECT_EQ(image.at<cv::Vec3b>(30, 620), cv::Vec3b(0, 0, 0));
}

// A lane's arrow shows only the way of its direction vector: the longest
// vector a float holds draws the arrow of a short one.
TEST(HostAnnotate, TheArrowOfALongDirectionIsTheArrowOfAShortOne) {
    const auto drawn = [](cv::Point2f direction) {
        cv::Mat image(360, 640, CV_8UC3, cv::Scalar::all(0));
        SceneShape lane;
        lane.id = "lane";
        lane.points = {{100, 50}, {540, 50}, {540, 310}, {100, 310}};
        lane.directions = {direction};
        an::host::drawAnnotations(image, {lane}, FrameMarks{});
        return image;
    };
    const float largest = std::numeric_limits<float>::max();
    for (const auto& [shortOne, longOne] : {std::pair{cv::Point2f(0, 1), cv::Point2f(0, largest)},
                                             std::pair{cv::Point2f(1, 1), cv::Point2f(3e38f, 3e38f)},
                                             std::pair{cv::Point2f(-1, 1), cv::Point2f(-largest, largest)},
                                             std::pair{cv::Point2f(1, 2), cv::Point2f(1e-44f, 2e-44f)}}) {
        EXPECT_EQ(cv::norm(drawn(shortOne), drawn(longOne), cv::NORM_INF), 0.0) << longOne;
    }
    // The arrow is there at all.
    EXPECT_GT(cv::norm(drawn({0, 1}), drawn({1, 0}), cv::NORM_INF), 0.0);
}

// An event's marker takes the event's own box, or where that has no area the
// boxes of its objects (a vehicle-transit event carries its vehicle's box in
// its first object only), and the drawing shows them in red.
TEST(HostAnnotate, AnEventWithoutABoxOfItsOwnIsMarkedByItsObjectsBoxes) {
    const cv::Rect2f own(20.0f, 30.0f, 40.0f, 50.0f);
    const cv::Rect2f vehicle(100.0f, 60.0f, 80.0f, 40.0f);
    const cv::Rect2f other(200.0f, 20.0f, 30.0f, 30.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        cv::Rect2f box;
        std::vector<cv::Rect2f> objects;
        std::vector<cv::Rect2f> expected;
    };
    const std::vector<Case> cases = {
        {"its own box", own, {vehicle}, {own}},
        {"a zero box: the object's", cv::Rect2f(), {vehicle}, {vehicle}},
        {"every object's box that has an area", cv::Rect2f(), {vehicle, cv::Rect2f(5, 5, 0, 10), other},
         {vehicle, other}},
        {"a box that is not a number: the object's", cv::Rect2f(nan, 0, 10, 10), {vehicle}, {vehicle}},
        {"no box anywhere", cv::Rect2f(), {cv::Rect2f()}, {}},
        {"no objects", cv::Rect2f(), {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        an::v1::AnalyticEvent event;
        event.type = an::v1::AnalyticEventType::VehicleTransitEvent;
        event.state = an::v1::kEventStateBegin;
        event.analyticId = "transit";
        event.box = c.box;
        for (const auto& box : c.objects) {
            an::v1::EventObject object;
            object.box = box;
            event.objects.push_back(object);
        }
        const an::host::EventMark mark = an::host::eventMark(event);
        EXPECT_EQ(mark.boxes, c.expected);

        cv::Mat image(180, 320, CV_8UC3, cv::Scalar::all(0));
        FrameMarks marks;
        marks.events = {mark};
        an::host::drawAnnotations(image, {}, marks);
        for (const auto& box : c.expected) {
            // The left side of each box, away from the text at the bottom left.
            EXPECT_EQ(image.at<cv::Vec3b>(static_cast<int>(box.y + box.height / 2), static_cast<int>(box.x)),
                      cv::Vec3b(0, 0, 255));
        }
        // Nothing drawn where no box is: the middle of the vehicle's box and
        // its left side when it is not among the boxes.
        EXPECT_EQ(image.at<cv::Vec3b>(80, 140), cv::Vec3b(0, 0, 0));
        if (c.expected.empty() || c.expected.front() != vehicle) {
            EXPECT_EQ(image.at<cv::Vec3b>(80, 100), cv::Vec3b(0, 0, 0));
        }
    }
}

FrameMarks marksOf(uint64_t frameNum, std::size_t tracks) {
    FrameMarks marks;
    marks.frameNum = frameNum;
    marks.timestampMs = frameNum * 40;
    for (std::size_t i = 0; i < tracks; ++i) marks.tracks.push_back({i, cv::Rect(1, 1, 4, 4), -1.0});
    return marks;
}

TEST(HostAnnotate, TheContactSheetPrefersEventsThenVehiclesSpreadOverTheRun) {
    const cv::Mat picture(72, 128, CV_8UC3, cv::Scalar(0, 80, 0));
    struct Case {
        std::string name;
        uint64_t frames;
        std::vector<uint64_t> eventFrames;
        std::vector<uint64_t> vehicleFrames;  // besides the event frames
        std::vector<uint64_t> expected;       // empty: only the count and order are checked
    };
    const std::vector<Case> cases = {
        {"fewer frames than cells", 3, {}, {}, {0, 1, 2}},
        {"events win", 1000, {10, 511, 998}, {}, {}},
        {"vehicles before empty frames", 1000, {}, {100, 101, 700}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ContactSheet sheet(6);
        for (uint64_t f = 0; f < c.frames; ++f) {
            const bool event = std::count(c.eventFrames.begin(), c.eventFrames.end(), f) > 0;
            const bool vehicles = event || std::count(c.vehicleFrames.begin(), c.vehicleFrames.end(), f) > 0;
            sheet.offer(picture, f, marksOf(f, vehicles ? 2 : 0), event ? 1 : 0);
        }
        const std::vector<uint64_t> frames = sheet.frames();
        EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));
        EXPECT_EQ(frames.size(), std::min<uint64_t>(6, c.frames));
        if (!c.expected.empty()) {
            EXPECT_EQ(frames, c.expected);
        }
        for (uint64_t f : c.eventFrames) EXPECT_THAT(frames, testing::Contains(f));
        // Of the frames close together (one bucket), one is shown.
        if (!c.vehicleFrames.empty()) {
            EXPECT_THAT(frames, testing::Contains(100));
            EXPECT_THAT(frames, testing::Not(testing::Contains(101)));
            EXPECT_THAT(frames, testing::Contains(700));
        }
        // The frames not chosen for their content are spread over the run.
        if (c.frames == 1000) {
            EXPECT_GT(frames.back() - frames.front(), 500u);
        }

        const cv::Mat rendered = sheet.render();
        EXPECT_EQ(rendered.type(), CV_8UC3);
        // Three columns of thumbnails at their own size.
        EXPECT_GE(rendered.cols, 3 * picture.cols);
        EXPECT_LT(rendered.cols, 3 * picture.cols + 40);
    }
    EXPECT_FALSE(ContactSheet().render().empty()) << "a sheet without frames still says so";
}

bool mp4Writable(const std::string& folder) {
    cv::VideoWriter probe(folder + "/probe.mp4", cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 10.0,
                          cv::Size(64, 64));
    const bool opened = probe.isOpened();
    probe.release();
    fs::remove(folder + "/probe.mp4");
    return opened;
}

std::vector<cv::Mat> decodeAll(const std::string& path) {
    std::vector<cv::Mat> frames;
    cv::VideoCapture capture(path);
    cv::Mat frame;
    while (capture.read(frame)) frames.push_back(frame.clone());
    return frames;
}

an::v1::FrameResult resultOf(const std::string& stream, uint64_t frameNum, const cv::Rect& box) {
    an::v1::FrameResult result;
    result.frame.streamId = stream;
    result.frame.frameNum = frameNum;
    result.frame.timestampMs = frameNum * 100;
    an::v1::TrackResult track;
    track.trackId = 3;
    track.box = box;
    track.speed = 30.0;
    result.tracks.push_back(track);
    return result;
}

// The red pixels of the event markers' lines at the bottom left of a
// 320 x 180 picture.
int markerPixels(const cv::Mat& frame) {
    cv::Mat red;
    cv::inRange(frame(cv::Rect(0, 120, 160, 40)), cv::Scalar(0, 0, 180), cv::Scalar(80, 80, 255), red);
    return cv::countNonZero(red);
}

// The writer on its own: pictures, results and events handed in from three
// threads as the host does, frames written in the order the results come.
TEST(HostAnnotate, TheWriterDrawsEveryReturnedFrameAndStagesBothFiles) {
    TempDir dir;
    if (!mp4Writable(dir.path())) GTEST_SKIP() << "OpenCV cannot write an mp4v video here";
    const cv::Size size(320, 180);
    constexpr uint64_t kFrames = 12;
    std::vector<an::host::PendingFile> pending;
    {
        Annotator annotator(dir.path(), {}, "cam", size, 10.0);
        annotator.start();
        // The event of frame 4 is in before that frame's result, as the
        // library's order makes it.
        an::v1::AnalyticEvent event(an::v1::AnalyticEventType::OverspeedEvent, an::v1::kEventStateBegin, "e", "cam",
                                    "speed", "", 4, 400, 0);
        an::v1::AnalyticEvent otherStream = event;
        otherStream.streamId = "other";
        std::thread producer([&] {
            for (uint64_t f = 0; f < kFrames; ++f) {
                ASSERT_TRUE(annotator.waitForRoom(std::chrono::seconds(30)));
                annotator.addPicture(f, cv::Mat(size, CV_8UC3, cv::Scalar::all(0)));
                if (f == 4) {
                    annotator.onEvent(otherStream);
                    annotator.onEvent(event);
                }
                annotator.onFrame(resultOf(f % 2 == 0 ? "cam" : "cam", f, cv::Rect(20 + 10 * static_cast<int>(f), 60,
                                                                                   60, 40)));
                annotator.onFrame(resultOf("other", f, cv::Rect(0, 0, 10, 10)));
            }
        });
        producer.join();
        annotator.finish();
        EXPECT_EQ(annotator.framesWritten(), kFrames);
        pending = annotator.pending();
        ASSERT_EQ(pending.size(), 2u);
        EXPECT_EQ(fs::path(pending[0].final).filename(), "annotated.mp4");
        EXPECT_EQ(fs::path(pending[1].final).filename(), "contact-sheet.png");
        for (const auto& file : pending) {
            EXPECT_TRUE(fs::exists(file.temporary));
            EXPECT_FALSE(fs::exists(file.final)) << "only the commit puts the files in place";
        }

        const std::vector<cv::Mat> frames = decodeAll(pending[0].temporary);
        ASSERT_EQ(frames.size(), kFrames);
        const cv::Scalar colour = an::host::colorForId(3);
        for (uint64_t f = 0; f < kFrames; ++f) {
            SCOPED_TRACE(f);
            const cv::Mat& frame = frames[f];
            ASSERT_EQ(frame.size(), size);
            // The left side of the track's box, moved on each frame.
            const int left = 20 + 10 * static_cast<int>(f);
            EXPECT_LE(colourDistance(frame.at<cv::Vec3b>(80, left), colour), 60);
            EXPECT_LT(cv::norm(frame.at<cv::Vec3b>(80, left + 30)), 40) << "inside the box";
            // The event's marker from its frame on, for 1.5 s of frame time.
            if (f >= 4 && f < 4 + 15) {
                EXPECT_GT(markerPixels(frame), 300);
            } else {
                EXPECT_EQ(markerPixels(frame), 0);
            }
        }
        const cv::Mat sheet = cv::imread(pending[1].temporary);
        EXPECT_FALSE(sheet.empty());
        EXPECT_THAT(annotator.sheetFrames(), testing::Contains(4u)) << "the event's frame";
    }
    // Not moved: the temporary files go with the writer.
    for (const auto& file : pending) EXPECT_FALSE(fs::exists(file.temporary));
    EXPECT_THAT(filesIn(dir.path()), testing::IsEmpty());
}

// With the host's event drain, the writer draws a frame only once the events
// queued before the frame came back have been handed in: an event still in
// the drain's hands when its frame returns is drawn on that frame, not later.
TEST(HostAnnotate, AnEventQueuedBeforeItsFrameCameBackIsDrawnOnThatFrame) {
    TempDir dir;
    if (!mp4Writable(dir.path())) GTEST_SKIP() << "OpenCV cannot write an mp4v video here";
    const cv::Size size(320, 180);
    // Many frames come back after the event's frame before it is handed in.
    constexpr uint64_t kFrames = 40;
    constexpr uint64_t kEventFrame = 4;
    Annotator annotator(dir.path(), {}, "cam", size, 10.0);
    auto queue = std::make_shared<an::v1::EventOutputQueue>(100, "events");
    an::test::Latch held(1);
    an::test::Latch released(1);
    an::host::EventDrain drain(queue, [&](const std::shared_ptr<an::v1::AnalyticEvent>& event) {
        held.countDown();
        released.wait();
        annotator.onEvent(*event);
    });
    annotator.setEventDrain(&drain);
    drain.start();
    annotator.start();
    for (uint64_t f = 0; f < kFrames; ++f) {
        ASSERT_TRUE(annotator.waitForRoom(std::chrono::seconds(30)));
        annotator.addPicture(f, cv::Mat(size, CV_8UC3, cv::Scalar::all(0)));
        if (f == kEventFrame) {
            // As the library does it: the frame's event is queued before the
            // frame comes back; here the drain has taken it and not handed it on.
            ASSERT_TRUE(queue->tryPush(std::make_shared<an::v1::AnalyticEvent>(
                an::v1::AnalyticEventType::OverspeedEvent, an::v1::kEventStateBegin, "e", "cam", "speed", "",
                kEventFrame, kEventFrame * 100, 0)));
            held.wait();
        }
        annotator.onFrame(resultOf("cam", f, cv::Rect(20, 60, 60, 40)));
    }
    // Every frame is back; only now does the event reach the writer.
    released.countDown();
    annotator.finish();
    drain.stop();
    EXPECT_EQ(annotator.framesWritten(), kFrames);

    const std::vector<cv::Mat> frames = decodeAll(annotator.pending()[0].temporary);
    ASSERT_EQ(frames.size(), kFrames);
    for (uint64_t f = 0; f < kFrames; ++f) {
        SCOPED_TRACE(f);
        // The marker from the event's frame on, up to 1.5 s of frame time later.
        if (f >= kEventFrame && f <= kEventFrame + 15) {
            EXPECT_GT(markerPixels(frames[f]), 300);
        } else {
            EXPECT_EQ(markerPixels(frames[f]), 0);
        }
    }
}

// FFmpeg reads a name that starts with "word:" as a protocol: a relative
// output folder named "pipe:1" must still get a file, not standard output.
TEST(HostAnnotate, AnOutputFolderThatLooksLikeAProtocolGetsTheFile) {
    TempDir dir;
    if (!mp4Writable(dir.path())) GTEST_SKIP() << "OpenCV cannot write an mp4v video here";
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    fs::create_directories("pipe:1");
    std::vector<an::host::PendingFile> pending;
    try {
        Annotator annotator("pipe:1", {}, "cam", cv::Size(64, 48), 10.0);
        annotator.start();
        for (uint64_t f = 0; f < 3; ++f) {
            annotator.addPicture(f, cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(0)));
            annotator.onFrame(resultOf("cam", f, cv::Rect(8, 8, 20, 20)));
        }
        annotator.finish();
        pending = annotator.pending();
        an::host::commitFiles(pending);
        annotator.moved();
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    fs::current_path(previous);
    EXPECT_EQ(decodeAll(dir.file("pipe:1/annotated.mp4")).size(), 3u);
    EXPECT_TRUE(fs::exists(dir.file("pipe:1/contact-sheet.png")));
}

}  // namespace
