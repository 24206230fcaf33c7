/*
 * Builds the timing report. Under the registry lock it copies every thread's node tree into
 * ReportNode trees, merging equal key paths across threads by summing their fields. It then sorts
 * each level by total, largest first, and renders the tree as an aligned text table or a nested
 * JSON array. A pending error takes precedence: it is swapped out of the shared state and rendered
 * alone, and clearFinished drops the idle nodes and detaches contexts left empty. Locks are taken
 * in the order State lays down: the registry mutex first, then each context's mutex.
 */
#include "benchmark/qbenchmark_report.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>

#include "benchmark/qbenchmark.h"

namespace QBenchmark {

namespace {

const char* const kTextBanner = "\n================== Benchmark ==================\n";
const char* const kTextErrorBanner = "\n=============== Benchmark Error ===============\n";
const char* const kTextRule = "===============================================\n";

// Pairs a mask flag with its JSON key and its text label; each JSON key starts with a comma
// because "name" is always written first.
struct FieldSpec {
    int32_t flag;
    const char* json;
    const char* label;
};

// Display order of the fields.
const FieldSpec kFields[] = {
    {ReportTotal, ",\"total\":", "   total:"},
    {ReportTimes, ",\"times\":", "   times:"},
    {ReportAverage, ",\"avg\":", "   avg:"},
    {ReportLastAverage, ",\"last avg\":", "   last avg:"},
    {ReportRunning, ",\"running\":", "   running:"},
    {ReportPercent, ",\"percent\":", "   percent:"},
    {ReportMissed, ",\"missed\":", "   missed:"},
};

// Microseconds as milliseconds with two decimals, always with a point.
std::string formatMilliseconds(double microseconds) {
    std::ostringstream out;
    // The classic locale keeps the decimal mark a point whatever the global locale is, so the JSON
    // numbers stay valid.
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(2) << microseconds / 1000.0;
    return out.str();
}

// The value of one field of a node, as both forms print it (without " %").
std::string fieldValue(int32_t flag, const ReportNode& node, double grandTotal) {
    switch (flag) {
        case ReportTotal:
            return formatMilliseconds(node.total);
        case ReportTimes:
            return std::to_string(node.times);
        case ReportAverage:
            // With no completed runs the average prints as 0.00 rather than dividing by zero.
            return formatMilliseconds(node.times != 0 ? node.total / node.times : 0.0);
        case ReportLastAverage:
            return formatMilliseconds(node.lastAvg);
        case ReportRunning:
            return formatMilliseconds(node.running);
        case ReportPercent:
            return formatShare(grandTotal != 0.0 ? node.total / grandTotal : 0.0);
        case ReportMissed: {
            // A node without children misses nothing; a parent whose children
            // outgrew it (its own run still in progress) misses nothing either.
            double missed = 0.0;
            if (grandTotal != 0.0 && node.childrenTotal != 0.0) {
                // Example: total 10 ms, children 7 ms, grand total 20 ms gives 3/20 = 0.15, which
                // formatShare prints as "15.0".
                missed = std::max(node.total - node.childrenTotal, 0.0) / grandTotal;
            }
            return formatShare(missed);
        }
        default:
            return std::string();
    }
}

// A set bit hides its field, so a mask of 0 shows every field.
bool shown(int32_t mask, int32_t flag) { return (mask & flag) == 0; }

// Erases each idle node together with its whole subtree. A running node stays and only its
// children are pruned, so an open key keeps its path for the stop that will close it.
void pruneIdle(std::unordered_map<std::string, std::unique_ptr<BenchmarkNode>>& nodes) {
    for (auto it = nodes.begin(); it != nodes.end();) {
        if (it->second->start == 0) {
            it = nodes.erase(it);
        } else {
            pruneIdle(it->second->children);
            ++it;
        }
    }
}

// Walks depth-first in the order sortChildren filled. Each row is the indented key followed by
// label and value pairs for the shown fields.
void collectRows(const ReportNode& node, double grandTotal, int32_t mask, size_t depth,
                 std::vector<std::vector<std::string>>& rows) {
    for (const std::string& key : node.order) {
        const ReportNode& child = *node.children.at(key);
        std::vector<std::string> row;
        row.push_back(std::string(2 * depth, ' ') + key + ":");
        for (const FieldSpec& field : kFields) {
            if (!shown(mask, field.flag)) continue;
            row.push_back(field.label);
            std::string value = fieldValue(field.flag, child, grandTotal);
            if (field.flag == ReportPercent || field.flag == ReportMissed) value += " %";
            row.push_back(std::move(value));
        }
        rows.push_back(std::move(row));
        collectRows(child, grandTotal, mask, depth + 1, rows);
    }
}

void writeString(std::ostream& out, const std::string& text) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

std::string formatShare(double fraction) {
    const double scaled = fraction * 1000.0;
    int32_t tenths = 0;
    if (std::isnan(scaled)) {
        tenths = 0;
    } else if (scaled >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        tenths = std::numeric_limits<int32_t>::max();
    } else if (scaled <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        tenths = std::numeric_limits<int32_t>::min();
    } else {
        tenths = static_cast<int32_t>(scaled);  // truncates toward zero
    }
    // Taking the magnitude as int64 lets the clamped int32 minimum be negated without overflow.
    const int64_t magnitude = std::llabs(static_cast<int64_t>(tenths));
    std::string text = tenths < 0 ? "-" : "";
    text += std::to_string(magnitude / 10);
    text += '.';
    text += static_cast<char>('0' + magnitude % 10);
    return text;
}

// Fills order with the keys by descending total, then recurses into children that have children.
// Equal totals come out in no fixed order, since std::sort is not stable and the map is unordered.
void ReportNode::sortChildren() {
    order.clear();
    order.reserve(children.size());
    for (const auto& entry : children) order.push_back(entry.first);
    std::sort(order.begin(), order.end(), [this](const std::string& a, const std::string& b) {
        return children.at(a)->total > children.at(b)->total;
    });
    for (auto& entry : children) {
        if (!entry.second->children.empty()) entry.second->sortChildren();
    }
}

std::string formatError(const std::string& error, int32_t format) {
    if (format == ReportText) return kTextErrorBanner + error + "\n" + kTextRule;
    if (format == ReportJson) {
        std::string text = "{\"error\":\"";
        appendJsonEscaped(text, error);
        text += "\"}";
        return text;
    }
    return std::string();
}

void clearFinished() {
    State& s = state();
    std::lock_guard<std::mutex> registry(s.contextMutex_);
    for (auto it = s.threadContexts_.begin(); it != s.threadContexts_.end();) {
        // Keeps the context alive past its removal from the registry while its
        // mutex is still held.
        const std::shared_ptr<ThreadContext> context = it->second;
        std::lock_guard<std::mutex> lock(context->mutex);
        pruneIdle(context->nodes);
        // Only a context with no nodes left and no open keys is removed. Setting detached makes
        // its owner, on its next start or stop, look up or make a context in the registry instead
        // of writing into this one.
        if (context->nodes.empty() && context->keyStack.empty()) {
            context->detached = true;
            it = s.threadContexts_.erase(it);
        } else {
            ++it;
        }
    }
}

// lastAvg averages the first min(times, 10) slots. Fewer than ten runs fill slots 0 to times-1,
// and after ten runs all slots hold recent durations. Running is the elapsed time of the run in
// progress, measured at this call. childrenTotal sums the totals of the direct children.
std::unique_ptr<ReportNode> makeReportNode(const BenchmarkNode& node, bool withLastAvg, bool withRunning) {
    auto report = std::make_unique<ReportNode>();
    report->total = node.total;
    report->times = node.times;
    if (withLastAvg) {
        const uint32_t count = std::min<uint32_t>(node.times, static_cast<uint32_t>(node.lastDurations.size()));
        if (count != 0) {
            double sum = 0.0;
            for (uint32_t i = 0; i < count; ++i) sum += node.lastDurations[i];
            report->lastAvg = sum / count;
        }
    }
    if (withRunning && node.start != 0) {
        const uint64_t now = nowMicroseconds();
        report->running = now > node.start ? static_cast<double>(now - node.start) : 0.0;
    }
    for (const auto& entry : node.children) {
        report->childrenTotal += entry.second->total;
        report->children.emplace(entry.first, makeReportNode(*entry.second, withLastAvg, withRunning));
    }
    return report;
}

// Every field is summed, lastAvg and running included, so after a merge they hold the sum of the
// per-thread values rather than their mean.
void mergeInto(ReportNode& destination, const ReportNode& source) {
    destination.total += source.total;
    destination.times += source.times;
    destination.childrenTotal += source.childrenTotal;
    destination.lastAvg += source.lastAvg;
    destination.running += source.running;
    for (const auto& entry : source.children) {
        std::unique_ptr<ReportNode>& child = destination.children[entry.first];
        if (!child) child = std::make_unique<ReportNode>();
        mergeInto(*child, *entry.second);
    }
}

// The root has no timing of its own. Its total is the sum of the top-level totals and serves as
// the grand total for percent and missed.
ReportNode mergeThreads() {
    ReportNode root;
    State& s = state();
    std::lock_guard<std::mutex> registry(s.contextMutex_);
    for (const auto& entry : s.threadContexts_) {
        ThreadContext& context = *entry.second;
        std::lock_guard<std::mutex> lock(context.mutex);
        for (const auto& top : context.nodes) {
            std::unique_ptr<ReportNode> report = makeReportNode(*top.second, true, true);
            std::unique_ptr<ReportNode>& slot = root.children[top.first];
            if (!slot) {
                slot = std::move(report);
            } else {
                mergeInto(*slot, *report);
            }
        }
    }
    for (const auto& entry : root.children) root.total += entry.second->total;
    return root;
}

// The buffer is flushed before recursing so that the child's array lands right after "children":.
// The closing brace is then appended to the emptied buffer. Values are written bare, without " %".
void writeJson(const ReportNode& node, double grandTotal, int32_t mask, std::ostream& out) {
    std::string text = "[";
    bool first = true;
    for (const std::string& key : node.order) {
        const ReportNode& child = *node.children.at(key);
        text += first ? "{" : ",{";
        first = false;
        text += "\"name\":\"";
        appendJsonEscaped(text, key);
        text += '"';
        for (const FieldSpec& field : kFields) {
            if (!shown(mask, field.flag)) continue;
            text += field.json;
            text += fieldValue(field.flag, child, grandTotal);
        }
        if (!child.children.empty()) {
            text += ",\"children\":";
            writeString(out, text);
            text.clear();
            writeJson(child, grandTotal, mask, out);
        }
        text += '}';
    }
    text += ']';
    writeString(out, text);
}

// Each column is as wide as its longest cell across all rows. The first column is left-aligned and
// padded after; the others are right-aligned behind at least one space.
void printTable(const std::vector<std::vector<std::string>>& rows, std::ostream& out) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    std::string line;
    for (const auto& row : rows) {
        line.clear();
        for (size_t i = 0; i < row.size(); ++i) {
            // Adding 1 before subtracting keeps this unsigned value at least 1, since the width is
            // never below the cell size.
            const size_t padding = widths[i] + 1 - row[i].size();
            if (i == 0) {
                line += row[i];
                line.append(padding, ' ');
            } else {
                line.append(padding, ' ');
                line += row[i];
            }
        }
        line += '\n';
        writeString(out, line);
    }
}

void writeText(const ReportNode& node, double grandTotal, int32_t mask, std::ostream& out) {
    std::vector<std::vector<std::string>> rows;
    collectRows(node, grandTotal, mask, 0, rows);
    writeString(out, kTextBanner);
    printTable(rows, out);
    writeString(out, kTextRule);
}

// The error is swapped out under its mutex, so exactly one report consumes it. An unknown format
// without an error renders nothing. With an error, the finished timings are cleared whatever the
// format.
std::string benchmarkReport(int32_t mask, int32_t format, std::ostream* out) {
    std::string error;
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.errorMutex_);
        error.swap(s.firstError_);
    }

    std::string text;
    if (!error.empty()) {
        text = formatError(error, format);
        clearFinished();
    } else if (format == ReportText || format == ReportJson) {
        ReportNode root = mergeThreads();
        root.sortChildren();
        std::ostringstream rendered;
        if (format == ReportJson) {
            writeJson(root, root.total, mask, rendered);
        } else {
            writeText(root, root.total, mask, rendered);
        }
        text = rendered.str();
    }

    if (out) {
        writeString(*out, text);
        return std::string();
    }
    return text;
}

}  // namespace QBenchmark
