/*
 * Supplies test folders: the source, build and assets locations, per-run stream ids, and temporary
 * folders made by mkdtemp and removed with their contents.
 */
#include "test_support.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace an::test {

std::string sourceDir() { return AN_SOURCE_DIR; }
std::string binaryDir() { return AN_BINARY_DIR; }

std::string assetsDir() {
    const char* env = std::getenv("AN_ASSETS");
    std::string dir = (env && *env) ? env : AN_DEFAULT_ASSETS_DIR;
    std::error_code ec;
    // The error_code overload makes a failed check return false instead of throwing, so an
    // unreadable folder also gives an empty string.
    return std::filesystem::is_directory(dir, ec) ? dir : std::string();
}

std::string uniqueStreamId(const std::string& base) {
    static std::atomic<int> counter{0};
    // The atomic counter keeps ids distinct across threads: "cam" gives "cam-0", then "cam-1".
    return base + "-" + std::to_string(counter.fetch_add(1));
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "an-test-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in the buffer, so pattern then holds the created folder's
    // path.
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace an::test
