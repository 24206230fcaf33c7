#pragma once

// What an-host writes: JSON lines of events and per-frame tracks, event
// images, all of it written under temporary names and renamed into place
// when whole.

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/analytic_api.h"
#include "tools/an-host/host_files.h"

namespace an::host {

// A text file written under a temporary name of its own beside its final
// path ("<path>.<random>.part", never an existing file) and renamed to the
// final path by commit(), or by commitFiles together with other files after
// finish(); a temporary file that was not moved is removed (discard() or the
// destructor), so a reader never sees a half-written file under the final
// name. writeLine may be called from several threads.
class StagedFile {
public:
    // Creates the temporary file; std::runtime_error when it cannot.
    explicit StagedFile(std::string path);
    ~StagedFile();

    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Appends the text and a newline. A write failure is remembered (see
    // failed) and later lines are dropped.
    void writeLine(const std::string& text);
    bool failed() const;
    // "cannot write <path>" with the system's reason when there is one
    // ("cannot write out/tracks.jsonl: No space left on device").
    std::string failure() const;
    uint64_t lines() const;

    // Flushes, closes and renames; std::runtime_error when the file could
    // not be written whole or put in place (it is removed then, and a file
    // that was at the final path stays as it was).
    void commit();
    void discard();

    // Flushes and closes the file; std::runtime_error with failure() when it
    // could not be written whole. Then pending() gives the move for
    // commitFiles, and moved() tells the file that the move was made.
    void finish();
    PendingFile pending() const { return {partPath_, path_}; }
    void moved();

    const std::string& path() const { return path_; }

private:
    mutable std::mutex mutex_;
    std::string path_;
    std::string partPath_;
    std::unique_ptr<FileWriter> writer_;
    uint64_t lines_ = 0;
    bool failed_ = false;
    bool open_ = false;
    bool moved_ = false;  // the temporary file became the final one
};

// Writes a PNG file through a temporary name; false when it could not be
// written (nothing is left behind then).
bool writePngFile(const cv::Mat& image, const std::string& path);

// Writes a PNG file that is to become `path` under a temporary name of its
// own beside it (ending in ".png") and returns that name, for commitFiles;
// empty when it could not be written (nothing is left behind then), and
// `reason`, when given, then holds the system's reason when there is one.
std::string stagePngFile(const cv::Mat& image, const std::string& path, std::string* reason = nullptr);

// Names of an-host's fixed outputs in the output folder.
inline constexpr const char* kEventsFileName = "events.jsonl";
inline constexpr const char* kTracksFileName = "tracks.jsonl";
inline constexpr const char* kSummaryFileName = "summary.json";
inline constexpr const char* kAnnotatedVideoName = "annotated.mp4";
inline constexpr const char* kContactSheetName = "contact-sheet.png";

// Whether a file name is one of an-host's outputs: events.jsonl,
// tracks.jsonl, summary.json, annotated.mp4, contact-sheet.png, or an event
// image "event-<letters, digits and hyphens>.png".
bool isOutputName(const std::string& name);

// One file a run put in its output folder, as summary.json records it under
// "outputs": its name there and its identity once written.
struct RecordedOutput {
    std::string name;
    FileIdentity identity;
};

// The record of the files about to be committed: each one's final name with
// the identity of its temporary file, which the move into place keeps.
// FileError when a temporary file is not there as a regular file.
std::vector<RecordedOutput> recordOutputs(const std::vector<PendingFile>& files);

// summary.json's "outputs": one object per file with "file", "bytes",
// "device", "inode" and "modifiedNs".
nlohmann::json outputsJson(const std::vector<RecordedOutput>& outputs);

// summary.json as an earlier run of an-host left it: its identity when it was
// read, and the record of the files that run wrote.
struct EarlierSummary {
    FileIdentity identity;
    std::vector<RecordedOutput> outputs;
};

// The folder's summary.json when it is an an-host summary holding the record
// of its outputs: a regular file (not a symbolic link) of a JSON object whose
// "outputs" lists at least one file, every entry a whole record of one of
// an-host's outputs (a plain name of one, its size, device, inode and
// modification time), unchanged while it was read. nullopt for anything else:
// no file, the user's own file, or one of an an-host from before the record.
// Never throws for what the file holds.
std::optional<EarlierSummary> readEarlierSummary(const std::string& folder);

// Whether this run may replace what is at folder/name with a file of its
// own: yes (empty) when nothing is there, or when an-host can show that it
// wrote the file: for summary.json, the file `earlier` was read from, still
// as it was; for any other name, a regular file that earlier->outputs records
// under that name with its identity. Such a file is added to `replaceable`
// (for commitFiles). Otherwise the reason, for a message ("it is a folder",
// "no earlier run of an-host recorded it as its own").
std::string replacementProblem(const std::string& folder, const std::string& name,
                               const std::optional<EarlierSummary>& earlier, std::vector<ObsoleteFile>& replaceable);

// What a commit removes besides writing `written`: the files that the earlier
// run recorded and that this run does not write again, while each is still
// the very file that run wrote (a regular file of the same device, inode, size
// and modification time; a user's file of the same name, a symbolic link or a
// file written over since stays) and none of this run's inputs.
std::vector<ObsoleteFile> obsoleteOutputs(const std::string& folder, const std::vector<RecordedOutput>& earlier,
                                          const std::vector<PendingFile>& written,
                                          const std::vector<FileIdentity>& inputs);

// The event's image as a matrix over its pixels (no copy); empty when the
// event has none or it is not a packed BGR image in main memory.
cv::Mat eventImage(const an::v1::AnalyticEvent& event);

// The name of an event's image file: "event-<eventId>.png" when the id is
// made of letters, digits and hyphens only, else "event-<sequence>.png".
std::string eventImageName(const an::v1::AnalyticEvent& event, uint64_t sequence);

// One line of events.jsonl: every field of the event except the pixels;
// "image" holds imageName, or null when empty.
nlohmann::json eventToJson(const an::v1::AnalyticEvent& event, const std::string& imageName);

// One line of tracks.jsonl: the frame's stream, number, time, the analytics
// it passed and its vehicle tracks.
nlohmann::json frameResultToJson(const an::v1::FrameResult& result);

// The value as JSON text, on one line (indent -1) or indented; never throws
// on strings that are not UTF-8 (their bad bytes are replaced).
std::string jsonText(const nlohmann::json& value, int indent = -1);

}  // namespace an::host
