/*
 * Tests the an-model-tool program as a separate process. Each test spawns it with runTool, checks
 * only its exit status, and then inspects the files it left in a TempDir. Keys come from its
 * keygen command and are checked for mode and form. Encrypted outputs are checked by decrypting
 * them with the library's decodeStr and readModelKeyFile. The tests rely on these statuses: 0 for
 * success, 2 for refused use (missing arguments, or an output that would overwrite the input or
 * the key), and 1 for failures met while running.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/core/nn/model_file.h"
#include "support/test_models.h"
#include "support/test_support.h"

// Passed to posix_spawn so the tool inherits the test's environment, including any key-file
// variable.
extern char** environ;

namespace {

using an::test::TempDir;
using an::test::TestModels;

// Runs an-model-tool with the arguments (no shell); returns its exit status.
int runTool(const std::vector<std::string>& args) {
    // AN_MODEL_TOOL is both argv[0] and the path spawned; posix_spawn, unlike posix_spawnp, does
    // not search PATH, so it must name the executable itself.
    std::vector<std::string> all = {AN_MODEL_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers into all stay valid because all is not resized after this loop; data() on a
    // non-const string gives the writable char* that argv needs.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The tool's output is discarded so its messages stay out of the test log; only the status is
    // compared.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    // A child killed by a signal, or a failed wait, gives -1, which no test expects, so a crash
    // never passes as exit 0, 1 or 2.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    // Only the permission and special bits are kept, so 0600u compares exactly; a path that cannot
    // be stat'ed gives 0, which fails those comparisons instead of throwing.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Sorted because directory_iterator yields entries in no set order, and the tests compare
    // whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ModelTool, KeygenWritesAPrivateKeyAndNeverReplacesOne) {
    TempDir dir;
    const std::string key = dir.file("model.key");
    ASSERT_EQ(runTool({"keygen", key}), 0);
    EXPECT_EQ(modeOf(key), 0600u);
    const std::string text = an::test::readFileBytes(key);
    // 65 bytes that readModelKeyFile must still accept as a key of kModelKeySize bytes; the
    // key-file tests refuse both 63 and 65 hex digits, so the extra byte here is trailing white
    // space.
    EXPECT_EQ(text.size(), 65u);
    EXPECT_EQ(an::core::readModelKeyFile(key).size(), an::core::kModelKeySize);

    // A second keygen onto an existing key must fail and leave its bytes unchanged, so a key that
    // models were encrypted with is not lost.
    EXPECT_NE(runTool({"keygen", key}), 0);
    EXPECT_EQ(an::test::readFileBytes(key), text);

    const std::string other = dir.file("other.key");
    ASSERT_EQ(runTool({"keygen", other}), 0);
    EXPECT_NE(an::test::readFileBytes(other), text);  // a new random key every time
}

TEST(ModelTool, EncryptsAModelTheLibraryLoads) {
    TempDir dir;
    const std::string key = dir.file("model.key");
    ASSERT_EQ(runTool({"keygen", key}), 0);
    const std::string plain = an::test::readFileBytes(TestModels::plainModelPath(TestModels::kPerson));
    const std::string in = dir.file("person.onnx");
    const std::string out = dir.file("person.onnx.enc");
    an::test::writeFileBytes(in, plain);

    ASSERT_EQ(runTool({"encrypt", "--key-file", key, in, out}), 0);
    // The round trip is checked with the library's own decoder and key reader rather than with the
    // tool.
    EXPECT_EQ(an::core::decodeStr(an::test::readFileBytes(out), an::core::readModelKeyFile(key)), plain);
}

TEST(ModelTool, RefusesBadUseAndExposedKeys) {
    TempDir dir;
    const std::string key = dir.file("model.key");
    ASSERT_EQ(runTool({"keygen", key}), 0);
    const std::string in = dir.file("in.onnx");
    an::test::writeFileBytes(in, std::string(20000, 'm'));

    // No arguments, and an encrypt without --key-file, are usage errors (2); a missing input is a
    // run-time failure (1).
    EXPECT_EQ(runTool({}), 2);
    EXPECT_EQ(runTool({"encrypt", key, in, dir.file("out")}), 2);
    EXPECT_EQ(runTool({"encrypt", "--key-file", key, dir.file("absent.onnx"), dir.file("out")}), 1);
    ::chmod(key.c_str(), 0644);
    EXPECT_EQ(runTool({"encrypt", "--key-file", key, in, dir.file("out")}), 1);
    EXPECT_FALSE(an::core::fileExists(dir.file("out")));
}

// An output that is the input model or the key file, under any name, would
// replace the plain model (the tool cannot decrypt it again) or the key.
TEST(ModelTool, RefusesAnOutputThatIsTheInputOrTheKeyFile) {
    // Each case names itself for SCOPED_TRACE and makes its own links in a fresh folder, after the
    // key and m.onnx exist, so link and symlink have targets.
    struct Case {
        const char* what;
        // Makes the names in the folder; returns the input and output paths.
        std::function<std::pair<std::string, std::string>(const TempDir&, const std::string& key)> arrange;
    };
    const std::vector<Case> cases = {
        {"the same path",
         [](const TempDir& dir, const std::string&) {
             return std::make_pair(dir.file("m.onnx"), dir.file("m.onnx"));
         }},
        {"the same path spelt otherwise",
         [](const TempDir& dir, const std::string&) {
             return std::make_pair(dir.file("m.onnx"), dir.path() + "/./m.onnx");
         }},
        {"a hard link to the input",
         [](const TempDir& dir, const std::string&) {
             EXPECT_EQ(::link(dir.file("m.onnx").c_str(), dir.file("hard.onnx.enc").c_str()), 0);
             return std::make_pair(dir.file("m.onnx"), dir.file("hard.onnx.enc"));
         }},
        {"a symbolic link to the input",
         [](const TempDir& dir, const std::string&) {
             // The link target is relative, so it resolves against the link's own folder, to
             // m.onnx there.
             EXPECT_EQ(::symlink("m.onnx", dir.file("soft.onnx.enc").c_str()), 0);
             return std::make_pair(dir.file("m.onnx"), dir.file("soft.onnx.enc"));
         }},
        {"the file an input symbolic link names",
         [](const TempDir& dir, const std::string&) {
             EXPECT_EQ(::symlink("m.onnx", dir.file("link.onnx").c_str()), 0);
             return std::make_pair(dir.file("link.onnx"), dir.file("m.onnx"));
         }},
        {"the key file",
         [](const TempDir& dir, const std::string& key) { return std::make_pair(dir.file("m.onnx"), key); }},
        {"a hard link to the key file",
         [](const TempDir& dir, const std::string& key) {
             EXPECT_EQ(::link(key.c_str(), dir.file("key.onnx.enc").c_str()), 0);
             return std::make_pair(dir.file("m.onnx"), dir.file("key.onnx.enc"));
         }},
    };
    const std::string plain = an::test::readFileBytes(TestModels::plainModelPath(TestModels::kPerson));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string key = dir.file("model.key");
        ASSERT_EQ(runTool({"keygen", key}), 0);
        const std::string keyText = an::test::readFileBytes(key);
        an::test::writeFileBytes(dir.file("m.onnx"), plain);
        // The arrangement runs before the listing is taken, so links it made are part of the
        // expected listing.
        const auto [in, out] = c.arrange(dir, key);
        const std::vector<std::string> before = namesIn(dir.path());

        // Every case is refused as a use error, before anything is written.
        EXPECT_EQ(runTool({"encrypt", "--key-file", key, in, out}), 2);
        // Compared as a whole: a dump of model bytes helps nobody.
        EXPECT_TRUE(an::test::readFileBytes(dir.file("m.onnx")) == plain);
        EXPECT_TRUE(an::test::readFileBytes(key) == keyText);
        // The key's mode is checked as well as its bytes: a replaced key file would not keep its
        // 0600 mode.
        EXPECT_EQ(modeOf(key), 0600u);
        // An unchanged listing shows that no temporary or partial output was left behind.
        EXPECT_EQ(namesIn(dir.path()), before);
    }
}

// The temporary file is one the tool made: a file of the user's that has the
// name a temporary file might have is neither written nor removed, whether the
// run succeeds or fails when the finished file is moved into place (a folder
// holds the output's name).
TEST(ModelTool, WritesThroughATemporaryFileOfItsOwn) {
    const std::string plain = an::test::readFileBytes(TestModels::plainModelPath(TestModels::kPerson));
    const std::string mine = "the user's own notes\n";
    // With a folder at the output's name the final move fails, so both the success and the failure
    // paths are run with the user's .tmp file in place.
    for (const bool outputIsAFolder : {false, true}) {
        SCOPED_TRACE(outputIsAFolder ? "fails" : "succeeds");
        TempDir dir;
        const std::string key = dir.file("model.key");
        ASSERT_EQ(runTool({"keygen", key}), 0);
        const std::string in = dir.file("person.onnx");
        const std::string out = dir.file("person.onnx.enc");
        an::test::writeFileBytes(in, plain);
        // The user's file sits at the output name plus .tmp.
        an::test::writeFileBytes(out + ".tmp", mine);
        if (outputIsAFolder) std::filesystem::create_directory(out);

        EXPECT_EQ(runTool({"encrypt", "--key-file", key, in, out}), outputIsAFolder ? 1 : 0);
        ASSERT_TRUE(an::core::fileExists(out + ".tmp"));
        EXPECT_EQ(an::test::readFileBytes(out + ".tmp"), mine);
        // The listing has no further entry, so the tool's own temporary file was removed in both
        // runs.
        EXPECT_EQ(namesIn(dir.path()),
                  (std::vector<std::string>{"model.key", "person.onnx", "person.onnx.enc", "person.onnx.enc.tmp"}));
        if (outputIsAFolder) {
            // The failed run put nothing into the folder at the output's name.
            EXPECT_TRUE(std::filesystem::is_empty(out));
        } else {
            EXPECT_TRUE(an::core::decodeStr(an::test::readFileBytes(out), an::core::readModelKeyFile(key)) == plain);
        }
    }
}

}  // namespace
