#pragma once

// The demo's classifier networks for the classifier benchmarks: made from
// the real detector's 80-class source in the assets folder by the project's
// model generator (make_test_models.py --demo, through the tests' helper),
// into a temporary folder, and encrypted into the run's networks folder under
// the names the library opens them by.

#include <stdexcept>
#include <string>
#include <system_error>

#include "bench/bench_support.h"
#include "support/test_models.h"
#include "support/test_support.h"

namespace an::bench {

// The 80-class source the demo's classifiers are cut from.
inline std::string detectorSourcePath() { return assetsDir() + "/models/yolox_nano_coco_416.onnx"; }

// Makes the demo's four classifiers and adds them to `networks`.
// std::runtime_error when the source is missing or the generator fails.
inline void addDemoClassifiers(EncryptedNetworks& networks) {
    const std::string source = detectorSourcePath();
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) {
        throw std::runtime_error("the real detector's source " + source +
                                 " is missing (set AN_ASSETS to the assets folder)");
    }
    an::test::TempDir plain;
    an::test::TestModels::makeDemoClassifiers(source, plain.path());
    for (const std::string& name : an::test::TestModels::demoClassifierNames()) {
        networks.add(plain.file(name + ".onnx"), name);
    }
}

}  // namespace an::bench
