#pragma once

// Exported records under the names the library's own code (an::core) gives
// them. Not part of the interface a host compiles against.

#include "api/detection.h"

namespace an::core {

using an::v1::Detection;
using an::v1::ObjectClass;
using an::v1::toInt;

}  // namespace an::core
