#pragma once

// An open file descriptor that closes itself, and the text of an errno value:
// for the library's reading of model and key files and for the host program
// an-host, which links nothing of the library but its exported interface.
// Header-only and free of the library's types.

#include <unistd.h>

#include <string>
#include <system_error>

namespace an::common {

// Owns a descriptor that open() returned: closes it when it goes. A negative
// value (open failed) is held and closes nothing.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The system's text of an errno value ("No such file or directory" for ENOENT).
inline std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace an::common
