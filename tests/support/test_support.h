#pragma once

#include <string>

namespace an::test {

// Folder of the project's source tree and of the build tree.
std::string sourceDir();
std::string binaryDir();

// Folder of the real camera video and detector; empty when it does not exist.
// AN_ASSETS in the environment overrides the default location.
std::string assetsDir();

// A stream id not used before in this run: the stream's named loggers are
// made with it, and they copy the sinks of the log capture that is active
// when they are first made.
std::string uniqueStreamId(const std::string& base);

// A fresh, empty temporary folder removed when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace an::test
