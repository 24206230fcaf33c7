#pragma once

// Host-given strings (ids, keys, paths, option values) in an-host's
// messages: shown escaped, so that a NUL does not cut a message short and no
// control character (ESC, CR, a newline) reaches the terminal, and shortened
// when very long.

#include <cstddef>
#include <string>

namespace an::host {

// Texts longer than this many bytes are shortened by shown().
inline constexpr std::size_t kShownLimit = 256;

// The text in double quotes with backslash escapes: \" and \\, \n, \r, \t,
// \xNN for any other control byte (C0, DEL) and for bytes that are not
// UTF-8, \u00NN for the C1 control characters. Valid UTF-8 stays as it is.
// A text longer than kShownLimit bytes keeps its first and last characters
// around "..." and is followed by its length: "abc...xyz" (1000 bytes).
std::string shown(const std::string& text);

// Control characters and bytes that are not UTF-8 escaped as by shown(),
// everything else (quotes and backslashes too) left as it is, nothing
// shortened: for whole messages, such as the library's exception texts.
std::string withoutControls(const std::string& text);

}  // namespace an::host
