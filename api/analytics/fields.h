#pragma once

// The vocabulary of the analytics' descriptions (api/analytics/<kind>.h):
// one row per field of a parameter block (its key, its member, the values a
// host should give it and whether it must be given), and the walks over such
// a table that the library and its hosts share: equality of two blocks, the
// value of a field by key.
//
// A table is a std::tuple of Field rows, in the block's field order. Each
// description gives it as `static auto table()`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "../an_export.h"
#include "../polygons.h"

namespace an::v1 {

// The head of every exported block: the lanes the analytic watches (for the
// sterile area and the lost cargo: its zones).
struct AN_API LaneHead {
    std::vector<RoadLane> lanes;
};

namespace fields {

// One end of a range of numbers.
struct Bound {
    double value = 0.0;
    bool included = true;
};

// The values a host should give a field. For a class set the range counts
// its members. `atLeastField` names another field of the same block whose
// value this one must reach. A range without any limit takes every value of
// the field's type.
struct Range {
    std::optional<Bound> low;
    std::optional<Bound> high;
    const char* atLeastField = nullptr;

    bool limited() const { return low || high || atLeastField != nullptr; }
    // False for NaN as well.
    bool holds(double value) const {
        const bool aboveLow = !low || (low->included ? value >= low->value : value > low->value);
        const bool belowHigh = !high || (high->included ? value <= high->value : value < high->value);
        return aboveLow && belowHigh;
    }
};

inline Range anyValue() { return {}; }
inline Range atLeast(double low) { return {Bound{low, true}, std::nullopt}; }
inline Range between(double low, double high) { return {Bound{low, true}, Bound{high, true}}; }
inline Range fraction() { return between(0.0, 1.0); }

enum class Presence { Required, Optional };
enum class Equality { Compared, Ignored };

// One field of Block: `key` is its name in a host's configuration (the
// member's own name). Its default is the value of a default-made Block.
// Owner is the struct that declares the member (Block or one of its bases).
template <class Block, class T, class Declaring = Block>
struct Field {
    using Type = T;
    using Owner = Declaring;

    const char* key;
    T Block::*member;
    Range range;
    Presence presence = Presence::Required;
    Equality equality = Equality::Compared;

    bool required() const { return presence == Presence::Required; }
    T defaultValue() const { return Block{}.*member; }
};

// A row; the member may be declared in a base of Block (the blocks take their
// lanes and fields from bases they share with the library's own blocks).
template <class Block, class T, class Owner>
Field<Block, T, Owner> field(const char* key, T Owner::*member, Range range = anyValue(),
                             Presence presence = Presence::Required, Equality equality = Equality::Compared) {
    static_assert(std::is_base_of_v<Owner, Block>, "the member belongs to another block");
    return Field<Block, T, Owner>{key, static_cast<T Block::*>(member), range, presence, equality};
}

// Calls fn(row) for every row of a table, in order.
template <class Table, class Fn>
void forEach(const Table& table, Fn&& fn) {
    std::apply([&fn](const auto&... row) { (fn(row), ...); }, table);
}

// Field by field: lists element by element in order, sets as sets, floats as
// numbers (a NaN never compares equal). Rows marked Ignored are skipped.
template <class Block, class Table>
bool equal(const Block& a, const Block& b, const Table& table) {
    bool same = true;
    forEach(table, [&](const auto& row) {
        if (same && row.equality == Equality::Compared) same = a.*row.member == b.*row.member;
    });
    return same;
}

template <class T>
inline constexpr bool kIsNumber = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

template <class T>
inline constexpr bool kIsClassSet = std::is_same_v<T, std::unordered_set<int32_t>>;

// A field that holds polygons: the lanes, the road accident's obstacles.
template <class T>
inline constexpr bool kIsPolygonList =
    std::is_same_v<T, std::vector<RoadLane>> || std::is_same_v<T, std::vector<StaticObstacle>>;

// What a range is held against: a number itself, the size of a class set.
template <class T>
double rangedValue(const T& value) {
    if constexpr (kIsClassSet<T>) {
        return static_cast<double>(value.size());
    } else {
        static_assert(kIsNumber<T>, "only numbers and class sets have ranges");
        return static_cast<double>(value);
    }
}

// The ranged value of the row keyed `key` (number or class set); nullopt
// when the table has no such row.
template <class Block, class Table>
std::optional<double> rangedValueOf(const Block& block, const Table& table, const std::string& key) {
    std::optional<double> found;
    forEach(table, [&](const auto& row) {
        using T = typename std::decay_t<decltype(row)>::Type;
        if constexpr (kIsNumber<T> || kIsClassSet<T>) {
            if (!found && key == row.key) found = rangedValue(block.*row.member);
        }
    });
    return found;
}

}  // namespace fields
}  // namespace an::v1
