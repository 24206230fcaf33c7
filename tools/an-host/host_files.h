#pragma once

// Files of an-host: reading what the user names without ever blocking, and
// putting the run's outputs in place all together or not at all.

#include <cstdint>
#include <functional>
#include <optional>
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

// What tells one file from another, and a file from what it was: the file
// itself (device and inode: the same under every name and hard link, and
// kept when the file is renamed) and its state (size and modification time,
// which any rewrite changes).
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modifiedNs = 0;  // nanoseconds since the epoch

    // The same file, whatever has been written into it since.
    bool sameFile(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
    // The same file, unchanged.
    bool operator==(const FileIdentity& other) const {
        return sameFile(other) && size == other.size && modifiedNs == other.modifiedNs;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The identity of the regular file at `path`, not following a symbolic link;
// nullopt for a missing file, a symbolic link, a folder or any other kind.
std::optional<FileIdentity> regularFileIdentity(const std::string& path);

// The files a path stands for, to recognise an input under another name: the
// file it leads to (following symbolic links) and, when the path itself is a
// symbolic link, the link too. Empty when nothing is there.
std::vector<FileIdentity> filesNamedBy(const std::string& path);

// Whether the entry at `path` itself (not following a symbolic link) is one
// of `files`; false when nothing is there.
bool isOneOf(const std::string& path, const std::vector<FileIdentity>& files);

// Makes the folder and every missing folder above it, one at a time, and
// gives the folders it made, the outermost first (empty when the folder was
// there). A folder that appears meanwhile is taken as it is and not counted
// as made. FileError when a folder cannot be made; the folders made until
// then are removed again.
std::vector<std::string> makeFolders(const std::string& path);

// Removes the folders that are empty, the last given first (so that a folder
// emptied by removing the one inside it goes too). Never removes a file: a
// folder that holds anything stays. Safe from a thread that may be the last
// of the process (no allocation, no lock).
void removeEmptyFolders(const std::vector<std::string>& folders);

// A finished temporary file and the path it is to take.
struct PendingFile {
    std::string temporary;
    std::string final;
};

// A file that a commit removes, but only while it is still the file it was
// when it was chosen.
struct ObsoleteFile {
    std::string path;
    FileIdentity identity;
};

// Moves every temporary file onto its final path and removes the obsolete
// files that are still what `identity` says (regular files, unchanged; any
// other file at such a path stays), all of it or none: a file already at a
// final path, and an obsolete one, is kept under a temporary name until every
// move has succeeded, and only then removed. When a move fails (a folder of
// the final name, say) the files moved so far are taken back and the earlier
// files put back in place, and FileError names the path that could not be
// written or removed. The temporary files of a failed commit stay where they
// are: their owners remove them.
//
// With `replaceable` given, a file already at a final path is replaced only
// while it is one of those (its path, and still the identity it had); any
// other file there fails the commit the same way, and stays as it was.
void commitFiles(const std::vector<PendingFile>& files, const std::vector<ObsoleteFile>& obsolete = {},
                 const std::optional<std::vector<ObsoleteFile>>& replaceable = std::nullopt);

// Writes to a file through a buffer of its own and keeps the first failure
// with the system's reason ("No space left on device"); the writes after a
// failure are dropped. It owns the descriptor it is given; a negative one (an
// open that failed) is that failure, with errno's reason. Not thread-safe.
class FileWriter {
public:
    explicit FileWriter(int fd);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    void write(const std::string& bytes);
    // Writes what is buffered and closes the descriptor; false when the file
    // could not be written whole (error() says why).
    bool close();
    bool failed() const { return error_ != 0; }
    // The system's text of the first failure; empty when there was none.
    std::string error() const;

private:
    void flush();

    int fd_;
    std::string buffer_;
    int error_ = 0;  // errno of the first failure
};

}  // namespace an::host
