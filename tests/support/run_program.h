#pragma once

// Runs another program of the build (a tool under test) and collects its
// exit status and output.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace an::test {

class TempDir;

struct ProgramResult {
    int exitCode = -1;     // the exit status; -1 when the program did not exit normally
    int signal = 0;        // the signal that ended it, 0 when it exited
    std::string out;       // standard output
    std::string err;       // standard error
};

// Runs args[0] with the arguments args[1..] and waits for it. The child gets
// this process's environment with the given changes: a value replaces or
// adds a variable, std::nullopt removes it. Standard input is /dev/null.
// Throws std::runtime_error when the program cannot be started.
ProgramResult runProgram(const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& environment = {});

// What a child program starts with besides its arguments and environment, as
// a shell can start it: resource limits (each set as both the soft and the
// hard limit, as `ulimit -i 0` sets RLIMIT_SIGPENDING), signals it ignores
// from the start (an ignored signal stays ignored across exec, as after
// `trap '' XFSZ`), and signals blocked and already waiting for it as its
// program starts, as if they had been sent the moment it started.
struct ChildStart {
    std::vector<std::pair<int, rlim_t>> limits;
    std::vector<int> ignored;
    std::vector<int> pending;

    bool empty() const { return limits.empty() && ignored.empty() && pending.empty(); }
};

// A program started as runProgram starts it, for a test that acts on it while
// it runs (sends it signals, say). A child still running when the object goes
// is killed and waited for.
class ChildProgram {
public:
    // Where the child's standard output goes: a file, or a pipe that the test
    // can fill up (fillStandardOutput) so that the child's next write to it
    // waits until wait() reads it.
    enum class Output { File, Pipe };

    explicit ChildProgram(const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& environment = {},
                          Output output = Output::File, const ChildStart& start = {});
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    pid_t pid() const { return pid_; }
    // Sends the signal; std::runtime_error when it cannot (the child is gone).
    void signal(int signal);
    // Waits until the child has stopped (SIGSTOP); false when it ended instead.
    bool waitStopped();
    // What it wrote to standard error so far.
    std::string err() const;
    // Waits until the child's standard error holds the text; false when the
    // child ended first or the time ran out.
    bool waitForErr(const std::string& text, std::chrono::seconds timeout);
    // Output::Pipe only: fills what room is left in the pipe, so that the
    // child's next write to standard output waits (the child must not be
    // writing to it meanwhile). What was written by then stays, and wait()
    // leaves the filling out.
    void fillStandardOutput();
    // Output::Pipe only: closes this process's ends of the pipe, as a reader
    // that went away (`| head -1`) does: the child's writes to standard
    // output fail from then on (EPIPE, and SIGPIPE unless it is ignored or
    // blocked). wait() then gives no output.
    void closeStandardOutput();
    // Waits at most `timeout` for the end: the result, or nullopt when the
    // child still runs then (it is left running).
    std::optional<ProgramResult> waitWithin(std::chrono::seconds timeout);
    // Waits for the end and collects the status and output.
    ProgramResult wait();

private:
    // Whether the child ended meanwhile (then status_ holds how); never waits.
    bool endedNow();

    std::unique_ptr<TempDir> dir_;
    std::string outPath_;
    std::string errPath_;
    int outRead_ = -1;    // Output::Pipe: the pipe's ends kept by this process
    int outWrite_ = -1;
    std::size_t fillAt_ = 0;   // where in the output the filling starts
    std::size_t filled_ = 0;   // and its size
    bool closed_ = false;      // closeStandardOutput was called
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

}  // namespace an::test
