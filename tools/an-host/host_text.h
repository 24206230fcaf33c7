#pragma once

// Host-given strings (ids, keys, paths, option values) in an-host's
// messages: shown escaped and shortened by the same functions that show them
// in the library's log lines, so that both give the same text.

#include "common/shown_text.h"

namespace an::host {

using an::common::kShownLimit;
using an::common::shown;
using an::common::withoutControls;

}  // namespace an::host
