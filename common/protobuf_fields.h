#pragma once

// The fields of a protocol-buffer message in its wire format, for the few
// structures of an ONNX model the library reads itself (whether decrypted
// bytes are a model at all, what input a model declares) without a protobuf
// library. Header-only.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace an::common {

enum class WireType : std::uint32_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2, Fixed32 = 5 };

// One field: its number and wire type, and its value: the number of a varint
// field, the bytes of a length-delimited one (a nested message, a string or
// packed values), nothing else for the fixed-size ones.
struct ProtoField {
    std::uint64_t number = 0;
    WireType type = WireType::Varint;
    std::uint64_t varint = 0;
    std::string_view bytes;
};

// Reads a base-128 varint at `pos` and moves past it; false when the bytes
// end first or it is longer than ten bytes.
inline bool readProtoVarint(std::string_view bytes, std::size_t& pos, std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64 && pos < bytes.size(); shift += 7) {
        const auto byte = static_cast<unsigned char>(bytes[pos++]);
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

// Calls `visit(const ProtoField&)` for each field of the message in order.
// Returns false when the message is malformed (a field number of 0 or beyond
// the format's range, a wire type the format no longer has, a value cut off
// by the end of the bytes) or when `visit` returns false; the fields before
// that point have been visited.
template <class Visit>
bool forEachProtoField(std::string_view message, Visit&& visit) {
    std::size_t pos = 0;
    while (pos < message.size()) {
        std::uint64_t key = 0;
        if (!readProtoVarint(message, pos, key)) return false;
        ProtoField field;
        field.number = key >> 3;
        if (field.number == 0 || field.number > 0x1fffffff) return false;
        switch (key & 7) {
            case 0:
                field.type = WireType::Varint;
                if (!readProtoVarint(message, pos, field.varint)) return false;
                break;
            case 1:
            case 5: {
                field.type = (key & 7) == 1 ? WireType::Fixed64 : WireType::Fixed32;
                const std::size_t size = field.type == WireType::Fixed64 ? 8 : 4;
                if (message.size() - pos < size) return false;
                pos += size;
                break;
            }
            case 2: {
                field.type = WireType::LengthDelimited;
                std::uint64_t length = 0;
                if (!readProtoVarint(message, pos, length) || length > message.size() - pos) return false;
                field.bytes = message.substr(pos, static_cast<std::size_t>(length));
                pos += static_cast<std::size_t>(length);
                break;
            }
            default: return false;  // groups (long gone from the format) and unused wire types
        }
        if (!visit(static_cast<const ProtoField&>(field))) return false;
    }
    return true;
}

}  // namespace an::common
