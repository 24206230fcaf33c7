#pragma once

// The JSON configuration of an-host: library settings, the stream's ground
// calibration and the analytics to add, each with its parameter block.
//
// {
//   "streamId": "camera",                 optional; --streams N > 1 adds "-1" .. "-N"
//   "queueCapacity": 8,                   optional (AnalyticsApiSettings; its default)
//   "detectorQueueCapacity": 4,           optional (AnalyticsApiSettings; its default)
//   "calibration": {                      optional; either form:
//     "homography": [h00, h01, ... h22],  the image-to-ground matrix row by row
//     "imagePoints": [[x, y] x 4],        or four image points and
//     "groundPoints": [[X, Y] x 4],       their ground positions in metres
//     "normalized": false                 image positions as fractions of the frame size
//   },
//   "analytics": [
//     { "id": "speed", "kind": "overspeed", "attachImages": true,
//       "settings": { "lanes": [...], "speedLimitKmh": 60, "minIntervalSec": 10 } }
//   ]
// }
//
// "kind" names a parameter block of AnalyticParams (sterileArea, lostCargo,
// vehicleStop, wrongDirection, trafficJam, averageSpeedDecrease,
// roadAccident, overspeed, vehicleTransit, statistics); the keys of
// "settings" are the block's field names. Fields with a default may be left
// out; the others are required (analyticFieldValues() says which). Whole
// numbers may be written with a fraction of nothing (60.0). Polygons (lanes, staticObstacles) are
// {"id", "points": [[x, y], ...], "normalized": false, "direction": [dx, dy]}
// ("direction" for lanes only); class sets take ObjectClass codes or names
// ("Car", "Person", ...). A field takes only the values analyticFieldValues()
// gives for it. Keys starting with "_" are comments and ignored; any other
// unknown key is an error, so that a misspelt field is never silently left at
// its default, and so is a key given twice in one object (JSON would keep the
// last one silently).

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/analytic_api.h"
#include "api/analytics/registry.h"

namespace an::host {

// A configuration that cannot be used; the text names the place
// ("analytics[0].settings.lanes[1].points: ...").
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ConfiguredAnalytic {
    std::string kind;  // the block's name, e.g. "overspeed"
    an::v1::AnalyticParams params;
};

struct HostConfig {
    std::string streamId = "camera";
    // The library's own defaults unless the configuration sets them.
    int32_t queueCapacity = an::v1::AnalyticsApiSettings{}.queueCapacity;
    int32_t detectorQueueCapacity = an::v1::AnalyticsApiSettings{}.detectorQueueCapacity;
    std::shared_ptr<an::v1::GroundCalibration> calibration;  // null: none
    std::vector<ConfiguredAnalytic> analytics;
};

// Calls fn(configured, polygons) for every polygon list (lanes, obstacles,
// zones) of the configuration's analytics, in their order; the lists are
// const when the configuration is. A fn that takes a third argument gets the
// list's key in the analytic's settings ("lanes", "obstacles").
template <class Config, class Fn>
void forEachPolygonList(Config& config, Fn&& fn) {
    static_assert(std::is_same_v<std::remove_const_t<Config>, HostConfig>, "walks a HostConfig");
    for (auto& configured : config.analytics) {
        an::v1::forEachAnalytic([&](const auto& analytic) {
            const auto& block = configured.params.*analytic.block;
            if (!block) return;
            using Description = typename std::decay_t<decltype(analytic)>::Description;
            an::v1::forEachPolygonField<Description>([&](const auto& row) {
                using List = std::remove_reference_t<decltype((*block).*row.member)>;
                using Polygons = std::conditional_t<std::is_const_v<Config>, const List, List>;
                Polygons& polygons = (*block).*row.member;
                if constexpr (std::is_invocable_v<Fn&, decltype(configured), Polygons&, const char*>) {
                    fn(configured, polygons, row.key);
                } else {
                    fn(configured, polygons);
                }
            });
        });
    }
}

// The analytic kinds, in the order the library's factory looks for them.
const std::vector<std::string>& analyticKinds();

// The values an-host takes for one field of an analytic's parameter block;
// any other value is a mistake of the configuration. A field that is not
// required may be left out and then holds its default.
struct FieldValues {
    std::string kind;          // "wrongDirection"
    std::string field;         // "minAngle"
    std::string values;        // "0 to 360; below 8 and from 188 on with a warning"
    bool required = true;
    std::string defaultValue;  // "150"; empty for a required field
};

// Every field of every kind, by kind in the order of analyticKinds() and by
// field in the block's order (class sets take the object classes' names or
// codes).
std::vector<FieldValues> analyticFieldValues();

// The deepest arrays and objects nest in a configuration file read; a real
// configuration needs eight levels.
inline constexpr std::size_t kMaxConfigNesting = 64;

// Throws ConfigError.
HostConfig parseConfig(const nlohmann::json& document);
// Reads and parses a file; its messages show numbers as the file writes
// them (parseConfig of a document shows them as JSON prints them).
// ConfigError for a file that cannot be read (it
// must be a regular file of at most 16 MiB; it is opened without blocking),
// is not valid JSON (with line and column, also for a number out of range),
// nests arrays and objects deeper than kMaxConfigNesting (with line and
// column) or holds a key twice in one object (comment keys, "_...",
// excepted).
HostConfig loadConfigFile(const std::string& path);

// Ground widths, in metres, that a road camera's frame plausibly covers at
// its bottom edge.
inline constexpr std::pair<double, double> kPlausibleGroundWidthM{1.0, 10000.0};

// A warning text when the calibration maps the bottom edge of a frame of this
// size onto an implausible ground width (outside kPlausibleGroundWidthM, or
// no ground at all), saying what it measured; empty otherwise, and without a
// calibration.
std::string calibrationWarning(const HostConfig& config, int cols, int rows);

// Gives every polygon entered in normalised form its pixel points for the
// frame size (the library keeps both forms). ConfigError, with its place, for
// a lane, zone or obstacle that then encloses at most one square pixel (by
// its points in pixels; where in the frame is analyticWarnings' matter): no
// road user is ever found in it.
void applyFrameSize(HostConfig& config, int cols, int rows);

// Warnings, one line each, about analytics that the configuration sets up
// validly but that cannot raise events, or report nothing, on frames of this
// size (after applyFrameSize): without a calibration, those that need ground
// speeds or sizes (one line for all of them); settings with which an analytic
// raises events whatever the traffic does (a road accident's scoreThreshold
// of 0 or less, say), settings with which it never raises one (a
// wrong-direction minAngle of 188 or more), and settings it takes for others
// (a wrong-direction extraSet without a class the tracker follows), one line
// for each of these three; statistics analytics without lanes (one line for
// all of them); lanes, zones and obstacles that lie wholly outside the frame
// (one line for all of them). Empty when none.
std::vector<std::string> analyticWarnings(const HostConfig& config, int cols, int rows);

// Moves a configuration written for frames of one size onto frames of
// another (e.g. the demo's zones, drawn on the 768x432 video, onto the same
// video upscaled to 1080p): polygons and a calibration given in pixels become
// their normalised form, lane directions are scaled with the frame, then
// applyFrameSize places the polygons on the new size (and refuses those it
// makes too small). std::invalid_argument for a size that is not positive.
void rescaleFrameSize(HostConfig& config, int fromCols, int fromRows, int toCols, int toRows);

}  // namespace an::host
