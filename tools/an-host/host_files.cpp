#include "tools/an-host/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "common/file_descriptor.h"

namespace an::host {

namespace {

using an::common::errnoText;
using an::common::FileDescriptor;

// What a file of this mode is, for "is a FIFO, not a regular file".
std::string kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

std::string sizeText(std::uintmax_t bytes) {
    if (bytes >= (std::uintmax_t{1} << 20) && bytes % (std::uintmax_t{1} << 20) == 0) {
        return std::to_string(bytes >> 20) + " MiB";
    }
    return std::to_string(bytes) + " bytes";
}

}  // namespace

std::string readRegularFile(const std::string& path, std::uintmax_t maxSize) {
    return an::common::readRegularFile(path.c_str(), maxSize, [maxSize](an::common::ReadProblem problem, int error,
                                                                        mode_t mode) {
        using an::common::ReadProblem;
        switch (problem) {
            case ReadProblem::NotRegular: return FileError("is " + kindOf(mode) + ", not a regular file");
            case ReadProblem::TooLarge:
                return FileError("is larger than " + sizeText(maxSize) + ", more than such a file can sensibly hold");
            case ReadProblem::Open:
            case ReadProblem::Examine:
            case ReadProblem::Read: break;
        }
        return FileError("cannot read the file: " + errnoText(error));
    });
}

namespace {

FileIdentity identityOf(const struct stat& st) {
    FileIdentity identity;
    identity.device = static_cast<uint64_t>(st.st_dev);
    identity.inode = static_cast<uint64_t>(st.st_ino);
    identity.size = static_cast<uint64_t>(st.st_size);
    identity.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return identity;
}

}  // namespace

std::optional<FileIdentity> regularFileIdentity(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return identityOf(st);
}

std::vector<FileIdentity> filesNamedBy(const std::string& path) {
    std::vector<FileIdentity> files;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return files;
    files.push_back(identityOf(st));
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0) files.push_back(identityOf(st));
    return files;
}

bool isOneOf(const std::string& path, const std::vector<FileIdentity>& files) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    const FileIdentity entry = identityOf(st);
    return std::any_of(files.begin(), files.end(), [&entry](const FileIdentity& f) { return f.sameFile(entry); });
}

std::vector<std::string> makeFolders(const std::string& path) {
    // Every folder on the way, the outermost first: "a", "a/b", "a/b/c".
    std::vector<std::string> onTheWay;
    std::filesystem::path prefix;
    for (const auto& part : std::filesystem::path(path)) {
        prefix /= part;
        if (!part.empty()) onTheWay.push_back(prefix.string());
    }
    std::vector<std::string> made;
    for (const std::string& folder : onTheWay) {
        if (::mkdir(folder.c_str(), 0777) == 0) {
            made.push_back(folder);
            continue;
        }
        const int error = errno;
        struct stat st {};
        if (error == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        removeEmptyFolders(made);
        throw FileError(folder + ": " + errnoText(error == EEXIST ? ENOTDIR : error));
    }
    return made;
}

void removeEmptyFolders(const std::vector<std::string>& folders) {
    // rmdir removes only an empty folder.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) (void)::rmdir(it->c_str());
}

void checkRegularFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw FileError(errno == ENOENT ? "does not exist" : "cannot be examined: " + errnoText(errno));
    }
    if (!S_ISREG(st.st_mode)) throw FileError("is " + kindOf(st.st_mode) + ", not a regular file");
}

namespace {

// The temporary files of this process that were neither moved into place nor
// removed, so that a run given up half-way can remove them at once. Made
// once and never destroyed: the program may end (a second interrupt) while
// another thread uses it.
struct Temporaries {
    std::mutex mutex;
    std::set<std::string> paths;  // guarded by mutex
    bool abandoned = false;       // guarded by mutex
};

Temporaries& temporaries() {
    static Temporaries* const registry = new Temporaries;
    return *registry;
}

// createTemporaryBeside with the registry's mutex held by the caller.
std::string createTemporaryLocked(Temporaries& registry, const std::string& path, const std::string& suffix) {
    if (registry.abandoned) throw FileError("cannot create a file beside " + path + ": the run was given up");
    // mkstemp's files have mode 0600 whatever the umask; the outputs take the
    // mode any file a program writes gets (0666 less the umask).
    std::string name;
    const int fd = an::common::createNewFileBeside(path, suffix, 0666, name);
    if (fd < 0) throw FileError("cannot create a file beside " + path + ": " + errnoText(errno));
    ::close(fd);
    registry.paths.insert(name);
    return name;
}

// removeTemporary with the registry's mutex held by the caller.
void removeTemporaryLocked(Temporaries& registry, const std::string& path) {
    if (path.empty()) return;
    // After abandonTemporaries the file is gone, and the name may be anyone's.
    if (registry.paths.erase(path) == 0 && registry.abandoned) return;
    (void)std::remove(path.c_str());
}

}  // namespace

std::string createTemporaryBeside(const std::string& path, const std::string& suffix,
                                  const std::function<void(const std::string&)>& open) {
    Temporaries& registry = temporaries();
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::string name = createTemporaryLocked(registry, path, suffix);
    if (open) {
        try {
            open(name);
        } catch (...) {
            removeTemporaryLocked(registry, name);
            throw;
        }
    }
    return name;
}

void removeTemporary(const std::string& path) {
    Temporaries& registry = temporaries();
    std::lock_guard<std::mutex> lock(registry.mutex);
    removeTemporaryLocked(registry, path);
}

void abandonTemporaries() {
    Temporaries& registry = temporaries();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.abandoned = true;
    for (const std::string& path : registry.paths) (void)std::remove(path.c_str());
    registry.paths.clear();
}

void commitFiles(const std::vector<PendingFile>& files, const std::vector<ObsoleteFile>& obsolete,
                 const std::optional<std::vector<ObsoleteFile>>& replaceable) {
    // The whole commit holds the registry: a run given up meanwhile waits for
    // it, and finds the temporary files either all in place or all back.
    Temporaries& registry = temporaries();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (registry.abandoned) throw FileError("the run was given up");

    struct Moved {
        std::string temporary;  // where the new file came from; empty for an obsolete file
        std::string final;
        std::string previous;   // where the earlier file of the final name waits; empty: there was none
    };
    std::vector<Moved> moved;
    moved.reserve(files.size() + obsolete.size());

    // Takes back every move made so far, the last first.
    const auto rollBack = [&moved, &registry] {
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            if (!it->temporary.empty()) (void)std::rename(it->final.c_str(), it->temporary.c_str());
            if (!it->previous.empty()) {
                (void)std::rename(it->previous.c_str(), it->final.c_str());
                registry.paths.erase(it->previous);
            }
        }
    };
    // Moves the file at `final` to a temporary name of its own (in
    // step.previous); FileError after rolling back when it cannot.
    const auto moveAside = [&](Moved& step, const char* verb) {
        try {
            step.previous = createTemporaryLocked(registry, step.final, ".previous");
        } catch (const FileError&) {
            rollBack();
            throw;
        }
        if (std::rename(step.final.c_str(), step.previous.c_str()) != 0) {
            const int error = errno;
            removeTemporaryLocked(registry, step.previous);
            rollBack();
            throw FileError(std::string("cannot ") + verb + " " + step.final + ": " + errnoText(error));
        }
    };

    for (const ObsoleteFile& file : obsolete) {
        if (regularFileIdentity(file.path) != file.identity) continue;
        Moved step{{}, file.path, {}};
        moveAside(step, "remove");
        // Checked again where nothing can change it any more: a file put in
        // its place meanwhile goes back and stays.
        if (regularFileIdentity(step.previous) != file.identity) {
            // Should its name have been taken again meanwhile too, it keeps
            // the temporary one, which is then no longer this process's to
            // remove.
            (void)::renameat2(AT_FDCWD, step.previous.c_str(), AT_FDCWD, file.path.c_str(), RENAME_NOREPLACE);
            registry.paths.erase(step.previous);
            continue;
        }
        moved.push_back(std::move(step));
    }
    for (const PendingFile& file : files) {
        Moved step{file.temporary, file.final, {}};
        struct stat st {};
        if (::lstat(file.final.c_str(), &st) == 0) {
            // Never a folder: renaming it away and back could lose it.
            if (S_ISDIR(st.st_mode)) {
                rollBack();
                throw FileError("cannot write " + file.final + ": a folder of that name is in the way");
            }
            // Only a file that may be replaced: checked once it is aside,
            // where nothing can change it any more.
            const ObsoleteFile* allowed = nullptr;
            if (replaceable) {
                for (const ObsoleteFile& candidate : *replaceable) {
                    if (candidate.path == file.final) allowed = &candidate;
                }
                if (allowed == nullptr || !S_ISREG(st.st_mode)) {
                    rollBack();
                    throw FileError("cannot write " + file.final + ": a file an-host did not write is in the way");
                }
            }
            moveAside(step, "replace");
            if (allowed != nullptr && regularFileIdentity(step.previous) != allowed->identity) {
                (void)std::rename(step.previous.c_str(), file.final.c_str());
                registry.paths.erase(step.previous);
                rollBack();
                throw FileError("cannot write " + file.final + ": a file an-host did not write is in the way");
            }
        }
        if (std::rename(file.temporary.c_str(), file.final.c_str()) != 0) {
            const int error = errno;
            if (!step.previous.empty()) {
                (void)std::rename(step.previous.c_str(), file.final.c_str());
                registry.paths.erase(step.previous);
            }
            rollBack();
            throw FileError("cannot write " + file.final + ": " + errnoText(error));
        }
        moved.push_back(std::move(step));
    }
    for (const Moved& step : moved) {
        if (!step.temporary.empty()) registry.paths.erase(step.temporary);
        if (!step.previous.empty()) removeTemporaryLocked(registry, step.previous);
    }
}

// ---------------------------------------------------------------------------

namespace {

// Bytes gathered before they are written (as much as a stream buffer holds).
constexpr std::size_t kWriteChunk = std::size_t{8} << 10;

}  // namespace

FileWriter::FileWriter(int fd) : fd_(fd), error_(fd < 0 ? (errno != 0 ? errno : EBADF) : 0) {}

FileWriter::~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

void FileWriter::write(const std::string& bytes) {
    if (error_ != 0) return;
    buffer_ += bytes;
    if (buffer_.size() >= kWriteChunk) flush();
}

void FileWriter::flush() {
    std::size_t done = 0;
    while (error_ == 0 && done < buffer_.size()) {
        if (fd_ < 0) {
            error_ = EBADF;
            break;
        }
        const ssize_t wrote = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (wrote < 0) {
            if (errno != EINTR) error_ = errno;
            continue;
        }
        done += static_cast<std::size_t>(wrote);
    }
    buffer_.clear();
}

bool FileWriter::close() {
    flush();
    if (fd_ >= 0) {
        // The descriptor is gone whatever close says; its error (a write
        // that a network file system reports late) still counts.
        if (::close(fd_) != 0 && errno != EINTR && error_ == 0) error_ = errno;
        fd_ = -1;
    }
    return error_ == 0;
}

std::string FileWriter::error() const { return error_ == 0 ? std::string() : errnoText(error_); }

}  // namespace an::host
