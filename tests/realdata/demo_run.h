#pragma once

// One run of an-host on the real camera video with the real detector, the
// demo's classifiers and the demo's configuration
// (tools/an-host/demo-config.json: its calibration and every analytic the
// demo adds, with --annotate as the demo runs it), shared by all real-video
// tests; and the runs of the scenario clips (tools/scenarios: clips composed
// from the video, each with its own configuration, run like the demo runs
// them: the same networks, not annotated), each shared by the tests of its
// scenario.
//
// The demo's classifiers are cut out of the real detector's 80-class source
// by make_test_models.py --demo (demoClassifiers), into the build tree.
//
// CTest starts every test in a process of its own, and the run takes tens of
// seconds: the first test that asks for it runs an-host into the build tree
// while holding a file lock, and later tests (of any process) read what it
// wrote, as long as the configuration, the host program, the library, the
// assets and the demo's classifiers (for a scenario also its description and
// the clip generator) are unchanged and that run succeeded (a failed run is
// made again by the next test: runReusingSuccess). The video and detector
// live outside the repository (AN_ASSETS, by default ../shared/assets beside
// the project); without them `available` is false and the tests skip
// themselves.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "support/run_program.h"

namespace an::test {

// The demo's classifier networks, made from the assets into the build tree
// (made again when the generator or the detector's source changes).
struct DemoClassifiers {
    bool available = false;  // false: skipReason says why (assets missing)
    std::string skipReason;
    std::string videoPath;
    std::string detectorPath;          // the real detector in the library's format
    std::filesystem::path folder;      // <model name>.onnx, plain

    std::string path(const std::string& modelName) const { return (folder / (modelName + ".onnx")).string(); }
};

// The shared classifiers (made on the first call of the build, read
// afterwards). Throws std::runtime_error when the assets are there but the
// generator fails.
const DemoClassifiers& demoClassifiers();

// The networks folder of the demo, as scripts/demo.sh makes it: the real
// detector under the name the library loads and the demo's classifiers,
// encrypted with this test program's model key (TestModels) into
// <folder>/onnx/<name>.onnx.enc and, with OpenVINO, converted to IR and
// encrypted into <folder>/openvino/<name>.xml.enc and .bin.enc.
void writeDemoNetworks(const DemoClassifiers& classifiers, const std::string& folder);

// The decoded frames (BGR) of the video with the given numbers.
std::map<uint64_t, cv::Mat> decodeFrames(const std::string& video, const std::set<uint64_t>& wanted);

struct DemoRun {
    bool available = false;   // false: skipReason says why (assets missing, video undecodable)
    std::string skipReason;
    std::string videoPath;
    std::string detectorPath;
    uint64_t decodedFrames = 0;  // frames OpenCV decodes from the video

    int exitCode = -1;           // an-host's exit status (-1: it did not exit normally)
    std::string out;             // its standard output
    std::string err;             // its standard error
    std::filesystem::path outDir;  // its --out folder

    std::vector<nlohmann::json> events;  // events.jsonl, one object per line
    std::vector<nlohmann::json> frames;  // tracks.jsonl, one object per line
    nlohmann::json summary;              // summary.json

    // Scenario runs only: the clip's folder (clip.mp4, truth.jsonl,
    // config.json), its truth file, one object per frame, and the
    // scenario's description (tools/scenarios/clips/<name>.json).
    std::filesystem::path clipDir;
    std::vector<nlohmann::json> truth;
    nlohmann::json description;
};

// Runs a program once for many tests: `run` runs it, unless `dir` holds the
// outcome of an earlier run (of any process) made under the same key (what
// the run depends on) that exited with status 0; that outcome is read back
// instead (its status, standard output and error). A run that ended
// otherwise, killed by a signal or failing for a cause the key does not hold
// (the environment, a full disk, a runtime that could not be loaded), is
// kept for no one: the next call runs again. Holds a lock on a file of `dir`
// while it runs or reads.
ProgramResult runReusingSuccess(const std::filesystem::path& dir, const std::string& key,
                                const std::function<ProgramResult()>& run);

// The shared run (made on the first call of the build, read afterwards).
// Throws std::runtime_error when an-host cannot be started or its outputs
// cannot be read.
const DemoRun& demoRun();

// The names of the scenarios (tools/scenarios/clips/*.json), sorted.
std::vector<std::string> scenarioNames();

// The shared run of one scenario: its clip generated into the build tree and
// an-host run on it with the scenario's configuration and the demo's
// networks. Throws std::runtime_error as demoRun does, and when the clip
// cannot be generated.
const DemoRun& scenarioRun(const std::string& name);

// The events of one analytic id, in file order.
std::vector<nlohmann::json> eventsOf(const DemoRun& run, const std::string& analyticId);

// The numbers of the frames (tracks.jsonl) that did not pass the analytic.
std::vector<uint64_t> framesMissing(const DemoRun& run, const std::string& analyticId);

}  // namespace an::test
