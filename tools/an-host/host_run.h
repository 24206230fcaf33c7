#pragma once

// The run of an-host: checks the inputs, sets the library up, decodes the
// video and pushes every frame into each stream, drains the event queue on
// a thread of its own, and writes the outputs and the summary.

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace an::host {

// Exit codes.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;       // the library or the output failed
inline constexpr int kExitBadInput = 2;     // command line, files, configuration
inline constexpr int kExitAbandoned = 3;    // interrupted a second time: stopped at once, nothing written
inline constexpr int kExitInterrupted = 130;

// A failure of the run after the inputs were accepted: exit code 1.
class RunFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs with the arguments (without the program name); progress and errors go
// to `err`, the summary to `out`. Never throws. A first SIGINT or SIGTERM
// stops the decoding, and a line on standard error says so; the frames
// already pushed are still processed and written (kExitInterrupted). A
// second one, before the outputs are in place, ends the process at once: the
// run's temporary files and the folders it made are removed, a line on
// standard error says that nothing was written, and the exit code is
// kExitAbandoned; after the outputs are in place, a line says that they are
// complete and the exit code is kExitInterrupted. SIGINT and SIGTERM are
// blocked in the calling thread (and so in every thread the run starts) and
// stay blocked when this returns: no signal ends the process the default way.
int runHost(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace an::host
