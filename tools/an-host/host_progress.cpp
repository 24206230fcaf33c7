/*
 * Prints progress lines to the error stream, at most one per interval unless forced; on a terminal
 * each overwrites the last, and finish ends that line.
 */
#include "tools/an-host/host_progress.h"

namespace an::host {

void Progress::update(const std::string& text, bool force) {
    const auto now = Clock::now();
    const auto interval = terminal_ ? std::chrono::milliseconds(500) : std::chrono::milliseconds(5000);
    if (!force && now - last_ < interval) return;
    last_ = now;
    if (terminal_) {
        // The carriage return and the erase-to-end-of-line code let a shorter text fully replace a
        // longer one.
        err_ << "\r\033[K" << text << std::flush;
        open_ = true;
    } else {
        err_ << text << "\n" << std::flush;
    }
}

void Progress::finish() {
    if (open_) err_ << "\n" << std::flush;
    open_ = false;
}

}  // namespace an::host
