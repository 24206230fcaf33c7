#pragma once

// Encrypted model files and the process-wide cache of their decrypted
// contents.
//
// A model file is the AES-256-CBC ciphertext of the PKCS#7-padded model
// followed by the 16-byte initialisation vector, and is larger than 10240
// bytes. The 32-byte key is configuration, not code: it is read from the file
// named by the environment variable AN_MODEL_KEY_FILE (64 hexadecimal digits,
// optionally followed by white space; the file must be a regular file that
// neither group nor others can access). The key is never logged and never
// part of an error text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <cryptopp/secblock.h>

namespace an::core {

// Environment variable that names the key file.
inline constexpr const char* kModelKeyFileVariable = "AN_MODEL_KEY_FILE";
// Size of the key in bytes (AES-256).
inline constexpr std::size_t kModelKeySize = 32;
// Size of the initialisation vector appended to every model file.
inline constexpr std::size_t kModelIvSize = 16;
// A model file must be larger than this many bytes.
inline constexpr std::uintmax_t kMinModelFileSize = 10240;
// ... and may hold at most this many (1 GiB): a larger file is refused before
// it is read, instead of exhausting memory (it is read, decrypted and cached).
inline constexpr std::uintmax_t kMaxModelFileSize = std::uintmax_t{1} << 30;

// Reads and checks a key file: a regular file without any access for group or
// others, holding 64 hexadecimal digits and optional trailing white space.
// Throws std::runtime_error naming the file (never its contents).
CryptoPP::SecByteBlock readModelKeyFile(const std::string& keyFilePath);

// The key named by AN_MODEL_KEY_FILE, read on every call (so that the key is
// kept in memory only while a file is encrypted or decrypted). Throws
// std::runtime_error naming the variable when it is unset or its file is
// missing, not private or malformed.
CryptoPP::SecByteBlock modelKey();

// Path of a model file: folder, subfolder and model name joined as path
// elements, in generic form, followed by the suffix (such as ".onnx.enc").
std::string modelFilePath(const std::string& networksFolderPath, const std::string& subfolder,
                          const std::string& networkName, const std::string& suffix);

// The decrypted contents of the model file at the path. Every file is read and
// decrypted once per process: later calls for the same path text copy the
// cached contents. One process-wide lock serialises all calls, across the file
// read and the decryption. A failed load leaves the cache unchanged.
// Throws std::runtime_error "Fail to find files for: <path>" when the file is
// missing, and the errors of decodeFile otherwise.
std::string loadModelFile(const std::string& path);

// Reads and decrypts one model file. Throws std::invalid_argument
// "File <path> read error, it might have an issue or doesn't exist" for a file
// of 10240 bytes or less, and std::runtime_error naming the path when it is
// not a regular file, is larger than kMaxModelFileSize, holds a plain model
// (an ONNX model, an OpenVINO XML description: saying so and how to encrypt
// it), or cannot be read or decrypted (wrong key, damaged or truncated file;
// for weights, kWeightsFileSuffix, which have no form to know a plain file
// by, also a plain file that is not encrypted, with the command that
// encrypts it; a length no encrypted file has is said to be one of a file
// that is not encrypted or is damaged, with that command).
std::string decodeFile(const std::filesystem::path& path);

// True when the bytes are an ONNX model as far as its outermost structure
// goes: a protobuf ModelProto whose fields end exactly at the end of the
// bytes, that holds the IR version and a graph, and whose other known fields
// have their wire types (fields of a newer format are passed over). The
// contents that a wrong key or a damaged file decrypt to, and a ciphertext,
// fail this with near certainty.
bool holdsOnnxModel(const std::string& bytes);

// True when the bytes are an XML document as OpenVINO writes its model
// descriptions: after white space (and a UTF-8 byte order mark) an XML
// declaration or the description's root element. Weights, a ciphertext and
// what a wrong key decrypts to are not, with near certainty.
bool holdsModelDescription(const std::string& bytes);

// Ending of an OpenVINO model's weights file, which holds no form that a
// plain file could be told by.
inline constexpr const char* kWeightsFileSuffix = ".bin.enc";

// What an undecryptable file, or decrypted contents that are no model, most
// likely mean; the messages say it in brackets.
inline constexpr const char* kWrongKeyOrDamaged = "wrong model key or damaged file";

// All bytes of a regular file of at most maxSize bytes. The file is opened
// without blocking (a FIFO would wait for a writer) and checked on the open
// descriptor. Throws std::filesystem::filesystem_error when the file is
// missing, is not a regular file (a folder, a FIFO, a device), is larger than
// maxSize, or cannot be opened or read to the end.
std::string read_file(const std::filesystem::path& path, std::uintmax_t maxSize = kMaxModelFileSize);

// Decrypts the contents of a model file (ciphertext followed by the IV) with
// the configured key, or with the given one. Throws std::out_of_range for a
// text shorter than the IV and CryptoPP::Exception for a ciphertext that does
// not decrypt (length not a multiple of 16, wrong key, damaged data).
std::string decodeStr(const std::string& text);
std::string decodeStr(const std::string& text, const CryptoPP::SecByteBlock& key);

// Encrypts plain contents into the model-file format with a fresh random IV,
// under the configured key or the given one.
std::string encodeStr(const std::string& plain);
std::string encodeStr(const std::string& plain, const CryptoPP::SecByteBlock& key);

// True when the path's status reports neither an error nor a missing file.
bool fileExists(const std::string& path);

// RSA operations of the cryptographic utility. Public keys are given as DER
// bytes of an X.509 SubjectPublicKeyInfo.
//
// Encrypts a short message with RSAES-OAEP (SHA-256) under the public key;
// returns the ciphertext in Base64 (no line breaks).
std::string rsaEncryptBase64(const std::string& publicKeyDer, const std::string& message);
// True when the Base64 signature is a valid RSASSA-PSS (SHA-256) signature of
// the message under the public key. A malformed key throws
// CryptoPP::Exception; a malformed signature gives false.
bool verifyRsaPssSignature(const std::string& publicKeyDer, const std::string& message,
                           const std::string& signatureBase64);

}  // namespace an::core
