#pragma once

// The build's identity, compiled with the exported types. Not part of the
// interface a host compiles against.

#include <string>

#include "api/api_settings.h"

namespace an::core {

// The identifier of this build of the library: eight lower-case hexadecimal
// digits fixed when the build was configured.
std::string buildId();

// What AnalyticApi::getProviderInfo answers: provider code 0 and the build id.
an::v1::ProviderInfo providerInfo();

}  // namespace an::core
