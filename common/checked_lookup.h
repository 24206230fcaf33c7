#pragma once

#include <stdexcept>

namespace an::core {

// The text every checked map lookup of the library fails with.
inline constexpr const char* kInvalidMapKeyMessage = "invalid unordered_map<K, T> key";

// Returns the value stored under the key; throws std::out_of_range with
// kInvalidMapKeyMessage when the map holds no such key. Works with any map
// type that has find/end (std::unordered_map, std::map).
template <class Map, class Key>
auto& checkedAt(Map& map, const Key& key) {
    auto it = map.find(key);
    if (it == map.end()) {
        throw std::out_of_range(kInvalidMapKeyMessage);
    }
    return it->second;
}

}  // namespace an::core
