// The process that runs a network on OpenVINO runs it on the runtime's own
// TBB, one copy of it, and not on Debian's (which Debian's OpenCV links).
// Built only with OpenVINO.
#ifdef AN_WITH_OPENVINO

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/dnn.hpp>

#include "src/core/nn/network.h"
#include "src/core/nn/vino_backend.h"
#include "support/test_models.h"

namespace {

namespace fs = std::filesystem;
using an::test::TestModels;

// The files mapped into this process, by file name: every path each name was
// mapped from.
std::map<std::string, std::set<std::string>> mappedLibraries() {
    std::map<std::string, std::set<std::string>> mapped;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const std::string::size_type slash = line.find('/');
        if (slash == std::string::npos) continue;
        const fs::path path = line.substr(slash);
        mapped[path.filename().string()].insert(path.string());
    }
    return mapped;
}

TEST(VinoTbbTest, ANetworkRunsOnTheRuntimesOwnTbbAlone) {
    an::core::VinoBackend backend(an::core::makeNetworkSettings(TestModels::get().networksFolder(),
                                                                TestModels::kPerson, 64, 64, an::core::OPENVINO));
    ASSERT_TRUE(backend.isLoaded());
    std::vector<cv::Mat> outputs;
    backend.forward(cv::dnn::blobFromImage(cv::Mat(64, 64, CV_8UC3, cv::Scalar(0, 120, 0)), 1.0 / 255), outputs);
    ASSERT_FALSE(outputs.empty());

    const auto mapped = mappedLibraries();
    std::set<std::string> runtimeFolders;
    for (const auto& [name, paths] : mapped) {
        if (name.rfind("libopenvino.so", 0) != 0) continue;
        for (const std::string& path : paths) runtimeFolders.insert(fs::path(path).parent_path().string());
    }
    ASSERT_EQ(runtimeFolders.size(), 1u) << "libopenvino is not mapped once";
    const std::string runtimeFolder = *runtimeFolders.begin();

    // TBB itself (libtbb.so.<version>), once, and what it opens beside it
    // (libtbbbind, libtbbmalloc), all from the runtime's folder.
    std::ostringstream tbbText;
    std::vector<std::string> tbbPaths;
    int tbbCopies = 0;
    for (const auto& [name, paths] : mapped) {
        if (name.rfind("libtbb", 0) != 0) continue;
        if (name.rfind("libtbb.so", 0) == 0) tbbCopies += static_cast<int>(paths.size());
        for (const std::string& path : paths) {
            tbbPaths.push_back(path);
            tbbText << "\n  " << path;
        }
    }
    EXPECT_EQ(tbbCopies, 1) << tbbText.str();
    for (const std::string& path : tbbPaths) {
        EXPECT_EQ(fs::path(path).parent_path().string(), runtimeFolder) << tbbText.str();
    }
}

}  // namespace

#endif  // AN_WITH_OPENVINO
