#pragma once

// Runs another program of the build (a tool under test) and collects its
// exit status and output.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace an::test {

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

}  // namespace an::test
