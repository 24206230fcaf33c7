#include "tools/an-host/host_models.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "tools/an-host/host_text.h"

namespace an::host {

namespace fs = std::filesystem;

namespace {

// Where the README tells what files a run needs and how to make them.
const char* const kReadmeSection = "(README, \"Model files and the model key\")";
// Where the README converts, pads and encrypts a network's files.
const char* const kReadmeMakingSection = "(README, \"Making the files\")";
// The library refuses model files of this size or less.
constexpr std::uintmax_t kMinModelFileBytes = 10240;

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool isModelFileName(const std::string& name) {
    return endsWith(name, ".xml.enc") || endsWith(name, ".bin.enc") || endsWith(name, ".onnx.enc");
}

// The given path without a trailing separator ("nets/openvino/" is
// "nets/openvino").
fs::path withoutTrailingSeparator(const std::string& folder) {
    fs::path path = fs::path(folder).lexically_normal();
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

// The folder's own name, also when it was given as "." or "..".
std::string folderName(const fs::path& folder) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(folder, ec);
    if (ec) return folder.filename().string();
    return withoutTrailingSeparator(absolute.lexically_normal().string()).filename().string();
}

// The folder above `folder`, as a user would type it.
fs::path parentOf(const fs::path& folder) {
    const std::string name = folder.filename().string();
    if (folder.empty() || name == "." || name == "..") return (folder / "..").lexically_normal();
    const fs::path parent = folder.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// The first model file directly in `folder`, if any.
std::optional<std::string> modelFileIn(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (isModelFileName(name)) return name;
    }
    return std::nullopt;
}

// When --models names a folder that can only be one of the model subfolders
// (or a folder of model files without them), what to say about it; empty
// otherwise.
std::string misplacedFolderHint(const std::string& modelsFolder) {
    const fs::path folder = withoutTrailingSeparator(modelsFolder);
    const std::vector<std::string>& subfolders = modelSubfolders();
    std::error_code ec;
    for (const std::string& subfolder : subfolders) {
        if (fs::is_directory(folder / subfolder, ec)) return "";
    }
    const std::string name = folderName(folder);
    const bool namedLikeSubfolder = std::find(subfolders.begin(), subfolders.end(), name) != subfolders.end();
    const std::optional<std::string> modelFile = modelFileIn(folder);
    if (!namedLikeSubfolder && !modelFile) return "";

    std::string hint = "; --models names the folder that holds openvino/ and onnx/, not one of them: " +
                       shown(modelsFolder) + " holds neither";
    if (namedLikeSubfolder) {
        hint += " and is itself named " + name;
        if (modelFile) hint += " (it holds model files such as " + shown(*modelFile) + ")";
        hint += ": give the folder above it, --models " + shown(parentOf(folder).string());
    } else {
        hint += " but holds model files itself, such as " + shown(*modelFile) + ": they belong in " +
                shown((folder / "openvino").string()) + " (<name>.xml.enc and <name>.bin.enc) or " +
                shown((folder / "onnx").string()) + " (<name>.onnx.enc)";
    }
    return hint + " " + kReadmeSection;
}

// The library's message for a model file of kMinModelFileBytes or less
// ("File <path> read error, it might have an issue or doesn't exist", the
// file being there): that such files are refused, this one's size, and how
// the README pads a small network's files. Empty for any other message.
std::string smallFileHint(const std::string& libraryMessage) {
    static const std::string prefix = "File ";
    static const std::string suffix = " read error, it might have an issue or doesn't exist";
    if (libraryMessage.size() <= prefix.size() + suffix.size() ||
        libraryMessage.compare(0, prefix.size(), prefix) != 0 || !endsWith(libraryMessage, suffix)) {
        return "";
    }
    const std::string path =
        libraryMessage.substr(prefix.size(), libraryMessage.size() - prefix.size() - suffix.size());
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return "";
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size > kMinModelFileBytes) return "";
    const std::string limit = std::to_string(kMinModelFileBytes);
    std::string how;
    if (endsWith(path, ".onnx.enc")) {
        how = "make an ONNX model that small larger inside it (a longer doc_string, say) before encrypting it";
    } else {
        how = "pad the plain file to more than " + limit +
              " bytes at its end, where the runtime reads nothing, before encrypting it";
        if (endsWith(path, ".bin.enc")) how += " (zero bytes after the last weight: truncate -s '>" +
                                               std::to_string(kMinModelFileBytes + 1) + "' NAME.bin)";
        if (endsWith(path, ".xml.enc")) how += " (a comment after the root element: printf '<!--%" + limit +
                                               "s-->\\n' '' >>NAME.xml)";
    }
    return "; the library refuses model files of " + limit + " bytes or less, and " + shown(path) + " has " +
           counted(size, "byte") + ": " + how + " " + kReadmeMakingSection;
}

}  // namespace

const std::vector<std::string>& modelSubfolders() {
    static const std::vector<std::string> folders = {"onnx", "openvino"};
    return folders;
}

std::string withModelHint(const std::string& libraryMessage, const std::string& modelsFolder) {
    if (const std::string hint = smallFileHint(libraryMessage); !hint.empty()) return libraryMessage + hint;
    static const std::string missing = "Fail to find files for: ";
    if (libraryMessage.compare(0, missing.size(), missing) != 0) return libraryMessage;
    const bool openVinoFile = endsWith(libraryMessage, ".xml.enc") || endsWith(libraryMessage, ".bin.enc");
    const bool onnxFile = endsWith(libraryMessage, ".onnx.enc");
    if (!openVinoFile && !onnxFile) return libraryMessage;
    if (const std::string hint = misplacedFolderHint(modelsFolder); !hint.empty()) return libraryMessage + hint;
    if (openVinoFile) {
        return libraryMessage +
               "; this library runs the networks on OpenVINO and reads each as the pair "
               "openvino/<name>.xml.enc and openvino/<name>.bin.enc: convert the ONNX model with OpenVINO's "
               "converter (ovc MODEL.onnx --output_model <name>.xml --compress_to_fp16=False) and encrypt both "
               "files with an-model-tool encrypt " +
               kReadmeSection;
    }
    return libraryMessage +
           "; this library runs the networks on OpenCV's DNN module and reads each as onnx/<name>.onnx.enc: "
           "encrypt the ONNX model with an-model-tool encrypt " +
           kReadmeSection;
}

}  // namespace an::host
