#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/core/nn/model_file.h"
#include "support/test_models.h"
#include "support/test_support.h"

extern char** environ;

namespace {

using an::test::TempDir;
using an::test::TestModels;

// Runs an-model-tool with the arguments (no shell); returns its exit status.
int runTool(const std::vector<std::string>& args) {
    std::vector<std::string> all = {AN_MODEL_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(ModelTool, KeygenWritesAPrivateKeyAndNeverReplacesOne) {
    TempDir dir;
    const std::string key = dir.file("model.key");
    ASSERT_EQ(runTool({"keygen", key}), 0);
    EXPECT_EQ(modeOf(key), 0600u);
    const std::string text = an::test::readFileBytes(key);
    EXPECT_EQ(text.size(), 65u);
    EXPECT_EQ(an::core::readModelKeyFile(key).size(), an::core::kModelKeySize);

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
    EXPECT_EQ(an::core::decodeStr(an::test::readFileBytes(out), an::core::readModelKeyFile(key)), plain);
}

TEST(ModelTool, RefusesBadUseAndExposedKeys) {
    TempDir dir;
    const std::string key = dir.file("model.key");
    ASSERT_EQ(runTool({"keygen", key}), 0);
    const std::string in = dir.file("in.onnx");
    an::test::writeFileBytes(in, std::string(20000, 'm'));

    EXPECT_EQ(runTool({}), 2);
    EXPECT_EQ(runTool({"encrypt", key, in, dir.file("out")}), 2);
    EXPECT_EQ(runTool({"encrypt", "--key-file", key, dir.file("absent.onnx"), dir.file("out")}), 1);
    ::chmod(key.c_str(), 0644);
    EXPECT_EQ(runTool({"encrypt", "--key-file", key, in, dir.file("out")}), 1);
    EXPECT_FALSE(an::core::fileExists(dir.file("out")));
}

}  // namespace
