// an-host's files: what the user names is read without ever blocking and
// within a size limit, and the outputs are put in place all together or not
// at all.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_models.h"
#include "support/test_support.h"
#include "tools/an-host/host_files.h"

namespace {

namespace fs = std::filesystem;
using an::host::FileError;
using an::host::PendingFile;
using testing::HasSubstr;

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

std::string errorOf(const std::string& path, std::uintmax_t limit) {
    try {
        an::host::readRegularFile(path, limit);
    } catch (const FileError& e) {
        return e.what();
    }
    ADD_FAILURE() << "read " << path;
    return {};
}

TEST(HostFiles, OnlyRegularFilesWithinTheLimitAreRead) {
    an::test::TempDir dir;
    an::test::writeFileBytes(dir.file("ten"), "0123456789");
    EXPECT_EQ(an::host::readRegularFile(dir.file("ten"), 10), "0123456789");
    EXPECT_EQ(an::host::readRegularFile(dir.file("ten"), 100), "0123456789");

    // A FIFO without a writer would block an ordinary open for ever.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(dir.file("fifo").c_str(), dir.file("link-to-fifo").c_str()), 0);
    const struct {
        std::string path;
        std::uintmax_t limit;
        const char* message;
    } cases[] = {
        {dir.file("ten"), 9, "is larger than 9 bytes"},
        {dir.file("absent"), 100, "cannot read the file: No such file or directory"},
        {dir.path(), 100, "is a folder, not a regular file"},
        {dir.file("fifo"), 100, "is a FIFO, not a regular file"},
        {dir.file("link-to-fifo"), 100, "is a FIFO, not a regular file"},
        {"/dev/null", 100, "is a device, not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_THAT(errorOf(c.path, c.limit), HasSubstr(c.message));
    }
    // The limit is read from the file's size before anything is read: a
    // sparse file far beyond it costs nothing.
    ASSERT_EQ(::truncate((an::test::writeFileBytes(dir.file("sparse"), ""), dir.file("sparse")).c_str(),
                         off_t{1} << 40),
              0);
    EXPECT_THAT(errorOf(dir.file("sparse"), an::host::kMaxConfigFileSize), HasSubstr("is larger than 16 MiB"));

    EXPECT_NO_THROW(an::host::checkRegularFile(dir.file("ten")));
    EXPECT_THROW(an::host::checkRegularFile(dir.file("fifo")), FileError);
    EXPECT_THROW(an::host::checkRegularFile(dir.file("absent")), FileError);
}

TEST(HostFiles, TemporaryNamesNeverTakeAnExistingFile) {
    an::test::TempDir dir;
    const std::string a = an::host::createTemporaryBeside(dir.file("out.png"), ".png");
    const std::string b = an::host::createTemporaryBeside(dir.file("out.png"), ".png");
    EXPECT_NE(a, b);
    EXPECT_THAT(a, testing::StartsWith(dir.file("out.png.")));
    EXPECT_THAT(a, testing::EndsWith(".png"));
    EXPECT_TRUE(fs::exists(a) && fs::exists(b));
    EXPECT_THROW(an::host::createTemporaryBeside(dir.file("no/folder/x"), ".part"), FileError);
}

// Three outputs, two of which replace earlier files; the last final path is
// `lastIsFolder` a folder, which fails the commit after two moves were made.
struct CommitFixture {
    explicit CommitFixture(bool lastIsFolder) {
        an::test::writeFileBytes(dir.file("a"), "earlier a");
        an::test::writeFileBytes(dir.file("b"), "earlier b");
        if (lastIsFolder) {
            fs::create_directory(dir.file("c"));
            an::test::writeFileBytes(dir.file("c/inside"), "kept");
        }
        for (const char* name : {"a", "b", "c"}) {
            const std::string temporary = an::host::createTemporaryBeside(dir.file(name), ".part");
            an::test::writeFileBytes(temporary, std::string("new ") + name);
            files.push_back({temporary, dir.file(name)});
        }
    }
    an::test::TempDir dir;
    std::vector<PendingFile> files;
};

TEST(HostFiles, CommitReplacesEveryFileAndKeepsNoEarlierCopy) {
    CommitFixture f(false);
    an::host::commitFiles(f.files);
    for (const char* name : {"a", "b", "c"}) {
        EXPECT_EQ(an::test::readFileBytes(f.dir.file(name)), std::string("new ") + name);
    }
    EXPECT_THAT(filesIn(f.dir.path()), testing::UnorderedElementsAre("a", "b", "c"));
}

TEST(HostFiles, AFailedCommitPutsEverythingBack) {
    CommitFixture f(true);
    try {
        an::host::commitFiles(f.files);
        ADD_FAILURE() << "committed";
    } catch (const FileError& e) {
        EXPECT_THAT(e.what(), HasSubstr(f.dir.file("c") + ": a folder of that name is in the way"));
    }
    EXPECT_EQ(an::test::readFileBytes(f.dir.file("a")), "earlier a");
    EXPECT_EQ(an::test::readFileBytes(f.dir.file("b")), "earlier b");
    EXPECT_EQ(an::test::readFileBytes(f.dir.file("c/inside")), "kept");
    // The temporary files are back where their owners remove them, and
    // nothing else was left.
    for (const auto& file : f.files) {
        EXPECT_EQ(an::test::readFileBytes(file.temporary), "new " + fs::path(file.final).filename().string());
    }
    EXPECT_EQ(filesIn(f.dir.path()).size(), 6u);
}

// With the files it may replace given, a commit replaces only those, and
// only while each is still the file it was: any other file at a final path
// fails the commit, and every file stays as it was.
TEST(HostFiles, ACommitReplacesOnlyTheFilesItMay) {
    using Replaceable = std::vector<an::host::ObsoleteFile>;
    const struct {
        const char* name;
        std::function<void(CommitFixture&, Replaceable&)> change;
        std::string bAfterwards;  // empty: the commit succeeds
    } cases[] = {
        {"both earlier files may go", [](CommitFixture&, Replaceable&) {}, ""},
        {"one is not among them", [](CommitFixture&, Replaceable& r) { r.pop_back(); }, "earlier b"},
        {"one was written over since",
         [](CommitFixture& f, Replaceable&) { an::test::writeFileBytes(f.dir.file("b"), "the user's own"); },
         "the user's own"},
        {"one was replaced by another file of its name",
         [](CommitFixture& f, Replaceable&) {
             fs::remove(f.dir.file("b"));
             an::test::writeFileBytes(f.dir.file("b"), "another b");
         },
         "another b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommitFixture f(false);
        Replaceable replaceable;
        for (const char* name : {"a", "b"}) {
            replaceable.push_back({f.dir.file(name), an::host::regularFileIdentity(f.dir.file(name)).value()});
        }
        c.change(f, replaceable);
        if (c.bAfterwards.empty()) {
            an::host::commitFiles(f.files, {}, replaceable);
            for (const char* name : {"a", "b", "c"}) {
                EXPECT_EQ(an::test::readFileBytes(f.dir.file(name)), std::string("new ") + name);
            }
            EXPECT_THAT(filesIn(f.dir.path()), testing::UnorderedElementsAre("a", "b", "c"));
            continue;
        }
        try {
            an::host::commitFiles(f.files, {}, replaceable);
            ADD_FAILURE() << "committed";
        } catch (const FileError& e) {
            EXPECT_THAT(e.what(), HasSubstr(f.dir.file("b") + ": a file an-host did not write is in the way"));
        }
        EXPECT_EQ(an::test::readFileBytes(f.dir.file("a")), "earlier a");
        EXPECT_EQ(an::test::readFileBytes(f.dir.file("b")), c.bAfterwards);
        EXPECT_FALSE(fs::exists(f.dir.file("c")));
        EXPECT_EQ(filesIn(f.dir.path()).size(), 5u) << "a, b and the three temporary files";
    }
}

// A write that fails keeps the system's reason, and the writes after it are
// dropped; one that does not writes every byte.
TEST(HostFiles, AFileWriterKeepsTheSystemsReason) {
    an::host::FileWriter full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    full.write(std::string(100000, 'x'));  // more than it gathers: written at once
    EXPECT_TRUE(full.failed());
    full.write("more");
    EXPECT_FALSE(full.close());
    EXPECT_EQ(full.error(), "No space left on device");

    an::test::TempDir dir;
    an::host::FileWriter file(::open(dir.file("f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        file.write(line);
        expected += line;
    }
    EXPECT_TRUE(file.close());
    EXPECT_EQ(file.error(), "");
    EXPECT_EQ(an::test::readFileBytes(dir.file("f")), expected);
}

}  // namespace

namespace {

// The files of an earlier run that the new one did not write go with the
// commit, and come back with a failed one. Only a file that is still what it
// was when it was chosen goes: a file written over since, one replaced by
// another of the name, and anything that is not a regular file stay.
TEST(HostFiles, ACommitRemovesTheObsoleteFilesOrPutsThemBack) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failed commit" : "commit");
        CommitFixture f(fails);
        std::vector<an::host::ObsoleteFile> obsolete;
        const auto choose = [&](const std::string& name) {
            const auto identity = an::host::regularFileIdentity(f.dir.file(name));
            obsolete.push_back({f.dir.file(name), identity.value_or(an::host::FileIdentity{})});
        };
        for (const char* name : {"old-1", "old-2", "rewritten", "replaced"}) {
            an::test::writeFileBytes(f.dir.file(name), std::string("earlier ") + name);
            choose(name);
        }
        an::test::writeFileBytes(f.dir.file("rewritten"), "the user's own, longer");
        fs::remove(f.dir.file("replaced"));
        an::test::writeFileBytes(f.dir.file("replaced"), "earlier replaced");  // same size, another file
        fs::create_directory(f.dir.file("old-folder"));
        choose("old-folder");
        obsolete.push_back({f.dir.file("never-there"), {}});
        if (fails) {
            EXPECT_THROW(an::host::commitFiles(f.files, obsolete), FileError);
            EXPECT_EQ(an::test::readFileBytes(f.dir.file("old-1")), "earlier old-1");
            EXPECT_EQ(an::test::readFileBytes(f.dir.file("old-2")), "earlier old-2");
            EXPECT_EQ(an::test::readFileBytes(f.dir.file("a")), "earlier a");
            EXPECT_EQ(filesIn(f.dir.path()).size(), 11u)
                << "a, b, c, three temporary files, old-1, old-2, rewritten, replaced, old-folder";
        } else {
            an::host::commitFiles(f.files, obsolete);
            EXPECT_THAT(filesIn(f.dir.path()),
                        testing::UnorderedElementsAre("a", "b", "c", "rewritten", "replaced", "old-folder"));
        }
        EXPECT_EQ(an::test::readFileBytes(f.dir.file("rewritten")), "the user's own, longer");
        EXPECT_EQ(an::test::readFileBytes(f.dir.file("replaced")), "earlier replaced");
    }
}

// A file is known by what it is, not by its name: under another path, a hard
// link and, for the path that names it, a symbolic link; a rewrite changes
// its state but not which file it is.
TEST(HostFiles, FilesAreKnownByDeviceAndInode) {
    an::test::TempDir dir;
    an::test::writeFileBytes(dir.file("video.mp4"), "frames");
    ASSERT_EQ(::link(dir.file("video.mp4").c_str(), dir.file("hard.mp4").c_str()), 0);
    fs::create_symlink(dir.file("video.mp4"), dir.file("soft.mp4"));
    fs::create_directory(dir.file("sub"));
    an::test::writeFileBytes(dir.file("other.mp4"), "frames");

    const std::vector<an::host::FileIdentity> video = an::host::filesNamedBy(dir.file("video.mp4"));
    ASSERT_EQ(video.size(), 1u);
    const std::vector<an::host::FileIdentity> link = an::host::filesNamedBy(dir.file("soft.mp4"));
    ASSERT_EQ(link.size(), 2u) << "the link and the file it leads to";
    EXPECT_TRUE(link[1].sameFile(video[0]));
    EXPECT_TRUE(an::host::filesNamedBy(dir.file("absent")).empty());

    const struct {
        const char* path;
        bool isTheVideo;  // the entry itself is the video named by video.mp4
        bool isTheLink;   // the entry itself is one of the files named by soft.mp4
    } cases[] = {
        {"video.mp4", true, true}, {"hard.mp4", true, true}, {"soft.mp4", false, true},
        {"other.mp4", false, false}, {"sub", false, false}, {"absent", false, false},
        {"sub/../video.mp4", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(an::host::isOneOf(dir.file(c.path), video), c.isTheVideo);
        EXPECT_EQ(an::host::isOneOf(dir.file(c.path), link), c.isTheLink);
    }

    // Only regular files have an identity to be removed by; a rewrite of the
    // same file changes it.
    EXPECT_FALSE(an::host::regularFileIdentity(dir.file("soft.mp4")));
    EXPECT_FALSE(an::host::regularFileIdentity(dir.file("sub")));
    const auto before = an::host::regularFileIdentity(dir.file("video.mp4"));
    ASSERT_TRUE(before);
    EXPECT_EQ(before, an::host::regularFileIdentity(dir.file("hard.mp4")));
    an::test::writeFileBytes(dir.file("video.mp4"), "frames, more of them");
    const auto after = an::host::regularFileIdentity(dir.file("video.mp4"));
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->sameFile(*before));
    EXPECT_NE(*after, *before);
}

// The folders made for the outputs are every missing one on the way, and
// only those; removing them takes the empty ones, the innermost first.
TEST(HostFiles, FoldersMadeOnTheWayAreKnownAndGoWhileEmpty) {
    an::test::TempDir dir;
    fs::create_directory(dir.file("there"));
    an::test::writeFileBytes(dir.file("file"), "x");
    const struct {
        std::string path;
        std::vector<std::string> made;  // relative to dir
    } cases[] = {
        {dir.file("there"), {}},
        {dir.file("there/n1/n2/"), {"there/n1", "there/n1/n2"}},
        {dir.file("n1/n2/n3"), {"n1", "n1/n2", "n1/n2/n3"}},
        {dir.file("there/./a/../b"), {"there/./a", "there/./a/../b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::vector<std::string> made = an::host::makeFolders(c.path);
        std::vector<std::string> expected;
        for (const auto& folder : c.made) expected.push_back(dir.file(folder));
        EXPECT_EQ(made, expected);
        EXPECT_TRUE(fs::is_directory(c.path));
        an::host::removeEmptyFolders(made);
        for (const auto& folder : made) EXPECT_FALSE(fs::exists(folder)) << folder;
    }
    EXPECT_TRUE(fs::is_directory(dir.file("there")));

    // A folder that holds something stays, and so do the folders above it.
    const std::vector<std::string> made = an::host::makeFolders(dir.file("k1/k2/k3"));
    an::test::writeFileBytes(dir.file("k1/k2/mine.txt"), "mine");
    an::host::removeEmptyFolders(made);
    EXPECT_FALSE(fs::exists(dir.file("k1/k2/k3")));
    EXPECT_EQ(an::test::readFileBytes(dir.file("k1/k2/mine.txt")), "mine");

    // A file on the way: nothing is left of the attempt.
    try {
        an::host::makeFolders(dir.file("p1/p2/../../file/p3"));
        ADD_FAILURE() << "made a folder below a file";
    } catch (const FileError& e) {
        EXPECT_THAT(e.what(), HasSubstr("file: Not a directory"));
    }
    EXPECT_FALSE(fs::exists(dir.file("p1")));
}

// Makes temporary files (one moved into place, one removed, four left),
// gives them up, and tells whether exactly the files left went and nothing
// can follow.
bool giveUpTemporaries(const an::test::TempDir& dir) {
    an::test::writeFileBytes(dir.file("earlier"), "earlier");
    const std::string kept = an::host::createTemporaryBeside(dir.file("kept"), ".part");
    an::host::commitFiles({{kept, dir.file("kept")}});
    an::host::removeTemporary(an::host::createTemporaryBeside(dir.file("x"), ".part"));
    for (int i = 0; i < 3; ++i) an::host::createTemporaryBeside(dir.file("out"), ".part");
    an::host::createTemporaryBeside(dir.file("picture"), ".png",
                                    [](const std::string& path) { an::test::writeFileBytes(path, "pixels"); });
    if (filesIn(dir.path()).size() != 6) return false;

    an::host::abandonTemporaries();
    bool refused = false;
    try {
        an::host::createTemporaryBeside(dir.file("late"), ".part");
    } catch (const FileError&) {
        refused = true;
    }
    bool commitRefused = false;
    try {
        an::host::commitFiles({});
    } catch (const FileError&) {
        commitRefused = true;
    }
    std::vector<std::string> names = filesIn(dir.path());
    std::sort(names.begin(), names.end());
    return refused && commitRefused && names == std::vector<std::string>{"earlier", "kept"};
}

// A run given up half-way removes every temporary file it made that was not
// moved into place, at once; other files stay, and no temporary file or
// commit can follow. It runs in a child process of its own: the process's
// temporary files are given up for good.
TEST(HostFilesDeathTest, GivingUpRemovesEveryTemporaryFileAndRefusesNewOnes) {
    an::test::TempDir dir;
    EXPECT_EXIT(std::_Exit(giveUpTemporaries(dir) ? 0 : 1), testing::ExitedWithCode(0), "");
}

}  // namespace
