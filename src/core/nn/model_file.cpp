/*
 * Reads the model key from the file named by AN_MODEL_KEY_FILE, and reads, checks and
 * AES-CBC-decrypts model files into a process-wide cache keyed by path text. loadModelFile is the
 * entry point: under one lock it answers from the cache or calls decodeFile, which checks size,
 * reads the bytes through read_file, refuses plain ONNX or OpenVINO XML files, fetches the key
 * with modelKey and decrypts with decodeStr, turning Crypto++ errors into messages that name the
 * likely cause. encodeStr writes the same layout decodeStr reads: ciphertext, then the 16-byte IV.
 * RSA-OAEP encryption and RSA-PSS verification of Base64 text share loadPublicKey.
 */
#include "src/core/nn/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <fmt/format.h>

#include "benchmark/qbenchmark.h"
#include "common/file_descriptor.h"
#include "common/protobuf_fields.h"

namespace an::core {

namespace {

// Longest key file accepted: the key and some trailing white space.
constexpr std::size_t kMaxKeyFileSize = 4096;

// A function-local static is built on first use, so the lock exists before any caller of
// loadModelFile needs it, whatever the order of static initialisation.
std::mutex& modelCacheMutex() {
    static std::mutex mutex;
    return mutex;
}

// Path text to decrypted contents; entries are never removed or replaced.
std::map<std::string, std::string>& modelCache() {
    static std::map<std::string, std::string> cache;
    return cache;
}

using an::common::errnoText;
using an::common::FileDescriptor;

// The six C white-space characters, tested without the locale that std::isspace consults.
bool isBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Value of one hexadecimal digit in either case, -1 for any other character: "b3" gives 11 * 16 +
// 3 = 179.
int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const CryptoPP::byte* bytes(const std::string& s) {
    return reinterpret_cast<const CryptoPP::byte*>(s.data());
}

// Refuses any key that is not exactly kModelKeySize bytes before Crypto++ sees it, so a short key
// gets this message instead of one of Crypto++'s.
void checkKeySize(const CryptoPP::SecByteBlock& key) {
    if (key.size() != kModelKeySize) {
        throw std::invalid_argument(
            fmt::format("The model key must be {} bytes long, not {}", kModelKeySize, key.size()));
    }
}

// Load reads DER; malformed bytes make it throw a CryptoPP::Exception, which both RSA functions
// pass on to their callers.
CryptoPP::RSA::PublicKey loadPublicKey(const std::string& publicKeyDer) {
    CryptoPP::RSA::PublicKey key;
    CryptoPP::StringSource source(publicKeyDer, true);
    key.Load(source);
    return key;
}

// What a model file holds when it holds a plain model: "a plain ONNX model",
// "plain XML (an OpenVINO model description)"; empty for anything else, such
// as a ciphertext (whose bytes are as good as random: they are neither).
std::string plainModelKind(const std::string& bytes) {
    if (holdsOnnxModel(bytes)) return "a plain ONNX model";
    if (holdsModelDescription(bytes)) return "plain XML (an OpenVINO model description)";
    return {};
}

// The command that encrypts a plain model file into the place of `path`.
std::string encryptCommand(const std::string& path) {
    // The key file is written as a shell variable reference, so the printed command names the
    // variable and never holds the key or its path.
    return fmt::format("an-model-tool encrypt --key-file \"${}\" <the plain file> {}", kModelKeyFileVariable, path);
}

}  // namespace

// The buffer is one byte longer than kMaxKeyFileSize so that a file that fills it is known to be
// too long without a second read.
CryptoPP::SecByteBlock readModelKeyFile(const std::string& keyFilePath) {
    // Opened without blocking (a FIFO would wait for a writer) and checked on
    // the open descriptor, so the checked file is the file that is read.
    FileDescriptor fd(::open(keyFilePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    // open gives -1 with errno set; errno is read at once, before anything else can change it.
    if (fd.get() < 0) {
        throw std::runtime_error(fmt::format("Model key file {} cannot be opened: {}", keyFilePath,
                                             errnoText(errno)));
    }
    struct stat st {};
    // fstat on the descriptor, not stat on the path, so the file examined cannot be swapped for
    // another between the check and the read.
    if (::fstat(fd.get(), &st) != 0) {
        throw std::runtime_error(fmt::format("Model key file {} cannot be examined: {}", keyFilePath,
                                             errnoText(errno)));
    }
    if (!S_ISREG(st.st_mode)) {
        throw std::runtime_error(fmt::format("Model key file {} is not a regular file", keyFilePath));
    }
    // Any group or other bit refuses the file: mode 0640 leaves 0040 and is refused, mode 0600
    // passes; the message shows the permission bits in octal.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        throw std::runtime_error(fmt::format(
            "Model key file {} is accessible by group or others (mode {:04o}); restrict it to its owner "
            "(mode 0600)",
            keyFilePath, static_cast<unsigned>(st.st_mode & 07777)));
    }

    // The text is read into wiped memory: it is the key itself.
    CryptoPP::SecByteBlock text(kMaxKeyFileSize + 1);
    std::size_t length = 0;
    // Reads until end of file or until the buffer is full; a read interrupted by a signal (EINTR)
    // is retried rather than counted as a failure.
    while (length < text.size()) {
        const ssize_t got = ::read(fd.get(), text.data() + length, text.size() - length);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(fmt::format("Model key file {} cannot be read: {}", keyFilePath,
                                                 errnoText(errno)));
        }
        if (got == 0) break;
        length += static_cast<std::size_t>(got);
    }

    const std::string malformed = fmt::format(
        "Model key file {} does not hold a model key: {} hexadecimal digits are expected, optionally "
        "followed by white space",
        keyFilePath, 2 * kModelKeySize);
    // A 4097-byte read means the file holds more than 4096 bytes; fewer than 64 bytes cannot hold
    // the 32-byte key as hex digits.
    if (length > kMaxKeyFileSize || length < 2 * kModelKeySize) {
        throw std::runtime_error(malformed);
    }
    CryptoPP::SecByteBlock key(kModelKeySize);
    // The first 64 characters become the key two digits a byte: text "00ff..." gives key[0] = 0
    // and key[1] = 255.
    for (std::size_t i = 0; i < kModelKeySize; ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            throw std::runtime_error(malformed);
        }
        key[i] = static_cast<CryptoPP::byte>(high * 16 + low);
    }
    // After the digits only white space may follow, so a key file ending in a newline is accepted
    // and a 65th hex digit is refused.
    for (std::size_t i = 2 * kModelKeySize; i < length; ++i) {
        if (!isBlank(text[i])) {
            throw std::runtime_error(malformed);
        }
    }
    return key;
}

CryptoPP::SecByteBlock modelKey() {
    // Read on every call rather than cached; an unset or empty variable is refused with the same
    // message.
    const char* keyFile = std::getenv(kModelKeyFileVariable);
    if (keyFile == nullptr || *keyFile == '\0') {
        throw std::runtime_error(fmt::format(
            "The model key is not configured: set {} to the path of the model key file", kModelKeyFileVariable));
    }
    try {
        return readModelKeyFile(keyFile);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(
            fmt::format("Cannot read the model key from the file named by {}: {}", kModelKeyFileVariable, e.what()));
    }
}

// Walks the top-level protobuf fields of an ONNX ModelProto; a known field with the wrong wire
// type makes the visitor return false, and the answer needs a well-formed walk that saw both field
// 1 (ir_version) and field 7 (graph).
bool holdsOnnxModel(const std::string& bytes) {
    using an::common::ProtoField;
    using an::common::WireType;
    bool irVersion = false;
    bool graph = false;
    const bool wellFormed = an::common::forEachProtoField(bytes, [&](const ProtoField& field) {
        switch (field.number) {
            case 1:  // ir_version
            case 5:  // model_version
                if (field.type != WireType::Varint) return false;
                break;
            case 2:   // producer_name
            case 3:   // producer_version
            case 4:   // domain
            case 6:   // doc_string
            case 7:   // graph
            case 8:   // opset_import
            case 14:  // metadata_props
            case 20:  // training_info
            case 25:  // functions
                if (field.type != WireType::LengthDelimited) return false;
                break;
            default: break;
        }
        // The flags are set only after the wire-type check, so a field 1 or 7 of the wrong type
        // never counts as present; unknown field numbers pass through the default case.
        irVersion = irVersion || field.number == 1;
        graph = graph || field.number == 7;
        return true;
    });
    return wellFormed && irVersion && graph;
}

bool holdsModelDescription(const std::string& bytes) {
    // rfind with position 0 only tests whether the bytes start with the three-byte byte order
    // mark, which is then skipped.
    std::size_t pos = bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;  // a UTF-8 byte order mark
    while (pos < bytes.size() && isBlank(static_cast<unsigned char>(bytes[pos]))) ++pos;
    // pos never passes bytes.size(), so compare does not throw; a text that ends early simply
    // fails both comparisons.
    return bytes.compare(pos, 5, "<?xml") == 0 || bytes.compare(pos, 4, "<net") == 0;
}

// Joining as path elements inserts separators and generic_string uses '/': ("models", "onnx",
// "face", ".onnx.enc") gives "models/onnx/face.onnx.enc".
std::string modelFilePath(const std::string& networksFolderPath, const std::string& subfolder,
                          const std::string& networkName, const std::string& suffix) {
    const std::filesystem::path joined =
        std::filesystem::path(networksFolderPath) / subfolder / networkName;
    return joined.generic_string() + suffix;
}

std::string loadModelFile(const std::string& path) {
    // The lock is held across the file read and decryption, so two threads loading the same path
    // decrypt it once and the second finds the entry.
    std::lock_guard<std::mutex> lock(modelCacheMutex());
    auto& cache = modelCache();
    if (auto found = cache.find(path); found != cache.end()) {
        // Returns a copy of the cached string, so callers may change their result without touching
        // the cache.
        return found->second;
    }
    if (!fileExists(path)) {
        throw std::runtime_error(fmt::format("Fail to find files for: {}", path));
    }
    std::string contents = decodeFile(std::filesystem::path(path));
    // Only a successful decodeFile reaches emplace; any exception above leaves the cache
    // unchanged.
    return cache.emplace(path, std::move(contents)).first->second;
}

std::string decodeFile(const std::filesystem::path& path) {
    QBenchmark::BenchmarkScope scope("check_size");
    // By the path's status: nothing is opened yet, so a FIFO cannot block.
    if (!std::filesystem::is_regular_file(path)) {
        throw std::runtime_error(fmt::format("Model file {} is not a regular file", path.string()));
    }
    const std::uintmax_t size = std::filesystem::file_size(path);
    // A file of exactly kMinModelFileSize bytes is refused too: the size must be strictly larger.
    if (size <= kMinModelFileSize) {
        throw std::invalid_argument(
            fmt::format("File {} read error, it might have an issue or doesn't exist", path.string()));
    }
    if (size > kMaxModelFileSize) {
        throw std::runtime_error(fmt::format("Model file {} holds {} bytes, more than the {} a model file may hold",
                                             path.string(), size, kMaxModelFileSize));
    }
    scope.nextStep("read_file");
    // read_file repeats the regular-file and size checks on the open descriptor, so a file
    // replaced after the checks above is still caught.
    const std::string text = read_file(path);

    // A plain model put where its encrypted file belongs would only fail to
    // decrypt, as if the key were wrong.
    if (const std::string plain = plainModelKind(text); !plain.empty()) {
        throw std::runtime_error(
            fmt::format("Model file {} is not encrypted: it holds {}. Move it aside and encrypt it into this place "
                        "with {}",
                        path.string(), plain, encryptCommand(path.string())));
    }

    scope.nextStep("decodeStr");
    const CryptoPP::SecByteBlock key = modelKey();
    // Without an integrity check in the format a wrong key is noticed only by
    // the padding check (and, about once in 256 keys, only when the contents
    // turn out not to be a model): both messages name the likely causes.
    // A plain model or description was told by its form above; weights (an
    // OpenVINO ".bin") have none, so for them a plain file is among the
    // causes too, with the command that encrypts it.
    try {
        return decodeStr(text, key);
    } catch (const CryptoPP::Exception& e) {
        // Ciphertext and IV are whole 16-byte blocks: a 10250-byte file leaves 10250 % 16 = 10, so
        // no key can decrypt it.
        if (text.size() % kModelIvSize != 0) {
            // No key decrypts it: whole blocks of ciphertext and the IV are
            // a multiple of 16 bytes long.
            throw std::runtime_error(fmt::format(
                "File {} cannot be decrypted (a plain file that is not encrypted, or a damaged one: its {} bytes are "
                "no multiple of {}): {}; a plain model file is encrypted into its place with {}",
                path.string(), text.size(), kModelIvSize, e.what(), encryptCommand(path.string())));
        }
        const std::string name = path.string();
        const std::string_view weights = kWeightsFileSuffix;
        // A path ending in kWeightsFileSuffix may be an unencrypted weights file, since weights
        // have no form that plainModelKind could recognise.
        if (name.size() >= weights.size() && name.compare(name.size() - weights.size(), weights.size(), weights) == 0) {
            throw std::runtime_error(fmt::format(
                "File {} cannot be decrypted ({}, or a plain file that is not encrypted): {}; a plain weights file is "
                "encrypted into its place with {}",
                name, kWrongKeyOrDamaged, e.what(), encryptCommand(name)));
        }
        throw std::runtime_error(
            fmt::format("File {} cannot be decrypted ({}): {}", name, kWrongKeyOrDamaged, e.what()));
    } catch (const std::out_of_range& e) {
        // decodeStr throws std::out_of_range for a text shorter than the IV, which the size check
        // above already excludes for files on disk.
        throw std::runtime_error(fmt::format("File {} cannot be decrypted ({}): {}", path.string(),
                                             kWrongKeyOrDamaged, e.what()));
    }
}

std::string read_file(const std::filesystem::path& path, std::uintmax_t maxSize) {
    return an::common::readRegularFile(path.c_str(), maxSize, [&path](an::common::ReadProblem problem, int error,
                                                                       mode_t mode) {
        using an::common::ReadProblem;
        const auto failure = [&path](const char* what, int code) {
            return std::filesystem::filesystem_error(what, path, std::error_code(code, std::generic_category()));
        };
        switch (problem) {
            case ReadProblem::Open: return failure("Cannot open file", error);
            case ReadProblem::Examine: return failure("Cannot examine file", error);
            case ReadProblem::NotRegular:
                return S_ISDIR(mode) ? failure("Cannot read file", EISDIR) : failure("Not a regular file", EINVAL);
            case ReadProblem::TooLarge: return failure("File too large", EFBIG);
            case ReadProblem::Read: break;
        }
        return failure("Cannot read file", error);
    });
}

std::string decodeStr(const std::string& text) { return decodeStr(text, modelKey()); }

std::string decodeStr(const std::string& text, const CryptoPP::SecByteBlock& key) {
    checkKeySize(key);
    // The IV is the last kModelIvSize bytes and the ciphertext everything before them: a
    // 10256-byte text gives 10240 ciphertext bytes, 640 AES blocks.
    if (text.size() < kModelIvSize) {
        throw std::out_of_range(fmt::format("Encrypted model of {} bytes is shorter than its {}-byte initialisation vector",
                                            text.size(), kModelIvSize));
    }
    const std::size_t cipherSize = text.size() - kModelIvSize;
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryption;
    decryption.SetKeyWithIV(key, key.size(), bytes(text) + cipherSize, kModelIvSize);

    std::string plain;
    plain.reserve(cipherSize);
    // StreamTransformationFilter removes PKCS#7 padding and throws a CryptoPP::Exception when the
    // last block's padding is invalid, which is how a wrong key is usually noticed; the plain text
    // is 1 to 16 bytes shorter than the ciphertext.
    CryptoPP::StringSource source(
        bytes(text), cipherSize, true,
        new CryptoPP::StreamTransformationFilter(decryption, new CryptoPP::StringSink(plain),
                                                 CryptoPP::StreamTransformationFilter::PKCS_PADDING));
    return plain;
}

std::string encodeStr(const std::string& plain) { return encodeStr(plain, modelKey()); }

std::string encodeStr(const std::string& plain, const CryptoPP::SecByteBlock& key) {
    checkKeySize(key);
    // A fresh random IV for every call, so encrypting the same contents twice gives different
    // files.
    std::array<CryptoPP::byte, kModelIvSize> iv{};
    CryptoPP::AutoSeededRandomPool rng;
    rng.GenerateBlock(iv.data(), iv.size());

    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption encryption;
    encryption.SetKeyWithIV(key, key.size(), iv.data(), iv.size());

    std::string text;
    // PKCS#7 always adds 1 to 16 bytes: a 100-byte model gives 112 bytes of ciphertext plus the
    // 16-byte IV, 128 bytes, within the reserved size.
    text.reserve(plain.size() + CryptoPP::AES::BLOCKSIZE + kModelIvSize);
    CryptoPP::StringSource source(
        bytes(plain), plain.size(), true,
        new CryptoPP::StreamTransformationFilter(encryption, new CryptoPP::StringSink(text),
                                                 CryptoPP::StreamTransformationFilter::PKCS_PADDING));
    // The IV is appended after the ciphertext, the layout decodeStr expects.
    text.append(reinterpret_cast<const char*>(iv.data()), iv.size());
    return text;
}

bool fileExists(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // Any status error, such as a folder on the path that cannot be searched, counts as not
    // existing.
    return !ec && status.type() != std::filesystem::file_type::not_found;
}

std::string rsaEncryptBase64(const std::string& publicKeyDer, const std::string& message) {
    const CryptoPP::RSA::PublicKey key = loadPublicKey(publicKeyDer);
    CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA256>>::Encryptor encryptor(key);
    CryptoPP::AutoSeededRandomPool rng;
    std::string encoded;
    // The false argument to Base64Encoder turns line breaks off, so the result is one line.
    CryptoPP::StringSource source(
        message, true,
        new CryptoPP::PK_EncryptorFilter(
            rng, encryptor, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(encoded), false)));
    return encoded;
}

bool verifyRsaPssSignature(const std::string& publicKeyDer, const std::string& message,
                           const std::string& signatureBase64) {
    const CryptoPP::RSA::PublicKey key = loadPublicKey(publicKeyDer);
    CryptoPP::RSASS<CryptoPP::PSS, CryptoPP::SHA256>::Verifier verifier(key);
    std::string signature;
    CryptoPP::StringSource source(signatureBase64, true,
                                  new CryptoPP::Base64Decoder(new CryptoPP::StringSink(signature)));
    // A decoded signature of any length but the key's modulus size is refused before verification
    // is attempted.
    if (signature.size() != verifier.SignatureLength()) {
        return false;
    }
    try {
        return verifier.VerifyMessage(bytes(message), message.size(), bytes(signature), signature.size());
    } catch (const CryptoPP::Exception&) {
        // A signature value out of the key's range is not a valid signature.
        return false;
    }
}

}  // namespace an::core
