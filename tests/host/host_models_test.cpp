// What an-host adds to the library's message for a network it could not open.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/an-host/host_models.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(HostModels, AMissingModelFileIsFollowedByWhatToBringAndHowToMakeIt) {
    struct Case {
        std::string message;
        std::vector<std::string> hint;  // empty: the message stays as it is
    };
    const std::vector<Case> cases = {
        {"Fail to find files for: nets/openvino/person_2025_04_11.xml.enc",
         {"openvino/<name>.xml.enc and openvino/<name>.bin.enc", "ovc MODEL.onnx", "an-model-tool encrypt"}},
        {"Fail to find files for: nets/openvino/person_2025_04_11.bin.enc",
         {"openvino/<name>.xml.enc and openvino/<name>.bin.enc", "an-model-tool encrypt"}},
        {"Fail to find files for: nets/onnx/person_2025_04_11.onnx.enc",
         {"onnx/<name>.onnx.enc", "an-model-tool encrypt"}},
        {"File nets/openvino/person_2025_04_11.xml.enc read error, it might have an issue or doesn't exist", {}},
        {"Model: person_2025_04_11 not loaded", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string shown = an::host::withModelHint(c.message);
        if (c.hint.empty()) {
            EXPECT_EQ(shown, c.message);
            continue;
        }
        EXPECT_THAT(shown, StartsWith(c.message + "; "));
        for (const std::string& part : c.hint) EXPECT_THAT(shown, HasSubstr(part));
    }
}

}  // namespace
