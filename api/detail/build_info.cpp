/*
 * Returns the build id compiled in from an_build_id.h and wraps it with provider code 0.
 */
#include "api/detail/build_info.h"

#include "an_build_id.h"

namespace an::core {

std::string buildId() { return AN_BUILD_ID; }

an::v1::ProviderInfo providerInfo() {
    an::v1::ProviderInfo info;
    info.providerCode = 0;
    info.buildId = buildId();
    return info;
}

}  // namespace an::core
