// an-model-tool: makes model keys and encrypts models for the library.
//
//   an-model-tool keygen KEYFILE
//       writes a new random model key (64 hexadecimal digits) to KEYFILE with
//       mode 0600; refuses to overwrite an existing file. The folder of
//       KEYFILE must exist.
//   an-model-tool encrypt --key-file KEYFILE IN OUT
//       encrypts IN with the key of KEYFILE into the model-file format;
//       refuses (exit 2) an output that is the input or the key file. The
//       default build reads each network as OpenVINO's pair, both files
//       encrypted (NAME.xml into openvino/NAME.xml.enc, NAME.bin into
//       openvino/NAME.bin.enc); a build without OpenVINO reads
//       onnx/NAME.onnx.enc.
//
// The library reads the key from the file named by AN_MODEL_KEY_FILE. The key
// is never printed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <cryptopp/hex.h>
#include <cryptopp/osrng.h>

#include "common/file_descriptor.h"
#include "src/core/nn/model_file.h"

namespace {

using an::common::errnoText;

constexpr const char* kUsage =
    "usage:\n"
    "  an-model-tool keygen KEYFILE\n"
    "      write a new random model key to KEYFILE (mode 0600; an existing file is not replaced;\n"
    "      its folder must exist: make it owner-only first, e.g. install -d -m 700 DIR)\n"
    "  an-model-tool encrypt --key-file KEYFILE IN OUT\n"
    "      encrypt a model file with the key of KEYFILE; each network is one of:\n"
    "        an OpenVINO pair (the default build): encrypt both files\n"
    "          an-model-tool encrypt --key-file KEYFILE NAME.xml NETWORKS/openvino/NAME.xml.enc\n"
    "          an-model-tool encrypt --key-file KEYFILE NAME.bin NETWORKS/openvino/NAME.bin.enc\n"
    "        an ONNX model (a build without OpenVINO)\n"
    "          an-model-tool encrypt --key-file KEYFILE NAME.onnx NETWORKS/onnx/NAME.onnx.enc\n";

// Writes all bytes to a descriptor; false on an error.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

int keygen(const std::string& keyFile) {
    const int fd = ::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::cerr << "an-model-tool: cannot create " << keyFile << ": " << errnoText(errno)
                  << (errno == EEXIST ? " (an existing key file is never replaced)" : "") << "\n";
        return 1;
    }
    CryptoPP::SecByteBlock key(an::core::kModelKeySize);
    CryptoPP::AutoSeededRandomPool rng;
    rng.GenerateBlock(key, key.size());

    CryptoPP::SecByteBlock text(2 * key.size() + 1);
    CryptoPP::ArraySink* sink = new CryptoPP::ArraySink(text, text.size());
    CryptoPP::HexEncoder encoder(sink, false);
    encoder.Put(key, key.size());
    encoder.MessageEnd();
    text[2 * key.size()] = '\n';

    // The umask may have narrowed the mode further; 0600 is what is asked.
    const bool ok = ::fchmod(fd, 0600) == 0 &&
                    writeAll(fd, reinterpret_cast<const char*>(text.data()), text.size()) && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!ok) {
        errno = error;
        std::cerr << "an-model-tool: cannot write " << keyFile << ": " << errnoText(errno) << "\n";
        ::unlink(keyFile.c_str());
        return 1;
    }
    std::cout << "an-model-tool: new model key written to " << keyFile << "\n";
    return 0;
}

// True when both paths name one existing file (the same device and inode,
// symbolic links followed), whatever their names.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

int encrypt(const std::string& keyFile, const std::string& input, const std::string& output) {
    // The encrypted file must not take the place of the plain model (there is
    // no way back from it) nor of the key (every model made with it would be
    // lost). Another name of the same file, a hard or symbolic link, counts.
    const std::pair<const char*, const std::string*> kept[] = {{"input model", &input}, {"key file", &keyFile}};
    for (const auto& [what, path] : kept) {
        if (sameFile(output, *path)) {
            std::cerr << "an-model-tool: the output " << output << " is the " << what << " " << *path
                      << "; nothing was written: name another output file\n";
            return 2;
        }
    }

    const CryptoPP::SecByteBlock key = an::core::readModelKeyFile(keyFile);
    const std::string plain = an::core::read_file(input);
    const std::string encrypted = an::core::encodeStr(plain, key);
    if (encrypted.size() <= an::core::kMinModelFileSize) {
        std::cerr << "an-model-tool: warning: " << output << " has " << encrypted.size()
                  << " bytes; the library refuses model files of " << an::core::kMinModelFileSize
                  << " bytes or less\n";
    }

    // Written beside the target under a new name of its own and renamed over
    // it, so that a failed run never leaves a truncated model file and never
    // touches a file it did not make.
    std::string temporary;
    const int fd = an::common::createNewFileBeside(output, ".tmp", 0644, temporary);
    if (fd < 0) {
        std::cerr << "an-model-tool: cannot create a temporary file beside " << output << ": " << errnoText(errno)
                  << "\n";
        return 1;
    }
    const bool ok = writeAll(fd, encrypted.data(), encrypted.size()) && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), output.c_str()) != 0) {
        errno = ok ? errno : error;
        std::cerr << "an-model-tool: cannot write " << output << ": " << errnoText(errno) << "\n";
        ::unlink(temporary.c_str());
        return 1;
    }
    std::cout << "an-model-tool: " << input << " (" << plain.size() << " bytes) encrypted to " << output << " ("
              << encrypted.size() << " bytes)\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "keygen") {
            return keygen(args[1]);
        }
        if (args.size() == 5 && args[0] == "encrypt" && args[1] == "--key-file") {
            return encrypt(args[2], args[3], args[4]);
        }
        if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
            std::cout << kUsage;
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << "an-model-tool: " << e.what() << "\n";
        return 1;
    }
    std::cerr << kUsage;
    return 2;
}
