#pragma once

// Progress of an-host on standard error: one line rewritten in place on a
// terminal, a line every few seconds otherwise.

#include <chrono>
#include <ostream>
#include <string>

namespace an::host {

class Progress {
public:
    Progress(std::ostream& err, bool terminal) : err_(err), terminal_(terminal) {}

    // Shows the text when the last one is old enough (half a second on a
    // terminal, five seconds otherwise), or always when forced.
    void update(const std::string& text, bool force = false);

    // Ends the rewritten line before other output.
    void finish();

private:
    using Clock = std::chrono::steady_clock;

    std::ostream& err_;
    bool terminal_;
    bool open_ = false;
    Clock::time_point last_ = Clock::now();
};

}  // namespace an::host
