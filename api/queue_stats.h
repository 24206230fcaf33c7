#pragma once

// Process-wide registry of queue statistics for the host's own queues, and
// its text report. The library's queues do not write here: whoever wants a
// queue reported fills its entry, holding getGlobalStatsMutex() while doing so.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "an_export.h"

namespace an::v1 {

struct QueueStats {
    uint64_t capacity = 0;
    uint64_t size = 0;     // current number of elements
    uint64_t maxSize = 0;  // largest size since the last report
    int32_t order = 0;     // position in the report, ascending
};

// The registry, by queue name. Hold getGlobalStatsMutex() while reading or
// changing it.
AN_API std::map<std::string, QueueStats>& getGlobalQueuesStats();
AN_API std::mutex& getGlobalStatsMutex();
// Counters for the host to hand out queue ids and order values; the library
// neither reads nor changes them, and nothing guards them.
AN_API int32_t& getGlobalQueuesMaxId();
AN_API int32_t& getGlobalOrderMaxId();

// One line per registered queue, by ascending order value:
//   "Size: 3 Max: 7 Cap: 100 Order: 1" padded with spaces to column 45 (at
//   least one space), then "Name: " and the queue's name.
// Afterwards every maxSize is 0: each report starts a new measuring period.
// Empty when nothing is registered.
AN_API std::string getQueueReport();

}  // namespace an::v1
