#pragma once

// Runs another program of the build (a tool under test) and collects its
// exit status and output.

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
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

// A program started as runProgram starts it, for a test that acts on it while
// it runs (sends it signals, say). A child still running when the object goes
// is killed and waited for.
class ChildProgram {
public:
    explicit ChildProgram(const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& environment = {});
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
    // Waits for the end and collects the status and output.
    ProgramResult wait();

private:
    std::unique_ptr<TempDir> dir_;
    std::string outPath_;
    std::string errPath_;
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

}  // namespace an::test
