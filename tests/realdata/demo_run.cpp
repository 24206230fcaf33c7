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

#include "src/core/nn/model_file.h"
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

// The real detector and video, or the reason why a run cannot be made.
DemoRun findAssets() {
    DemoRun run;
    const std::string assets = assetsDir();
    run.detectorPath = assets + "/models/yolox_nano_768x448.onnx";
    run.videoPath = assets + "/videos/person-bicycle-car-detection.mp4";
    if (assets.empty() || !fs::exists(run.detectorPath) || !fs::exists(run.videoPath)) {
        run.skipReason =
            "the real detector and video were not found (set AN_ASSETS to the assets folder, by default "
            "../shared/assets beside the project)";
        return run;
    }
    run.decodedFrames = countFrames(run.videoPath);
    if (run.decodedFrames == 0) {
        run.skipReason = "the video cannot be decoded here";
        return run;
    }
    run.available = true;
    return run;
}

// The networks folder of the demo: the real detector under the name the
// library loads and the generated classifiers (no real ones exist; the
// demo's person classifier accepts every crop, as in scripts/demo.sh), all
// under this process's model key.
void writeDemoNetworks(const std::string& networks, const std::string& detectorPath) {
    TestModels::get().writeAllModels(networks);
    const auto encrypt = [&](const std::string& plain, const std::string& name) {
        writeFileBytes(networks + "/onnx/" + name + ".onnx.enc",
                       an::core::encodeStr(readFileBytes(plain), TestModels::get().key()));
    };
    encrypt(detectorPath, TestModels::kDetector);
    encrypt(TestModels::demoModelPath(TestModels::kPerson), TestModels::kPerson);
}

// The files every run depends on: the host, the library, the networks and
// the video (of the demo run, or the one a clip is made from).
std::vector<fs::path> hostInputs(const DemoRun& run) {
    return {AN_HOST_PROGRAM, fs::path(binaryDir()) / "libroadanalytics.so", run.detectorPath,
            TestModels::demoModelPath(TestModels::kPerson), run.videoPath};
}

// Runs an-host on `video` with `config` into dir/out, or reads the outputs
// of an earlier run made with the same key. prepare() makes the inputs
// first when the run is made (under the lock, like the run itself).
void runHostCached(DemoRun& run, const fs::path& dir, const std::string& video, const fs::path& configPath,
                   const std::string& key, const std::function<void()>& prepare) {
    // As the demo runs it, with the annotated outputs.
    const std::vector<std::string> options = {"--annotate"};
    std::string stampHead = key;
    for (const std::string& option : options) stampHead += "|" + option;
    stampHead += "\n";
    fs::create_directories(dir);
    run.outDir = dir / "out";

    FileLock lock(dir / "lock");
    const fs::path stampPath = dir / "stamp";
    std::string stamp;
    if (fs::exists(stampPath)) stamp = readFileBytes(stampPath.string());
    if (stamp.compare(0, stampHead.size(), stampHead) == 0) {
        run.exitCode = std::stoi(stamp.substr(stampHead.size()));
        run.out = readFileBytes((dir / "stdout").string());
        run.err = readFileBytes((dir / "stderr").string());
    } else {
        fs::remove(stampPath);
        fs::remove_all(run.outDir);
        prepare();
        TempDir networksDir;
        const std::string networks = networksDir.file("networks");
        writeDemoNetworks(networks, run.detectorPath);
        std::vector<std::string> args = {AN_HOST_PROGRAM, "--video", video, "--models", networks,
                                         "--out", run.outDir.string(), "--config", configPath.string()};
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
}

DemoRun makeDemoRun() {
    DemoRun run = findAssets();
    if (!run.available) return run;
    const fs::path configPath = fs::path(sourceDir()) / "tools/an-host/demo-config.json";
    runHostCached(run, fs::path(binaryDir()) / "realdata-run", run.videoPath, configPath,
                  runKey(hostInputs(run), readFileBytes(configPath.string())), [] {});
    return run;
}

fs::path scenariosDir() { return fs::path(sourceDir()) / "tools/scenarios"; }

DemoRun makeScenarioRun(const std::string& name) {
    DemoRun run = findAssets();
    const fs::path descriptionPath = scenariosDir() / "clips" / (name + ".json");
    run.description = json::parse(readFileBytes(descriptionPath.string()));
    if (!run.available) return run;
    // The clip depends on the generator's sources, the sprites, the
    // scenario and the demo's calibration, besides the video.
    std::string sources;
    for (const char* file : {"scenarios.py", "footage.py", "scene.py", "sprites.json"}) {
        sources += readFileBytes((scenariosDir() / file).string());
    }
    sources += readFileBytes(descriptionPath.string());
    sources += readFileBytes((fs::path(sourceDir()) / "tools/an-host/demo-config.json").string());

    const fs::path clips = fs::path(binaryDir()) / "scenario-clips";
    run.clipDir = clips / name;
    const fs::path clip = run.clipDir / "clip.mp4";
    const fs::path config = run.clipDir / "config.json";
    runHostCached(run, fs::path(binaryDir()) / "scenario-runs" / name, clip.string(), config,
                  runKey(hostInputs(run), sources), [&] {
                      const ProgramResult result =
                          runProgram({"/usr/bin/python3", (scenariosDir() / "scenarios.py").string(), "generate",
                                      "--video", run.videoPath, "--out", clips.string(), name});
                      if (result.exitCode != 0) {
                          throw std::runtime_error("the clip of scenario " + name +
                                                   " cannot be generated: " + result.err);
                      }
                  });
    run.truth = readJsonLines(run.clipDir / "truth.jsonl");
    return run;
}

}  // namespace

const DemoRun& demoRun() {
    static const DemoRun run = makeDemoRun();
    return run;
}

std::vector<std::string> scenarioNames() {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(scenariosDir() / "clips")) {
        if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

const DemoRun& scenarioRun(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, DemoRun> runs;
    const std::lock_guard<std::mutex> lock(mutex);
    auto found = runs.find(name);
    if (found == runs.end()) found = runs.emplace(name, makeScenarioRun(name)).first;
    return found->second;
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
