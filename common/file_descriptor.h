#pragma once

// An open file descriptor that closes itself, the text of an errno value, a
// bounded read of a regular file and a new file under a fresh name: for the
// library's reading of model and key files, for the host program an-host,
// which links nothing of the library but its exported interface, and for
// an-model-tool. Header-only and free of the library's types.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <system_error>
#include <utility>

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

// Creates a new file beside `path`, named "<path>.<six random letters or
// digits><suffix>", that did not exist before: it is opened for reading and
// writing with O_CREAT | O_EXCL, so that no existing file (nor a symbolic
// link) is ever opened, and another name is tried while the name drawn
// exists. The file gets `mode` less the umask. Returns the descriptor and
// sets `name`; -1 with errno set when no file could be made (EEXIST when
// every name tried existed).
inline int createNewFileBeside(const std::string& path, const std::string& suffix, mode_t mode,
                               std::string& name) {
    static const char kNameChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kNameChars) - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = path + ".";
        for (int i = 0; i < 6; ++i) candidate += kNameChars[pick(random)];
        candidate += suffix;
        const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            name = std::move(candidate);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace an::common
