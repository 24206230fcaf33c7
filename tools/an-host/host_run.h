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
// to `err`, the summary to `out`. Never throws. SIGINT, SIGTERM and SIGHUP
// are interrupts:
// - the first one before the first frame was pushed stops the run where it
//   is, a line on standard error says so at once, nothing is written and the
//   exit code is kExitInterrupted (an input refused meanwhile is refused as
//   ever);
// - the first one after that stops the decoding, and a line says so; the
//   frames already pushed are still processed and written, the summary says
//   "interrupted": true, and the exit code is kExitInterrupted;
// - a second one before the outputs are in place ends the process at once:
//   the run's temporary files and the folders it made are removed, a line
//   says that nothing was written, and the exit code is kExitAbandoned;
// - one after the outputs are in place ends the process at once with the
//   exit code the summary tells (kExitInterrupted after an earlier
//   interrupt, else kExitDone) and a line that says so.
// The three are blocked in the calling thread (and so in every thread the
// run starts) and stay blocked when this returns, and SIGPIPE is ignored
// from then on (a closed standard output costs the lines printed there):
// none of these four ends the process the default way.
int runHost(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace an::host
