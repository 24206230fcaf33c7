// The shared runs of an-host are reused by later tests only when they
// succeeded: a run that crashed, or failed for a cause outside its inputs,
// is made again. No real video needed.

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo_run.h"
#include "support/test_models.h"
#include "support/test_support.h"

namespace {

using an::test::ProgramResult;
using an::test::runReusingSuccess;
using an::test::TempDir;

ProgramResult outcome(int exitCode, int signal, const std::string& out) {
    ProgramResult result;
    result.exitCode = exitCode;
    result.signal = signal;
    result.out = out;
    result.err = out + " (stderr)";
    return result;
}

TEST(RunReuseTest, OnlyASuccessIsReadBackAndAFailureRunsAgain) {
    struct Case {
        std::string what;
        std::string stampBefore;  // a stamp an earlier build left (empty: none)
        ProgramResult first;      // the first call's run, when it runs
        bool firstReused;         // whether a later call reads the first call's outcome
    };
    const std::vector<Case> cases = {
        {"exited with 0", "", outcome(0, 0, "first"), true},
        {"killed by a signal", "", outcome(-1, SIGSEGV, "first"), false},
        {"exited with 66 (a runtime that could not be loaded)", "", outcome(66, 0, "first"), false},
        {"exited with 1", "", outcome(1, 0, "first"), false},
        // What the earlier rule stored for a crash: read back by every later
        // test until the folder was deleted by hand.
        {"a crash stored by an earlier build", "key\n-1", outcome(0, 0, "first"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (!c.stampBefore.empty()) an::test::writeFileBytes(dir.file("stamp"), c.stampBefore);
        int runs = 0;
        const ProgramResult first = runReusingSuccess(dir.path(), "key", [&] {
            ++runs;
            return c.first;
        });
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(first.exitCode, c.first.exitCode);
        EXPECT_EQ(first.signal, c.first.signal);
        EXPECT_EQ(first.out, "first");

        const ProgramResult second = runReusingSuccess(dir.path(), "key", [&] {
            ++runs;
            return outcome(0, 0, "second");
        });
        EXPECT_EQ(runs, c.firstReused ? 1 : 2);
        EXPECT_EQ(second.exitCode, 0);
        EXPECT_EQ(second.signal, 0);
        EXPECT_EQ(second.out, c.firstReused ? "first" : "second");
        EXPECT_EQ(second.err, second.out + " (stderr)");

        // Once a run succeeded, it is read back; another key runs again.
        runReusingSuccess(dir.path(), "key", [&] {
            ++runs;
            return outcome(0, 0, "third");
        });
        EXPECT_EQ(runs, c.firstReused ? 1 : 2);
        const ProgramResult otherKey = runReusingSuccess(dir.path(), "other key", [&] {
            ++runs;
            return outcome(0, 0, "other");
        });
        EXPECT_EQ(otherKey.out, "other");
    }
}

}  // namespace
