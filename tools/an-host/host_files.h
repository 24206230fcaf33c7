#pragma once

// Files of an-host: reading what the user names without ever blocking, and
// putting the run's outputs in place all together or not at all.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace an::host {

// A file that cannot be read or written; the text says why, without the
// path (the caller names the file in its own words).
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Largest configuration file read (16 MiB).
inline constexpr std::uintmax_t kMaxConfigFileSize = std::uintmax_t{16} << 20;

// All bytes of a regular file of at most maxSize bytes. The file is opened
// without blocking (a FIFO given by mistake would wait for a writer) and
// checked on the open descriptor: FileError for a missing or unreadable
// file, a folder, a FIFO, a device, or a file larger than maxSize.
std::string readRegularFile(const std::string& path, std::uintmax_t maxSize);

// Checks, without opening it, that the path names an existing regular file
// (following symbolic links); FileError otherwise.
void checkRegularFile(const std::string& path);

// Creates a new, empty file beside `path`, named "<path>.<random><suffix>",
// that did not exist before (so no file of anyone else is overwritten), with
// the mode of any new file (0666 less the umask), and returns its path;
// FileError when it cannot.
std::string createTemporaryBeside(const std::string& path, const std::string& suffix);

// A finished temporary file and the path it is to take.
struct PendingFile {
    std::string temporary;
    std::string final;
};

// Moves every temporary file onto its final path, all of them or none: a file
// already at a final path is kept under a temporary name until every move has
// succeeded, and only then removed. When a move fails (a folder of the final
// name, say) the files moved so far are taken back and the earlier files put
// back in place, and FileError names the final path that could not be
// written. The temporary files of a failed commit stay where they are: their
// owners remove them.
void commitFiles(const std::vector<PendingFile>& files);

}  // namespace an::host
