// What an-host adds to the library's message for a network it could not open.

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "tools/an-host/host_models.h"

namespace {

namespace fs = std::filesystem;

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A networks folder as a user lays it out: `nets` with both model
// subfolders, and the ways of getting --models wrong beside it.
class HostModels : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"nets/openvino", "nets/onnx", "deep/openvino", "deep/onnx", "ir", "empty",
                                   "named/openvino/openvino"}) {
            fs::create_directories(dir_.file(folder));
        }
        for (const char* file : {"nets/openvino/person_2025_04_11.xml.enc", "deep/openvino/person_2025_04_11.xml.enc",
                                 "ir/person_2025_04_11.bin.enc"}) {
            std::ofstream(dir_.file(file)) << "x";
        }
    }
    an::test::TempDir dir_;
};

TEST_F(HostModels, AMissingModelFileIsFollowedByWhatToBringAndHowToMakeIt) {
    struct Case {
        std::string message;
        std::string models;             // the --models folder, under the fixture's folder
        std::vector<std::string> hint;  // empty: the message stays as it is
    };
    const std::string convert = "ovc MODEL.onnx";
    const std::vector<Case> cases = {
        {"Fail to find files for: nets/openvino/person_2025_04_11.xml.enc", "nets",
         {"openvino/<name>.xml.enc and openvino/<name>.bin.enc", convert, "an-model-tool encrypt"}},
        {"Fail to find files for: nets/openvino/person_2025_04_11.bin.enc", "nets",
         {"openvino/<name>.xml.enc and openvino/<name>.bin.enc", "an-model-tool encrypt"}},
        {"Fail to find files for: nets/onnx/person_2025_04_11.onnx.enc", "nets",
         {"onnx/<name>.onnx.enc", "an-model-tool encrypt"}},
        // A folder with nothing in it, or one named openvino that holds an
        // openvino/ of its own, is a networks folder that lacks the file.
        {"Fail to find files for: empty/openvino/person_2025_04_11.xml.enc", "empty", {convert}},
        {"Fail to find files for: named/openvino/openvino/person_2025_04_11.xml.enc", "named/openvino", {convert}},
        {"File nets/openvino/person_2025_04_11.xml.enc read error, it might have an issue or doesn't exist", "nets",
         {}},
        {"Model: person_2025_04_11 not loaded", "nets", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string shown = an::host::withModelHint(c.message, dir_.file(c.models));
        if (c.hint.empty()) {
            EXPECT_EQ(shown, c.message);
            continue;
        }
        EXPECT_THAT(shown, StartsWith(c.message + "; "));
        for (const std::string& part : c.hint) EXPECT_THAT(shown, HasSubstr(part));
        EXPECT_THAT(shown, Not(HasSubstr("not one of them")));
    }
}

// --models given one folder too deep (one of the model subfolders itself, or
// a folder of model files without them): the hint says which folder --models
// names, and where that is here, instead of how to convert models.
TEST_F(HostModels, AModelsFolderOneLevelTooDeepIsNamedAsSuch) {
    struct Case {
        std::string models;  // under the fixture's folder
        std::string missing;
        std::string advice;
    };
    const std::string nets = dir_.file("nets");
    const std::string deep = dir_.file("deep");
    const std::vector<Case> cases = {
        {"nets/openvino", "openvino/yolov8n_2025_05_26.xml.enc", "give the folder above it, --models \"" + nets + "\""},
        {"nets/openvino/", "openvino/yolov8n_2025_05_26.bin.enc", "--models \"" + nets + "\""},
        {"nets/openvino/.", "openvino/yolov8n_2025_05_26.xml.enc", "--models \"" + nets + "\""},
        {"deep/onnx/../onnx", "onnx/yolov8n_2025_05_26.onnx.enc", "--models \"" + deep + "\""},
        {"deep/onnx", "openvino/yolov8n_2025_05_26.xml.enc", "is itself named onnx"},
        {"ir", "openvino/yolov8n_2025_05_26.xml.enc",
         "holds model files itself, such as \"person_2025_04_11.bin.enc\": they belong in \"" + dir_.file("ir") +
             "/openvino\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.models);
        const std::string models = dir_.file(c.models);
        const std::string message = "Fail to find files for: " + models + "/" + c.missing;
        const std::string shown = an::host::withModelHint(message, models);
        EXPECT_THAT(shown, StartsWith(message + "; --models names the folder that holds openvino/ and onnx/"));
        EXPECT_THAT(shown, HasSubstr(c.advice));
        EXPECT_THAT(shown, Not(HasSubstr("ovc"))) << "no advice to convert what is there already";
    }
}

// A model file of 10240 bytes or less is refused by the library as a read
// error: the hint says so, with the file's size and the padding step for its
// kind of file. Only a file that is there and that small gets it.
TEST_F(HostModels, ASmallModelFileIsNamedWithItsSizeAndHowToPadIt) {
    const auto write = [this](const std::string& name, std::size_t bytes) {
        const std::string path = dir_.file(name);
        std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
        return path;
    };
    const auto readError = [](const std::string& path) {
        return "File " + path + " read error, it might have an issue or doesn't exist";
    };
    struct Case {
        std::string path;
        std::vector<std::string> hint;  // empty: the message stays as it is
    };
    const std::string refused = "; the library refuses model files of 10240 bytes or less, and \"";
    const std::vector<Case> cases = {
        {write("nets/openvino/small.bin.enc", 96),
         {refused, "\" has 96 bytes: pad the plain file to more than 10240 bytes", "truncate -s '>10241' NAME.bin",
          "(README, \"Making the files\")"}},
        {write("nets/openvino/small.xml.enc", 10240),
         {"has 10240 bytes", "a comment after the root element: printf '<!--%10240s-->\\n' '' >>NAME.xml"}},
        {write("nets/onnx/small.onnx.enc", 16), {"has 16 bytes", "larger inside it"}},
        {write("nets/openvino/one.bin.enc", 1), {"has 1 byte:"}},
        // Large enough, or not there: not the size rule.
        {write("nets/openvino/large.bin.enc", 10241), {}},
        {dir_.file("nets/openvino/absent.bin.enc"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string message = readError(c.path);
        const std::string shown = an::host::withModelHint(message, dir_.file("nets"));
        if (c.hint.empty()) {
            EXPECT_EQ(shown, message);
            continue;
        }
        EXPECT_THAT(shown, StartsWith(message + refused + c.path + "\" has "));
        for (const std::string& part : c.hint) EXPECT_THAT(shown, HasSubstr(part));
    }
}

// Every hint names a section of the README that is there.
TEST_F(HostModels, TheHintsNameASectionOfTheReadme) {
    std::set<std::string> headings;
    std::ifstream readme(an::test::sourceDir() + "/README.md");
    ASSERT_TRUE(readme) << "README.md";
    const std::regex heading("^#+ +(.*?) *$");
    std::smatch match;
    for (std::string line; std::getline(readme, line);) {
        if (std::regex_match(line, match, heading)) headings.insert(match[1]);
    }
    const std::vector<std::string> hints = {
        an::host::withModelHint("Fail to find files for: n/openvino/a.xml.enc", dir_.file("nets")),
        an::host::withModelHint("Fail to find files for: n/onnx/a.onnx.enc", dir_.file("nets")),
        an::host::withModelHint("Fail to find files for: n/openvino/a.xml.enc", dir_.file("nets/openvino")),
        an::host::withModelHint("Fail to find files for: n/openvino/a.xml.enc", dir_.file("ir")),
        an::host::withModelHint("File " + dir_.file("ir/person_2025_04_11.bin.enc") +
                                    " read error, it might have an issue or doesn't exist",
                                dir_.file("ir")),
    };
    const std::regex reference("README, \"([^\"]+)\"");
    for (const std::string& hint : hints) {
        SCOPED_TRACE(hint);
        ASSERT_TRUE(std::regex_search(hint, match, reference));
        EXPECT_EQ(headings.count(match[1]), 1u) << "no README heading \"" << match[1] << "\"";
    }
}

}  // namespace
