/*
 * Tests the encrypted model-file format and its loader. encodeStr and decodeStr store AES-256-CBC
 * ciphertext followed by its 16-byte IV, which is checked against an independent Crypto++
 * encryption. The key comes from a file named by the key-file variable; that file must hold
 * exactly the key as hex, with only trailing white space, and be private to its owner, and
 * ScopedModelKey points the variable at such a file for one scope. loadModelFile checks a file's
 * type and size, decrypts it with that key and keeps the result per path, so later loads in the
 * process ignore the file, while failed loads keep nothing. Errors name the path and the likely
 * cause but never the key, and the RSA helpers are checked against a key made for the suite.
 */
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nn_test_helpers.h"
#include "src/core/nn/classifier.h"
#include "src/core/nn/model_file.h"
#include "support/log_capture.h"
#include "support/sync.h"

namespace {

namespace fs = std::filesystem;
using an::test::messageOf;
using an::test::patternKey;
using an::test::ScopedModelKey;
using an::test::TempDir;
using an::test::TestModels;
using an::test::toHex;
using ::testing::HasSubstr;
using ::testing::Not;

// Deterministic for a seed, so a failing case repeats with the same bytes.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(byte(gen));
    return s;
}

// AES-256-CBC with PKCS#7 and a chosen IV, written independently of the code
// under test: the model-file format is the ciphertext followed by the IV.
std::string encryptWithIv(const std::string& plain, const CryptoPP::SecByteBlock& key, std::uint8_t ivByte) {
    // One byte repeated over the whole IV fixes the ciphertext for a given key and text, which the
    // padding-check test relies on.
    CryptoPP::byte iv[16];
    std::fill(std::begin(iv), std::end(iv), ivByte);
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption enc;
    enc.SetKeyWithIV(key, key.size(), iv, sizeof iv);
    std::string out;
    // StreamTransformationFilter pads with PKCS#7 by default; StringSource takes ownership of the
    // filter chain and deletes it.
    CryptoPP::StringSource(plain, true, new CryptoPP::StreamTransformationFilter(enc, new CryptoPP::StringSink(out)));
    // The IV goes after the ciphertext, the layout decodeStr must read.
    return out + std::string(reinterpret_cast<const char*>(iv), sizeof iv);
}

// ---------------------------------------------------------------------------
// The file format
// ---------------------------------------------------------------------------

TEST(ModelFileFormat, RoundTripOfAnyLength) {
    const auto key = patternKey(1);
    // Sizes around the 16-byte block edge, plus a large one: 0 becomes one padding block plus the
    // IV, 32 bytes in all; both 16 and 17 become 32 plus 16 = 48.
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 4096u, 3u * 1024u * 1024u + 5u}) {
        SCOPED_TRACE(size);
        const std::string plain = randomBytes(size, static_cast<unsigned>(size));
        const std::string text = an::core::encodeStr(plain, key);
        EXPECT_EQ(text.size(), (size / 16 + 1) * 16 + 16);  // PKCS#7 always pads, then the IV
        EXPECT_EQ(an::core::decodeStr(text, key), plain);
    }
}

TEST(ModelFileFormat, ConfiguredKeyOverloadsUseTheKeyFile) {
    // Called before the overloads that take no key argument; the second check shows that what they
    // produce decodes with TestModels::get().key().
    TestModels::get();
    // The empty string is included, since it still encrypts to a full padding block.
    for (const std::string& plain : {std::string(), randomBytes(100000, 7)}) {
        EXPECT_EQ(an::core::decodeStr(an::core::encodeStr(plain)), plain);
        EXPECT_EQ(an::core::decodeStr(an::core::encodeStr(plain), TestModels::get().key()), plain);
    }
}

TEST(ModelFileFormat, IsCiphertextFollowedByTheIv) {
    const auto key = patternKey(3);
    const std::string plain = randomBytes(1000, 3);
    // The library decrypts text it did not write, so the layout is pinned by this independent
    // encryption rather than by the code under test.
    EXPECT_EQ(an::core::decodeStr(encryptWithIv(plain, key, 0x5a), key), plain);

    // A fresh IV for every encryption: the same contents never encrypt alike.
    const std::string a = an::core::encodeStr(plain, key);
    const std::string b = an::core::encodeStr(plain, key);
    // The last 16 bytes, the IV, are compared on their own, so a failure here points at a reused
    // IV.
    EXPECT_NE(a.substr(a.size() - 16), b.substr(b.size() - 16));
    EXPECT_NE(a, b);
}

TEST(ModelFileFormat, UndecryptableTextsFail) {
    const auto key = patternKey(1);
    const std::string good = encryptWithIv(randomBytes(500, 1), key, 0x11);
    // Fifteen bytes cannot even hold the IV, hence out_of_range. The next case cuts 528 bytes to
    // 527, leaving 511 bytes of ciphertext, which are not whole blocks.
    EXPECT_THROW(an::core::decodeStr(std::string(15, 'x'), key), std::out_of_range);
    EXPECT_THROW(an::core::decodeStr(good.substr(1), key), CryptoPP::Exception);  // not whole blocks
    // Fixed key, IV and contents: the padding check fails for these, every run.
    EXPECT_THROW(an::core::decodeStr(good, patternKey(0x80)), CryptoPP::Exception);
    // A 16-byte key is refused before decryption, as invalid_argument, since the format takes
    // 256-bit keys.
    EXPECT_THROW(an::core::decodeStr(good, CryptoPP::SecByteBlock(16)), std::invalid_argument);
}

TEST(ModelFileFormat, ModelFilePathJoinsElements) {
    // A trailing slash on the folder gives no double slash, and the suffix is appended to the name
    // as given.
    EXPECT_EQ(an::core::modelFilePath("/models", "onnx", "net", ".onnx.enc"), "/models/onnx/net.onnx.enc");
    EXPECT_EQ(an::core::modelFilePath("/models/", "onnx", "net", ".onnx.enc"), "/models/onnx/net.onnx.enc");
    EXPECT_EQ(an::core::modelFilePath("rel", "openvino", "net", ".xml.enc"), "rel/openvino/net.xml.enc");
}

// ---------------------------------------------------------------------------
// The key file
// ---------------------------------------------------------------------------

TEST(ModelKeyFile, AcceptsHexWithTrailingWhiteSpace) {
    const auto key = patternKey(0xa0);
    // Upper-case digits must be accepted as well as lower-case ones.
    std::string upper = toHex(key);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Trailing white space of any of these kinds is allowed, including a CRLF and two newlines.
    for (const std::string& text : {toHex(key), toHex(key) + "\n", upper + " \t\r\n", toHex(key) + "\n\n"}) {
        ScopedModelKey scoped(text);
        // modelKey reads the file that ScopedModelKey has just named.
        const auto read = an::core::modelKey();
        EXPECT_EQ(toHex(read), toHex(key));
    }
}

// One refused key file: its contents, its permission bits, and the words the error must contain.
struct BadKeyCase {
    const char* what;
    std::string text;
    mode_t mode;
    const char* reason;
};

TEST(ModelKeyFile, RefusesMalformedOrExposedFilesWithoutShowingTheKey) {
    // The key's hex, used both to build the bad files and to prove that no part of it reaches the
    // message.
    const std::string hex = toHex(patternKey(0x40));
    // The huge case shows that trailing white space is accepted only up to a limit; the mode cases
    // show that any read or write bit for group or others is refused.
    const std::vector<BadKeyCase> cases = {
        {"63 digits", hex.substr(1), 0600, "does not hold a model key"},
        {"65 digits", hex + "a", 0600, "does not hold a model key"},
        {"not hex", hex.substr(0, 63) + "g", 0600, "does not hold a model key"},
        {"leading blank", " " + hex, 0600, "does not hold a model key"},
        {"trailing text", hex + "\n#comment", 0600, "does not hold a model key"},
        {"empty", "", 0600, "does not hold a model key"},
        {"huge", hex + std::string(8192, ' '), 0600, "does not hold a model key"},
        {"group readable", hex, 0640, "accessible by group or others"},
        {"others readable", hex, 0604, "accessible by group or others"},
        {"group writable", hex, 0620, "accessible by group or others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedModelKey scoped(c.text, c.mode);
        // messageOf returns the text of what modelKey throws.
        const std::string message = messageOf([] { an::core::modelKey(); });
        EXPECT_THAT(message, HasSubstr("AN_MODEL_KEY_FILE"));
        EXPECT_THAT(message, HasSubstr(scoped.path()));
        EXPECT_THAT(message, HasSubstr(c.reason));
        // The middle 62 digits are searched, so even an echo missing its first or last digit would
        // be caught.
        EXPECT_THAT(message, Not(HasSubstr(hex.substr(1, 62))));
    }
}

TEST(ModelKeyFile, RefusesMissingAndSpecialFiles) {
    ScopedModelKey scoped("unused");
    TempDir dir;
    const std::string fifo = dir.file("key.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::pair<std::string, const char*>> cases = {
        {dir.file("absent.key"), "cannot be opened"},
        {dir.path(), "not a regular file"},
        {fifo, "not a regular file"},  // opened without waiting for a writer
    };
    // The variable is set by hand for each path, over what ScopedModelKey set.
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        ::setenv(an::core::kModelKeyFileVariable, path.c_str(), 1);
        const std::string message = messageOf([] { an::core::modelKey(); });
        EXPECT_THAT(message, HasSubstr("AN_MODEL_KEY_FILE"));
        EXPECT_THAT(message, HasSubstr(reason));
    }
    ::unsetenv(an::core::kModelKeyFileVariable);
    // With the variable unset, the message tells the user to set it.
    EXPECT_THAT(messageOf([] { an::core::modelKey(); }), HasSubstr("set AN_MODEL_KEY_FILE"));
}

// ---------------------------------------------------------------------------
// Loading through the cache
// ---------------------------------------------------------------------------

class LoadModelFile : public ::testing::Test {
protected:
    // Writes the bytes as given, encrypted or not, into the fixture's folder and returns the path.
    std::string writeModel(const std::string& name, const std::string& bytes) {
        const std::string path = dir_.file(name);
        an::test::writeFileBytes(path, bytes);
        return path;
    }

    // Declared before scopedKey_, which is built from it: members initialise in declaration order.
    const CryptoPP::SecByteBlock key_ = patternKey(0x21);
    // Points the key-file variable at a file holding key_ for each test of the fixture.
    ScopedModelKey scopedKey_{key_};
    TempDir dir_;
};

TEST_F(LoadModelFile, MissingFileNamesThePath) {
    const std::string path = dir_.file("absent.onnx.enc");
    // The exact text is checked here, and the type below: a missing file is a runtime_error.
    EXPECT_EQ(messageOf([&] { an::core::loadModelFile(path); }), "Fail to find files for: " + path);
    EXPECT_THROW(an::core::loadModelFile(path), std::runtime_error);
}

TEST_F(LoadModelFile, SizeLimitIsExclusive) {
    const std::string small = writeModel("small.onnx.enc", std::string(10240, 'x'));
    // 10240 bytes is below the allowed size, refused as invalid_argument with a generic read-error
    // message.
    EXPECT_THROW(an::core::loadModelFile(small), std::invalid_argument);
    EXPECT_EQ(messageOf([&] { an::core::loadModelFile(small); }),
              "File " + small + " read error, it might have an issue or doesn't exist");

    // One byte more passes the size check and then fails to decrypt (10225
    // bytes of ciphertext are not whole blocks), with the path in the error.
    const std::string odd = writeModel("odd.onnx.enc", std::string(10241, 'x'));
    EXPECT_THAT(messageOf([&] { an::core::loadModelFile(odd); }), HasSubstr(odd));
}

// Files that are no model are refused by their status and size before they
// are read: a FIFO does not block, and a huge (here sparse) file does not
// exhaust memory.
TEST_F(LoadModelFile, SpecialAndHugeFilesAreRefusedNamingThem) {
    const std::string fifo = dir_.file("fifo.onnx.enc");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = writeModel("huge.onnx.enc", "");
    // truncate makes the file one byte longer than kMaxModelFileSize without writing data; the
    // expected message shows that bound as 1073741824.
    ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(an::core::kMaxModelFileSize + 1)), 0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {fifo, "is not a regular file"},
        {huge, "holds 1073741825 bytes, more than the 1073741824 a model file may hold"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        const std::string message = messageOf([&] { an::core::loadModelFile(path); });
        EXPECT_THAT(message, HasSubstr(path));
        EXPECT_THAT(message, HasSubstr(reason));
    }
    // read_file holds any file to its limit, on the open descriptor.
    EXPECT_THROW(an::core::read_file(fifo), fs::filesystem_error);
    // The limit is inclusive: 11 bytes over a limit of 10 throw, while exactly 10 are read.
    EXPECT_THROW(an::core::read_file(writeModel("eleven", std::string(11, 'x')), 10), fs::filesystem_error);
    EXPECT_EQ(an::core::read_file(writeModel("ten", std::string(10, 'x')), 10), std::string(10, 'x'));
}

TEST_F(LoadModelFile, WrongKeyOrDamagedFileFailsNamingThePath) {
    const std::string plain = randomBytes(20000, 5);
    const std::string wrongKey = writeModel("wrong_key.onnx.enc", encryptWithIv(plain, patternKey(0x90), 0x33));
    std::string truncated = encryptWithIv(plain, key_, 0x33);
    // erase(size - 32, 16) drops the last ciphertext block but keeps the IV, so the length stays a
    // multiple of 16 and the failure comes from decryption, not from the length.
    truncated.erase(truncated.size() - 32, 16);  // the last ciphertext block is lost
    const std::string damaged = writeModel("damaged.onnx.enc", truncated);

    for (const auto& path : {wrongKey, damaged}) {
        SCOPED_TRACE(path);
        const std::string message = messageOf([&] { an::core::loadModelFile(path); });
        EXPECT_THAT(message, HasSubstr(path));
        EXPECT_THAT(message, HasSubstr("cannot be decrypted"));
        // Neither error shows the key in hex.
        EXPECT_THAT(message, Not(HasSubstr(toHex(key_))));
    }

    // A failed load caches nothing: the same path loads once the file is right.
    writeModel("wrong_key.onnx.enc", encryptWithIv(plain, key_, 0x33));
    // wrongKey is the path just rewritten under the right key.
    EXPECT_EQ(an::core::loadModelFile(wrongKey), plain);
}

// A plain model where its encrypted file belongs is said to be one, with the
// way to encrypt it, for every backend's files (an ONNX model; the XML
// description of an OpenVINO model, also after a byte order mark or blank
// lines); a file of a length no encrypted file has cannot be blamed on the
// key. Encrypted, the same contents load.
TEST_F(LoadModelFile, PlainModelsAreSaidNotToBeEncrypted) {
    const std::string onnx = an::test::readFileBytes(TestModels::plainModelPath(TestModels::kPerson));
    // The ONNX test model is longer than the minimum size, so it reaches the plain-model check
    // rather than the size check.
    ASSERT_GT(onnx.size(), an::core::kMinModelFileSize);
    // 12000 spaces make the XML texts long enough to pass the size check as well.
    const std::string layers(12000, ' ');
    const std::string xml = "<?xml version=\"1.0\"?>\n<net name=\"model\" version=\"11\">" + layers + "</net>\n";
    const struct {
        const char* name;
        std::string contents;
        const char* message;  // after "Model file <path> "
    } cases[] = {
        {"person.onnx.enc", onnx, "is not encrypted: it holds a plain ONNX model. Move it aside and encrypt it"},
        {"model.xml.enc", xml, "is not encrypted: it holds plain XML (an OpenVINO model description)"},
        {"bom.xml.enc", "\xEF\xBB\xBF\n\n  " + xml, "is not encrypted: it holds plain XML"},
        {"bare.xml.enc", "<net name=\"m\">" + layers + "</net>", "is not encrypted: it holds plain XML"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeModel(c.name, c.contents);
        const std::string message = messageOf([&] { an::core::loadModelFile(path); });
        // Each message names the path and the kind of plain file, then gives the an-model-tool
        // command with the path as its output.
        EXPECT_THAT(message, HasSubstr("Model file " + path + " " + c.message));
        EXPECT_THAT(message,
                    HasSubstr("an-model-tool encrypt --key-file \"$AN_MODEL_KEY_FILE\" <the plain file> " + path));
        // A file known by its form to be plain does not blame the key.
        EXPECT_THAT(message, Not(HasSubstr("wrong model key")));
        // Encrypted, it loads as it is.
        const std::string encrypted = writeModel(std::string("enc-") + c.name, an::core::encodeStr(c.contents, key_));
        // The same bytes encrypted under key_ load back unchanged, so the refusal came from the
        // contents, not from the name.
        EXPECT_EQ(an::core::loadModelFile(encrypted), c.contents);
    }

    // Weights (an OpenVINO .bin) have no form to know them by: a plain file
    // is among the causes named, with the command that encrypts it, and the
    // only one beside damage when the length is no multiple of 16 (whatever
    // the file). The other files were told by their form, so a key is blamed.
    const std::string odd = writeModel("weights.bin.enc", randomBytes(20001, 3));
    // 20000 is a multiple of 16 and 20001 is not; random bytes have no form to recognise, so only
    // the length and the file kind decide which causes are named.
    const std::string even = writeModel("weights16.bin.enc", randomBytes(20000, 3));
    const std::string onnxOdd = writeModel("odd.onnx.enc", randomBytes(20001, 3));
    const std::string onnxEven = writeModel("even.onnx.enc", randomBytes(20000, 3));
    const std::string command = "an-model-tool encrypt --key-file \"$AN_MODEL_KEY_FILE\" <the plain file> ";
    const struct {
        std::string path;
        std::string causes;
        bool encryptCommand;
    } undecryptable[] = {
        {odd, "(a plain file that is not encrypted, or a damaged one: its 20001 bytes are no multiple of 16): ", true},
        {onnxOdd, "(a plain file that is not encrypted, or a damaged one: its 20001 bytes are no multiple of 16): ",
         true},
        {even, "(wrong model key or damaged file, or a plain file that is not encrypted): ", true},
        {onnxEven, "(wrong model key or damaged file): ", false},
    };
    // Both .bin files get the encrypt command; the .onnx file of whole blocks does not, since a
    // plain ONNX file would have been recognised by its form.
    for (const auto& c : undecryptable) {
        SCOPED_TRACE(c.path);
        const std::string message = messageOf([&] { an::core::loadModelFile(c.path); });
        EXPECT_THAT(message, HasSubstr("File " + c.path + " cannot be decrypted " + c.causes));
        if (c.encryptCommand) {
            EXPECT_THAT(message, HasSubstr(" is encrypted into its place with " + command + c.path));
        } else {
            EXPECT_THAT(message, Not(HasSubstr("an-model-tool")));
        }
    }
}

TEST_F(LoadModelFile, FileIsReadOncePerProcess) {
    const std::string plain = randomBytes(12000, 9);
    const std::string path = writeModel("cached.onnx.enc", an::core::encodeStr(plain, key_));
    // The first load reads and decrypts the file; the checks below show the result is kept under
    // the path.
    EXPECT_EQ(an::core::loadModelFile(path), plain);

    // Neither a deleted nor a replaced file changes what the path gives.
    fs::remove(path);
    EXPECT_EQ(an::core::loadModelFile(path), plain);
    writeModel("cached.onnx.enc", an::core::encodeStr(randomBytes(12000, 10), key_));
    // The replacement holds other bytes under the same key, yet the first contents are still
    // returned.
    EXPECT_EQ(an::core::loadModelFile(path), plain);
}

TEST_F(LoadModelFile, ConcurrentLoadsGetTheSameContents) {
    const std::string plain = randomBytes(200000, 11);
    const std::string path = writeModel("shared.onnx.enc", an::core::encodeStr(plain, key_));
    // Four threads are released together by the Barrier so their loads overlap, and each must get
    // the full contents.
    constexpr int kThreads = 4;
    std::vector<std::string> got(kThreads);
    an::test::Barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arriveAndWait();
            got[i] = an::core::loadModelFile(path);
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, plain);
}

TEST_F(LoadModelFile, MissingKeyNamesTheVariable) {
    const std::string path = writeModel("nokey.onnx.enc", an::core::encodeStr(randomBytes(11000, 2), key_));
    ::unsetenv(an::core::kModelKeyFileVariable);
    const std::string message = messageOf([&] { an::core::loadModelFile(path); });
    EXPECT_THAT(message, HasSubstr("AN_MODEL_KEY_FILE"));
    // Nothing was cached: with the key back the file loads.
    ::setenv(an::core::kModelKeyFileVariable, scopedKey_.path().c_str(), 1);
    EXPECT_NO_THROW(an::core::loadModelFile(path));
}

TEST_F(LoadModelFile, ReadFileAndFileExists) {
    const std::string path = writeModel("plain.bin", "abc");
    EXPECT_EQ(an::core::read_file(path), "abc");
    EXPECT_TRUE(an::core::fileExists(path));
    // fileExists is true for a folder as well as a file, and false for a path below a regular
    // file.
    EXPECT_TRUE(an::core::fileExists(dir_.path()));
    EXPECT_FALSE(an::core::fileExists(dir_.file("absent")));
    EXPECT_FALSE(an::core::fileExists(path + "/below_a_file"));

    try {
        an::core::read_file(dir_.file("absent"));
        ADD_FAILURE() << "no exception";
    } catch (const fs::filesystem_error& e) {
        // The error carries ENOENT and the path that was asked for.
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::no_such_file_or_directory));
        EXPECT_EQ(e.path1(), dir_.file("absent"));
    }
    // A folder opens but cannot be read: an error, not an empty model.
    EXPECT_THROW(an::core::read_file(dir_.path()), fs::filesystem_error);
}

// ---------------------------------------------------------------------------
// The key never shows in a log line
// ---------------------------------------------------------------------------

TEST(ModelKeySecrecy, KeyNeverAppearsInTheLog) {
    auto& models = TestModels::get();
    // The key is also searched for in upper-case hex and, below, as raw bytes, so no spelling of
    // it may appear.
    std::string upper = models.keyHex();
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    an::test::LogCapture capture;
    {
        an::core::CarClassifier car(
            an::core::makeNetworkSettings(models.networksFolder(), TestModels::kVehicleType, 128, 128));
        std::vector<float> probabilities;
        // A successful open and classify, so that the success line is logged and checked below.
        car.classify(cv::Mat(40, 40, CV_8UC3, cv::Scalar(0, 0, 100)), probabilities, true);
    }
    {
        // Failing loads: a missing file, a wrong key, a key file left open.
        TempDir dir;
        // A network whose file does not exist.
        EXPECT_ANY_THROW(an::core::CarClassifier(an::core::makeNetworkSettings(dir.path(), "absent", 128, 128)));
        const std::string path = models.writeModel(dir.path(), TestModels::kPerson);
        // A wrong key for the model that TestModels wrote.
        ScopedModelKey wrong(patternKey(0x55));
        EXPECT_ANY_THROW(an::core::Classifier(an::core::makeNetworkSettings(dir.path(), TestModels::kPerson, 64, 64),
                                              0.5f, 1));
        // The right key, in a file readable by group and others, which the key reader refuses.
        ScopedModelKey exposed(models.keyHex(), 0644);
        EXPECT_ANY_THROW(an::core::Classifier(an::core::makeNetworkSettings(dir.path(), TestModels::kPerson, 64, 64),
                                              0.5f, 1));
    }
    const std::string log = capture.text();
    EXPECT_THAT(log, HasSubstr("Successfully Opened Network vehicle_type_analytics_2025_04_11"));
    EXPECT_THAT(log, Not(HasSubstr(models.keyHex())));
    EXPECT_THAT(log, Not(HasSubstr(upper)));
    // The key's raw bytes as a string, to search the log for the binary form.
    const std::string raw(reinterpret_cast<const char*>(models.key().data()), models.key().size());
    EXPECT_THAT(log, Not(HasSubstr(raw)));
}

// ---------------------------------------------------------------------------
// RSA operations
// ---------------------------------------------------------------------------

class RsaUtility : public ::testing::Test {
protected:
    // A 2048-bit RSA key is generated only once for the whole suite and kept in static pointers;
    // TearDownTestSuite frees both.
    static void SetUpTestSuite() {
        CryptoPP::AutoSeededRandomPool rng;
        privateKey_ = new CryptoPP::RSA::PrivateKey();
        privateKey_->GenerateRandomWithKeySize(rng, 2048);
        CryptoPP::RSA::PublicKey publicKey(*privateKey_);
        publicDer_ = new std::string();
        CryptoPP::StringSink sink(*publicDer_);
        // The public key is saved in DER form, which is what the library's RSA functions are
        // given.
        publicKey.Save(sink);
    }
    static void TearDownTestSuite() {
        delete privateKey_;
        delete publicDer_;
    }

    template <class Signer>
    static std::string signBase64(const std::string& message) {
        CryptoPP::AutoSeededRandomPool rng;
        Signer signer(*privateKey_);
        std::string out;
        CryptoPP::StringSource(message, true,
                               new CryptoPP::SignerFilter(rng, signer,
                                                          new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false)));
        return out;
    }

    static CryptoPP::RSA::PrivateKey* privateKey_;
    static std::string* publicDer_;
};

CryptoPP::RSA::PrivateKey* RsaUtility::privateKey_ = nullptr;
std::string* RsaUtility::publicDer_ = nullptr;

TEST_F(RsaUtility, OaepSha256CiphertextOpensWithThePrivateKey) {
    const std::string message = "model licence 42";
    const std::string encoded = an::core::rsaEncryptBase64(*publicDer_, message);
    // The result must be a single line of Base64.
    EXPECT_EQ(encoded.find('\n'), std::string::npos);

    std::string cipher;
    CryptoPP::StringSource(encoded, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(cipher)));
    CryptoPP::AutoSeededRandomPool rng;
    // Decryption with OAEP over SHA-256 succeeding shows the library used that padding.
    CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA256>>::Decryptor decryptor(*privateKey_);
    std::string plain;
    CryptoPP::StringSource(cipher, true,
                           new CryptoPP::PK_DecryptorFilter(rng, decryptor, new CryptoPP::StringSink(plain)));
    EXPECT_EQ(plain, message);
    EXPECT_NE(an::core::rsaEncryptBase64(*publicDer_, message), encoded);  // randomised padding
}

TEST_F(RsaUtility, PssVerificationAcceptsOnlySha256Signatures) {
    using Sha256Signer = CryptoPP::RSASS<CryptoPP::PSS, CryptoPP::SHA256>::Signer;
    using Sha1Signer = CryptoPP::RSASS<CryptoPP::PSS, CryptoPP::SHA1>::Signer;
    const std::string message = "signed text";
    const std::string signature = signBase64<Sha256Signer>(message);
    EXPECT_TRUE(an::core::verifyRsaPssSignature(*publicDer_, message, signature));
    EXPECT_FALSE(an::core::verifyRsaPssSignature(*publicDer_, message + ".", signature));
    // A PSS signature made with SHA-1 over the same message is refused.
    EXPECT_FALSE(an::core::verifyRsaPssSignature(*publicDer_, message, signBase64<Sha1Signer>(message)));
    // Base64 text that is no signature returns false rather than throwing.
    EXPECT_FALSE(an::core::verifyRsaPssSignature(*publicDer_, message, "bm90IGEgc2lnbmF0dXJl"));
    std::string flipped = signature;
    // One Base64 character of the signature is changed.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(an::core::verifyRsaPssSignature(*publicDer_, message, flipped));
    // A public key that cannot be parsed throws instead of returning false.
    EXPECT_THROW(an::core::verifyRsaPssSignature("not a key", message, signature), CryptoPP::Exception);
}

}  // namespace
