#pragma once

// Strings a host gives (stream, analytic, lane and zone ids, option values,
// paths) in messages and log lines: shown escaped, so that a NUL does not cut
// a line short and no control character (ESC, BEL, CR, a newline) reaches a
// terminal or a log file as it is, and shortened when very long.
//
// Header-only and free of the library's types: the library's log lines and
// the host program an-host, which links nothing of the library but its
// exported interface, show host-given strings through these same functions.

#include <cstddef>
#include <cstdint>
#include <string>

namespace an::common {

// Texts longer than this many bytes are shortened by shown().
inline constexpr std::size_t kShownLimit = 256;

namespace shown_detail {

// Bytes kept at the start and at the end of a shortened text.
inline constexpr std::size_t kHead = 160;
inline constexpr std::size_t kTail = 64;

inline void appendHex(const char* prefix, unsigned value, std::string& out) {
    static const char digits[] = "0123456789abcdef";
    out += prefix;
    out += digits[(value >> 4) & 15];
    out += digits[value & 15];
}

// Length of the UTF-8 sequence at text[i] (1 to 4), or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF
// included).
inline std::size_t utf8Length(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    uint32_t value = 0;
    if (lead < 0x80) return 1;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        value = (value << 6) | (byte(i + k) & 0x3f);
    }
    const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    if (overlong || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff) return 0;
    return length;
}

// Escapes text[from, to) onto out; quotes and backslashes too when asked.
// Both ends are expected on character boundaries.
inline void escapeRange(const std::string& text, std::size_t from, std::size_t to, bool quoting, std::string& out) {
    std::size_t i = from;
    while (i < to) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t length = utf8Length(text, i);
        if (length == 0) {
            appendHex("\\x", c, out);
            ++i;
            continue;
        }
        if (length > 1) {
            // C1 controls (U+0080 to U+009F) act on terminals like ESC does.
            if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
                appendHex("\\u00", static_cast<unsigned char>(text[i + 1]), out);
            } else {
                out.append(text, i, length);
            }
            i += length;
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '"': out += quoting ? "\\\"" : "\""; break;
            case '\\': out += quoting ? "\\\\" : "\\"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    appendHex("\\x", c, out);
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
}

// The start of the character that holds byte i (moving back over
// continuation bytes, at most three).
inline std::size_t characterStart(const std::string& text, std::size_t i) {
    for (int k = 0; k < 3 && i > 0 && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80; ++k) --i;
    return i;
}

}  // namespace shown_detail

// The text in double quotes with backslash escapes: \" and \\, \n, \r, \t,
// \xNN for any other control byte (C0, DEL) and for bytes that are not
// UTF-8, \u00NN for the C1 control characters. Valid UTF-8 stays as it is.
// A text longer than kShownLimit bytes keeps its first and last characters
// around "..." and is followed by its length: "abc...xyz" (1000 bytes).
inline std::string shown(const std::string& text) {
    using namespace shown_detail;
    std::string out = "\"";
    if (text.size() <= kShownLimit) {
        escapeRange(text, 0, text.size(), true, out);
        return out + "\"";
    }
    const std::size_t headEnd = characterStart(text, kHead);
    const std::size_t tailStart = characterStart(text, text.size() - kTail);
    escapeRange(text, 0, headEnd, true, out);
    out += "...";
    escapeRange(text, tailStart, text.size(), true, out);
    return out + "\" (" + std::to_string(text.size()) + " bytes)";
}

// Control characters and bytes that are not UTF-8 escaped as by shown(),
// everything else (quotes and backslashes too) left as it is, nothing
// shortened: for whole messages that may hold a host-given string, such as
// an exception's text, and for names made of one (a stream's logger).
inline std::string withoutControls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    shown_detail::escapeRange(text, 0, text.size(), false, out);
    return out;
}

}  // namespace an::common
