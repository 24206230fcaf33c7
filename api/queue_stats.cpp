/*
 * Holds the process-wide queue statistics registry, its mutex and the host's id counters, and
 * builds the text report from them. getQueueReport keeps the mutex for the whole call: it copies
 * the entries, sorts the copy by order value, formats one padded line per queue, then zeroes every
 * maxSize.
 */
#include "api/queue_stats.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace an::v1 {

namespace {

// Made when the library is loaded, released when it is unloaded.
std::map<std::string, QueueStats> globalQueuesStats;
std::mutex globalStatsMutex;
int32_t globalQueuesMaxId = 0;
int32_t globalOrderMaxId = 0;

constexpr std::size_t kNameColumn = 45;

}  // namespace

std::map<std::string, QueueStats>& getGlobalQueuesStats() { return globalQueuesStats; }
std::mutex& getGlobalStatsMutex() { return globalStatsMutex; }
int32_t& getGlobalQueuesMaxId() { return globalQueuesMaxId; }
int32_t& getGlobalOrderMaxId() { return globalOrderMaxId; }

std::string getQueueReport() {
    std::lock_guard<std::mutex> lock(globalStatsMutex);
    // The map is ordered by name, so the sort works on a copy; std::sort is not stable, so entries
    // with equal order values come out in no fixed order.
    std::vector<std::pair<std::string, QueueStats>> entries(globalQueuesStats.begin(),
                                                            globalQueuesStats.end());
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.second.order < b.second.order; });

    std::string report;
    for (const auto& [name, stats] : entries) {
        std::string line = "Size: " + std::to_string(stats.size) +
                           " Max: " + std::to_string(stats.maxSize) +
                           " Cap: " + std::to_string(stats.capacity) +
                           " Order: " + std::to_string(stats.order);
        // A 33-character line gets 12 spaces, so "Name: " starts at column 45; a line of 45 or
        // more characters gets one space.
        line.append(line.size() < kNameColumn ? kNameColumn - line.size() : 1, ' ');
        line += "Name: ";
        line += name;
        line += '\n';
        report += line;
    }
    // Still under the lock, so no maxSize written after formatting is lost.
    for (auto& entry : globalQueuesStats) {
        entry.second.maxSize = 0;
    }
    return report;
}

}  // namespace an::v1
