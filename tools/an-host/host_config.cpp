#include "tools/an-host/host_config.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <iomanip>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/an-host/host_files.h"
#include "tools/an-host/host_polygons.h"
#include "tools/an-host/host_text.h"

namespace an::host {

namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------
// Values

// Every reader, declared first so that the templates below find all of them.
void read(const json& value, const std::string& path, bool& out);
void read(const json& value, const std::string& path, std::string& out);
void read(const json& value, const std::string& path, int32_t& out);
void read(const json& value, const std::string& path, int64_t& out);
void read(const json& value, const std::string& path, double& out);
void read(const json& value, const std::string& path, float& out);
void read(const json& value, const std::string& path, cv::Point2f& out);
void read(const json& value, const std::string& path, std::vector<cv::Point2f>& out);
void read(const json& value, const std::string& path, std::unordered_set<int32_t>& out);
void read(const json& value, const std::string& path, an::v1::RoadLane& out);
void read(const json& value, const std::string& path, an::v1::StaticObstacle& out);
void read(const json& value, const std::string& path, std::vector<an::v1::RoadLane>& out);
void read(const json& value, const std::string& path, std::vector<an::v1::StaticObstacle>& out);

// The numbers of the configuration file being read, as its text writes them,
// by place ("analytics[0].settings.minAngle"): the parsed values lose their
// form (123456789012345678901234567890 becomes 1.2345678901234568e+29, 1e308
// 1e+308). Set by loadConfigFile while it parses; a document given as JSON
// has none.
using NumberTexts = std::unordered_map<std::string, std::string>;
thread_local const NumberTexts* tNumberTexts = nullptr;

// A value as the configuration gives it: a number as its text writes it,
// anything else as JSON.
std::string givenValue(const json& value, const std::string& path) {
    if (value.is_number() && tNumberTexts != nullptr) {
        const auto found = tNumberTexts->find(path);
        if (found != tNumberTexts->end()) return found->second;
    }
    return value.dump();
}

// The place of the document itself is "(top level)".
[[noreturn]] void fail(const std::string& path, const std::string& message) {
    throw ConfigError((path.empty() ? std::string("(top level)") : path) + ": " + message);
}

std::string typeName(const json& value) {
    if (value.is_number_integer()) return "an integer";
    if (value.is_number()) return "a number";
    return std::string("a") + (value.is_object() || value.is_array() ? "n " : " ") + value.type_name();
}

void read(const json& value, const std::string& path, bool& out) {
    if (!value.is_boolean()) fail(path, "expected true or false, got " + typeName(value));
    out = value.get<bool>();
}

void read(const json& value, const std::string& path, std::string& out) {
    if (!value.is_string()) fail(path, "expected a string, got " + typeName(value));
    out = value.get<std::string>();
}

// A whole number, also written with a fraction of nothing (60.0, 6e1).
template <class Int>
void readInteger(const json& value, const std::string& path, Int& out) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number) || number != std::trunc(number)) {
            fail(path, "expected a whole number, got " + givenValue(value, path));
        }
        // -min is 2 to the power of the bits less one, exactly a double.
        const double bound = -static_cast<double>(std::numeric_limits<Int>::min());
        if (!(number >= -bound && number < bound)) {
            fail(path, "the value " + givenValue(value, path) + " is out of range");
        }
        out = static_cast<Int>(number);
        return;
    }
    if (!value.is_number_integer()) fail(path, "expected a whole number, got " + typeName(value));
    const bool fits = value.is_number_unsigned()
                          ? value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<Int>::max())
                          : value.get<int64_t>() >= static_cast<int64_t>(std::numeric_limits<Int>::min()) &&
                                value.get<int64_t>() <= static_cast<int64_t>(std::numeric_limits<Int>::max());
    if (!fits) fail(path, "the value " + givenValue(value, path) + " is out of range");
    out = static_cast<Int>(value.is_number_unsigned() ? static_cast<int64_t>(value.get<uint64_t>())
                                                      : value.get<int64_t>());
}

void read(const json& value, const std::string& path, int32_t& out) { readInteger(value, path, out); }
void read(const json& value, const std::string& path, int64_t& out) { readInteger(value, path, out); }

void read(const json& value, const std::string& path, double& out) {
    if (!value.is_number()) fail(path, "expected a number, got " + typeName(value));
    out = value.get<double>();
    if (!std::isfinite(out)) fail(path, "expected a finite number");
}

void read(const json& value, const std::string& path, float& out) {
    double wide = 0.0;
    read(value, path, wide);
    if (std::fabs(wide) > static_cast<double>(std::numeric_limits<float>::max())) {
        fail(path, "the value " + givenValue(value, path) + " is out of range");
    }
    out = static_cast<float>(wide);
}

void read(const json& value, const std::string& path, cv::Point2f& out) {
    if (!value.is_array() || value.size() != 2) fail(path, "expected a point [x, y]");
    read(value[0], path + "[0]", out.x);
    read(value[1], path + "[1]", out.y);
}

template <class T>
void readArray(const json& value, const std::string& path, std::vector<T>& out) {
    if (!value.is_array()) fail(path, "expected an array, got " + typeName(value));
    out.clear();
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        T element{};
        read(value[i], path + "[" + std::to_string(i) + "]", element);
        out.push_back(std::move(element));
    }
}

void read(const json& value, const std::string& path, std::vector<cv::Point2f>& out) { readArray(value, path, out); }

// Object classes by code or by name.
const std::vector<std::pair<std::string, int32_t>>& classNames() {
    static const std::vector<std::pair<std::string, int32_t>> names = {
        {"Car", 0},        {"Bicycle", 1}, {"Person", 2}, {"Roadsign", 3},
        {"Motorcycle", 4}, {"Animal", 5},  {"Fire", 6},   {"Smoke", 7},
    };
    return names;
}

// The classes the library's tracker follows; a detection of any other class
// (Roadsign, Fire, Smoke) never becomes a track, so no analytic ever sees it.
bool trackerFollows(int32_t code) {
    using an::v1::ObjectClass;
    for (const ObjectClass followed :
         {ObjectClass::Car, ObjectClass::Bicycle, ObjectClass::Person, ObjectClass::Motorcycle, ObjectClass::Animal}) {
        if (code == followed) return true;
    }
    return false;
}

// "Car, Bicycle, Person, Motorcycle, Animal"
std::string followedClassNames() {
    std::string names;
    for (const auto& entry : classNames()) {
        if (trackerFollows(entry.second)) names += (names.empty() ? "" : ", ") + entry.first;
    }
    return names;
}

[[noreturn]] void unknownClass(const std::string& path, const std::string& what) {
    std::string known;
    for (const auto& entry : classNames()) known += (known.empty() ? "" : ", ") + entry.first;
    fail(path, "unknown object class " + what + " (known: " + known + ", or their codes 0 to " +
                   std::to_string(classNames().back().second) + ")");
}

void read(const json& value, const std::string& path, std::unordered_set<int32_t>& out) {
    if (!value.is_array()) fail(path, "expected an array of object classes, got " + typeName(value));
    out.clear();
    for (std::size_t i = 0; i < value.size(); ++i) {
        const std::string at = path + "[" + std::to_string(i) + "]";
        const json& element = value[i];
        if (element.is_string()) {
            const std::string name = element.get<std::string>();
            const auto found = std::find_if(classNames().begin(), classNames().end(),
                                            [&](const auto& entry) { return entry.first == name; });
            if (found == classNames().end()) unknownClass(at, shown(name));
            out.insert(found->second);
        } else {
            // The analytics take any code; one that names no class counts
            // for nothing, as those of classes the tracker does not follow.
            int32_t code = 0;
            read(element, at, code);
            out.insert(code);
        }
    }
}

// ---------------------------------------------------------------------------
// Objects: each reader knows every key its object may hold; a key it does not
// know is a mistake, named before anything it may explain (a required key
// missing, a value left at its default).

// The edit distance between two keys, letters compared without case (a
// letter left out, added, changed or two swapped count one each).
std::size_t keyDistance(const std::string& a, const std::string& b) {
    const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const bool same = lower(a[i - 1]) == lower(b[j - 1]);
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same ? 0 : 1)});
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1])) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The known key an unknown one most resembles: within one edit for every
// three letters of the known key (at least one); empty when none is that
// close.
std::string resembledKey(const std::string& unknown, const std::set<std::string>& known) {
    std::string best;
    std::size_t bestDistance = 0;
    for (const auto& key : known) {
        const std::size_t allowed = std::max<std::size_t>(1, key.size() / 3);
        const std::size_t apart = unknown.size() > key.size() ? unknown.size() - key.size() : key.size() - unknown.size();
        if (apart > allowed) continue;  // at least that many edits apart
        const std::size_t distance = keyDistance(unknown, key);
        if (distance <= allowed && (best.empty() || distance < bestDistance)) {
            best = key;
            bestDistance = distance;
        }
    }
    return best;
}

class ObjectReader {
public:
    // `keys`: every key the object may hold; more may be added with expect()
    // before the object is read.
    ObjectReader(const json& value, std::string path, std::initializer_list<const char*> keys)
        : value_(value), path_(std::move(path)) {
        if (!value_.is_object()) fail(path_, "expected an object, got " + typeName(value_));
        for (const char* key : keys) known_.insert(key);
    }

    void expect(const char* key) { known_.insert(key); }

    template <class T>
    void required(const char* key, T& out) {
        if (!optional(key, out)) missing(key);
    }

    // False when the key is absent (out is left as it is).
    template <class T>
    bool optional(const char* key, T& out) {
        known_.insert(key);
        const auto found = value_.find(key);
        if (found == value_.end()) return false;
        read(*found, at(key), out);
        return true;
    }

    // ConfigError for an unknown key, else for the key missing.
    [[noreturn]] void missing(const char* key) const {
        refuseUnknownKeys();
        fail(path_, std::string("the key \"") + key + "\" is missing");
    }

    bool has(const char* key) const { return value_.contains(key); }
    const json& get(const char* key) {
        known_.insert(key);
        return value_.at(key);
    }
    const json& value() const { return value_; }
    std::string at(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }

    // ConfigError for the first key that is neither known nor a comment,
    // with the known key it resembles, or all of them.
    void refuseUnknownKeys() const {
        for (auto it = value_.begin(); it != value_.end(); ++it) {
            if (it.key().rfind('_', 0) == 0 || known_.count(it.key()) != 0) continue;
            const std::string resembled = resembledKey(it.key(), known_);
            if (!resembled.empty()) {
                fail(path_, "unknown key " + shown(it.key()) + " (did you mean " + shown(resembled) + "?)");
            }
            std::string known;
            for (const auto& key : known_) known += (known.empty() ? "" : ", ") + key;
            fail(path_, "unknown key " + shown(it.key()) + " (known here: " + known + ")");
        }
    }

    void finish() const { refuseUnknownKeys(); }

private:
    const json& value_;
    std::string path_;
    std::set<std::string> known_;
};

// ---------------------------------------------------------------------------
// Polygons

// A normalised image position: fractions of the frame size.
bool isFraction(const cv::Point2f& p) { return p.x >= 0.0f && p.x <= 1.0f && p.y >= 0.0f && p.y <= 1.0f; }

template <class Polygon>
void readPolygonFields(ObjectReader& reader, Polygon& polygon) {
    reader.required("id", polygon.id);
    std::vector<cv::Point2f> points;
    reader.required("points", points);
    if (points.size() < an::v1::kMinPolygonPoints) {
        fail(reader.at("points"), "a polygon needs at least " + std::to_string(an::v1::kMinPolygonPoints) + " points");
    }
    reader.optional("normalized", polygon.normalized);
    if (polygon.normalized) {
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (!isFraction(points[i])) {
                fail(reader.at("points") + "[" + std::to_string(i) + "]",
                     "a normalised point holds fractions of the frame size (0 to 1)");
            }
        }
        // The pixel points follow from the frame size (applyFrameSize); both
        // lists have the same length meanwhile.
        polygon.normalizedPoints = points;
    }
    polygon.points = std::move(points);
}

void read(const json& value, const std::string& path, an::v1::RoadLane& lane) {
    ObjectReader reader(value, path, {"id", "points", "normalized", "direction"});
    readPolygonFields(reader, lane);
    reader.optional("direction", lane.direction);
    reader.finish();
}

void read(const json& value, const std::string& path, an::v1::StaticObstacle& obstacle) {
    ObjectReader reader(value, path, {"id", "points", "normalized"});
    readPolygonFields(reader, obstacle);
    reader.finish();
}

void read(const json& value, const std::string& path, std::vector<an::v1::RoadLane>& out) {
    readArray(value, path, out);
}
void read(const json& value, const std::string& path, std::vector<an::v1::StaticObstacle>& out) {
    readArray(value, path, out);
}

// What an analytic's messages call the polygons of a list: the sterile area
// and the lost cargo watch zones, the road accident has obstacles beside its
// lanes.
template <class Polygon>
std::string polygonNoun(const std::string& kind) {
    if (std::is_same_v<Polygon, an::v1::StaticObstacle>) return "obstacle";
    return kind == "sterileArea" || kind == "lostCargo" ? "zone" : "lane";
}

// A statistics analytic reports every period, also without lanes: its
// reports then list none.
bool runsWithoutLanes(const std::string& kind) { return kind == "statistics"; }

// ConfigError for polygons that could never raise anything: none at all (but
// for an analytic that runs without), one without an id (events name zones
// by id), one that encloses no area, and a wrong-direction lane without a
// direction. Polygons of one list that share an id are one lane (zone) to
// the analytic, which keeps its records by id.
template <class Description, class Block>
void checkZones(const ObjectReader& reader, const Block& block) {
    const std::string kind = Description::kind;
    std::size_t polygons = 0;
    an::v1::forEachPolygonField<Description>([&](const auto& row) { polygons += (block.*row.member).size(); });
    if (polygons == 0 && !runsWithoutLanes(kind)) {
        const std::string given = kind == "roadAccident" ? "no lane and no static obstacle"
                                                           : "no " + polygonNoun<an::v1::RoadLane>(kind);
        fail(reader.at("lanes"), given + " given: the analytic would watch nothing and never raise an event");
    }
    an::v1::forEachPolygonField<Description>([&](const auto& row) {
        const auto& list = block.*row.member;
        using Polygon = typename std::decay_t<decltype(list)>::value_type;
        const std::string noun = polygonNoun<Polygon>(kind);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const Polygon& polygon = list[i];
            const std::string name = std::string(row.key) + "[" + std::to_string(i) + "]";
            const std::string place = reader.at(name);
            if (polygon.id.empty()) fail(place + ".id", "the " + noun + " id is empty");
            if (!enclosesArea(polygon.normalized ? polygon.normalizedPoints : polygon.points)) {
                fail(place + ".points", "the " + noun +
                                            " encloses no area (its points lie on one line or its edges retrace "
                                            "each other): nothing is ever inside it");
            }
            if constexpr (std::is_same_v<Polygon, an::v1::RoadLane>) {
                if (kind == "wrongDirection" && !polygon.hasDirection()) {
                    const std::string why = "a wrong-direction lane needs the direction [dx, dy] of its traffic";
                    if (!reader.value().at(row.key).at(i).contains("direction")) {
                        fail(place, "the key \"direction\" is missing: " + why);
                    }
                    fail(place + ".direction", "[0, 0] is no direction: " + why);
                }
            }
        }
    });
}

// ---------------------------------------------------------------------------
// Parameter blocks. Each analytic's description (api/analytics/<kind>.h)
// gives its block's fields in a table: the key (the field's name), whether it
// is required (the others keep the default-made block's value) and the values
// it takes: every value the analytic takes itself but those with which it
// could never raise an event (a negative size or speed limit, a share above
// 1, a lost cargo's confidence of 1). Fields whose range has no limit take
// every value of their type. What one field's range cannot tell, checkReach
// and checkWithCalibration check; settings that make an analytic raise
// whatever the traffic does are taken, and analyticWarnings() names them.

using an::v1::fields::Range;

// A number as the configuration would give it: integers as integers, floats
// with the digits a float holds.
std::string numberText(double value, bool integer) {
    std::ostringstream text;
    if (integer) {
        text << static_cast<int64_t>(value);
    } else {
        text << std::setprecision(std::numeric_limits<float>::digits10 + 1) << value;
    }
    return text.str();
}

// Whole numbers: integers and the member counts of class sets.
template <class Row>
constexpr bool countsWhole() {
    using T = typename Row::Type;
    return std::is_integral_v<T> || an::v1::fields::kIsClassSet<T>;
}

// "0 or more", "more than 0, at most 180", "0 to 1", "0 or 1", "more than 0
// and at least minCargoWidth"; a set's count is followed by "object classes".
template <class Row>
std::string valuesText(const Row& row) {
    const Range& range = row.range;
    const bool integer = countsWhole<Row>();
    const auto number = [integer](double value) { return numberText(value, integer); };
    std::string text;
    if (range.low && range.high && range.low->included && range.high->included) {
        const bool twoValues = integer && range.high->value - range.low->value == 1.0;
        text = number(range.low->value) + (twoValues ? " or " : " to ") + number(range.high->value);
    } else {
        if (range.low) {
            const std::string low = number(range.low->value);
            text = range.low->included ? low + " or more" : "more than " + low;
        }
        if (range.high) {
            text += (text.empty() ? "" : ", ") + std::string(range.high->included ? "at most " : "less than ") +
                    number(range.high->value);
        }
    }
    if (range.atLeastField) text += (text.empty() ? "" : " and ") + std::string("at least ") + range.atLeastField;
    return an::v1::fields::kIsClassSet<typename Row::Type> ? text + " object classes" : text;
}

// Calls fn(row) for every row of the table whose range is limited.
template <class Table, class Fn>
void forEachRangedField(const Table& table, Fn&& fn) {
    an::v1::fields::forEach(table, [&fn](const auto& row) {
        using T = typename std::decay_t<decltype(row)>::Type;
        if constexpr (an::v1::fields::kIsNumber<T> || an::v1::fields::kIsClassSet<T>) {
            if (row.range.limited()) fn(row);
        }
    });
}

// A field's value as the configuration gives it (its JSON text, shortened
// to "a list of N object classes" for a long class set), or, for a field
// left out, its default as numberText writes it.
template <class Row, class Block>
std::string givenText(const ObjectReader& reader, const Row& row, const Block& block) {
    using T = typename Row::Type;
    const auto found = reader.value().find(row.key);
    if (found != reader.value().end()) {
        std::string text = givenValue(*found, reader.at(row.key));
        if (!an::v1::fields::kIsClassSet<T> || text.size() <= 64) return text;
    }
    const double value = an::v1::fields::rangedValue(block.*row.member);
    if constexpr (an::v1::fields::kIsClassSet<T>) {
        return value == 0.0 ? std::string("[]") : "a list of " + numberText(value, true) + " object classes";
    } else {
        return numberText(value, countsWhole<Row>());
    }
}

// Why a float field out of range may have been given in range: the number
// as written lies in it, and its rounding to the field's float does not
// (0.99999999 is 1 as a float); empty otherwise.
template <class Row, class Block, class Table>
std::string roundingNote(const ObjectReader& reader, const Row& row, const Block& block, const Table& table) {
    if constexpr (std::is_same_v<typename Row::Type, float>) {
        const auto found = reader.value().find(row.key);
        if (found == reader.value().end() || !found->is_number()) return {};
        const double written = found->template get<double>();
        bool heldAsWritten = row.range.holds(written);
        if (row.range.atLeastField) {
            const auto limit = an::v1::fields::rangedValueOf(block, table, row.range.atLeastField);
            heldAsWritten = heldAsWritten && written >= *limit;
        }
        const double rounded = an::v1::fields::rangedValue(block.*row.member);
        if (!heldAsWritten || written == rounded) return {};
        return " (" + givenText(reader, row, block) + " rounds to " + numberText(rounded, false) +
               " in the field's single precision)";
    }
    return {};
}

// ConfigError for the first field outside its range.
template <class Block, class Table>
void checkRanges(const ObjectReader& reader, const Block& block, const Table& table) {
    forEachRangedField(table, [&](const auto& row) {
        using Row = std::decay_t<decltype(row)>;
        const double value = an::v1::fields::rangedValue(block.*row.member);
        bool inRange = row.range.holds(value);
        std::string lowest;
        if (row.range.atLeastField) {
            const auto limit = an::v1::fields::rangedValueOf(block, table, row.range.atLeastField);
            if (!limit) throw std::logic_error(std::string("no field ") + row.range.atLeastField);
            inRange = inRange && value >= *limit;
            // The fields held against each other are of one type.
            const auto found = reader.value().find(row.range.atLeastField);
            lowest = " (" + std::string(row.range.atLeastField) + " is " +
                     (found != reader.value().end() ? givenValue(*found, reader.at(row.range.atLeastField))
                                                    : numberText(*limit, countsWhole<Row>())) +
                     ")";
        }
        if (inRange) return;
        fail(reader.at(row.key), givenText(reader, row, block) + " is out of range: it takes " + valuesText(row) +
                                     lowest + roundingNote(reader, row, block, table));
    });
}

// Whether a class set holds classes and none that the tracker follows: no
// object of them is ever tracked. (An empty set is the range's matter.)
bool followsNone(const std::unordered_set<int32_t>& classes) {
    return !classes.empty() && std::none_of(classes.begin(), classes.end(), trackerFollows);
}

// ConfigError for a class set with which the analytic would watch nothing:
// one of the sterile area's that holds no class the tracker follows. The
// wrong direction, whose empty set means every class, selects its tracks by
// the classes the tracker follows and takes such a set as no selection at
// all, that is as every class: analyticWarnings() says so.
template <class Block, class Table>
void checkClassSets(const ObjectReader& reader, const Block& block, const Table& table, const std::string& kind) {
    if (kind == "wrongDirection") return;
    an::v1::fields::forEach(table, [&](const auto& row) {
        using T = typename std::decay_t<decltype(row)>::Type;
        if constexpr (an::v1::fields::kIsClassSet<T>) {
            if (!followsNone(block.*row.member)) return;
            fail(reader.at(row.key), givenText(reader, row, block) + " holds no class the tracker follows (" +
                                         followedClassNames() +
                                         "): no object of these classes is ever tracked, so the analytic would "
                                         "never raise an event");
        }
    });
}

// ConfigError for the number field `key` of a block: its value as given,
// then `why`.
template <class Block, class Table>
[[noreturn]] void failField(const ObjectReader& reader, const Block& block, const Table& table, const char* key,
                            const std::string& why) {
    an::v1::fields::forEach(table, [&](const auto& row) {
        using T = typename std::decay_t<decltype(row)>::Type;
        if constexpr (an::v1::fields::kIsNumber<T>) {
            if (std::string(row.key) == key) fail(reader.at(row.key), givenText(reader, row, block) + " " + why);
        }
    });
    throw std::logic_error(std::string("no field ") + key);
}

// ConfigError for a block whose fields together can never lead to an event,
// where a single field's range cannot tell: a road accident's threshold
// above the most its witnesses' weights add up to, a traffic jam that needs
// slow vehicles that never count (slower than 0 km/h, with more than their
// whole box in the lane), a speed decrease that needs speeds in an empty
// window.
template <class Block>
void checkReach(const ObjectReader&, const Block&) {}

// The road-accident analytic records an accident for a car whose witnesses'
// scores add up to scoreThreshold. Each witness holds either 0 or its weight,
// and all five can hold theirs at once (the two that need the car to stand
// keep their score for a while after the car moved into or out of a danger
// zone); the danger zone's witness scores only inside a static obstacle. A
// negative weight at most takes from the score: the most is the sum of the
// others (it fits an int64).
void checkReach(const ObjectReader& reader, const an::v1::RoadAccidentSettings& block) {
    const bool dangerZone = !block.staticObstacles.empty();
    int64_t most = 0;
    for (const int32_t weight : {dangerZone ? block.dangerZoneWeight : 0, block.stopWeight,
                                 block.pedestriansAroundWeight, block.vehiclesOverlapWeight, block.speedSpikeWeight}) {
        most += std::max(weight, 0);
    }
    if (block.scoreThreshold <= most) return;
    std::string message = "is out of reach: the witnesses' weights add up to at most " + std::to_string(most) +
                          ", so no car's score ever reaches it";
    if (!dangerZone && block.dangerZoneWeight > 0) {
        message += " (dangerZoneWeight counts only inside a static obstacle, and none is given)";
    }
    failField(reader, block, an::v1::RoadAccidentDescription::table(), "scoreThreshold", message);
}

// A jam needs minSlowVehicles slow vehicles: a vehicle is slow below
// slowSpeedKmh (at 0 none is), and counts only with minBoxShareInLane of its
// box in the lane (above 1 none does: a share is at most 1).
void checkReach(const ObjectReader& reader, const an::v1::TrafficJamSettings& block) {
    if (block.minSlowVehicles < 1) return;
    const auto& table = an::v1::TrafficJamDescription::table();
    const std::string with = "never raises an event with minSlowVehicles " + std::to_string(block.minSlowVehicles);
    if (block.slowSpeedKmh <= 0) {
        failField(reader, block, table, "slowSpeedKmh",
                  with + ": no vehicle is slower than 0 km/h, so no lane ever holds the slow vehicles of a jam");
    }
    if (block.minBoxShareInLane > 1.0f) {
        failField(reader, block, table, "minBoxShareInLane",
                  with + ": no vehicle has more than its whole box in a lane, so none ever counts for a jam");
    }
}

// The window holds the speeds of the last windowSec seconds: none at 0 or
// less, and a decision needs minSamples of them.
void checkReach(const ObjectReader& reader, const an::v1::AverageSpeedDecreaseSettings& block) {
    if (block.windowSec > 0 || block.minSamples < 1) return;
    failField(reader, block, an::v1::AverageSpeedDecreaseDescription::table(), "windowSec",
              "never raises an event with minSamples " + std::to_string(block.minSamples) +
                  ": a window of 0 seconds or less holds no speed");
}

// Reads the block of one analytic: its fields as its table gives them.
template <class Registered>
void readBlock(ObjectReader& reader, an::v1::AnalyticParams& params, const Registered& analytic) {
    const auto table = Registered::Description::table();
    auto block = std::make_unique<typename Registered::Settings>();
    an::v1::fields::forEach(table, [&](const auto& row) { reader.expect(row.key); });
    an::v1::fields::forEach(table, [&](const auto& row) {
        if (row.required()) {
            reader.required(row.key, (*block).*row.member);
        } else {
            reader.optional(row.key, (*block).*row.member);
        }
    });
    reader.finish();
    checkZones<typename Registered::Description>(reader, *block);
    checkRanges(reader, *block, table);
    checkClassSets(reader, *block, table, Registered::Description::kind);
    checkReach(reader, *block);
    params.*analytic.block = std::move(block);
}

// The values of a polygon list as checkZones takes them.
template <class Polygon>
std::string polygonsText(const std::string& kind) {
    const std::string noun = polygonNoun<Polygon>(kind);
    const std::string shared = "; " + noun + "s that share an id are one " + noun;
    if (std::is_same_v<Polygon, an::v1::StaticObstacle>) return "obstacles, each with an id and an area" + shared;
    const std::string each = "each with an id and an area";
    if (kind == "roadAccident") return "lanes, " + each + "; 1 or more unless staticObstacles has one" + shared;
    if (kind == "wrongDirection") {
        return "1 or more lanes, each with an id, an area and a direction other than [0, 0]" + shared;
    }
    if (runsWithoutLanes(kind)) return "lanes, " + each + " (none: reports that list no lane)" + shared;
    return "1 or more " + noun + "s, " + each + shared;
}

// The values of a class set as checkRanges and checkClassSets take them.
template <class Row>
std::string classSetText(const std::string& kind, const Row& row) {
    if (kind == "wrongDirection") {
        return "[] or object classes (without one that the tracker follows: as [], with a warning)";
    }
    return (row.range.limited() ? valuesText(row) : std::string("[] or object classes")) +
           ", one at least that the tracker follows";
}

// What checkReach, parseConfig and analyticWarnings add to a field's range.
std::string reachText(const std::string& kind, const std::string& key) {
    const std::string field = kind + "." + key;
    if (field == "roadAccident.scoreThreshold") {
        return ", at most what the weights above 0 add up to (dangerZoneWeight only with a static obstacle); "
               "0 or less with a warning";
    }
    if (field == "trafficJam.slowSpeedKmh") return "; 0 only with minSlowVehicles 0";
    if (field == "trafficJam.minBoxShareInLane") return "; above 1 only with minSlowVehicles 0";
    if (field == "trafficJam.minSlowVehicles") return "; 0 with a warning";
    if (field == "averageSpeedDecrease.windowSec") return "; 0 or less only with minSamples 0 or less";
    if (field == "averageSpeedDecrease.minSamples") return "; 0 or less with a warning";
    if (field == "wrongDirection.minAngle") return "; below 8 and from 188 on with a warning";
    if (field == "lostCargo.maxCargoWidth" || field == "lostCargo.maxCargoHeight") {
        return "; 0 only without a calibration";
    }
    return {};
}

using BlockReader = std::function<void(ObjectReader&, an::v1::AnalyticParams&)>;

// The values of a field that takes every value of its type.
template <class Row>
std::string anyValueText() {
    using T = typename Row::Type;
    if constexpr (std::is_same_v<T, bool>) {
        return "true or false";
    } else {
        return countsWhole<Row>() ? "any whole number" : "any number";
    }
}

// What a field left out holds: the value of a default-made block.
template <class Row>
std::string defaultText(const Row& row) {
    using T = typename Row::Type;
    const T value = row.defaultValue();
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (an::v1::fields::kIsNumber<T>) {
        return numberText(static_cast<double>(value), countsWhole<Row>());
    } else {
        static_assert(an::v1::fields::kIsPolygonList<T> || an::v1::fields::kIsClassSet<T>, "a field of a new type");
        if (!value.empty()) throw std::logic_error(std::string("no text for the default of ") + row.key);
        return "[]";
    }
}

struct BlockKind {
    std::string name;
    BlockReader read;
    // Every field, for analyticFieldValues(): key, values, whether required,
    // default.
    std::vector<FieldValues> values;
};

const std::vector<BlockKind>& blockKinds() {
    static const std::vector<BlockKind> kinds = [] {
        std::vector<BlockKind> all;
        an::v1::forEachAnalytic([&all](const auto& analytic) {
            BlockKind kind;
            kind.name = std::decay_t<decltype(analytic)>::Description::kind;
            kind.read = [analytic](ObjectReader& reader, an::v1::AnalyticParams& params) {
                readBlock(reader, params, analytic);
            };
            using Description = typename std::decay_t<decltype(analytic)>::Description;
            // Every field, in the block's order.
            an::v1::fields::forEach(Description::table(), [&kind](const auto& row) {
                using Row = std::decay_t<decltype(row)>;
                using T = typename Row::Type;
                std::string values;
                if constexpr (an::v1::fields::kIsPolygonList<T>) {
                    values = polygonsText<typename T::value_type>(kind.name);
                } else if constexpr (an::v1::fields::kIsClassSet<T>) {
                    values = classSetText(kind.name, row);
                } else if constexpr (an::v1::fields::kIsNumber<T>) {
                    values = (row.range.limited() ? valuesText(row) : anyValueText<Row>()) +
                             reachText(kind.name, row.key);
                } else {
                    values = anyValueText<Row>();
                }
                const bool required = row.required();
                kind.values.push_back({kind.name, row.key, values, required, required ? "" : defaultText(row)});
            });
            all.push_back(std::move(kind));
        });
        return all;
    }();
    return kinds;
}

ConfiguredAnalytic readAnalytic(const json& value, const std::string& path) {
    ObjectReader reader(value, path, {"id", "kind", "attachImages", "settings"});
    ConfiguredAnalytic analytic;
    reader.required("id", analytic.params.analyticId);
    if (analytic.params.analyticId.empty()) fail(reader.at("id"), "the analytic id is empty");
    reader.required("kind", analytic.kind);
    reader.optional("attachImages", analytic.params.attachImages);
    const BlockReader* blockReader = nullptr;
    for (const auto& entry : blockKinds()) {
        if (entry.name == analytic.kind) blockReader = &entry.read;
    }
    if (blockReader == nullptr) {
        std::string known;
        for (const auto& kind : analyticKinds()) known += (known.empty() ? "" : ", ") + kind;
        fail(reader.at("kind"), "unknown analytic kind " + shown(analytic.kind) + " (known: " + known + ")");
    }
    if (!reader.has("settings")) reader.missing("settings");
    ObjectReader settings(reader.get("settings"), reader.at("settings"), {});
    (*blockReader)(settings, analytic.params);
    reader.finish();
    return analytic;
}

// ---------------------------------------------------------------------------
// Calibration

// The tests the library applies to a calibration matrix before it adds a
// stream, made here so that a matrix it would refuse is a mistake of the
// configuration: not all zeros, a first row that is not all zeros, finite
// values, and an inverse (in single precision, as the library computes it).
void checkHomography(const std::array<float, 9>& h, const std::string& path) {
    if (std::all_of(h.begin(), h.end(), [](float v) { return v == 0.0f; })) fail(path, "the matrix is all zeros");
    if (h[0] == 0.0f && h[1] == 0.0f && h[2] == 0.0f) fail(path, "the first row of the matrix is all zeros");
    if (!std::all_of(h.begin(), h.end(), [](float v) { return std::isfinite(v); })) {
        fail(path, "the matrix holds a value that is not finite");
    }
    const cv::Mat matrix(3, 3, CV_32F, const_cast<float*>(h.data()));
    cv::Mat inverse;
    if (cv::invert(matrix, inverse, cv::DECOMP_LU) == 0.0 || !cv::checkRange(inverse)) {
        fail(path, "the matrix is singular: it has no inverse, so it maps no image position onto the ground");
    }
}

std::shared_ptr<an::v1::GroundCalibration> readCalibration(const json& value, const std::string& path) {
    ObjectReader reader(value, path, {"normalized", "homography", "imagePoints", "groundPoints"});
    auto calibration = std::make_shared<an::v1::GroundCalibration>();
    reader.optional("normalized", calibration->normalized);
    const bool byMatrix = reader.has("homography");
    const bool byPoints = reader.has("imagePoints") || reader.has("groundPoints");
    if (byMatrix == byPoints) {
        reader.refuseUnknownKeys();  // "homograpy" is no third form
        fail(path, "give either \"homography\" (nine numbers) or \"imagePoints\" with \"groundPoints\"");
    }
    if (byMatrix) {
        std::vector<float> values;
        const json& matrix = reader.get("homography");
        if (matrix.is_array() && matrix.size() == 3 && matrix[0].is_array()) {
            // [[row 0], [row 1], [row 2]]
            for (std::size_t r = 0; r < 3; ++r) {
                std::vector<float> row;
                readArray(matrix[r], reader.at("homography") + "[" + std::to_string(r) + "]", row);
                if (row.size() != 3) fail(reader.at("homography"), "a row of the matrix has three numbers");
                values.insert(values.end(), row.begin(), row.end());
            }
        } else {
            readArray(matrix, reader.at("homography"), values);
        }
        if (values.size() != 9) fail(reader.at("homography"), "expected nine numbers (row by row)");
        for (std::size_t i = 0; i < 9; ++i) calibration->homography[i] = values[i];
        checkHomography(calibration->homography, reader.at("homography"));
    } else {
        std::vector<cv::Point2f> image;
        std::vector<cv::Point2f> ground;
        reader.required("imagePoints", image);
        reader.required("groundPoints", ground);
        if (image.size() != 4 || ground.size() != 4) {
            fail(path, "\"imagePoints\" and \"groundPoints\" hold four points each");
        }
        if (calibration->normalized) {
            for (std::size_t i = 0; i < image.size(); ++i) {
                if (!isFraction(image[i])) {
                    fail(reader.at("imagePoints") + "[" + std::to_string(i) + "]",
                         "a normalised point holds fractions of the frame size (0 to 1)");
                }
            }
        }
        cv::Mat h;
        try {
            h = cv::getPerspectiveTransform(image, ground);
        } catch (const cv::Exception&) {
            h.release();
        }
        if (h.empty() || !cv::checkRange(h) || std::fabs(cv::determinant(h)) < 1e-12) {
            fail(path, "the four point pairs give no homography (three of them on one line?)");
        }
        for (int i = 0; i < 9; ++i) calibration->homography[static_cast<std::size_t>(i)] =
            static_cast<float>(h.at<double>(i / 3, i % 3));
        checkHomography(calibration->homography, path);
    }
    reader.finish();
    return calibration;
}

// ConfigError for an analytic that never raises an event with a calibration:
// a lost cargo's largest size of 0, which no region's ground size is (the
// sizes are checked only with a calibration).
void checkWithCalibration(const ConfiguredAnalytic& analytic, const json& value, const std::string& path) {
    const auto& cargo = analytic.params.lostCargo;
    if (!cargo) return;
    for (const auto& [key, size] : {std::pair<const char*, float>{"maxCargoWidth", cargo->maxCargoWidth},
                                    std::pair<const char*, float>{"maxCargoHeight", cargo->maxCargoHeight}}) {
        if (size > 0.0f) continue;
        const std::string place = path + ".settings." + key;
        // Only given: the defaults are above 0.
        fail(place, givenValue(value.at("settings").at(key), place) +
                        " never raises an event with a calibration: the ground size of every region is more than 0 "
                        "(the sizes are checked only with a calibration)");
    }
}

template <class Polygons>
void toPixels(Polygons& polygons, const an::v1::Size<float>& size) {
    for (auto& polygon : polygons) {
        if (polygon.normalized) {
            polygon.points.resize(polygon.normalizedPoints.size());
            polygon.normalizedPolyToPixel(size);
        }
    }
}

}  // namespace

const std::vector<std::string>& analyticKinds() {
    static const std::vector<std::string> kinds = [] {
        std::vector<std::string> names;
        for (const auto& entry : blockKinds()) names.push_back(entry.name);
        return names;
    }();
    return kinds;
}

std::vector<FieldValues> analyticFieldValues() {
    std::vector<FieldValues> all;
    for (const auto& kind : blockKinds()) {
        all.insert(all.end(), kind.values.begin(), kind.values.end());
    }
    return all;
}

HostConfig parseConfig(const json& document) {
    ObjectReader reader(document, "", {"streamId", "queueCapacity", "detectorQueueCapacity", "calibration", "analytics"});
    HostConfig config;
    reader.optional("streamId", config.streamId);
    if (config.streamId.empty()) fail("streamId", "the stream id is empty");
    reader.optional("queueCapacity", config.queueCapacity);
    if (config.queueCapacity < 1) fail("queueCapacity", "should be at least 1");
    reader.optional("detectorQueueCapacity", config.detectorQueueCapacity);
    if (config.detectorQueueCapacity < 1) fail("detectorQueueCapacity", "should be at least 1");
    if (reader.has("calibration") && !reader.get("calibration").is_null()) {
        config.calibration = readCalibration(reader.get("calibration"), "calibration");
    }
    if (reader.has("analytics")) {
        const json& list = reader.get("analytics");
        if (!list.is_array()) fail("analytics", "expected an array, got " + typeName(list));
        std::set<std::string> ids;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string path = "analytics[" + std::to_string(i) + "]";
            ConfiguredAnalytic analytic = readAnalytic(list[i], path);
            if (config.calibration) checkWithCalibration(analytic, list[i], path);
            // The library would silently replace an analytic of the same id.
            if (!ids.insert(analytic.params.analyticId).second) {
                fail(path + ".id", "the id " + shown(analytic.params.analyticId) + " is used twice");
            }
            config.analytics.push_back(std::move(analytic));
        }
    }
    reader.finish();
    return config;
}

namespace {

// Thrown by DuplicateKeys when an array or object opens deeper than
// kMaxConfigNesting; loadConfigFile finds its place in the text.
struct NestedTooDeep {};

// Follows the parser through the document and keeps the first key that an
// object holds twice, with its place. Comment keys ("_...") may repeat. Each
// open array or object keeps its own keys and where the parser is in it; the
// place is spelt out only for the message.
class DuplicateKeys {
public:
    void see(json::parse_event_t event, const json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                if (levels_.size() >= kMaxConfigNesting) throw NestedTooDeep{};
                levels_.push_back({event == json::parse_event_t::object_start, {}, {}, 0});
                break;
            case json::parse_event_t::key: {
                Level& level = levels_.back();
                level.key = parsed.get<std::string>();
                if (!level.keys.insert(level.key).second && first_.empty() && level.key.rfind('_', 0) != 0) {
                    first_ = (levels_.size() == 1 ? std::string("(top level)") : openPlace()) + ": the key " +
                             shown(level.key) + " is given twice";
                }
                break;
            }
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                levels_.pop_back();
                countElement();
                break;
            case json::parse_event_t::value:
                if (parsed.is_number()) numberPlaces_.push_back(valuePlace());
                countElement();
                break;
        }
    }

    // The place of every number of the document, in the order of the text.
    const std::vector<std::string>& numberPlaces() const { return numberPlaces_; }

    // "analytics[0].settings: the key "minAngle" is given twice"; empty when
    // no key was.
    const std::string& first() const { return first_; }

private:
    struct Level {
        bool object;
        std::set<std::string> keys;  // of an object
        std::string key;             // of an object: the key of the value being read
        std::size_t elements;        // of an array: the elements read
    };

    // The place of the innermost open array or object: each level names its
    // open child by key or index.
    std::string openPlace() const {
        std::string place;
        for (std::size_t i = 0; i + 1 < levels_.size(); ++i) {
            const Level& level = levels_[i];
            if (level.object) {
                place += (place.empty() ? "" : ".") + level.key;
            } else {
                place += "[" + std::to_string(level.elements) + "]";
            }
        }
        return place;
    }

    // The place of the value being read: each level names its open child.
    std::string valuePlace() const {
        std::string place;
        for (const Level& level : levels_) {
            if (level.object) {
                place += (place.empty() ? "" : ".") + level.key;
            } else {
                place += "[" + std::to_string(level.elements) + "]";
            }
        }
        return place;
    }

    void countElement() {
        if (!levels_.empty() && !levels_.back().object) ++levels_.back().elements;
    }

    std::vector<Level> levels_;
    std::string first_;
    std::vector<std::string> numberPlaces_;
};

// "line 3, column 5" of a byte offset in the text (both from 1, columns in
// bytes).
std::string lineAndColumn(const std::string& text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

// Walks the JSON text outside its strings: calls fn(offset) for every byte
// there until fn returns true, and gives that offset (npos when none). Only
// for text the parser has read without fault up to the offset looked for.
template <class Fn>
std::size_t findOutsideStrings(const std::string& text, Fn&& fn) {
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (fn(i)) {
            return i;
        }
    }
    return std::string::npos;
}

// The numbers of valid JSON text as it writes them, in order: outside the
// strings every number starts with a minus or a digit, which nothing else
// does there.
std::vector<std::string> numberTokens(const std::string& text) {
    std::vector<std::string> tokens;
    std::size_t end = 0;
    findOutsideStrings(text, [&](std::size_t i) {
        const char c = text[i];
        if (i < end || !(c == '-' || (c >= '0' && c <= '9'))) return false;
        end = i + 1;
        while (end < text.size() && std::string("0123456789+-.eE").find(text[end]) != std::string::npos) ++end;
        tokens.push_back(text.substr(i, end - i));
        return false;
    });
    return tokens;
}

// The offset of the bracket that opens the array or object one deeper than
// kMaxConfigNesting.
std::size_t tooDeepOffset(const std::string& text) {
    std::size_t depth = 0;
    return findOutsideStrings(text, [&](std::size_t i) {
        if (text[i] == '[' || text[i] == '{') return ++depth > kMaxConfigNesting;
        if (text[i] == ']' || text[i] == '}') --depth;
        return false;
    });
}

// The offset of the first number too large for a double, which the parser
// refuses without a place.
std::size_t overflowingNumberOffset(const std::string& text) {
    return findOutsideStrings(text, [&](std::size_t i) {
        const char c = text[i];
        const bool starts = (c == '-' || (c >= '0' && c <= '9')) &&
                            (i == 0 || std::string(",:[ \t\r\n").find(text[i - 1]) != std::string::npos);
        if (!starts) return false;
        std::size_t end = i + 1;
        while (end < text.size() && std::string("0123456789+-.eE").find(text[end]) != std::string::npos) ++end;
        // The token in the form strtod reads in the C locale's terms, as the
        // parser gives it.
        std::string token = text.substr(i, end - i);
        const char point = *std::localeconv()->decimal_point;
        std::replace(token.begin(), token.end(), '.', point);
        const long double value = std::strtold(token.c_str(), nullptr);
        return std::fabs(value) > static_cast<long double>(std::numeric_limits<double>::max());
    });
}

}  // namespace

HostConfig loadConfigFile(const std::string& path) {
    std::string text;
    try {
        text = readRegularFile(path, kMaxConfigFileSize);
    } catch (const FileError& e) {
        throw ConfigError(e.what());
    }
    json document;
    DuplicateKeys duplicates;
    try {
        document = json::parse(text, [&duplicates](int, json::parse_event_t event, json& parsed) {
            duplicates.see(event, parsed);
            return true;
        });
    } catch (const NestedTooDeep&) {
        const std::size_t offset = tooDeepOffset(text);
        throw ConfigError((offset == std::string::npos ? std::string("(top level)") : lineAndColumn(text, offset)) +
                          ": arrays and objects nested more than " + std::to_string(kMaxConfigNesting) +
                          " deep (no configuration needs more than a few)");
    } catch (const json::exception& e) {
        // e.what() reads "[json.exception.parse_error.101] parse error at line
        // 3, column 5: ..." or "[json.exception.out_of_range.406] number
        // overflow parsing '1e400'" (without a place).
        std::string message = e.what();
        const std::size_t at = message.find("] ");
        if (message.rfind("[json.exception.", 0) == 0 && at != std::string::npos) message.erase(0, at + 2);
        if (e.id == 406) {
            const std::size_t offset = overflowingNumberOffset(text);
            if (offset != std::string::npos) message += " at " + lineAndColumn(text, offset);
        }
        throw ConfigError("not valid JSON: " + withoutControls(message));
    }
    if (!duplicates.first().empty()) throw ConfigError(duplicates.first());
    NumberTexts numbers;
    const std::vector<std::string> tokens = numberTokens(text);
    const std::vector<std::string>& places = duplicates.numberPlaces();
    if (tokens.size() == places.size()) {
        for (std::size_t i = 0; i < tokens.size(); ++i) numbers.emplace(places[i], tokens[i]);
    }
    // Messages show the numbers as the file writes them.
    struct Scope {
        explicit Scope(const NumberTexts* texts) { tNumberTexts = texts; }
        ~Scope() { tNumberTexts = nullptr; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    } scope(&numbers);
    return parseConfig(document);
}

std::string calibrationWarning(const HostConfig& config, int cols, int rows) {
    if (!config.calibration || cols <= 0 || rows <= 0) return {};
    const auto& h = config.calibration->homography;
    // The frame's bottom edge, nearest the camera, in the calibration's
    // image coordinates.
    const bool normalized = config.calibration->normalized;
    const cv::Point2d left(0.0, normalized ? 1.0 : rows);
    const cv::Point2d right(normalized ? 1.0 : cols, normalized ? 1.0 : rows);
    const auto toGround = [&h](const cv::Point2d& p, cv::Point2d& ground) {
        const double w = h[6] * p.x + h[7] * p.y + h[8];
        ground = {(h[0] * p.x + h[1] * p.y + h[2]) / w, (h[3] * p.x + h[4] * p.y + h[5]) / w};
        return std::isfinite(ground.x) && std::isfinite(ground.y);
    };
    cv::Point2d a;
    cv::Point2d b;
    const std::string edge = "the frame's bottom edge (" + counted(static_cast<uint64_t>(cols), "pixel") + " wide)";
    const std::string consequence = "; tracks may never start, since the ground sizes of road users follow from it";
    if (!toGround(left, a) || !toGround(right, b)) {
        return "the calibration maps " + edge + " onto no ground position (it lies on the horizon)" + consequence;
    }
    const double width = cv::norm(b - a);
    if (width >= kPlausibleGroundWidthM.first && width <= kPlausibleGroundWidthM.second) return {};
    std::ostringstream text;
    text << "the calibration maps " << edge << " onto " << std::setprecision(3) << width
         << " m of ground, where " << kPlausibleGroundWidthM.first << " m to " << kPlausibleGroundWidthM.second / 1000
         << " km are plausible" << consequence;
    return text.str();
}

namespace {

template <class Polygon>
void scaleDirection(Polygon&, float, float) {}
void scaleDirection(an::v1::RoadLane& lane, float sx, float sy) {
    lane.direction.x *= sx;
    lane.direction.y *= sy;
}

// "0.42 square pixels", "1 square pixel", "3.1e-05 square pixels"
std::string squarePixels(double area) {
    std::ostringstream text;
    text << std::setprecision(3) << area;
    return text.str() + (text.str() == "1" ? " square pixel" : " square pixels");
}

// ConfigError for the first polygon, in the file's order, that encloses at
// most one square pixel of a frame of this size: its points in pixels, those
// of a normalised one placed on the frame (after toPixels). No road user is
// ever found in so little, and points in fractions of the frame size given
// without "normalized": true make such a polygon in pixels.
void checkPolygonSizes(const HostConfig& config, int cols, int rows) {
    forEachPolygonList(config, [&](const ConfiguredAnalytic& configured, const auto& polygons, const char* key) {
        using Polygon = typename std::decay_t<decltype(polygons)>::value_type;
        const auto analytic = static_cast<std::size_t>(&configured - config.analytics.data());
        for (std::size_t j = 0; j < polygons.size(); ++j) {
            const Polygon& polygon = polygons[j];
            const double area = enclosedAreaBound(polygon.points);
            if (area > 1.0) continue;
            fail("analytics[" + std::to_string(analytic) + "].settings." + key + "[" + std::to_string(j) + "].points",
                 "the " + polygonNoun<Polygon>(configured.kind) + " " + shown(polygon.id) + " of " +
                     shown(configured.params.analyticId) + " (" + configured.kind + ") encloses at most " +
                     squarePixels(area) + " of the " + std::to_string(cols) + "x" + std::to_string(rows) +
                     " frame, so nothing is ever found in it" +
                     (polygon.normalized ? " (its points are fractions of the frame size)"
                                         : "; points given in fractions of the frame size need \"normalized\": true"));
        }
    });
}

}  // namespace

void applyFrameSize(HostConfig& config, int cols, int rows) {
    const an::v1::Size<float> size{static_cast<float>(cols), static_cast<float>(rows)};
    forEachPolygonList(config, [&](const ConfiguredAnalytic&, auto& polygons) { toPixels(polygons, size); });
    checkPolygonSizes(config, cols, rows);
}

namespace {

// What an analytic can still do without a calibration, which gives ground
// speeds (the tracker measures none without one) and ground sizes; empty
// when that is all it does.
std::string withoutCalibration(const ConfiguredAnalytic& analytic) {
    const an::v1::AnalyticParams& p = analytic.params;
    // Speeds: overspeed, speed decrease, traffic jam, the stop's speed
    // under 5 km/h and the transit's above 7 km/h; a stop is also checked
    // for a vehicle's ground size.
    if (p.overspeed || p.averageSpeedDecrease || p.trafficJam || p.vehicleStop || p.vehicleTransit) {
        return "never raises an event";
    }
    // Of an accident's witnesses only the overlap of boxes needs neither.
    if (p.roadAccident && p.roadAccident->vehiclesOverlapWeight < p.roadAccident->scoreThreshold) {
        return "never raises an event (vehiclesOverlapWeight alone stays below scoreThreshold)";
    }
    // A lane enters the report with its mean speed.
    if (p.statistics) return "reports no lane";
    return {};
}

// The settings of an analytic, valid to the library, with which it raises
// events whatever the traffic does (`always`), never raises one (`never`), or
// that it takes for another setting (`otherwise`): "minAngle 5: ..." each.
struct SettingWarnings {
    std::vector<std::string> always;
    std::vector<std::string> never;
    std::vector<std::string> otherwise;
};

void settingWarnings(const ConfiguredAnalytic& analytic, SettingWarnings& warnings) {
    std::vector<std::string>& always = warnings.always;
    std::vector<std::string>& never = warnings.never;
    const an::v1::AnalyticParams& p = analytic.params;
    const auto number = [](double value) { return numberText(value, false); };
    if (p.wrongDirection) {
        // A step or flow sample votes wrong when its angle to the lane's
        // direction (0 to 180 degrees) is above minAngle or less than 8
        // degrees below it.
        const double minAngle = p.wrongDirection->minAngle;
        if (minAngle < 8.0) {
            always.push_back("minAngle " + number(minAngle) +
                             ": every motion in a lane votes for the wrong way, at any angle to its direction");
        } else if (minAngle >= 188.0) {
            never.push_back("minAngle " + number(minAngle) +
                            ": no motion votes for the wrong way, since two directions differ by at most 180 "
                            "degrees and a vote takes angles less than 8 degrees below minAngle");
        }
        if (followsNone(p.wrongDirection->extraSet)) {
            warnings.otherwise.push_back("extraSet holds no class the tracker follows (" + followedClassNames() +
                                         "): the analytic takes it as [] and watches every class");
        }
    }
    if (p.roadAccident && p.roadAccident->scoreThreshold <= 0) {
        always.push_back("scoreThreshold " + std::to_string(p.roadAccident->scoreThreshold) +
                         ": every watched car is recorded as an accident on its first decided frame");
    }
    if (p.trafficJam && p.trafficJam->minSlowVehicles == 0) {
        always.push_back("minSlowVehicles 0: a lane without any vehicle is jammed, so every lane raises a jam "
                         "while no vehicle in it drives faster than twice slowSpeedKmh");
    }
    if (p.averageSpeedDecrease && p.averageSpeedDecrease->minSamples <= 0) {
        always.push_back("minSamples " + std::to_string(p.averageSpeedDecrease->minSamples) +
                         ": a lane without any speed in its window has the mean speed 0, below thresholdKmh, so "
                         "every lane raises a decrease once a window has passed");
    }
}

}  // namespace

std::vector<std::string> analyticWarnings(const HostConfig& config, int cols, int rows) {
    std::vector<std::string> warnings;
    const auto joined = [](const std::vector<std::string>& items) {
        std::string text;
        for (const auto& item : items) text += (text.empty() ? "" : "; ") + item;
        return text;
    };
    if (!config.calibration) {
        std::vector<std::string> idle;
        for (const auto& analytic : config.analytics) {
            const std::string consequence = withoutCalibration(analytic);
            if (!consequence.empty()) {
                idle.push_back(shown(analytic.params.analyticId) + " (" + analytic.kind + ") " + consequence);
            }
        }
        if (!idle.empty()) {
            warnings.push_back("without a calibration there are no ground speeds or sizes: " + joined(idle) +
                               " (give \"calibration\" in the configuration)");
        }
    }
    SettingWarnings settings;
    for (const auto& analytic : config.analytics) {
        SettingWarnings here;
        settingWarnings(analytic, here);
        const std::string name = shown(analytic.params.analyticId) + " (" + analytic.kind + ") ";
        for (const auto& item : here.always) settings.always.push_back(name + item);
        for (const auto& item : here.never) settings.never.push_back(name + item);
        for (const auto& item : here.otherwise) settings.otherwise.push_back(name + item);
    }
    if (!settings.always.empty()) {
        warnings.push_back("settings with which an analytic raises events whatever the traffic does: " +
                           joined(settings.always));
    }
    if (!settings.never.empty()) {
        warnings.push_back("settings with which an analytic never raises an event: " + joined(settings.never));
    }
    if (!settings.otherwise.empty()) {
        warnings.push_back("settings the analytic takes for others: " + joined(settings.otherwise));
    }
    std::vector<std::string> laneless;
    for (const auto& analytic : config.analytics) {
        if (!runsWithoutLanes(analytic.kind)) continue;
        std::size_t polygons = 0;
        forEachPolygonList(config, [&](const ConfiguredAnalytic& configured, const auto& list) {
            if (&configured == &analytic) polygons += list.size();
        });
        if (polygons == 0) laneless.push_back(shown(analytic.params.analyticId) + " (" + analytic.kind + ")");
    }
    if (!laneless.empty()) warnings.push_back("no lanes given, so their reports list no lane: " + joined(laneless));
    if (cols > 0 && rows > 0) {
        std::vector<std::string> outside;
        forEachPolygonList(config, [&](const ConfiguredAnalytic& configured, const auto& polygons) {
            for (const auto& polygon : polygons) {
                using Polygon = std::decay_t<decltype(polygon)>;
                if (enclosesAreaInFrame(polygon.points, cols, rows)) continue;
                outside.push_back(polygonNoun<Polygon>(configured.kind) + " " + shown(polygon.id) + " of " +
                                  shown(configured.params.analyticId));
            }
        });
        if (!outside.empty()) {
            warnings.push_back("wholly outside the " + std::to_string(cols) + "x" + std::to_string(rows) +
                               " frame, so nothing is ever found in them: " + joined(outside));
        }
    }
    return warnings;
}

void rescaleFrameSize(HostConfig& config, int fromCols, int fromRows, int toCols, int toRows) {
    if (fromCols <= 0 || fromRows <= 0 || toCols <= 0 || toRows <= 0) {
        throw std::invalid_argument("rescaleFrameSize: frame sizes must be positive");
    }
    const float fromX = static_cast<float>(fromCols);
    const float fromY = static_cast<float>(fromRows);
    const float sx = static_cast<float>(toCols) / fromX;
    const float sy = static_cast<float>(toRows) / fromY;
    forEachPolygonList(config, [&](const ConfiguredAnalytic&, auto& polygons) {
        for (auto& polygon : polygons) {
            scaleDirection(polygon, sx, sy);
            if (polygon.normalized) continue;
            polygon.normalizedPoints.clear();
            for (const auto& point : polygon.points) polygon.normalizedPoints.emplace_back(point.x / fromX, point.y / fromY);
            polygon.normalized = true;
        }
    });
    if (config.calibration && !config.calibration->normalized) {
        // Image positions as fractions: pixel = fraction x size, so the
        // columns of x and y take the size as factor.
        auto calibration = std::make_shared<an::v1::GroundCalibration>(*config.calibration);
        for (std::size_t row = 0; row < 3; ++row) {
            calibration->homography[row * 3 + 0] *= fromX;
            calibration->homography[row * 3 + 1] *= fromY;
        }
        calibration->normalized = true;
        config.calibration = std::move(calibration);
    }
    applyFrameSize(config, toCols, toRows);
}

}  // namespace an::host
