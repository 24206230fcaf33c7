#include "tools/an-host/host_config.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <iomanip>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/an-host/host_files.h"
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

[[noreturn]] void fail(const std::string& path, const std::string& message) {
    throw ConfigError(path + ": " + message);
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

template <class Int>
void readInteger(const json& value, const std::string& path, Int& out) {
    if (!value.is_number_integer()) fail(path, "expected an integer, got " + typeName(value));
    const bool fits = value.is_number_unsigned()
                          ? value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<Int>::max())
                          : value.get<int64_t>() >= static_cast<int64_t>(std::numeric_limits<Int>::min()) &&
                                value.get<int64_t>() <= static_cast<int64_t>(std::numeric_limits<Int>::max());
    if (!fits) fail(path, "the value " + value.dump() + " is out of range");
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
        fail(path, "the value " + value.dump() + " is out of range");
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
            // A code no object has would watch nothing.
            int32_t code = 0;
            read(element, at, code);
            if (code < classNames().front().second || code > classNames().back().second) {
                unknownClass(at, "code " + std::to_string(code));
            }
            out.insert(code);
        }
    }
}

// ---------------------------------------------------------------------------
// Objects: every key read is remembered; finish() refuses the rest.

class ObjectReader {
public:
    ObjectReader(const json& value, std::string path) : value_(value), path_(std::move(path)) {
        if (!value_.is_object()) fail(path_, "expected an object, got " + typeName(value_));
    }

    template <class T>
    void required(const char* key, T& out) {
        if (!optional(key, out)) fail(path_, std::string("the key \"") + key + "\" is missing");
    }

    // False when the key is absent (out is left as it is).
    template <class T>
    bool optional(const char* key, T& out) {
        seen_.insert(key);
        const auto found = value_.find(key);
        if (found == value_.end()) return false;
        read(*found, at(key), out);
        return true;
    }

    bool has(const char* key) const { return value_.contains(key); }
    const json& get(const char* key) {
        seen_.insert(key);
        return value_.at(key);
    }
    std::string at(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }

    void finish() const {
        for (auto it = value_.begin(); it != value_.end(); ++it) {
            if (it.key().rfind('_', 0) == 0 || seen_.count(it.key()) != 0) continue;
            std::string known;
            for (const auto& key : seen_) known += (known.empty() ? "" : ", ") + key;
            fail(path_.empty() ? "(top level)" : path_,
                 "unknown key " + shown(it.key()) + " (known here: " + known + ")");
        }
    }

private:
    const json& value_;
    std::string path_;
    std::set<std::string> seen_;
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
    ObjectReader reader(value, path);
    readPolygonFields(reader, lane);
    reader.optional("direction", lane.direction);
    reader.finish();
}

void read(const json& value, const std::string& path, an::v1::StaticObstacle& obstacle) {
    ObjectReader reader(value, path);
    readPolygonFields(reader, obstacle);
    reader.finish();
}

void read(const json& value, const std::string& path, std::vector<an::v1::RoadLane>& out) {
    readArray(value, path, out);
}
void read(const json& value, const std::string& path, std::vector<an::v1::StaticObstacle>& out) {
    readArray(value, path, out);
}

// ---------------------------------------------------------------------------
// Parameter blocks. Each analytic's description (api/analytics/<kind>.h)
// gives its block's fields in a table: the key (the field's name), whether it
// is required (the others keep the default-made block's value) and the values
// it takes: everything the analytic itself would refuse when it is added, and
// every value that cannot be meant (a negative duration, size or count, a
// count or speed of 0 that no vehicle can meet, a share above 1, an angle
// beyond the 180 degrees two directions can differ by, an unknown mode).
// Fields whose range has no limit take every value of their type.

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

// The end of a block's reading: ConfigError for an unknown key, then for the
// first field outside its range (a misspelt key may explain a value that
// kept its default).
template <class Block, class Table>
void finishBlock(const ObjectReader& reader, const Block& block, const Table& table) {
    reader.finish();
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
            lowest = " (" + std::string(row.range.atLeastField) + " is " + numberText(*limit, countsWhole<Row>()) +
                     ")";
        }
        if (inRange) return;
        const std::string given = !an::v1::fields::kIsClassSet<typename Row::Type>
                                      ? numberText(value, countsWhole<Row>())
                                  : value == 0.0 ? std::string("[]")
                                                 : "a list of " + numberText(value, true) + " object classes";
        fail(reader.at(row.key), given + " is out of range: it takes " + valuesText(row) + lowest);
    });
}

// Reads the block of one analytic: its fields as its table gives them.
template <class Registered>
void readBlock(ObjectReader& reader, an::v1::AnalyticParams& params, const Registered& analytic) {
    const auto table = Registered::Description::table();
    auto block = std::make_unique<typename Registered::Settings>();
    an::v1::fields::forEach(table, [&](const auto& row) {
        if (row.required()) {
            reader.required(row.key, (*block).*row.member);
        } else {
            reader.optional(row.key, (*block).*row.member);
        }
    });
    finishBlock(reader, *block, table);
    params.*analytic.block = std::move(block);
}

using BlockReader = std::function<void(ObjectReader&, an::v1::AnalyticParams&)>;

// Every field with a limited range and its values text, for
// analyticFieldValues().
using BlockValues = std::vector<std::pair<std::string, std::string>>;

struct BlockKind {
    std::string name;
    BlockReader read;
    BlockValues values;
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
            forEachRangedField(std::decay_t<decltype(analytic)>::Description::table(),
                               [&kind](const auto& row) { kind.values.emplace_back(row.key, valuesText(row)); });
            all.push_back(std::move(kind));
        });
        return all;
    }();
    return kinds;
}

ConfiguredAnalytic readAnalytic(const json& value, const std::string& path) {
    ObjectReader reader(value, path);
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
    if (!reader.has("settings")) fail(path, "the key \"settings\" is missing");
    ObjectReader settings(reader.get("settings"), reader.at("settings"));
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
    ObjectReader reader(value, path);
    auto calibration = std::make_shared<an::v1::GroundCalibration>();
    reader.optional("normalized", calibration->normalized);
    const bool byMatrix = reader.has("homography");
    const bool byPoints = reader.has("imagePoints") || reader.has("groundPoints");
    if (byMatrix == byPoints) {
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
        for (const auto& [field, values] : kind.values) all.push_back({kind.name, field, values});
    }
    return all;
}

HostConfig parseConfig(const json& document) {
    ObjectReader reader(document, "");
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

// Follows the parser through the document and keeps the first key that an
// object holds twice, with its place. Comment keys ("_...") may repeat.
class DuplicateKeys {
public:
    void see(json::parse_event_t event, const json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                levels_.push_back({event == json::parse_event_t::object_start, childPath(), {}, {}, 0});
                break;
            case json::parse_event_t::key: {
                Level& level = levels_.back();
                level.key = parsed.get<std::string>();
                if (!level.keys.insert(level.key).second && first_.empty() && level.key.rfind('_', 0) != 0) {
                    first_ = (level.path.empty() ? "(top level)" : level.path) + ": the key " + shown(level.key) +
                             " is given twice";
                }
                break;
            }
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                levels_.pop_back();
                countElement();
                break;
            case json::parse_event_t::value:
                countElement();
                break;
        }
    }

    // "analytics[0].settings: the key "minAngle" is given twice"; empty when
    // no key was.
    const std::string& first() const { return first_; }

private:
    struct Level {
        bool object;
        std::string path;
        std::set<std::string> keys;  // of an object
        std::string key;             // of an object: the key of the value being read
        std::size_t elements;        // of an array: the elements read
    };

    // The place of the value that starts now.
    std::string childPath() const {
        if (levels_.empty()) return {};
        const Level& parent = levels_.back();
        if (!parent.object) return parent.path + "[" + std::to_string(parent.elements) + "]";
        return parent.path.empty() ? parent.key : parent.path + "." + parent.key;
    }

    void countElement() {
        if (!levels_.empty() && !levels_.back().object) ++levels_.back().elements;
    }

    std::vector<Level> levels_;
    std::string first_;
};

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
    } catch (const json::exception& e) {
        // e.what() reads "[json.exception.parse_error.101] parse error at line
        // 3, column 5: ..." or "[json.exception.out_of_range.406] number
        // overflow parsing '1e400'".
        std::string message = e.what();
        const std::size_t at = message.find("] ");
        if (message.rfind("[json.exception.", 0) == 0 && at != std::string::npos) message.erase(0, at + 2);
        throw ConfigError("not valid JSON: " + withoutControls(message));
    }
    if (!duplicates.first().empty()) throw ConfigError(duplicates.first());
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
    const std::string edge = "the frame's bottom edge (" + std::to_string(cols) + " pixels wide)";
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

// Calls fn on every polygon list of the configuration's analytics.
template <class Fn>
void forEachPolygonList(HostConfig& config, Fn&& fn) {
    for (auto& configured : config.analytics) {
        an::v1::forEachAnalytic([&](const auto& analytic) {
            auto& block = configured.params.*analytic.block;
            if (!block) return;
            using Description = typename std::decay_t<decltype(analytic)>::Description;
            an::v1::forEachPolygonField<Description>([&](const auto& row) { fn((*block).*row.member); });
        });
    }
}

template <class Polygon>
void scaleDirection(Polygon&, float, float) {}
void scaleDirection(an::v1::RoadLane& lane, float sx, float sy) {
    lane.direction.x *= sx;
    lane.direction.y *= sy;
}

}  // namespace

void applyFrameSize(HostConfig& config, int cols, int rows) {
    const an::v1::Size<float> size{static_cast<float>(cols), static_cast<float>(rows)};
    forEachPolygonList(config, [&](auto& polygons) { toPixels(polygons, size); });
}

void rescaleFrameSize(HostConfig& config, int fromCols, int fromRows, int toCols, int toRows) {
    if (fromCols <= 0 || fromRows <= 0 || toCols <= 0 || toRows <= 0) {
        throw std::invalid_argument("rescaleFrameSize: frame sizes must be positive");
    }
    const float fromX = static_cast<float>(fromCols);
    const float fromY = static_cast<float>(fromRows);
    const float sx = static_cast<float>(toCols) / fromX;
    const float sy = static_cast<float>(toRows) / fromY;
    forEachPolygonList(config, [&](auto& polygons) {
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
