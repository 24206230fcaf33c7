/*
 * Builds the real-video runs that the tests share and caches them on disk and in memory.
 * makeClassifiers remakes the demo's classifiers into the build tree only when a key over the
 * generator scripts and the source model changes, holding a file lock and checking a stamp file.
 * runHostCached builds a key over the host, the library, the networks, the options and the source
 * texts, and hands the run to runReusingSuccess, which reads back stdout and stderr when the stamp
 * holds that key with status 0. demoRun and scenarioRun keep each result once it is made, in a
 * function-local static or a mutex-guarded map. The helpers at the end pick frames, events and
 * missed analytics out of a finished run.
 */
#include "demo_run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <opencv2/videoio.hpp>

#include "support/run_program.h"
#include "support/test_models.h"
#include "support/test_support.h"

namespace an::test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Decodes every frame to count them. A video OpenCV cannot open fails its first read and gives 0,
// which findAssets turns into a skip.
uint64_t countFrames(const std::string& video) {
    cv::VideoCapture capture(video);
    cv::Mat frame;
    uint64_t count = 0;
    while (capture.read(frame)) ++count;
    return count;
}

// What the run depends on: when any of it changes, the run is made again.
std::string runKey(const std::vector<fs::path>& inputs, const std::string& config) {
    std::ostringstream key;
    // The config text enters only as its hash, which keeps the key short. Each input adds its
    // path, size and modification time, so touching a file forces a new run.
    key << std::hash<std::string>{}(config);
    for (const fs::path& input : inputs) {
        // With an error_code, a missing input gives error values instead of throwing, so its key
        // differs from the key it gets once the file exists.
        std::error_code error;
        key << '|' << input.string() << ':' << fs::file_size(input, error) << ':'
            << fs::last_write_time(input, error).time_since_epoch().count();
    }
    return key.str();
}

std::vector<json> readJsonLines(const fs::path& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read " + path.string());
    std::vector<json> lines;
    std::string line;
    while (std::getline(file, line)) {
        // Blank lines are skipped. A malformed line makes json::parse throw, and that propagates
        // to the caller.
        if (!line.empty()) lines.push_back(json::parse(line));
    }
    return lines;
}

// Holds an exclusive lock on a file for its lifetime.
class FileLock {
public:
    // O_CREAT makes the lock file on first use. LOCK_EX blocks until any other process holding the
    // lock closes its descriptor, which the destructor here does.
    explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path.string());
    }
    ~FileLock() { ::close(fd_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

DemoClassifiers makeClassifiers() {
    DemoClassifiers made;
    const std::string assets = assetsDir();
    made.detectorPath = assets + "/models/yolox_nano_768x448.onnx";
    made.videoPath = assets + "/videos/person-bicycle-car-detection.mp4";
    const std::string source = assets + "/models/yolox_nano_coco_416.onnx";
    // If any asset is missing, nothing is generated and only the skip reason is filled in.
    if (assets.empty() || !fs::exists(made.detectorPath) || !fs::exists(made.videoPath) || !fs::exists(source)) {
        made.skipReason =
            "the real detector, its source and the video were not found (set AN_ASSETS to the assets folder, by "
            "default ../shared/assets beside the project)";
        return made;
    }
    made.available = true;

    const fs::path dir = fs::path(binaryDir()) / "realdata-models";
    fs::create_directories(dir);
    made.folder = dir / "plain";
    const std::string generator = sourceDir() + "/tests/support/";
    // The key covers the two generator scripts and the 80-class source only. The detector at
    // detectorPath is not part of it.
    const std::string key = runKey({generator + "make_test_models.py", generator + "demo_classifiers.py", source}, "");
    // The lock is held until return, so a concurrent process waits here and then finds the stamp
    // this one wrote.
    FileLock lock(dir / "lock");
    const fs::path stampPath = dir / "stamp";
    // The stamp is removed before the folder and rewritten only after generation returns. A
    // generator that throws therefore leaves no stamp, and the next process starts over.
    if (!fs::exists(stampPath) || readFileBytes(stampPath.string()) != key) {
        fs::remove(stampPath);
        fs::remove_all(made.folder);
        TestModels::makeDemoClassifiers(source, made.folder.string());
        writeFileBytes(stampPath.string(), key);
    }
    return made;
}

// The assets and the demo's classifiers, or the reason why a run cannot be
// made.
DemoRun findAssets() {
    DemoRun run;
    const DemoClassifiers& classifiers = demoClassifiers();
    run.detectorPath = classifiers.detectorPath;
    run.videoPath = classifiers.videoPath;
    if (!classifiers.available) {
        run.skipReason = classifiers.skipReason;
        return run;
    }
    // Counted once per process, although findAssets runs for the demo and for every scenario.
    static const uint64_t decodedFrames = countFrames(run.videoPath);
    run.decodedFrames = decodedFrames;
    if (run.decodedFrames == 0) {
        run.skipReason = "the video cannot be decoded here";
        return run;
    }
    run.available = true;
    return run;
}

// How an-host is run: the video and configuration, the options, and what the
// run depends on besides the host, the library and the networks.
struct HostRun {
    fs::path dir;                      // holds the lock, the stamp, the host's stdout and stderr, and out/
    std::string video;
    fs::path config;
    std::vector<std::string> options;
    std::string sources;               // the texts the run depends on (configuration, clip sources)
    std::function<void()> prepare;     // makes the inputs before a fresh run (under the lock); may be empty
};

}  // namespace

// The stamp holds the key, a newline and 0. For example, key "k" gives "k\n0". A stamp with
// another key or status, such as "k\n-1", never matches, so it triggers a fresh run.
ProgramResult runReusingSuccess(const fs::path& dir, const std::string& key,
                                const std::function<ProgramResult()>& run) {
    fs::create_directories(dir);
    FileLock lock(dir / "lock");
    const fs::path stampPath = dir / "stamp";
    const std::string success = key + "\n0";
    if (fs::exists(stampPath) && readFileBytes(stampPath.string()) == success) {
        ProgramResult kept;
        kept.exitCode = 0;
        kept.out = readFileBytes((dir / "stdout").string());
        kept.err = readFileBytes((dir / "stderr").string());
        return kept;
    }
    fs::remove(stampPath);
    // stdout and stderr are written after every run, failed or not, so they can be inspected. The
    // stamp is written only after them, and only on a normal exit with status 0.
    const ProgramResult result = run();
    writeFileBytes((dir / "stdout").string(), result.out);
    writeFileBytes((dir / "stderr").string(), result.err);
    if (result.signal == 0 && result.exitCode == 0) writeFileBytes(stampPath.string(), success);
    return result;
}

namespace {

// Runs an-host as `how` says into how.dir/out with the demo's networks under
// this process's model key, or reads the outputs of an earlier run of any
// process made from the same inputs that succeeded (runReusingSuccess).
void runHostCached(DemoRun& run, const HostRun& how) {
    const DemoClassifiers& classifiers = demoClassifiers();
    // These files, plus each classifier and, with OpenVINO, the converter script, make up the
    // key's path, size and time part.
    std::vector<fs::path> inputs = {AN_HOST_PROGRAM, fs::path(binaryDir()) / "libroadanalytics.so",
                                    run.detectorPath, run.videoPath};
    for (const std::string& name : TestModels::demoClassifierNames()) inputs.push_back(classifiers.path(name));
    // With OpenVINO the networks are IR, made by the converter's script.
    if (TestModels::kWithOpenVino) inputs.push_back(sourceDir() + "/tests/support/convert_models.py");
    std::string optionsText;
    for (const std::string& option : how.options) optionsText += option + "\n";

    run.outDir = how.dir / "out";
    // Options joined one per line, followed by the source texts, form the hashed config part of
    // the key. For example, {"--annotate"} with the demo config gives "--annotate\n" followed by
    // the config text.
    const ProgramResult result = runReusingSuccess(how.dir, runKey(inputs, optionsText + how.sources), [&] {
        // Runs only when nothing can be reused, under runReusingSuccess's lock. Clearing out/
        // first keeps files from an earlier run out of this run's outputs, and prepare runs only
        // here.
        fs::remove_all(run.outDir);
        if (how.prepare) how.prepare();
        // The encrypted networks are written afresh for each run into a temporary folder that
        // lives only for the duration of this lambda.
        TempDir networksDir;
        const std::string networks = networksDir.file("networks");
        writeDemoNetworks(classifiers, networks);
        std::vector<std::string> args = {AN_HOST_PROGRAM, "--video", how.video, "--models", networks,
                                         "--out", run.outDir.string(), "--config", how.config.string()};
        args.insert(args.end(), how.options.begin(), how.options.end());
        return runProgram(args);
    });
    // A run ended by a signal maps to -1, the same value as DemoRun's default.
    run.exitCode = result.signal == 0 ? result.exitCode : -1;
    run.out = result.out;
    run.err = result.err;
    // Outputs are read only on success. A reused success reads the files the earlier run left in
    // out/. A missing summary.json makes the parse throw.
    if (run.exitCode == 0) {
        run.events = readJsonLines(run.outDir / "events.jsonl");
        run.frames = readJsonLines(run.outDir / "tracks.jsonl");
        std::ifstream summary(run.outDir / "summary.json");
        run.summary = json::parse(summary);
    }
}

fs::path demoConfigPath() { return fs::path(sourceDir()) / "tools/an-host/demo-config.json"; }

DemoRun makeDemoRun() {
    DemoRun run = findAssets();
    if (!run.available) return run;
    HostRun how;
    how.dir = fs::path(binaryDir()) / "realdata-run";
    how.video = run.videoPath;
    how.config = demoConfigPath();
    how.options = {"--annotate"};  // as the demo runs it, with the annotated outputs
    // The config's contents, not just its path, go into the key.
    how.sources = readFileBytes(how.config.string());
    runHostCached(run, how);
    return run;
}

fs::path scenariosDir() { return fs::path(sourceDir()) / "tools/scenarios"; }

DemoRun makeScenarioRun(const std::string& name) {
    DemoRun run = findAssets();
    const fs::path descriptionPath = scenariosDir() / "clips" / (name + ".json");
    // The description is parsed before the availability check, so skipped runs still carry it. A
    // missing or malformed description throws.
    run.description = json::parse(readFileBytes(descriptionPath.string()));
    if (!run.available) return run;

    const fs::path clips = fs::path(binaryDir()) / "scenario-clips";
    run.clipDir = clips / name;
    HostRun how;
    how.dir = fs::path(binaryDir()) / "scenario-runs" / name;
    how.video = (run.clipDir / "clip.mp4").string();
    how.config = run.clipDir / "config.json";
    // Not annotated, as the demo runs the clips. The clip depends on the
    // generator's sources, the sprites, the scenario and the demo's
    // calibration, besides the video.
    for (const char* file : {"scenarios.py", "footage.py", "scene.py", "sprites.json"}) {
        how.sources += readFileBytes((scenariosDir() / file).string());
    }
    how.sources += readFileBytes(descriptionPath.string());
    how.sources += readFileBytes(demoConfigPath().string());
    // Captures by reference; this is safe because runHostCached calls prepare before this function
    // returns. The generator writes clip.mp4, config.json and truth.jsonl into clips/<name>.
    how.prepare = [&] {
        const ProgramResult result =
            runProgram({"/usr/bin/python3", (scenariosDir() / "scenarios.py").string(), "generate", "--video",
                        run.videoPath, "--out", clips.string(), name});
        if (result.exitCode != 0) {
            throw std::runtime_error("the clip of scenario " + name + " cannot be generated: " + result.err);
        }
    };
    runHostCached(run, how);
    // Read even when the host failed. The file comes from the clip generator, either in this call
    // or in an earlier one.
    run.truth = readJsonLines(run.clipDir / "truth.jsonl");
    return run;
}

}  // namespace

const DemoClassifiers& demoClassifiers() {
    // A function-local static is initialized once per process, and other threads wait for it. If
    // makeClassifiers throws, the next call tries again.
    static const DemoClassifiers classifiers = makeClassifiers();
    return classifiers;
}

const DemoRun& demoRun() {
    static const DemoRun run = makeDemoRun();
    return run;
}

std::vector<std::string> scenarioNames() {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(scenariosDir() / "clips")) {
        // Only .json files count, named by their stem. Sorting gives a fixed order, since
        // directory iteration order is unspecified.
        if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

const DemoRun& scenarioRun(const std::string& name) {
    static std::mutex mutex;
    // std::map insertion leaves existing elements in place, so references handed out earlier stay
    // valid. The mutex is held through makeScenarioRun, so concurrent requests, even for different
    // names, run one after another.
    static std::map<std::string, DemoRun> runs;
    const std::lock_guard<std::mutex> lock(mutex);
    auto found = runs.find(name);
    // If makeScenarioRun throws, nothing is stored and a later call for the same name tries again.
    if (found == runs.end()) found = runs.emplace(name, makeScenarioRun(name)).first;
    return found->second;
}

void writeDemoNetworks(const DemoClassifiers& classifiers, const std::string& folder) {
    const TestModels& models = TestModels::get();
    // The detector is written under TestModels::kDetector, whatever its file is named.
    models.writeModelFile(folder, TestModels::kDetector, classifiers.detectorPath);
    for (const std::string& name : TestModels::demoClassifierNames()) {
        models.writeModelFile(folder, name, classifiers.path(name));
    }
}

std::map<uint64_t, cv::Mat> decodeFrames(const std::string& video, const std::set<uint64_t>& wanted) {
    std::map<uint64_t, cv::Mat> frames;
    cv::VideoCapture capture(video);
    cv::Mat frame;
    // Reading stops after the largest wanted number or at the end of the video, and an empty set
    // reads nothing. For example, {2, 5} decodes frames 0 to 5 and keeps 2 and 5. clone is needed
    // because read reuses the frame's buffer.
    for (uint64_t n = 0; !wanted.empty() && n <= *wanted.rbegin() && capture.read(frame); ++n) {
        if (wanted.count(n) != 0) frames[n] = frame.clone();
    }
    return frames;
}

std::vector<json> eventsOf(const DemoRun& run, const std::string& analyticId) {
    std::vector<json> selected;
    for (const json& event : run.events) {
        // value gives an empty string when an event has no analyticId, so such events match only
        // an empty id.
        if (event.value("analyticId", std::string()) == analyticId) selected.push_back(event);
    }
    return selected;
}

std::vector<uint64_t> framesMissing(const DemoRun& run, const std::string& analyticId) {
    std::vector<uint64_t> missing;
    for (const json& frame : run.frames) {
        // at throws when a line lacks analytics or frameNum, and that propagates to the test.
        const auto& passed = frame.at("analytics");
        if (std::find(passed.begin(), passed.end(), analyticId) == passed.end()) {
            missing.push_back(frame.at("frameNum").get<uint64_t>());
        }
    }
    return missing;
}

}  // namespace an::test
