#pragma once

// What an-host knows of the networks folder (--models): the subfolders the
// library reads its encrypted model files from, and what to tell a user
// whose folder lacks one.

#include <string>
#include <vector>

namespace an::host {

// The subfolders of a networks folder that hold model files: onnx/ (OpenCV's
// DNN module: <name>.onnx.enc) and openvino/ (OpenVINO: <name>.xml.enc and
// <name>.bin.enc).
const std::vector<std::string>& modelSubfolders();

// The library's message for a network that could not be opened, followed,
// when it names a model file that is missing, by what to bring and how to
// make it, and when it names one of 10240 bytes or less (which the library
// refuses as a read error), by that rule, the file's size and how to pad it;
// otherwise the message as it is. `modelsFolder` is the folder given as
// --models: when it holds neither subfolder but is named like one of them or
// holds model files itself, the hint says that --models names the folder
// above them, and which one that is here.
std::string withModelHint(const std::string& libraryMessage, const std::string& modelsFolder);

}  // namespace an::host
