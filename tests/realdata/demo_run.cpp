#include "demo_run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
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
    key << std::hash<std::string>{}(config);
    for (const fs::path& input : inputs) {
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
        if (!line.empty()) lines.push_back(json::parse(line));
    }
    return lines;
}

// Holds an exclusive lock on a file for its lifetime.
class FileLock {
public:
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
    const std::string key = runKey({generator + "make_test_models.py", generator + "demo_classifiers.py", source}, "");
    FileLock lock(dir / "lock");
    const fs::path stampPath = dir / "stamp";
    if (!fs::exists(stampPath) || readFileBytes(stampPath.string()) != key) {
        fs::remove(stampPath);
        fs::remove_all(made.folder);
        TestModels::makeDemoClassifiers(source, made.folder.string());
        writeFileBytes(stampPath.string(), key);
    }
    return made;
}

DemoRun makeRun() {
    DemoRun run;
    const DemoClassifiers& classifiers = demoClassifiers();
    run.detectorPath = classifiers.detectorPath;
    run.videoPath = classifiers.videoPath;
    if (!classifiers.available) {
        run.skipReason = classifiers.skipReason;
        return run;
    }
    run.decodedFrames = countFrames(run.videoPath);
    if (run.decodedFrames == 0) {
        run.skipReason = "the video cannot be decoded here";
        return run;
    }
    run.available = true;

    const fs::path configPath = fs::path(sourceDir()) / "tools/an-host/demo-config.json";
    const std::string config = readFileBytes(configPath.string());
    const fs::path dir = fs::path(binaryDir()) / "realdata-run";
    fs::create_directories(dir);
    run.outDir = dir / "out";
    // As the demo runs it, with the annotated outputs.
    const std::vector<std::string> options = {"--annotate"};
    std::string optionsText;
    for (const std::string& option : options) optionsText += option + "\n";
    std::vector<fs::path> inputs = {AN_HOST_PROGRAM, binaryDir() + "/libroadanalytics.so", run.detectorPath,
                                    run.videoPath};
    for (const std::string& name : TestModels::demoClassifierNames()) inputs.push_back(classifiers.path(name));
    const std::string key = runKey(inputs, optionsText + config);

    FileLock lock(dir / "lock");
    const fs::path stampPath = dir / "stamp";
    std::string stamp;
    if (fs::exists(stampPath)) stamp = readFileBytes(stampPath.string());
    const std::string stampHead = key + "\n";
    if (stamp.compare(0, stampHead.size(), stampHead) == 0) {
        run.exitCode = std::stoi(stamp.substr(stampHead.size()));
        run.out = readFileBytes((dir / "stdout").string());
        run.err = readFileBytes((dir / "stderr").string());
    } else {
        fs::remove(stampPath);
        fs::remove_all(run.outDir);
        // The networks folder of the demo, under this process's model key.
        TempDir networksDir;
        const std::string networks = networksDir.file("networks");
        writeDemoNetworks(classifiers, networks);
        std::vector<std::string> args = {AN_HOST_PROGRAM, "--video",          run.videoPath, "--models", networks,
                                         "--out",         run.outDir.string(), "--config",     configPath.string()};
        args.insert(args.end(), options.begin(), options.end());
        const ProgramResult result = runProgram(args);
        run.exitCode = result.signal == 0 ? result.exitCode : -1;
        run.out = result.out;
        run.err = result.err;
        writeFileBytes((dir / "stdout").string(), run.out);
        writeFileBytes((dir / "stderr").string(), run.err);
        writeFileBytes(stampPath.string(), stampHead + std::to_string(run.exitCode));
    }
    if (run.exitCode == 0) {
        run.events = readJsonLines(run.outDir / "events.jsonl");
        run.frames = readJsonLines(run.outDir / "tracks.jsonl");
        std::ifstream summary(run.outDir / "summary.json");
        run.summary = json::parse(summary);
    }
    return run;
}

}  // namespace

const DemoClassifiers& demoClassifiers() {
    static const DemoClassifiers classifiers = makeClassifiers();
    return classifiers;
}

const DemoRun& demoRun() {
    static const DemoRun run = makeRun();
    return run;
}

void writeDemoNetworks(const DemoClassifiers& classifiers, const std::string& folder) {
    const TestModels& models = TestModels::get();
    models.writeModelFile(folder, TestModels::kDetector, classifiers.detectorPath);
    for (const std::string& name : TestModels::demoClassifierNames()) {
        models.writeModelFile(folder, name, classifiers.path(name));
    }
}

std::map<uint64_t, cv::Mat> decodeFrames(const std::string& video, const std::set<uint64_t>& wanted) {
    std::map<uint64_t, cv::Mat> frames;
    cv::VideoCapture capture(video);
    cv::Mat frame;
    for (uint64_t n = 0; !wanted.empty() && n <= *wanted.rbegin() && capture.read(frame); ++n) {
        if (wanted.count(n) != 0) frames[n] = frame.clone();
    }
    return frames;
}

std::vector<json> eventsOf(const DemoRun& run, const std::string& analyticId) {
    std::vector<json> selected;
    for (const json& event : run.events) {
        if (event.value("analyticId", std::string()) == analyticId) selected.push_back(event);
    }
    return selected;
}

std::vector<uint64_t> framesMissing(const DemoRun& run, const std::string& analyticId) {
    std::vector<uint64_t> missing;
    for (const json& frame : run.frames) {
        const auto& passed = frame.at("analytics");
        if (std::find(passed.begin(), passed.end(), analyticId) == passed.end()) {
            missing.push_back(frame.at("frameNum").get<uint64_t>());
        }
    }
    return missing;
}

}  // namespace an::test
