#pragma once

// Host-given strings (ids, keys, paths, option values) in an-host's
// messages: shown escaped and shortened by the same functions that show them
// in the library's log lines, so that both give the same text. And counts
// with their nouns.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/shown_text.h"

namespace an::host {

using an::common::kShownLimit;
using an::common::shown;
using an::common::withoutControls;

// The count with its noun, plural unless the count is 1: "1 frame",
// "2 frames", "0 event images". The noun's plural is the noun and "s".
inline std::string counted(uint64_t count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Items in a sentence: "a", "a and b", "a, b and c".
inline std::string listed(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
        text += items[i];
    }
    return text;
}

}  // namespace an::host
