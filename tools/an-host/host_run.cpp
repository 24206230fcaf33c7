#include "tools/an-host/host_run.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "api/analytic_api.h"
#include "tools/an-host/frame_convert.h"
#include "tools/an-host/host_annotate.h"
#include "tools/an-host/host_config.h"
#include "tools/an-host/host_event_sink.h"
#include "tools/an-host/host_files.h"
#include "tools/an-host/host_models.h"
#include "tools/an-host/host_options.h"
#include "tools/an-host/host_output.h"
#include "tools/an-host/host_progress.h"
#include "tools/an-host/host_text.h"
#include "tools/an-host/host_track_sink.h"
#include "tools/an-host/host_video_source.h"

namespace an::host {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// How long the library may return no frame while frames are outstanding
// before the run is given up.
constexpr std::chrono::seconds kStallLimit{120};
// Pause between two offers of a frame to a full input queue, and between two
// looks at the frames coming back.
constexpr std::chrono::milliseconds kPollInterval{100};
// The FPS counter's largest timestamp gap when no frame came in the period.
constexpr uint64_t kNoFrameGap = 99999;

// SIGINT, SIGTERM and SIGHUP are blocked in every thread of the program and
// taken by the interrupt watcher alone (through a signalfd): the first one
// asks the run to stop (gStopRequested, set with the guard's mutex held), a
// later one gives the run up at once. No handler runs, and no signal of the
// three ends the program the default way.
std::atomic<bool> gStopRequested{false};

constexpr const char* kPreparingInterruptLine =
    "an-host: interrupted before the first frame: stopping, nothing will be written (interrupt again to stop at "
    "once)\n";
constexpr const char* kFirstInterruptLine =
    "an-host: interrupted: finishing the frames already pushed, then writing the outputs (interrupt again to "
    "stop at once and write nothing)\n";
constexpr const char* kCompleteLine = "an-host: interrupted a second time: the outputs are complete and in place\n";
constexpr const char* kDoneLine =
    "an-host: interrupted after the outputs were complete and in place: the run is done (the summary on standard "
    "output may be cut short)\n";
constexpr const char* kAbandonedLines = "an-host: interrupted a second time: stopped at once\nan-host: nothing was written\n";

// The signals the watcher takes: those of a terminal (Ctrl-C), of a closed
// terminal or login (SIGHUP) and of whoever stops a program (SIGTERM).
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// Where the run is, for what an interrupt does to it.
enum class RunStage {
    Preparing,  // checking the inputs, setting up the library: no frame pushed
    Pushing,    // the first frame is pushed: an interrupt stops the decoding, and the outputs follow
    Committed,  // the outputs are in place
    Ended,      // runHost has its exit code and says the last lines itself
};

// What an interrupt needs to know of the run, shared with the watcher. The
// stage changes, making the output folders, and the commit (from the moment
// the summary takes its "interrupted" until the outputs are in place) hold
// the mutex, so that the watcher finds either all or nothing of each, and
// what it says matches what the run does.
struct RunGuard {
    std::mutex mutex;
    std::vector<std::string> createdFolders;  // the folders this run made for its outputs, the outermost first
    RunStage stage = RunStage::Preparing;
    bool interrupted = false;  // Committed: the summary's "interrupted", and so the exit code
    int interrupts = 0;        // interrupts taken
};

// Takes SIGINT, SIGTERM and SIGHUP on a thread of its own; the caller blocks
// them in every other thread first (the threads started afterwards inherit
// that). The first one before the outputs are in place asks the run to stop
// and says so on standard error; a second one removes the run's temporary
// files (and the folders this run made for its outputs, while they are
// empty), says so and ends the process at once, with no wait for the
// library's stages. Once the outputs are in place, an interrupt ends the
// process at once with the run's own exit code and a line that says so.
//
// It stops on an eventfd of its own, which no signal queue can hold up nor
// lose.
class InterruptWatcher {
public:
    InterruptWatcher(RunGuard& guard, bool terminal) : guard_(guard), terminal_(terminal) {
        const sigset_t set = stopSignals();
        signals_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        if (signals_ < 0) throw RunFailure("cannot watch for interrupts: " + std::string(std::strerror(errno)));
        stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stop_ < 0) {
            const int error = errno;
            ::close(signals_);
            throw RunFailure("cannot watch for interrupts: " + std::string(std::strerror(error)));
        }
        try {
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            ::close(signals_);
            ::close(stop_);
            throw;
        }
    }
    // Stops the thread. A signal sent to the program before that is still
    // taken; those after it stay blocked and waiting, and end nothing.
    ~InterruptWatcher() {
        const uint64_t one = 1;
        ssize_t wrote = -1;
        do {
            wrote = ::write(stop_, &one, sizeof one);
        } while (wrote < 0 && errno == EINTR);
        if (wrote != static_cast<ssize_t>(sizeof one)) {
            // Cannot happen (the counter starts at 0 and takes this one
            // write); should it, nothing could wake the thread, and waiting
            // for it would hang.
            say("an-host: cannot stop the interrupt watcher\n");
            std::abort();
        }
        thread_.join();
        ::close(signals_);
        ::close(stop_);
    }
    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;

private:
    void run() {
        pollfd watched[2] = {{signals_, POLLIN, 0}, {stop_, POLLIN, 0}};
        for (;;) {
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR || errno == ENOMEM) continue;
                return;  // no way to wait: the signals stay blocked and end nothing
            }
            // The signals already waiting first, also when asked to stop.
            takeSignals();
            if (watched[1].revents != 0) return;
        }
    }

    void takeSignals() {
        for (;;) {
            signalfd_siginfo info{};
            const ssize_t got = ::read(signals_, &info, sizeof info);
            if (got < 0 && errno == EINTR) continue;
            if (got != static_cast<ssize_t>(sizeof info)) return;  // none waiting
            onInterrupt();
        }
    }

    void onInterrupt() {
        // Waits for a stage change or a commit in progress.
        std::unique_lock<std::mutex> lock(guard_.mutex);
        const int taken = ++guard_.interrupts;
        switch (guard_.stage) {
            case RunStage::Ended: return;
            case RunStage::Committed:
                // The outputs are in place: the run's own ending, at once.
                if (guard_.interrupted) {
                    say(kCompleteLine);
                    ::_exit(kExitInterrupted);
                }
                say(kDoneLine);
                ::_exit(kExitDone);
            case RunStage::Preparing:
            case RunStage::Pushing:
                gStopRequested.store(true);
                if (taken >= 2) giveUp();
                say(guard_.stage == RunStage::Preparing ? kPreparingInterruptLine : kFirstInterruptLine);
                return;
        }
    }

    // With the guard's mutex held; the process ends with it held.
    [[noreturn]] void giveUp() {
        abandonTemporaries();
        removeEmptyFolders(guard_.createdFolders);
        say(kAbandonedLines);
        ::_exit(kExitAbandoned);
    }

    // Writes straight to standard error, beside the streams of other threads;
    // on a terminal on a line of its own, after the progress line.
    void say(const char* text) const {
        const auto put = [](const char* bytes, std::size_t size) {
            for (std::size_t done = 0; done < size;) {
                const ssize_t wrote = ::write(STDERR_FILENO, bytes + done, size - done);
                if (wrote < 0 && errno == EINTR) continue;
                if (wrote <= 0) return;
                done += static_cast<std::size_t>(wrote);
            }
        };
        if (terminal_) put("\n", 1);
        put(text, std::strlen(text));
    }

    RunGuard& guard_;
    const bool terminal_;
    int signals_ = -1;  // signalfd of stopSignals()
    int stop_ = -1;     // eventfd: readable once the watcher is to stop
    std::thread thread_;
};

// An interrupt taken before the first frame was pushed: the run ends with
// nothing written (kExitInterrupted).
struct RunInterrupted {};

std::string fixed(double value, int digits = 1) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(digits) << value;
    return text.str();
}

// A stream's average frame rate as the summary line gives it. The library's
// counter gives 0 until more than 2 frames and more than 1 s since the first
// one have passed: that is no speed, but a run too short for an average.
std::string averageFpsText(double avgFps) {
    if (avgFps > 0.0) return fixed(avgFps) + " fps average";
    return "no fps average (the run was too short: the library averages over more than 2 frames and 1 s)";
}

// The crops a stream line's classifier networks were given, summed.
uint64_t classifiedCrops(const json& stream) {
    uint64_t crops = 0;
    for (const auto& c : stream["classifiers"]) crops += c["crops"].get<uint64_t>();
    return crops;
}

// One run: the inputs checked, the library set up, the outputs opened, every
// frame pushed and waited for, the outputs put in place and summed up. The
// destructor stops the library and the sinks in that order and removes what
// a run that did not finish wrote.
class HostRun {
public:
    HostRun(HostOptions options, std::ostream& out, std::ostream& err, Progress& progress, RunGuard& guard)
        : options_(std::move(options)), out_(out), err_(err), progress_(progress), guard_(guard) {}

    ~HostRun() {
        // The library goes first: its threads call into the sinks below.
        api_.reset();
        if (events_) events_->stop();
        if (annotator_) annotator_->stop();
        if (!committed_) removeOutputs();
    }

    int run();

private:
    void checkInputs();
    // UsageError when the output folder, or a folder on the way to it, is
    // something else than a folder, or a symbolic link that leads nowhere.
    void checkOutputFolder() const;
    // The fixed names of the outputs this run writes.
    std::vector<std::string> fixedOutputs() const;
    // Gathers inputs_; UsageError when an output of a fixed name would take
    // the place of one of them.
    void checkOwnInputs();
    // UsageError when the output folder holds anything under a fixed name
    // this run writes that an-host cannot show it wrote.
    void checkFixedOutputs() const;
    // RunInterrupted when an interrupt came (before the first frame).
    void stopIfInterrupted() const;
    void setUpLibrary();
    void createOutputs();
    void pushFrames();
    bool waitForAnnotatorRoom();
    // False when a stop was asked for while the queue was full (never for
    // the first frame: once the run has said that it finishes the frames
    // pushed, there is one).
    bool pushToStream(StreamRun& stream, const std::shared_ptr<an::v1::FrameApi>& frame, bool mayStop);
    // Before the first frame goes in: RunInterrupted when an interrupt came,
    // else the run is in RunStage::Pushing from here on.
    void startPushing();
    void waitForFrames();
    void checkStall();
    // After the last frame came back: the steps below, in this order.
    void finishOutputs();
    // Ends the library's streams, then the event thread and the annotator.
    void stopSinks();
    // RunFailure for a failed write or streams on which every detection
    // failed (every such stream named).
    void checkResults();
    // After the summary, on standard error: a warning naming each classifier
    // network that failed on every crop it was given, and on which streams.
    void warnOfFailedClassifiers();
    // The library's figures of the stream (perf_), null when it gave none.
    const an::v1::StreamPerfStats* statsOf(const StreamRun& stream) const;
    // summary.json's content; its "streams" from streamsJson.
    json summaryJson(bool interrupted) const;
    json streamsJson() const;
    // Decides whether the run was interrupted, puts every output in place
    // together with the summary that says so, or none (RunFailure then), and
    // gives the summary.
    json commitOutputs();
    std::string progressText() const;
    uint64_t returnedTotal() const;
    uint64_t pushedTotal() const;
    void printSummary(const json& summary);
    void removeOutputs();

    HostOptions options_;
    std::ostream& out_;
    std::ostream& err_;
    Progress& progress_;
    RunGuard& guard_;

    HostConfig config_;
    std::unique_ptr<VideoSource> video_;
    fs::path outFolder_;
    // The files this run reads (video, configuration, model key, model
    // files): never written over nor removed.
    std::vector<FileIdentity> inputs_;
    std::unique_ptr<StagedFile> eventsFile_;
    std::unique_ptr<StagedFile> tracksFile_;
    bool committed_ = false;
    bool interrupted_ = false;  // the summary's "interrupted", decided at the commit

    // --annotate only; the sinks below hand it what they get.
    std::unique_ptr<Annotator> annotator_;
    TrackSink tracks_;
    std::vector<std::unique_ptr<StreamRun>> streams_;
    std::unique_ptr<EventSink> events_;
    // Declared last, destroyed first (see the destructor).
    std::unique_ptr<an::v1::AnalyticApi> api_;

    Clock::time_point started_;
    uint64_t framesPushed_ = 0;  // frames pushed to every stream
    double wallSeconds_ = 0.0;
    an::v1::ApiPerfStats perf_;
};

void HostRun::checkInputs() {
    video_ = std::make_unique<VideoSource>(options_.video);
    std::error_code ec;
    if (!fs::exists(options_.models, ec)) {
        throw UsageError("the models folder " + shown(options_.models) + " does not exist");
    }
    if (!fs::is_directory(options_.models, ec)) {
        throw UsageError("the models folder " + shown(options_.models) + " is not a folder");
    }
    if (!options_.config.empty()) {
        try {
            config_ = loadConfigFile(options_.config);
        } catch (const ConfigError& e) {
            throw UsageError("config " + shown(options_.config) + ": " + e.what());
        }
    }
    outFolder_ = fs::path(options_.out);
    checkOutputFolder();
    checkOwnInputs();
    checkFixedOutputs();
    const cv::Mat& first = video_->frame();
    const std::string problem = frameSizeProblem(first.cols, first.rows, options_.format);
    if (!problem.empty()) throw UsageError(problem);
    try {
        applyFrameSize(config_, first.cols, first.rows);
    } catch (const ConfigError& e) {
        throw UsageError("config " + shown(options_.config) + ": " + e.what());
    }
    const std::string warning = calibrationWarning(config_, first.cols, first.rows);
    if (!warning.empty()) err_ << "an-host: warning: " << warning << "\n" << std::flush;
    for (const std::string& line : analyticWarnings(config_, first.cols, first.rows)) {
        err_ << "an-host: warning: " << line << "\n" << std::flush;
    }
}

void HostRun::checkOutputFolder() const {
    // Every folder on the way, the outermost first: "a", "a/b", "a/b/c". The
    // first one missing and those inside it are made later.
    std::vector<fs::path> onTheWay;
    fs::path prefix;
    for (const auto& part : outFolder_) {
        prefix /= part;
        if (!part.empty()) onTheWay.push_back(prefix);
    }
    for (std::size_t i = 0; i < onTheWay.size(); ++i) {
        const fs::path& folder = onTheWay[i];
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0) return;
        const bool last = i + 1 == onTheWay.size();
        const std::string what = last ? "the output folder " + shown(options_.out)
                                      : shown(folder.string()) + " (on the way to the output folder " +
                                            shown(options_.out) + ")";
        if (S_ISLNK(st.st_mode) && ::stat(folder.c_str(), &st) != 0) {
            const int error = errno;
            std::error_code ec;
            const fs::path target = fs::read_symlink(folder, ec);
            const std::string link = "is a symbolic link" + (ec ? std::string() : " to " + shown(target.string()));
            throw UsageError(what + " " + link +
                             (error == ENOENT ? ", which does not exist (a dangling link): make the folder it names"
                                              : ", which cannot be followed (" + std::string(std::strerror(error)) +
                                                    "): mend the link") +
                             ", or choose another --out");
        }
        if (!S_ISDIR(st.st_mode)) {
            throw UsageError(last ? what + " exists and is not a folder" : what + " is not a folder");
        }
    }
}

std::vector<std::string> HostRun::fixedOutputs() const {
    std::vector<std::string> names = {kEventsFileName, kTracksFileName, kSummaryFileName};
    if (options_.annotate) names.insert(names.end(), {kAnnotatedVideoName, kContactSheetName});
    return names;
}

void HostRun::checkOwnInputs() {
    struct Input {
        std::string what;
        std::vector<FileIdentity> files;
    };
    std::vector<Input> inputs = {{"its video (--video)", filesNamedBy(options_.video)}};
    if (!options_.config.empty()) inputs.push_back({"its configuration (--config)", filesNamedBy(options_.config)});
    if (const char* key = std::getenv("AN_MODEL_KEY_FILE"); key != nullptr && *key != '\0') {
        inputs.push_back({"its model key (AN_MODEL_KEY_FILE)", filesNamedBy(key)});
    }
    std::error_code ec;
    for (const std::string& subfolder : modelSubfolders()) {
        for (fs::directory_iterator it(fs::path(options_.models) / subfolder, ec), end; !ec && it != end;
             it.increment(ec)) {
            inputs.push_back({"one of its model files (--models)", filesNamedBy(it->path().string())});
        }
    }
    // The outputs of fixed names replace whatever has the name: an input
    // there is refused before anything is written. (An event image's name is
    // new to every run; the commit checks those too.)
    for (const std::string& name : fixedOutputs()) {
        const std::string path = (outFolder_ / name).string();
        for (const Input& input : inputs) {
            if (isOneOf(path, input.files)) {
                throw UsageError("the run would write its " + name + " over " + shown(path) + ", which is " +
                                 input.what + "; a run never writes over its own inputs");
            }
        }
    }
    for (Input& input : inputs) inputs_.insert(inputs_.end(), input.files.begin(), input.files.end());
}

void HostRun::checkFixedOutputs() const {
    std::error_code ec;
    if (!fs::is_directory(outFolder_, ec)) return;  // made by this run
    const std::optional<EarlierSummary> earlier = readEarlierSummary(outFolder_.string());
    std::vector<ObsoleteFile> replaceable;
    for (const std::string& name : fixedOutputs()) {
        const std::string problem = replacementProblem(outFolder_.string(), name, earlier, replaceable);
        if (!problem.empty()) {
            throw UsageError(shown((outFolder_ / name).string()) + ": this run writes its " + name + " there, but " +
                             problem + "; move it away, or choose another --out");
        }
    }
}

void HostRun::stopIfInterrupted() const {
    if (gStopRequested.load()) throw RunInterrupted{};
}

void HostRun::setUpLibrary() {
    an::v1::AnalyticsApiSettings settings;
    settings.networksFolderPath = options_.models;
    settings.queueCapacity = config_.queueCapacity;
    settings.detectorQueueCapacity = config_.detectorQueueCapacity;
    try {
        api_ = std::make_unique<an::v1::AnalyticApi>(settings);
    } catch (const std::exception& e) {
        throw RunFailure(std::string("cannot start the library: ") + e.what());
    }

    an::v1::StreamSettings streamSettings;
    streamSettings.calibration = config_.calibration;
    for (int i = 0; i < options_.streams; ++i) {
        auto stream = std::make_unique<StreamRun>();
        stream->id = options_.streams == 1 ? config_.streamId : config_.streamId + "-" + std::to_string(i + 1);
        StreamRun* target = stream.get();
        TrackSink* sink = &tracks_;
        try {
            api_->addStream(stream->id, streamSettings,
                            [sink, target](an::v1::FrameResult result) { sink->onFrame(*target, result); });
        } catch (const std::exception& e) {
            throw RunFailure("cannot add stream " + shown(stream->id) + ": " +
                             withModelHint(e.what(), options_.models));
        }
        // Kept from here on: the stream's callback points at it.
        streams_.push_back(std::move(stream));
        target->queue = api_->getInputQueue(target->id);
        if (!target->queue) throw RunFailure("the library has no input queue for stream " + shown(target->id));
        for (const auto& analytic : config_.analytics) {
            const std::string what = "analytic " + shown(analytic.params.analyticId) + " (" + analytic.kind +
                                     ") on stream " + shown(target->id);
            bool added = false;
            try {
                added = api_->addAnalytic(target->id, analytic.params);
            } catch (const std::exception& e) {
                throw RunFailure("cannot add " + what + ": " + withModelHint(e.what(), options_.models));
            }
            if (!added) throw RunFailure("the library refused " + what);
        }
    }
}

void HostRun::createOutputs() {
    {
        std::lock_guard<std::mutex> lock(guard_.mutex);
        try {
            guard_.createdFolders = makeFolders(outFolder_.string());
        } catch (const FileError& e) {
            throw RunFailure("cannot create the output folder " + shown(options_.out) + ": " + e.what());
        }
    }
    try {
        eventsFile_ = std::make_unique<StagedFile>((outFolder_ / kEventsFileName).string());
        tracksFile_ = std::make_unique<StagedFile>((outFolder_ / kTracksFileName).string());
    } catch (const std::exception& e) {
        throw RunFailure(e.what());
    }
    tracks_.setFile(tracksFile_.get());
    events_ = std::make_unique<EventSink>(api_->getEventQueue(), *eventsFile_, outFolder_);
    if (options_.annotate) {
        const cv::Mat& first = video_->frame();
        try {
            annotator_ = std::make_unique<Annotator>(outFolder_.string(), sceneShapes(config_), streams_.front()->id,
                                                     first.size(), video_->fps());
        } catch (const std::exception& e) {
            throw RunFailure(e.what());
        }
        annotator_->setEventDrain(&events_->drain());
        tracks_.setAnnotator(annotator_.get());
        events_->setAnnotator(annotator_.get());
    }
}

uint64_t HostRun::returnedTotal() const {
    uint64_t total = 0;
    for (const auto& stream : streams_) total += stream->returned.load();
    return total;
}

uint64_t HostRun::pushedTotal() const {
    uint64_t total = 0;
    for (const auto& stream : streams_) total += stream->pushed;
    return total;
}

std::string HostRun::progressText() const {
    const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
    const uint64_t returned = returnedTotal();
    std::ostringstream text;
    text << "an-host: frame " << video_->decoded();
    const uint64_t planned = options_.maxFrames > 0 && (video_->frameCountHint() == 0 ||
                                                        options_.maxFrames < video_->frameCountHint())
                                 ? options_.maxFrames
                                 : video_->frameCountHint();
    if (planned > 0) text << " of " << (options_.maxFrames == planned ? "" : "~") << planned;
    text << " decoded, " << returned << " processed";
    if (streams_.size() > 1) text << " (" << streams_.size() << " streams)";
    text << ", " << fixed(elapsed > 0.0 ? static_cast<double>(returned) / elapsed : 0.0) << " fps, "
         << counted(events_ ? events_->total() : 0, "event");
    return text.str();
}

void HostRun::checkStall() {
    if (returnedTotal() >= pushedTotal()) {
        tracks_.resetClock();
        return;
    }
    if (Clock::now() - tracks_.lastReturn() > kStallLimit) {
        throw RunFailure("the library returned no frame for " + std::to_string(kStallLimit.count()) + " s (" +
                         counted(pushedTotal() - returnedTotal(), "frame") + " outstanding)");
    }
}

bool HostRun::pushToStream(StreamRun& stream, const std::shared_ptr<an::v1::FrameApi>& frame, bool mayStop) {
    // The input queue is bounded: a full queue means the library is busy, and
    // the frame waits here (back-pressure) instead of being dropped.
    while (!stream.queue->pushWithTimeout(frame, kPollInterval)) {
        if (mayStop && gStopRequested.load()) return false;
        progress_.update(progressText());
        checkStall();
    }
    ++stream.pushed;
    return true;
}

// Waits until the annotator may hold one more picture; false when a stop was
// asked for meanwhile.
bool HostRun::waitForAnnotatorRoom() {
    while (!annotator_->waitForRoom(kPollInterval)) {
        if (gStopRequested.load()) return false;
        progress_.update(progressText());
        checkStall();
    }
    const std::string error = annotator_->error();
    if (!error.empty()) throw RunFailure(error);
    return true;
}

void HostRun::startPushing() {
    std::lock_guard<std::mutex> lock(guard_.mutex);
    stopIfInterrupted();
    guard_.stage = RunStage::Pushing;
}

void HostRun::pushFrames() {
    const uint64_t firstTimeMs = video_->timestampMs();
    const auto paceStart = Clock::now();
    for (;;) {
        if (gStopRequested.load()) {
            if (framesPushed_ == 0) throw RunInterrupted{};
            return;
        }
        an::v1::FrameApi frame;
        try {
            frame = convertBgrFrame(video_->frame(), options_.format);
        } catch (const std::exception& e) {
            throw RunFailure("frame " + std::to_string(framesPushed_) + " cannot be converted: " + e.what());
        }
        const uint64_t timeMs = video_->timestampMs();
        if (options_.realtime) {
            const auto due = paceStart + std::chrono::milliseconds(timeMs - std::min(timeMs, firstTimeMs));
            while (Clock::now() < due && !gStopRequested.load()) {
                std::this_thread::sleep_until(std::min(due, Clock::now() + kPollInterval));
            }
        }
        if (annotator_ && !waitForAnnotatorRoom()) {
            if (framesPushed_ == 0) throw RunInterrupted{};
            return;
        }
        // From the first frame on, an interrupt finishes the frames pushed
        // and writes the outputs: this frame goes in whatever comes.
        const bool first = framesPushed_ == 0;
        if (first) startPushing();
        if (annotator_) annotator_->addPicture(framesPushed_, video_->frame());
        for (auto& stream : streams_) {
            // The streams share the pixels: the library only reads them.
            auto copy = std::make_shared<an::v1::FrameApi>(frame);
            copy->setMetadata(stream->id, framesPushed_, 0, timeMs, "");
            if (!pushToStream(*stream, copy, !first)) return;
        }
        ++framesPushed_;
        progress_.update(progressText());
        if (options_.maxFrames > 0 && video_->decoded() >= options_.maxFrames) return;
        if (!video_->next()) return;
    }
}

void HostRun::waitForFrames() {
    while (returnedTotal() < pushedTotal()) {
        tracks_.waitForFrames(kPollInterval);
        progress_.update(progressText());
        checkStall();
    }
    wallSeconds_ = std::chrono::duration<double>(Clock::now() - started_).count();
    // The FPS counter comes after the callback: wait (briefly) until it has
    // counted every frame too, so the figures are those of the whole run.
    // Each request starts a new period for the recent figures, so the largest
    // timestamp gap is kept over every request made here.
    const auto limit = Clock::now() + std::chrono::seconds(5);
    std::map<std::string, uint64_t> largestGap;
    for (;;) {
        perf_ = api_->getPerformanceStats();
        uint64_t counted = 0;
        for (const auto& s : perf_.streams) {
            counted += static_cast<uint64_t>(std::max(0, s.totalFrames));
            if (s.maxTimestampGapMs != kNoFrameGap) {
                largestGap[s.streamId] = std::max(largestGap[s.streamId], s.maxTimestampGapMs);
            }
        }
        if (counted >= pushedTotal() || Clock::now() > limit) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& s : perf_.streams) s.maxTimestampGapMs = largestGap[s.streamId];
}

void HostRun::removeOutputs() {
    // Everything this run wrote is still under a temporary name of its own:
    // the staged files remove theirs, the event images are removed here, and
    // so are the folders this run made, while they are empty. Files that were
    // in the folder before stay as they were.
    eventsFile_.reset();
    tracksFile_.reset();
    annotator_.reset();
    if (events_) {
        for (const auto& image : events_->images()) removeTemporary(image.temporary);
    }
    std::lock_guard<std::mutex> lock(guard_.mutex);
    removeEmptyFolders(guard_.createdFolders);
}

void HostRun::printSummary(const json& summary) {
    std::ostringstream text;
    text << "an-host: " << (summary["interrupted"].get<bool>() ? "interrupted" : "done") << "\n";
    text << "  video            " << withoutControls(options_.video) << " (" << summary["width"].get<int>() << "x"
         << summary["height"].get<int>() << ", " << fixed(summary["videoFps"].get<double>())
         << (video_->fpsGuessed() ? " fps assumed" : " fps") << ")\n";
    text << "  frames           " << summary["frames"].get<uint64_t>() << " decoded and pushed to "
         << streams_.size() << (streams_.size() == 1 ? " stream" : " streams") << " as "
         << formatName(options_.format) << "\n";
    text << "  wall time        " << fixed(wallSeconds_) << " s\n";
    text << "  real-time factor " << fixed(summary["realTimeFactor"].get<double>(), 2) << " ("
         << fixed(summary["videoSeconds"].get<double>()) << " s of video per stream)\n";
    text << "  events           " << summary["eventsTotal"].get<uint64_t>() << "\n";
    for (const auto& [type, states] : summary["events"].items()) {
        text << "    " << type << ":";
        for (const auto& [state, count] : states.items()) text << " " << state << " " << count.get<uint64_t>();
        text << "\n";
    }
    for (const auto& s : summary["streams"]) {
        text << "  stream " << shown(s["streamId"].get<std::string>()) << ": "
             << counted(s["framesReturned"].get<uint64_t>(), "frame") << " back, " << s["totalFrames"].get<int>()
             << " counted, " << averageFpsText(s["avgFps"].get<double>()) << ", largest time gap "
             << s["maxTimestampGapMs"].get<uint64_t>() << " ms, last frame " << s["cols"].get<int>() << "x"
             << s["rows"].get<int>() << ", detection failed on " << s["failedDetections"].get<uint64_t>() << " of "
             << counted(s["failedDetections"].get<uint64_t>() + s["detectedFrames"].get<uint64_t>(), "picked frame")
             << ", classification failed on " << s["failedClassifications"].get<uint64_t>() << " of "
             << counted(classifiedCrops(s), "crop") << ", "
             << counted(s["keptDetections"].get<uint64_t>(), "detection") << " kept, "
             << counted(s["startedTracks"].get<uint64_t>(), "track") << " started\n";
    }
    text << "  outputs          " << withoutControls(fs::absolute(outFolder_).string()) << "/ (events.jsonl, tracks.jsonl, "
         << counted(summary["eventImages"].get<uint64_t>(), "event image") << ", summary.json"
         << (annotator_ ? std::string(", ") + kAnnotatedVideoName + ", " + kContactSheetName : std::string()) << ")\n";
    out_ << text.str() << std::flush;
}

void HostRun::finishOutputs() {
    stopSinks();
    checkResults();
    printSummary(commitOutputs());
    warnOfFailedClassifiers();
}

void HostRun::stopSinks() {
    // Stopping the streams first: nothing writes into the sinks afterwards.
    api_.reset();
    events_->stop();
    if (annotator_) {
        try {
            annotator_->finish();
        } catch (const std::exception& e) {
            throw RunFailure(e.what());
        }
    }
}

void HostRun::checkResults() {
    std::string error = tracks_.error();
    if (error.empty()) error = events_->error();
    if (error.empty() && tracksFile_->failed()) error = tracksFile_->failure();
    if (error.empty() && eventsFile_->failed()) error = eventsFile_->failure();
    if (!error.empty()) throw RunFailure(error);
    // A stream on which every detection failed delivered frames without a
    // single detection: that is no result (the library logged why).
    std::vector<std::string> failed;
    for (const auto& stream : streams_) {
        const an::v1::StreamPerfStats* p = statsOf(*stream);
        if (p && p->failedDetections > 0 && p->detectedFrames == 0) {
            failed.push_back(shown(p->streamId) + " (" + counted(p->failedDetections, "frame") + ")");
        }
    }
    if (!failed.empty()) {
        throw RunFailure("the detection failed on every frame picked for it on " +
                         std::string(failed.size() == 1 ? "stream " : "streams ") + listed(failed) +
                         "; the library's log says why");
    }
}

void HostRun::warnOfFailedClassifiers() {
    // By network: the streams, in the run's order, on which it answered no crop.
    std::map<std::string, std::vector<std::string>> silent;
    for (const auto& stream : streams_) {
        const an::v1::StreamPerfStats* p = statsOf(*stream);
        if (!p) continue;
        for (const auto& c : p->classifiers) {
            if (c.crops > 0 && c.failedCrops == c.crops) {
                silent[c.networkName].push_back(shown(p->streamId) + " (" + counted(c.crops, "crop") + ")");
            }
        }
    }
    std::ostringstream text;
    for (const auto& [network, streams] : silent) {
        text << "an-host: warning: the network " << withoutControls(network)
             << " failed on every crop it was given, on " << (streams.size() == 1 ? "stream " : "streams ")
             << listed(streams) << ": none of its crops counted as confirmed, and the other results stand (the "
             << "library's log says why)\n";
    }
    err_ << text.str() << std::flush;
}

const an::v1::StreamPerfStats* HostRun::statsOf(const StreamRun& stream) const {
    for (const auto& p : perf_.streams) {
        if (p.streamId == stream.id) return &p;
    }
    return nullptr;
}

json HostRun::summaryJson(bool interrupted) const {
    const cv::Mat& first = video_->frame();
    const double videoSeconds = static_cast<double>(framesPushed_) / video_->fps();
    json summary;
    summary["interrupted"] = interrupted;
    summary["video"] = options_.video;
    summary["width"] = first.cols;
    summary["height"] = first.rows;
    summary["videoFps"] = video_->fps();
    summary["format"] = formatName(options_.format);
    summary["frames"] = framesPushed_;
    summary["wallSeconds"] = wallSeconds_;
    summary["videoSeconds"] = videoSeconds;
    summary["realTimeFactor"] = wallSeconds_ > 0.0 ? videoSeconds / wallSeconds_ : 0.0;
    summary["eventsTotal"] = events_->total();
    summary["eventImages"] = static_cast<uint64_t>(events_->images().size());
    json byType = json::object();
    for (const auto& [type, states] : events_->counts()) {
        for (const auto& [state, count] : states) byType[type][state] = count;
    }
    summary["events"] = byType;
    if (annotator_) {
        summary["annotated"] = {{"video", kAnnotatedVideoName},
                                {"streamId", streams_.front()->id},
                                {"frames", annotator_->framesWritten()},
                                {"contactSheet", kContactSheetName},
                                {"contactSheetFrames", annotator_->sheetFrames()}};
    }
    summary["streams"] = streamsJson();
    summary["buildId"] = an::v1::AnalyticApi::getProviderInfo().buildId;
    return summary;
}

json HostRun::streamsJson() const {
    json streams = json::array();
    for (const auto& stream : streams_) {
        json s = {{"streamId", stream->id},
                  {"framesPushed", stream->pushed},
                  {"framesReturned", stream->returned.load()},
                  {"totalFrames", 0},
                  {"avgFps", 0.0},
                  {"maxTimestampGapMs", 0},
                  {"cols", 0},
                  {"rows", 0},
                  {"detectedFrames", 0},
                  {"failedDetections", 0},
                  {"failedClassifications", 0},
                  {"classifiers", json::array()},
                  {"keptDetections", 0},
                  {"startedTracks", 0}};
        if (const an::v1::StreamPerfStats* found = statsOf(*stream)) {
            const an::v1::StreamPerfStats& p = *found;
            s["totalFrames"] = p.totalFrames;
            s["avgFps"] = std::isfinite(p.avgFps) ? p.avgFps : 0.0;
            s["maxTimestampGapMs"] = p.maxTimestampGapMs;
            s["cols"] = p.cols;
            s["rows"] = p.rows;
            s["detectedFrames"] = p.detectedFrames;
            s["failedDetections"] = p.failedDetections;
            s["failedClassifications"] = p.failedClassifications;
            json classifiers = json::array();
            for (const auto& c : p.classifiers) {
                classifiers.push_back({{"network", c.networkName}, {"crops", c.crops}, {"failedCrops", c.failedCrops}});
            }
            s["classifiers"] = std::move(classifiers);
            s["keptDetections"] = p.keptDetections;
            s["startedTracks"] = p.startedTracks;
        }
        streams.push_back(std::move(s));
    }
    return streams;
}

json HostRun::commitOutputs() {
    // Every output is put in place together, or none is: a failure here
    // leaves the files of an earlier run in the folder exactly as they were.
    // summary.json records the files this run writes; the files that the
    // earlier run recorded there and that this one does not write again (its
    // annotated video, say, or event images of other ids) go in the same
    // step while they are still the files that run wrote, so that the folder
    // holds this run's set and whatever else others put there. A file that
    // an-host cannot show it wrote is never replaced: the commit fails.
    std::vector<PendingFile> pending;
    json summary;
    try {
        const std::vector<StagedFile*> files = {tracksFile_.get(), eventsFile_.get()};
        for (StagedFile* file : files) {
            file->finish();
            pending.push_back(file->pending());
        }
        pending.insert(pending.end(), events_->images().begin(), events_->images().end());
        if (annotator_) {
            const auto annotated = annotator_->pending();
            pending.insert(pending.end(), annotated.begin(), annotated.end());
        }
        const std::vector<RecordedOutput> record = recordOutputs(pending);
        // From here until the outputs are in place an interrupt waits: what
        // the summary says of it is what the run does.
        std::lock_guard<std::mutex> lock(guard_.mutex);
        interrupted_ = gStopRequested.load();
        summary = summaryJson(interrupted_);
        summary["outputs"] = outputsJson(record);
        StagedFile summaryFile((outFolder_ / kSummaryFileName).string());
        summaryFile.writeLine(jsonText(summary, 2));
        summaryFile.finish();
        pending.push_back(summaryFile.pending());
        const std::optional<EarlierSummary> earlier = readEarlierSummary(outFolder_.string());
        std::vector<ObsoleteFile> replaceable;
        for (const PendingFile& file : pending) {
            if (isOneOf(file.final, inputs_)) {
                throw RunFailure("cannot write " + shown(file.final) + ": it is one of this run's inputs");
            }
            const std::string problem = replacementProblem(
                outFolder_.string(), fs::path(file.final).filename().string(), earlier, replaceable);
            if (!problem.empty()) {
                throw RunFailure("cannot write " + shown(file.final) + ": " + problem +
                                 "; move it away, or choose another --out");
            }
        }
        // Every file is one this run may write (summary.json among them), so
        // an earlier summary there is an-host's, with its record.
        const std::vector<ObsoleteFile> obsolete = obsoleteOutputs(
            outFolder_.string(), earlier ? earlier->outputs : std::vector<RecordedOutput>{}, pending, inputs_);
        commitFiles(pending, obsolete, replaceable);
        guard_.stage = RunStage::Committed;
        guard_.interrupted = interrupted_;
        for (StagedFile* file : files) file->moved();
        summaryFile.moved();
        if (annotator_) annotator_->moved();
    } catch (const RunFailure&) {
        throw;
    } catch (const std::exception& e) {
        throw RunFailure(e.what());
    }
    committed_ = true;
    return summary;
}

int HostRun::run() {
    checkInputs();
    stopIfInterrupted();
    setUpLibrary();
    stopIfInterrupted();
    createOutputs();

    events_->start();
    if (annotator_) annotator_->start();
    started_ = Clock::now();
    tracks_.resetClock();
    for (const auto& stream : streams_) api_->startStream(stream->id);

    pushFrames();
    waitForFrames();
    progress_.update(progressText(), true);
    progress_.finish();
    finishOutputs();
    return interrupted_ ? kExitInterrupted : kExitDone;
}

}  // namespace

int runHost(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    HostOptions options;
    try {
        options = parseOptions(args);
    } catch (const UsageError& e) {
        err << "an-host: " << e.what() << "\n(an-host --help shows the options)\nan-host: nothing was written\n";
        return kExitBadInput;
    }
    if (options.help) {
        out << usageText();
        return kExitDone;
    }

    gStopRequested.store(false);
    const bool terminal = &err == &std::cerr && ::isatty(STDERR_FILENO) == 1;
    Progress progress(err, terminal);
    RunGuard guard;
    std::unique_ptr<InterruptWatcher> watcher;
    int code = kExitFailed;
    std::string error;
    bool interruptedEarly = false;
    try {
        // Blocked from here until the program ends, before any thread of the
        // run starts: only the watcher takes them.
        const sigset_t set = stopSignals();
        if (const int failed = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); failed != 0) {
            throw RunFailure(std::string("cannot watch for interrupts: ") + std::strerror(failed));
        }
        // A reader of standard output that went away (`| head -1`) costs the
        // lines printed there, not the run: the writes fail with EPIPE.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
            throw RunFailure(std::string("cannot ignore SIGPIPE: ") + std::strerror(errno));
        }
        watcher = std::make_unique<InterruptWatcher>(guard, terminal);
        HostRun run(options, out, err, progress, guard);
        code = run.run();
    } catch (const RunInterrupted&) {
        // The watcher said so at once; the run wrote nothing.
        code = kExitInterrupted;
        interruptedEarly = true;
    } catch (const UsageError& e) {
        error = e.what();
        code = kExitBadInput;
    } catch (const RunFailure& e) {
        error = e.what();
        code = kExitFailed;
    } catch (const std::exception& e) {
        error = std::string("unexpected failure: ") + e.what();
        code = kExitFailed;
    } catch (...) {
        error = "unexpected failure";
        code = kExitFailed;
    }
    {
        // From here the exit code is fixed, and the lines below are the last.
        std::lock_guard<std::mutex> lock(guard.mutex);
        guard.stage = RunStage::Ended;
    }
    progress.finish();
    if (!error.empty()) {
        // The library's texts may hold host-given strings as they were given.
        err << "an-host: " << withoutControls(error) << "\nan-host: nothing was written\n";
    } else if (interruptedEarly) {
        err << "an-host: nothing was written\n";
    }
    err << std::flush;
    watcher.reset();
    return code;
}

}  // namespace an::host
