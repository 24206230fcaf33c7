#pragma once

// Helpers shared by the tests of the model files, networks and classifiers.

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include <cryptopp/secblock.h>
#include <gtest/gtest.h>

#include "src/core/nn/model_file.h"
#include "support/test_models.h"
#include "support/test_support.h"

namespace an::test {

// A key of 32 bytes first, first + 1, ...
inline CryptoPP::SecByteBlock patternKey(std::uint8_t first) {
    CryptoPP::SecByteBlock key(an::core::kModelKeySize);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<CryptoPP::byte>(first + i);
    return key;
}

inline std::string toHex(const CryptoPP::SecByteBlock& key) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < key.size(); ++i) {
        hex += digits[key[i] >> 4];
        hex += digits[key[i] & 15];
    }
    return hex;
}

// The text of the exception that `f` throws; a failure when it throws none.
template <class F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    ADD_FAILURE() << "no exception";
    return {};
}

// Points AN_MODEL_KEY_FILE at a key file of its own (text and mode given)
// while it exists; restores the run's setting afterwards.
class ScopedModelKey {
public:
    explicit ScopedModelKey(const std::string& text, mode_t mode = 0600) {
        TestModels::get();  // the run's setting is made first, then replaced
        if (const char* previous = std::getenv(an::core::kModelKeyFileVariable)) previous_ = previous;
        path_ = dir_.file("scoped.key");
        writeFileBytes(path_, text);
        ::chmod(path_.c_str(), mode);
        ::setenv(an::core::kModelKeyFileVariable, path_.c_str(), 1);
    }
    explicit ScopedModelKey(const CryptoPP::SecByteBlock& key) : ScopedModelKey(toHex(key) + "\n") {}
    ~ScopedModelKey() {
        if (previous_) {
            ::setenv(an::core::kModelKeyFileVariable, previous_->c_str(), 1);
        } else {
            ::unsetenv(an::core::kModelKeyFileVariable);
        }
    }
    ScopedModelKey(const ScopedModelKey&) = delete;
    ScopedModelKey& operator=(const ScopedModelKey&) = delete;

    const std::string& path() const { return path_; }

private:
    TempDir dir_;
    std::string path_;
    std::optional<std::string> previous_;
};

}  // namespace an::test
