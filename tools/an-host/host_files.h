#pragma once

// Files of an-host: reading what the user names without ever blocking, and
// putting the run's outputs in place all together or not at all.

#include <cstdint>
#include <functional>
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
//
// The file is one of this process's temporary files until commitFiles moves
// it into place or removeTemporary removes it; abandonTemporaries removes
// them all at once. `open`, when given, is called with the new file's path
// before abandonTemporaries can remove it: a writer that opens the file by
// its name (a stream, an encoder) does so there, so that it never makes the
// file anew after it was removed. When `open` throws, the file is removed and
// the exception passes on.
std::string createTemporaryBeside(const std::string& path, const std::string& suffix,
                                  const std::function<void(const std::string&)>& open = nullptr);

// Removes a temporary file made by createTemporaryBeside; nothing for an
// empty path or a file already gone.
void removeTemporary(const std::string& path);

// For a run given up half-way (a second interrupt), from any thread: waits
// for a commitFiles in progress, then removes every temporary file that was
// neither moved into place nor removed. From then on createTemporaryBeside
// and commitFiles fail with FileError.
void abandonTemporaries();

// A finished temporary file and the path it is to take.
struct PendingFile {
    std::string temporary;
    std::string final;
};

// Moves every temporary file onto its final path and removes the regular
// files named in `obsolete` (other kinds of file stay), all of it or none: a
// file already at a final path, and an obsolete one, is kept under a
// temporary name until every move has succeeded, and only then removed. When
// a move fails (a folder of the final name, say) the files moved so far are
// taken back and the earlier files put back in place, and FileError names the
// path that could not be written or removed. The temporary files of a failed
// commit stay where they are: their owners remove them.
void commitFiles(const std::vector<PendingFile>& files, const std::vector<std::string>& obsolete = {});

}  // namespace an::host
