/*
 * Writes what an-host produces and decides which files in an output folder it may replace or
 * remove. StagedFile collects JSON lines under a mutex in a temporary file beside its final path.
 * commit() then moves that file alone, or finish(), pending() and moved() hand the move to
 * commitFiles together with other files; any temporary that was not moved is removed. PNG images
 * are encoded in memory first and then staged the same way. recordOutputs takes each temporary
 * file's identity just before the move, and outputsJson stores those identities in summary.json.
 * readEarlierSummary reads that record back, and replacementProblem and obsoleteOutputs compare it
 * with what is on disk now. Only files whose name and identity both still match are overwritten or
 * deleted.
 */
#include "tools/an-host/host_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "common/file_descriptor.h"

namespace an::host {

namespace {

using nlohmann::json;

// Two overloads, one for float boxes and one for int boxes, both written as the array [x, y,
// width, height].
json rectJson(const cv::Rect2f& box) { return json::array({box.x, box.y, box.width, box.height}); }
json rectJson(const cv::Rect& box) { return json::array({box.x, box.y, box.width, box.height}); }

// A float that JSON can hold: NaN and infinities become null.
json number(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

// Values other than the begin and end constants are still written, as "state 7" for example,
// rather than being dropped.
std::string stateName(int32_t state) {
    if (state == an::v1::kEventStateBegin) return "begin";
    if (state == an::v1::kEventStateEnd) return "end";
    return "state " + std::to_string(state);
}

}  // namespace

// ---------------------------------------------------------------------------

StagedFile::StagedFile(std::string path) : path_(std::move(path)) {
    // The callback opens the temporary without O_CREAT, so the file must already exist under that
    // name. O_NOFOLLOW makes the open fail if a symbolic link stands in its place.
    try {
        partPath_ = createTemporaryBeside(path_, ".part", [this](const std::string& part) {
            const int fd = ::open(part.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) throw FileError("cannot create " + part + ": " + an::common::errnoText(errno));
            writer_ = std::make_unique<FileWriter>(fd);
        });
    } catch (const FileError& e) {
        // The header promises std::runtime_error from this constructor, so a FileError is
        // converted to one.
        throw std::runtime_error(e.what());
    }
    // open_ is set only once writer_ exists; finish and discard test open_ before they touch
    // writer_.
    open_ = true;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::writeLine(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // After a write failure, or after finish or discard, lines are dropped silently, and lines_
    // counts only lines that were written.
    if (!open_ || failed_) return;
    // The text and its newline go out in one call while the lock is held, so lines from different
    // threads never interleave.
    writer_->write(text + '\n');
    if (writer_->failed()) {
        failed_ = true;
        return;
    }
    ++lines_;
}

bool StagedFile::failed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
}

std::string StagedFile::failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string reason = writer_ ? writer_->error() : std::string();
    return "cannot write " + path_ + (reason.empty() ? "" : ": " + reason);
}

uint64_t StagedFile::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

// A second finish, or a finish after discard, throws. close() runs even when failed_ is already
// set, so the descriptor is always released. open_ is cleared before any throw, so discard does
// not close the file again, but it still removes the temporary.
void StagedFile::finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!open_) throw std::runtime_error(path_ + " is no longer open");
    const bool written = writer_->close() && !failed_;
    open_ = false;
    if (!written) {
        failed_ = true;
        // failure() locks mutex_ itself, and std::mutex is not recursive, so the lock must be
        // released first.
        lock.unlock();
        throw std::runtime_error(failure());
    }
}

void StagedFile::moved() {
    std::lock_guard<std::mutex> lock(mutex_);
    moved_ = true;
}

// If finish or commitFiles fails, the temporary file is removed and the error is rethrown as
// std::runtime_error. moved() is called only after the rename succeeds, so a later discard does
// not remove the temporary name.
void StagedFile::commit() {
    try {
        finish();
        commitFiles({pending()});
    } catch (const std::exception& e) {
        discard();
        throw std::runtime_error(e.what());
    }
    moved();
}

// Safe to call more than once, for example by commit and then by the destructor: the file is
// closed once, and partPath_ is cleared after removal so the next call does nothing.
void StagedFile::discard() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_) {
        (void)writer_->close();
        open_ = false;
    }
    if (!moved_ && !partPath_.empty()) {
        removeTemporary(partPath_);
        partPath_.clear();
    }
}

// ---------------------------------------------------------------------------

std::string stagePngFile(const cv::Mat& image, const std::string& path, std::string* reason) {
    // Encoded first, so that the temporary file is only written here.
    std::vector<uchar> bytes;
    // imencode can fail by returning false or by throwing cv::Exception. Both cases return an
    // empty name and leave reason unset. Because nothing is written before encoding succeeds, no
    // file is left behind.
    try {
        if (!cv::imencode(".png", image, bytes)) return {};
    } catch (const cv::Exception&) {
        return {};
    }
    try {
        return createTemporaryBeside(path, ".png", [&bytes](const std::string& part) {
            FileWriter out(::open(part.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
            out.write(std::string(bytes.begin(), bytes.end()));
            // A failed close means the bytes may not all have been written. It throws with the
            // writer's reason, which the catch below turns into `reason`.
            if (!out.close()) throw FileError(out.error());
        });
    } catch (const FileError& e) {
        if (reason != nullptr) *reason = e.what();
        return {};
    }
}

// Stages the image and then commits it alone. If the move fails, the staged file is removed, so
// the final path keeps whatever was there before. The system's reason is not passed on.
bool writePngFile(const cv::Mat& image, const std::string& path) {
    const std::string part = stagePngFile(image, path);
    if (part.empty()) return false;
    try {
        commitFiles({{part, path}});
    } catch (const FileError&) {
        removeTemporary(part);
        return false;
    }
    return true;
}

namespace {

constexpr const char* kEventImagePrefix = "event-";
constexpr const char* kEventImageSuffix = ".png";

// Letters, digits and hyphens only: safe as a file name, and never a
// temporary name (those have dots in them).
bool isImageStem(const std::string& text) {
    // Checks plain ASCII ranges rather than calling locale-dependent functions. An empty text
    // passes this check, so callers must rule out an empty stem themselves.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

}  // namespace

bool isOutputName(const std::string& name) {
    for (const char* fixedName :
         {kEventsFileName, kTracksFileName, kSummaryFileName, kAnnotatedVideoName, kContactSheetName}) {
        if (name == fixedName) return true;
    }
    const std::string prefix = kEventImagePrefix;
    const std::string suffix = kEventImageSuffix;
    // The length test requires a stem of at least one character: "event-.png" has 10 characters,
    // which equals 6 + 4, and is rejected, while "event-a.png" with 11 is accepted. It also
    // rejects names with a slash or dots in the stem.
    return name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           isImageStem(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

// Each identity is read from the temporary file, because the rename keeps its device, inode, size
// and modification time. Only the final path's file name is recorded, so the record holds plain
// names within the output folder.
std::vector<RecordedOutput> recordOutputs(const std::vector<PendingFile>& files) {
    std::vector<RecordedOutput> outputs;
    outputs.reserve(files.size());
    for (const PendingFile& file : files) {
        const std::optional<FileIdentity> identity = regularFileIdentity(file.temporary);
        if (!identity) throw FileError("cannot write " + file.final + ": its temporary file is gone");
        outputs.push_back({std::filesystem::path(file.final).filename().string(), *identity});
    }
    return outputs;
}

// Uses the same keys that parseRecord requires when it reads the summary back.
json outputsJson(const std::vector<RecordedOutput>& outputs) {
    json list = json::array();
    for (const RecordedOutput& output : outputs) {
        list.push_back({{"file", output.name},
                        {"bytes", output.identity.size},
                        {"device", output.identity.device},
                        {"inode", output.identity.inode},
                        {"modifiedNs", output.identity.modifiedNs}});
    }
    return list;
}

namespace {

// Largest summary.json read for its record; a larger one counts as none.
constexpr std::uintmax_t kMaxSummarySize = std::uintmax_t{64} << 20;
// A summary nests four levels; anything deeper is no summary of an-host's.
constexpr int kMaxSummaryNesting = 8;

// Thrown from inside the parser callback to stop parsing early; the catch-all in parseRecord turns
// it into nullopt.
struct TooDeep {};

}  // namespace

namespace {

// summary.json's record: the whole entries, and whether every entry was one
// (an-host writes nothing else there). nullopt when the file cannot be read
// or holds no JSON object with an "outputs" list.
struct ParsedRecord {
    std::vector<RecordedOutput> outputs;
    bool whole = true;
};

std::optional<ParsedRecord> parseRecord(const std::string& path) {
    json summary;
    try {
        int depth = 0;
        // depth counts open objects and arrays. The ninth nested opening throws TooDeep, so the
        // limit holds before any deep value is built. The callback returns true for every event,
        // so nothing is filtered out.
        summary = json::parse(readRegularFile(path, kMaxSummarySize), [&depth](int, json::parse_event_t event, json&) {
            if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) {
                if (++depth > kMaxSummaryNesting) throw TooDeep{};
            } else if (event == json::parse_event_t::object_end || event == json::parse_event_t::array_end) {
                --depth;
            }
            return true;
        });
    } catch (...) {
        return std::nullopt;
    }
    if (!summary.is_object()) return std::nullopt;
    const auto list = summary.find("outputs");
    if (list == summary.end() || !list->is_array()) return std::nullopt;
    ParsedRecord record;
    for (const json& entry : *list) {
        // Entries that are skipped still count in list->size(). For example, a list of 3 entries
        // with one malformed entry gives 2 outputs and whole false.
        if (!entry.is_object()) continue;
        const auto field = [&entry](const char* key) -> const json* {
            const auto it = entry.find(key);
            return it == entry.end() ? nullptr : &*it;
        };
        const json* name = field("file");
        const json* bytes = field("bytes");
        const json* device = field("device");
        const json* inode = field("inode");
        const json* modified = field("modifiedNs");
        // Only names that isOutputName accepts are kept, so a record can never point outside the
        // folder or at a file that an-host does not write.
        if (name == nullptr || !name->is_string() || !isOutputName(name->get<std::string>())) continue;
        if (bytes == nullptr || !bytes->is_number_unsigned() || device == nullptr || !device->is_number_unsigned() ||
            inode == nullptr || !inode->is_number_unsigned() || modified == nullptr || !modified->is_number_integer()) {
            continue;
        }
        FileIdentity identity;
        identity.size = bytes->get<uint64_t>();
        identity.device = device->get<uint64_t>();
        identity.inode = inode->get<uint64_t>();
        identity.modifiedNs = modified->get<int64_t>();
        record.outputs.push_back({name->get<std::string>(), identity});
    }
    record.whole = record.outputs.size() == list->size();
    return record;
}

}  // namespace

std::optional<EarlierSummary> readEarlierSummary(const std::string& folder) {
    const std::string path = (std::filesystem::path(folder) / kSummaryFileName).string();
    const std::optional<FileIdentity> before = regularFileIdentity(path);
    if (!before) return std::nullopt;
    std::optional<ParsedRecord> record = parseRecord(path);
    // The identity is checked again after parsing, so a summary that changed while it was being
    // read is rejected. The identity from before the read is returned, so replacementProblem can
    // check that the same file is still there.
    if (!record || !record->whole || record->outputs.empty() || regularFileIdentity(path) != before) {
        return std::nullopt;
    }
    return EarlierSummary{*before, std::move(record->outputs)};
}

std::string replacementProblem(const std::string& folder, const std::string& name,
                               const std::optional<EarlierSummary>& earlier, std::vector<ObsoleteFile>& replaceable) {
    const std::string path = (std::filesystem::path(folder) / name).string();
    struct stat st {};
    // lstat reports a symbolic link as a link instead of following it. ENOENT means the name is
    // free; any other error is returned as the reason.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return "it cannot be examined (" + an::common::errnoText(errno) + ")";
    }
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "it is no regular file";
    // If the file changed or disappeared since the lstat, identity is nullopt. That compares
    // unequal to earlier->identity and leaves recorded false, so *identity is dereferenced only
    // after it has matched.
    const std::optional<FileIdentity> identity = regularFileIdentity(path);
    if (name == kSummaryFileName) {
        if (!earlier || identity != earlier->identity) {
            return "it is no summary of an-host's holding the record of the files it wrote";
        }
        replaceable.push_back({path, *identity});
        return {};
    }
    // Both the name and the whole identity must match one recorded entry. A file with the same
    // name but a different inode or modification time does not count.
    const bool recorded = earlier && identity &&
                          std::any_of(earlier->outputs.begin(), earlier->outputs.end(),
                                      [&](const RecordedOutput& output) {
                                          return output.name == name && output.identity == *identity;
                                      });
    if (!recorded) return "no earlier run of an-host recorded it as its own";
    replaceable.push_back({path, *identity});
    return {};
}

std::vector<ObsoleteFile> obsoleteOutputs(const std::string& folder, const std::vector<RecordedOutput>& earlier,
                                          const std::vector<PendingFile>& written,
                                          const std::vector<FileIdentity>& inputs) {
    std::set<std::string> finals;
    // Names that this run writes again are replaced by the commit rather than removed here.
    for (const PendingFile& file : written) finals.insert(std::filesystem::path(file.final).filename().string());
    std::vector<ObsoleteFile> obsolete;
    for (const RecordedOutput& output : earlier) {
        if (finals.count(output.name) != 0) continue;
        const std::string path = (std::filesystem::path(folder) / output.name).string();
        // A file that is gone, was written over since, or is one of this run's inputs is kept.
        if (regularFileIdentity(path) != output.identity || isOneOf(path, inputs)) continue;
        obsolete.push_back({path, output.identity});
        finals.insert(output.name);  // a name recorded twice goes once
    }
    return obsolete;
}

cv::Mat eventImage(const an::v1::AnalyticEvent& event) {
    const an::v1::FrameApi& frame = event.frame;
    if (!event.hasFrame || frame.device != an::v1::DeviceType::CPU || frame.format != an::v1::ImageFormat::BGR ||
        frame.rows <= 0 || frame.cols <= 0 || frame.planes[0] == nullptr) {
        return {};
    }
    // The product is taken in 64 bits, so a large stride times a large row count cannot overflow.
    // For example, 1080 rows at a stride of 5760 need 6220800 bytes after planes[0] within the
    // buffer.
    const uint64_t needed = static_cast<uint64_t>(frame.strides[0]) * static_cast<uint64_t>(frame.rows);
    const auto* begin = static_cast<const uint8_t*>(frame.buffers[0].data());
    if (begin == nullptr || frame.strides[0] < frame.cols * 3 || frame.planes[0] < begin ||
        static_cast<uint64_t>(frame.planes[0] - begin) + needed > frame.buffers[0].size()) {
        return {};
    }
    // The matrix points into the event's buffer without copying it, so it stays valid only as long
    // as that buffer does.
    return cv::Mat(frame.rows, frame.cols, CV_8UC3, frame.planes[0], static_cast<size_t>(frame.strides[0]));
}

std::string eventImageName(const an::v1::AnalyticEvent& event, uint64_t sequence) {
    // An id of "ev-12" gives "event-ev-12.png". An id of "a/b", or one longer than 64 characters,
    // falls back to the sequence number: sequence 7 gives "event-7.png".
    const bool safe = !event.eventId.empty() && event.eventId.size() <= 64 && isImageStem(event.eventId);
    return kEventImagePrefix + (safe ? event.eventId : std::to_string(sequence)) + kEventImageSuffix;
}

// score and value pass through number(), so a NaN or an infinity becomes an explicit null; every
// other field is copied as it is.
json eventToJson(const an::v1::AnalyticEvent& event, const std::string& imageName) {
    json out;
    out["type"] = an::v1::analyticEventTypeToStr(event.type);
    out["typeCode"] = static_cast<int32_t>(event.type);
    out["state"] = stateName(event.state);
    out["eventId"] = event.eventId;
    out["beginEventId"] = event.beginEventId;
    out["streamId"] = event.streamId;
    out["analyticId"] = event.analyticId;
    out["extraId"] = event.extraId;
    out["frameNum"] = event.frameNum;
    out["timestampMs"] = event.timestampMs;
    out["eventKind"] = event.eventKind;
    out["box"] = rectJson(event.box);
    json boxes = json::array();
    for (const auto& box : event.boxes) boxes.push_back(rectJson(box));
    out["boxes"] = std::move(boxes);
    json detections = json::array();
    for (const auto& d : event.detections) {
        detections.push_back({{"frameNum", d.frameNum},
                              {"timestampMs", d.timestampMs},
                              {"box", rectJson(d.box)},
                              {"classId", d.classId},
                              {"score", number(d.score)}});
    }
    out["detections"] = std::move(detections);
    json trajectory = json::array();
    for (const auto& point : event.trajectory) {
        trajectory.push_back({{"time", point.time}, {"box", rectJson(point.box)}});
    }
    out["trajectory"] = std::move(trajectory);
    json objects = json::array();
    for (const auto& o : event.objects) {
        objects.push_back({{"box", rectJson(o.box)},
                           {"typeText", o.typeText},
                           {"speed", o.speed},
                           {"value", number(o.value)},
                           {"infoText1", o.infoText1},
                           {"infoText2", o.infoText2},
                           {"infoText3", o.infoText3},
                           {"infoText4", o.infoText4},
                           {"infoText5", o.infoText5},
                           {"reservedPair", json::array({o.reservedPair.first, o.reservedPair.second})}});
    }
    out["objects"] = std::move(objects);
    json zones = json::array();
    for (const auto& z : event.zones) {
        zones.push_back({{"zoneId", z.zoneId}, {"values", z.values}});
    }
    out["zones"] = std::move(zones);
    out["objectId"] = event.objectId;
    out["objectCode"] = event.objectCode;
    out["objectCategory"] = event.objectCategory;
    out["objectVehicleClass"] = event.objectVehicleClass;
    out["measuredSpeed"] = event.measuredSpeed;
    out["objectValue"] = event.objectValue;
    out["reservedCode"] = event.reservedCode;
    out["extraCode"] = event.extraCode;
    out["extraNumber1"] = event.extraNumber1;
    out["extraNumber2"] = event.extraNumber2;
    out["extraText1"] = event.extraText1;
    out["extraText2"] = event.extraText2;
    out["extraText3"] = event.extraText3;
    out["extraText4"] = event.extraText4;
    out["extraText5"] = event.extraText5;
    out["image"] = imageName.empty() ? json(nullptr) : json(imageName);
    return out;
}

// speedKmh goes through number() for the same reason. "analytics" takes the frame's extraStrings
// unchanged.
json frameResultToJson(const an::v1::FrameResult& result) {
    json tracks = json::array();
    for (const auto& t : result.tracks) {
        tracks.push_back({{"trackId", t.trackId},
                          {"frameNum", t.frameNum},
                          {"box", rectJson(t.box)},
                          {"speedKmh", number(t.speed)},
                          {"vehicleCategory", t.vehicleCategory},
                          {"vehicleClass", t.vehicleClass}});
    }
    return {{"streamId", result.frame.streamId},
            {"frameNum", result.frame.frameNum},
            {"timestampMs", result.frame.timestampMs},
            {"analytics", result.frame.extraStrings},
            {"tracks", std::move(tracks)}};
}

std::string jsonText(const json& value, int indent) {
    // ensure_ascii is false, so valid UTF-8 is written unchanged. The replace handler puts U+FFFD
    // in place of invalid bytes instead of throwing. An indent of -1 gives one compact line.
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

}  // namespace an::host
