#include "tools/an-host/host_annotate.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iomanip>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "tools/an-host/host_output.h"

namespace an::host {

namespace {

constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
const cv::Scalar kWhite(255, 255, 255, 0);
const cv::Scalar kBlack(0, 0, 0, 0);
const cv::Scalar kLaneColor(255, 191, 0, 0);      // zones and lanes
const cv::Scalar kObstacleColor(0, 140, 255, 0);  // static obstacles
const cv::Scalar kEventColor(0, 0, 255, 0);       // event boxes and markers
const cv::Scalar kHeaderColor(48, 48, 48, 0);
// Most analytic ids named in one shape's label.
constexpr std::size_t kLabelAnalytics = 3;

std::string fixed(double value, int digits) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(digits) << value;
    return text.str();
}

// Line widths and text sizes for an image of this height: those of a 540
// line picture, larger on larger pictures.
struct Pen {
    explicit Pen(int rows) : unit(std::max(1.0, rows / 540.0)) {}
    double unit;
    double font() const { return 0.5 * unit; }
    int line() const { return std::max(1, static_cast<int>(std::lround(2.0 * unit))); }
    int text() const { return std::max(1, static_cast<int>(std::lround(unit))); }
};

// Where a label goes: the text's bottom-left corner and the filled
// rectangle behind it.
struct LabelPlace {
    cv::Point origin;
    cv::Rect area;
};

// The origin is moved so that the whole label stays inside the image where
// it fits.
LabelPlace placeLabel(const cv::Mat& image, const std::string& text, cv::Point origin, const Pen& pen) {
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, kFont, pen.font(), pen.text(), &baseline);
    const int margin = std::max(2, static_cast<int>(std::lround(3 * pen.unit)));
    origin.x = std::clamp(origin.x, margin, std::max(margin, image.cols - size.width - margin));
    origin.y = std::clamp(origin.y, size.height + margin, std::max(size.height + margin, image.rows - baseline - margin));
    return {origin, cv::Rect(cv::Point(origin.x - margin, origin.y - size.height - margin),
                             cv::Point(origin.x + size.width + margin, origin.y + baseline + margin))};
}

// A text in white on a filled background.
void drawLabel(cv::Mat& image, const std::string& text, const LabelPlace& place, const cv::Scalar& background,
               const Pen& pen) {
    cv::rectangle(image, place.area, background, cv::FILLED, cv::LINE_8);
    cv::putText(image, text, place.origin, kFont, pen.font(), kWhite, pen.text(), cv::LINE_AA);
}

void drawLabel(cv::Mat& image, const std::string& text, cv::Point origin, const cv::Scalar& background,
               const Pen& pen) {
    drawLabel(image, text, placeLabel(image, text, origin, pen), background, pen);
}

cv::Point rounded(const cv::Point2f& p) {
    return {static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y))};
}

bool finite(const cv::Point2f& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Draws the shape; its label goes below the labels already in `labels` that
// it would cover, and is added to them.
void drawShape(cv::Mat& image, const SceneShape& shape, const Pen& pen, std::vector<cv::Rect>& labels) {
    std::vector<cv::Point> outline;
    outline.reserve(shape.points.size());
    for (const auto& p : shape.points) {
        if (finite(p)) outline.push_back(rounded(p));
    }
    if (outline.empty()) return;
    const cv::Scalar& color = shape.obstacle ? kObstacleColor : kLaneColor;
    const std::vector<std::vector<cv::Point>> polygons{outline};
    cv::polylines(image, polygons, true, color, pen.line(), cv::LINE_AA);

    // The label at the top-left corner of the shape's bounds.
    const cv::Rect bounds = cv::boundingRect(outline);
    std::string text = (shape.obstacle ? "obstacle " : "") + shape.id;
    if (!shape.analytics.empty() && shape.analytics != std::vector<std::string>{shape.id}) {
        text += " (";
        for (std::size_t i = 0; i < shape.analytics.size() && i < kLabelAnalytics; ++i) {
            text += (i > 0 ? ", " : "") + shape.analytics[i];
        }
        if (shape.analytics.size() > kLabelAnalytics) {
            text += " +" + std::to_string(shape.analytics.size() - kLabelAnalytics);
        }
        text += ")";
    }
    const int inset = static_cast<int>(std::lround(6 * pen.unit));
    LabelPlace place =
        placeLabel(image, text, {bounds.x + inset, bounds.y + static_cast<int>(std::lround(18 * pen.unit))}, pen);
    for (std::size_t tries = 0; tries < labels.size(); ++tries) {
        const auto covered = std::find_if(labels.begin(), labels.end(),
                                          [&](const cv::Rect& r) { return (r & place.area).area() > 0; });
        if (covered == labels.end()) break;
        place = placeLabel(image, text, {place.origin.x, place.origin.y + covered->br().y - place.area.y + 1}, pen);
    }
    labels.push_back(place.area);
    drawLabel(image, text, place, color * 0.6, pen);

    // Each driving direction as an arrow through the middle of the shape.
    if (shape.directions.empty()) return;
    cv::Point2f centre(0.0f, 0.0f);
    for (const auto& p : outline) centre += cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y));
    centre *= 1.0f / static_cast<float>(outline.size());
    const double length = std::clamp(0.5 * std::min(bounds.width, bounds.height), 30.0 * pen.unit, 140.0 * pen.unit);
    for (const auto& d : shape.directions) {
        // In double: any float vector, however long or short, has a length there.
        const double norm = std::hypot(static_cast<double>(d.x), static_cast<double>(d.y));
        if (!(norm > 0.0) || !std::isfinite(norm)) continue;
        const cv::Point2f step(static_cast<float>(d.x / norm * length / 2), static_cast<float>(d.y / norm * length / 2));
        cv::arrowedLine(image, rounded(centre - step), rounded(centre + step), color, pen.line() + 1, cv::LINE_AA, 0,
                        0.3);
    }
}

void drawTrack(cv::Mat& image, const TrackMark& track, const Pen& pen) {
    const cv::Scalar color = colorForId(track.trackId);
    cv::rectangle(image, track.box, color, pen.line(), cv::LINE_8);
    std::string text = "#" + std::to_string(track.trackId);
    if (track.speedKmh >= 0.0 && std::isfinite(track.speedKmh)) {
        text += " " + std::to_string(std::lround(track.speedKmh)) + " km/h";
    }
    drawLabel(image, text, {track.box.x, track.box.y - static_cast<int>(std::lround(5 * pen.unit))}, color, pen);
}

// The text, cut and ended with ".." where it is wider than `width` pixels.
std::string fitted(std::string text, int width, const Pen& pen) {
    const auto widthOf = [&pen](const std::string& t) {
        int baseline = 0;
        return cv::getTextSize(t, kFont, pen.font(), pen.text(), &baseline).width;
    };
    if (widthOf(text) <= width) return text;
    while (!text.empty() && widthOf(text + "..") > width) text.pop_back();
    return text + "..";
}

}  // namespace

cv::Scalar colorForId(uint64_t id) {
    // Unsigned arithmetic wraps modulo 2^64.
    const uint64_t blue = ((id + 989u) * 51964u) % 200u + 20u;
    const uint64_t green = ((id + 123u) * 324u) % 200u + 20u;
    const uint64_t red = ((id + 679u) * 457u) % 200u + 20u;
    return {static_cast<double>(blue), static_cast<double>(green), static_cast<double>(red), 0.0};
}

std::vector<SceneShape> sceneShapes(const HostConfig& config) {
    std::vector<SceneShape> shapes;
    const auto add = [&shapes](const an::v1::CustomPolygonEntity& polygon, bool obstacle, const cv::Point2f* direction,
                               const std::string& analyticId) {
        auto it = std::find_if(shapes.begin(), shapes.end(), [&](const SceneShape& s) {
            return s.obstacle == obstacle && s.id == polygon.id && s.points == polygon.points;
        });
        if (it == shapes.end()) {
            SceneShape shape;
            shape.id = polygon.id;
            shape.obstacle = obstacle;
            shape.points = polygon.points;
            shapes.push_back(std::move(shape));
            it = std::prev(shapes.end());
        }
        if (direction != nullptr && (direction->x != 0.0f || direction->y != 0.0f) &&
            std::find(it->directions.begin(), it->directions.end(), *direction) == it->directions.end()) {
            it->directions.push_back(*direction);
        }
        if (std::find(it->analytics.begin(), it->analytics.end(), analyticId) == it->analytics.end()) {
            it->analytics.push_back(analyticId);
        }
    };
    forEachPolygonList(config, [&](const ConfiguredAnalytic& configured, const auto& polygons) {
        for (const auto& polygon : polygons) {
            if constexpr (std::is_same_v<std::decay_t<decltype(polygon)>, an::v1::RoadLane>) {
                add(polygon, false, &polygon.direction, configured.params.analyticId);
            } else {
                add(polygon, true, nullptr, configured.params.analyticId);
            }
        }
    });
    return shapes;
}

EventMark eventMark(const an::v1::AnalyticEvent& event) {
    EventMark mark;
    mark.text = an::v1::analyticEventTypeToStr(event.type);
    if (event.state == an::v1::kEventStateEnd) {
        mark.text += " end";
    } else if (event.state == an::v1::kEventStateBegin) {
        mark.text += " begin";
    }
    if (!event.analyticId.empty()) mark.text += " (" + event.analyticId + ")";
    const auto usable = [](const cv::Rect2f& box) {
        return std::isfinite(box.x) && std::isfinite(box.y) && std::isfinite(box.width) && std::isfinite(box.height) &&
               box.width > 0 && box.height > 0;
    };
    if (usable(event.box)) {
        mark.boxes.push_back(event.box);
    } else {
        for (const auto& object : event.objects) {
            const cv::Rect2f box(object.box);
            if (usable(box)) mark.boxes.push_back(box);
        }
    }
    mark.frameNum = event.frameNum;
    mark.timestampMs = event.timestampMs;
    return mark;
}

void drawAnnotations(cv::Mat& image, const std::vector<SceneShape>& scene, const FrameMarks& marks) {
    const Pen pen(image.rows);
    std::vector<cv::Rect> labels;
    for (const auto& shape : scene) drawShape(image, shape, pen, labels);
    // Event boxes under the track boxes, which stay visible on top.
    for (const auto& event : marks.events) {
        for (const auto& eventBox : event.boxes) {
            if (eventBox.width <= 0 || eventBox.height <= 0) continue;
            // Boxes far outside the picture are cut to it before rounding.
            const cv::Rect2f visible = eventBox & cv::Rect2f(-1.0f, -1.0f, image.cols + 2.0f, image.rows + 2.0f);
            if (visible.empty()) continue;
            const cv::Rect box(rounded(visible.tl()), rounded(visible.br()));
            cv::rectangle(image, box, kEventColor, pen.line() + 2, cv::LINE_8);
        }
    }
    for (const auto& track : marks.tracks) drawTrack(image, track, pen);

    // At the bottom left, away from the shapes' labels: one line per event
    // marker, then the header line below them.
    const std::string header = "frame " + std::to_string(marks.frameNum) + "  " +
                               fixed(static_cast<double>(marks.timestampMs) / 1000.0, 1) + " s  " +
                               std::to_string(marks.tracks.size()) +
                               (marks.tracks.size() == 1 ? " vehicle" : " vehicles");
    const int left = static_cast<int>(std::lround(8 * pen.unit));
    int baseline = 0;
    const int lineHeight = cv::getTextSize(header, kFont, pen.font(), pen.text(), &baseline).height + baseline +
                           static_cast<int>(std::lround(8 * pen.unit));
    int y = image.rows - static_cast<int>(std::lround(10 * pen.unit)) -
            lineHeight * static_cast<int>(marks.events.size());
    for (const auto& event : marks.events) {
        drawLabel(image, event.text, {left, y}, kEventColor, pen);
        y += lineHeight;
    }
    drawLabel(image, header, {left, y}, kHeaderColor, pen);
}

// ---------------------------------------------------------------------------

ContactSheet::ContactSheet(std::size_t cells) : cells_(std::max<std::size_t>(1, cells)), buckets_(2 * cells_) {}

void ContactSheet::offer(const cv::Mat& annotated, uint64_t index, const FrameMarks& marks, std::size_t events) {
    // The run is cut into 2 * cells buckets of `width_` frames; when it
    // outgrows them, neighbouring buckets are merged (the better candidate
    // stays) and the width doubles.
    while (index / width_ >= buckets_.size()) {
        for (std::size_t i = 0; i < cells_; ++i) {
            Candidate& a = buckets_[2 * i];
            Candidate& b = buckets_[2 * i + 1];
            const bool takeB = b.used && (!a.used || std::tie(b.score, b.tracks) > std::tie(a.score, a.tracks));
            Candidate kept = takeB ? std::move(b) : std::move(a);
            buckets_[i] = std::move(kept);
        }
        for (std::size_t i = cells_; i < buckets_.size(); ++i) buckets_[i] = Candidate{};
        width_ *= 2;
    }
    Candidate& slot = buckets_[static_cast<std::size_t>(index / width_)];
    const int score = events > 0 ? 2 : (marks.tracks.empty() ? 0 : 1);
    const std::size_t tracks = marks.tracks.size();
    if (slot.used && std::tie(score, tracks) <= std::tie(slot.score, slot.tracks)) return;

    Candidate candidate;
    candidate.used = true;
    candidate.score = score;
    candidate.tracks = tracks;
    candidate.frameNum = marks.frameNum;
    const int width = std::min(kThumbWidth, annotated.cols);
    const int height = std::max(1, static_cast<int>(std::lround(static_cast<double>(annotated.rows) * width /
                                                               std::max(1, annotated.cols))));
    cv::resize(annotated, candidate.thumb, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    candidate.caption = "frame " + std::to_string(marks.frameNum) + "  " +
                        fixed(static_cast<double>(marks.timestampMs) / 1000.0, 1) + " s  " +
                        std::to_string(tracks) + (tracks == 1 ? " vehicle" : " vehicles");
    const auto shown = std::find_if(marks.events.begin(), marks.events.end(),
                                    [](const EventMark& e) { return !e.boxes.empty(); });
    if (shown != marks.events.end()) {
        candidate.caption += "  " + shown->text;
    } else if (!marks.events.empty()) {
        candidate.caption += "  " + marks.events.front().text;
    }
    if (marks.events.size() > 1) candidate.caption += " +" + std::to_string(marks.events.size() - 1);
    slot = std::move(candidate);
}

std::vector<std::size_t> ContactSheet::chosen() const {
    std::vector<std::size_t> used;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
        if (buckets_[i].used) used.push_back(i);
    }
    if (used.size() > cells_) {
        // The best frames; among equals every other bucket first, so that the
        // frames stay spread over the run.
        std::stable_sort(used.begin(), used.end(), [this](std::size_t a, std::size_t b) {
            return std::make_tuple(-buckets_[a].score, a % 2, a) < std::make_tuple(-buckets_[b].score, b % 2, b);
        });
        used.resize(cells_);
        std::sort(used.begin(), used.end());
    }
    return used;
}

std::vector<uint64_t> ContactSheet::frames() const {
    std::vector<uint64_t> frames;
    for (std::size_t i : chosen()) frames.push_back(buckets_[i].frameNum);
    return frames;
}

cv::Mat ContactSheet::render() const {
    const std::vector<std::size_t> cells = chosen();
    const Pen pen(540);
    int baseline = 0;
    const int textHeight = cv::getTextSize("frame", kFont, pen.font(), pen.text(), &baseline).height;
    const int captionHeight = textHeight + baseline + 12;
    const int gap = 6;
    if (cells.empty()) {
        cv::Mat empty(60, 400, CV_8UC3, kHeaderColor);
        cv::putText(empty, "no frame was processed", {12, 36}, kFont, pen.font(), kWhite, pen.text(), cv::LINE_AA);
        return empty;
    }
    int cellWidth = 0;
    int thumbHeight = 0;
    for (std::size_t i : cells) {
        cellWidth = std::max(cellWidth, buckets_[i].thumb.cols);
        thumbHeight = std::max(thumbHeight, buckets_[i].thumb.rows);
    }
    const int columns = static_cast<int>(std::min<std::size_t>(kColumns, cells.size()));
    const int rows = static_cast<int>((cells.size() + kColumns - 1) / kColumns);
    const int cellHeight = thumbHeight + captionHeight;
    cv::Mat sheet(gap + rows * (cellHeight + gap), gap + columns * (cellWidth + gap), CV_8UC3, kBlack);
    for (std::size_t k = 0; k < cells.size(); ++k) {
        const Candidate& c = buckets_[cells[k]];
        const int x = gap + static_cast<int>(k % kColumns) * (cellWidth + gap);
        const int y = gap + static_cast<int>(k / kColumns) * (cellHeight + gap);
        c.thumb.copyTo(sheet(cv::Rect(x, y, c.thumb.cols, c.thumb.rows)));
        cv::Mat caption = sheet(cv::Rect(x, y + thumbHeight, cellWidth, captionHeight));
        caption.setTo(kHeaderColor);
        cv::putText(caption, fitted(c.caption, cellWidth - 12, pen), {6, textHeight + 6}, kFont, pen.font(), c.score == 2 ? cv::Scalar(80, 80, 255)
                                                                                             : kWhite,
                    pen.text(), cv::LINE_AA);
    }
    return sheet;
}

// ---------------------------------------------------------------------------

Annotator::Annotator(const std::string& folder, std::vector<SceneShape> scene, std::string streamId,
                     cv::Size frameSize, double fps)
    : scene_(std::move(scene)), streamId_(std::move(streamId)), frameSize_(frameSize) {
    if (frameSize_.width <= 0 || frameSize_.height <= 0) throw std::runtime_error("no frame size for annotated.mp4");
    // About 256 MiB of pictures waiting for their frame's result, 8 to 64
    // frames: the frames the library holds at once are far fewer.
    const double pictureBytes = 3.0 * frameSize_.width * frameSize_.height;
    heldLimit_ = static_cast<std::size_t>(std::clamp(256.0 * 1024 * 1024 / pictureBytes, 8.0, 64.0));

    videoPath_ = folder + "/" + kAnnotatedVideoName;
    sheetPath_ = folder + "/" + kContactSheetName;
    try {
        // The temporary name keeps the ".mp4" ending: the writer picks the
        // container by it. FFmpeg takes a name that starts with "word:" for a
        // protocol ("pipe:1/..." would write to standard output): the writer
        // gets the absolute path, which starts with "/". The writer opens the
        // file by its name, so it does so as the file is made.
        videoTemporary_ = createTemporaryBeside(
            std::filesystem::absolute(videoPath_).string(), ".mp4", [&](const std::string& temporary) {
                bool opened = false;
                try {
                    opened = writer_.open(temporary, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'),
                                          fps, frameSize_);
                } catch (const cv::Exception&) {
                    opened = false;
                }
                if (!opened) throw FileError("OpenCV's video writer cannot make an MPEG-4 (mp4v) video here");
            });
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("cannot write ") + videoPath_ + ": " + e.what());
    }
}

Annotator::~Annotator() {
    stop();
    if (writer_.isOpened()) writer_.release();
    if (!moved_) removeTemporaries();
}

void Annotator::setEventDrain(EventDrain* drain) { eventDrain_ = drain; }

void Annotator::start() { thread_ = std::thread([this] { run(); }); }

bool Annotator::waitForRoom(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return pictures_.size() < heldLimit_ || !error_.empty(); });
}

void Annotator::addPicture(uint64_t frameNum, const cv::Mat& bgr) {
    // A buffer of its own for the writer's thread to draw on; the decoded
    // frame's pixels stay the caller's.
    cv::Mat picture;
    if (bgr.size() != frameSize_) {
        cv::resize(bgr, picture, frameSize_, 0, 0, cv::INTER_AREA);
    } else {
        picture = bgr.clone();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    pictures_[frameNum] = std::move(picture);
}

void Annotator::onFrame(const an::v1::FrameResult& result) {
    if (result.frame.streamId != streamId_) return;
    Returned returned;
    returned.frameNum = result.frame.frameNum;
    returned.timestampMs = result.frame.timestampMs;
    // The library queued this frame's events before it got here.
    if (eventDrain_ != nullptr) returned.eventMark = eventDrain_->mark();
    returned.tracks.reserve(result.tracks.size());
    for (const auto& t : result.tracks) returned.tracks.push_back({t.trackId, t.box, t.speed});
    {
        std::lock_guard<std::mutex> lock(mutex_);
        returned_.push_back(std::move(returned));
    }
    changed_.notify_all();
}

void Annotator::onEvent(const an::v1::AnalyticEvent& event) {
    if (event.streamId != streamId_) return;
    EventMark mark = eventMark(event);
    std::lock_guard<std::mutex> lock(mutex_);
    newEvents_.push_back(std::move(mark));
}

void Annotator::run() {
    for (;;) {
        Returned returned;
        cv::Mat picture;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || !returned_.empty(); });
            // finish() lets the thread write every frame before it stops it;
            // a run that failed stops it at once.
            if (stopping_) return;
            returned = std::move(returned_.front());
            returned_.pop_front();
            // The stream returns its frames in the order they were pushed: a
            // picture of an earlier frame would never be asked for again.
            pictures_.erase(pictures_.begin(), pictures_.lower_bound(returned.frameNum));
            auto it = pictures_.find(returned.frameNum);
            if (it != pictures_.end()) {
                picture = std::move(it->second);
                pictures_.erase(it);
            }
            writing_ = true;
        }
        changed_.notify_all();  // room for another picture
        bool failed = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            failed = !error_.empty();
        }
        // After a failure the pictures are only let go: the run fails anyway.
        if (!picture.empty() && !failed) {
            try {
                if (eventDrain_ != nullptr) eventDrain_->waitFor(returned.eventMark);
                writeFrame(std::move(returned), std::move(picture));
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (error_.empty()) error_ = std::string("writing " + videoPath_ + " failed: ") + e.what();
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            writing_ = false;
        }
        changed_.notify_all();
    }
}

void Annotator::writeFrame(Returned returned, cv::Mat picture) {
    std::vector<EventMark> arrived;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        arrived.swap(newEvents_);
    }
    for (auto& mark : arrived) markers_.push_back({std::move(mark), false});

    // A marker shows from its event's frame for kMarkerHoldMs of frame time,
    // and at least once even when its event came in late.
    FrameMarks marks;
    marks.frameNum = returned.frameNum;
    marks.timestampMs = returned.timestampMs;
    marks.tracks = std::move(returned.tracks);
    std::size_t starting = 0;
    for (auto& marker : markers_) {
        if (marker.mark.frameNum > returned.frameNum) continue;
        // Events about an object (with a box) make a frame worth a place on
        // the contact sheet; periodic figures (statistics) do not.
        if (!marker.shown && !marker.mark.boxes.empty()) ++starting;
        marker.shown = true;
        marks.events.push_back(marker.mark);
    }
    markers_.erase(std::remove_if(markers_.begin(), markers_.end(),
                                  [&](const ActiveMarker& m) {
                                      return m.shown && m.mark.timestampMs + kMarkerHoldMs <= returned.timestampMs;
                                  }),
                   markers_.end());

    drawAnnotations(picture, scene_, marks);
    writer_.write(picture);
    sheet_.offer(picture, written_, marks, starting);
    std::lock_guard<std::mutex> lock(mutex_);
    ++written_;
}

void Annotator::finish() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return (returned_.empty() && !writing_) || !thread_.joinable(); });
    }
    stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_.empty()) throw std::runtime_error(error_);
    }
    try {
        writer_.release();
    } catch (const cv::Exception& e) {
        throw std::runtime_error("cannot write " + videoPath_ + ": " + e.what());
    }
    // The writer reports no error of its own: a video that did not get a
    // single byte was not written.
    std::error_code ec;
    const auto size = std::filesystem::file_size(videoTemporary_, ec);
    if (ec || size == 0) throw std::runtime_error("cannot write " + videoPath_);
    std::string reason;
    sheetTemporary_ = stagePngFile(sheet_.render(), sheetPath_, &reason);
    if (sheetTemporary_.empty()) {
        throw std::runtime_error("cannot write " + sheetPath_ + (reason.empty() ? "" : ": " + reason));
    }
}

void Annotator::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::vector<PendingFile> Annotator::pending() const {
    return {{videoTemporary_, videoPath_}, {sheetTemporary_, sheetPath_}};
}

void Annotator::moved() { moved_ = true; }

std::string Annotator::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

uint64_t Annotator::framesWritten() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

void Annotator::removeTemporaries() {
    removeTemporary(videoTemporary_);
    removeTemporary(sheetTemporary_);
}

}  // namespace an::host
