#pragma once

// An open file descriptor that closes itself, the text of an errno value and
// a bounded read of a regular file: for the library's reading of model and key
// files and for the host program an-host, which links nothing of the library
// but its exported interface. Header-only and free of the library's types.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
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

// Why a bounded read of a regular file stopped.
enum class ReadProblem { Open, Examine, NotRegular, TooLarge, Read };

// The whole regular file at `path`, at most `maxSize` bytes. It is opened
// without blocking and checked on its descriptor, so the checked file is the
// file that is read; a file that grows while it is read is held to the same
// limit. On a problem it throws what fail(problem, errno value, file mode)
// returns (the mode is that of the file once it could be examined, else 0).
template <class Fail>
std::string readRegularFile(const char* path, std::uintmax_t maxSize, Fail&& fail) {
    FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) throw fail(ReadProblem::Open, errno, mode_t{0});
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw fail(ReadProblem::Examine, errno, mode_t{0});
    if (!S_ISREG(st.st_mode)) throw fail(ReadProblem::NotRegular, 0, st.st_mode);
    if (static_cast<std::uintmax_t>(st.st_size) > maxSize) throw fail(ReadProblem::TooLarge, EFBIG, st.st_mode);

    std::string contents;
    contents.reserve(static_cast<std::size_t>(st.st_size));
    std::array<char, 1 << 16> chunk{};
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throw fail(ReadProblem::Read, errno, st.st_mode);
        }
        if (got == 0) break;
        if (contents.size() + static_cast<std::size_t>(got) > maxSize) {
            throw fail(ReadProblem::TooLarge, EFBIG, st.st_mode);
        }
        contents.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return contents;
}

}  // namespace an::common
