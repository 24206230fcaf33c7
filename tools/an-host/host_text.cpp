#include "tools/an-host/host_text.h"

#include <cstdint>

namespace an::host {

namespace {

// Bytes kept at the start and at the end of a shortened text.
constexpr std::size_t kShownHead = 160;
constexpr std::size_t kShownTail = 64;

std::string hexEscape(const char* prefix, unsigned value) {
    static const char digits[] = "0123456789abcdef";
    std::string text = prefix;
    text += digits[(value >> 4) & 15];
    text += digits[value & 15];
    return text;
}

// Length of the UTF-8 sequence at text[i] (1 to 4), or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF
// included).
std::size_t utf8Length(const std::string& text, std::size_t i) {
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
void escapeRange(const std::string& text, std::size_t from, std::size_t to, bool quoting, std::string& out) {
    std::size_t i = from;
    while (i < to) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t length = utf8Length(text, i);
        if (length == 0) {
            out += hexEscape("\\x", c);
            ++i;
            continue;
        }
        if (length > 1) {
            // C1 controls (U+0080 to U+009F) act on terminals like ESC does.
            if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
                out += hexEscape("\\u00", static_cast<unsigned char>(text[i + 1]));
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
                    out += hexEscape("\\x", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
}

// The start of the character that holds byte i (moving back over
// continuation bytes, at most three).
std::size_t characterStart(const std::string& text, std::size_t i) {
    for (int k = 0; k < 3 && i > 0 && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80; ++k) --i;
    return i;
}

}  // namespace

std::string shown(const std::string& text) {
    std::string out = "\"";
    if (text.size() <= kShownLimit) {
        escapeRange(text, 0, text.size(), true, out);
        return out + "\"";
    }
    const std::size_t headEnd = characterStart(text, kShownHead);
    const std::size_t tailStart = characterStart(text, text.size() - kShownTail);
    escapeRange(text, 0, headEnd, true, out);
    out += "...";
    escapeRange(text, tailStart, text.size(), true, out);
    return out + "\" (" + std::to_string(text.size()) + " bytes)";
}

std::string withoutControls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    escapeRange(text, 0, text.size(), false, out);
    return out;
}

}  // namespace an::host
