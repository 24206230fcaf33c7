/*
 * Turns the library's QBenchmark JSON report into a flat map from key path to total milliseconds
 * and run count, with stream ids removed so that every stream's figures for a step add up. Two
 * such snapshots, taken before and after a run, are subtracted and rebuilt into a tree in the
 * report's own form, with each step's share of the run's grand total. That tree is then printed as
 * an indented table or searched for a key's run count.
 */
#include "bench/pipeline_bench/library_timing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <regex>
#include <vector>

#include "benchmark/qbenchmark.h"

namespace an::pipeline_bench {

namespace {

// The report's key names carry the stream id in square brackets; the summary
// merges the streams.
std::string withoutStreamId(const std::string& key) {
    // Static, so the pattern is compiled once. It takes the leading space with the brackets, e.g.
    // "detect [cam2]" becomes "detect".
    static const std::regex streamId(R"( \[cam[0-9]+\])");
    return std::regex_replace(key, streamId, "");
}


// Every key path of a QBenchmark JSON report with its total and run count,
// streams merged ("a/b/c").
void collectPaths(const json& nodes, const std::string& prefix, std::map<std::string, StepTotals>& out) {
    for (const auto& node : nodes) {
        const std::string path = prefix + withoutStreamId(node.value("name", std::string()));
        // operator[] creates a zeroed entry on first sight, so the same path seen under several
        // streams accumulates into one entry.
        StepTotals& totals = out[path];
        totals.totalMs += node.value("total", 0.0);
        totals.times += node.value("times", uint64_t{0});
        if (node.contains("children")) collectPaths(node["children"], path + "/", out);
    }
}

}  // namespace

std::map<std::string, StepTotals> timingSnapshot() {
    std::map<std::string, StepTotals> paths;
    const std::string text = QBenchmark::benchmarkReport(0, QBenchmark::ReportJson);
    // With no callback and exceptions off, malformed text comes back as a discarded value instead
    // of throwing.
    const json report = json::parse(text, nullptr, false);
    if (report.is_discarded() || !report.is_array()) {
        std::fprintf(stderr, "pipeline_bench: the timing report is not a JSON list: %s\n", text.c_str());
        return paths;
    }
    collectPaths(report, "", paths);
    return paths;
}

json timingDifference(const std::map<std::string, StepTotals>& before,
                      const std::map<std::string, StepTotals>& after) {
    struct Node {
        std::string name;
        StepTotals totals;
        std::map<std::string, Node> children;
    };
    Node root;
    for (const auto& [path, totals] : after) {
        StepTotals diff = totals;
        const auto old = before.find(path);
        if (old != before.end()) {
            diff.totalMs -= old->second.totalMs;
            diff.times -= old->second.times;
        }
        // Steps that gained neither runs nor time between the snapshots are left out of the tree.
        if (diff.times == 0 && diff.totalMs <= 0.0) continue;
        // Walks "a/b/c" down root, a, b and c, creating missing nodes on the way. Intermediate
        // nodes keep zero totals unless their own path also appears in `after`.
        Node* node = &root;
        std::size_t start = 0;
        while (true) {
            const std::size_t slash = path.find('/', start);
            const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            node = &node->children[part];
            node->name = part;
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        node->totals = diff;
    }
    double grand = 0.0;
    // Percentages are taken against the sum of the top-level steps only. For example, with
    // top-level totals of 300 and 100 ms, a 30 ms step gets round(30/400*1000)/10 = 7.5 %.
    for (const auto& entry : root.children) grand += entry.second.totals.totalMs;

    // std::function lets the lambda call itself for each child level.
    std::function<json(const Node&)> toJson = [&](const Node& node) {
        std::vector<const Node*> order;
        for (const auto& entry : node.children) order.push_back(&entry.second);
        std::sort(order.begin(), order.end(),
                  [](const Node* a, const Node* b) { return a->totals.totalMs > b->totals.totalMs; });
        json list = json::array();
        for (const Node* child : order) {
            json item;
            item["name"] = child->name;
            // Rounded to two decimals for the report; avg is 0 for a step with no runs.
            item["total"] = std::round(child->totals.totalMs * 100.0) / 100.0;
            item["times"] = child->totals.times;
            item["avg"] = child->totals.times == 0
                              ? 0.0
                              : std::round(child->totals.totalMs / static_cast<double>(child->totals.times) * 100.0) /
                                    100.0;
            item["percent"] = grand > 0 ? std::round(child->totals.totalMs / grand * 1000.0) / 10.0 : 0.0;
            if (!child->children.empty()) item["children"] = toJson(*child);
            list.push_back(std::move(item));
        }
        return list;
    };
    return toJson(root);
}

void printTiming(const json& nodes, std::size_t frames, int depth, int level) {
    for (const auto& node : nodes) {
        const double percent = node.value("percent", 0.0);
        // A step below 0.1 % is skipped together with its whole subtree.
        if (percent < 0.1) continue;
        const double total = node.value("total", 0.0);
        // The name column narrows by 2 per level, so indent plus name stays 62 wide. Frames are
        // clamped to 1 so ms/frame never divides by zero.
        std::printf("    %*s%-*s %10.1f ms %7llu runs %9.3f ms/run %8.3f ms/frame %5.1f %%\n", 2 * level, "",
                    std::max(1, 62 - 2 * level), node.value("name", std::string()).c_str(), total,
                    static_cast<unsigned long long>(node.value("times", uint64_t{0})), node.value("avg", 0.0),
                    total / static_cast<double>(std::max<std::size_t>(frames, 1)), percent);
        if (level + 1 < depth && node.contains("children")) printTiming(node["children"], frames, depth, level + 1);
    }
}

uint64_t runsOf(const json& nodes, const std::string& key) {
    uint64_t sum = 0;
    for (const auto& node : nodes) {
        // Matches the name exactly at every depth and keeps descending after a match, so nested
        // steps of the same name both count.
        if (node.value("name", std::string()) == key) sum += node.value("times", uint64_t{0});
        if (node.contains("children")) sum += runsOf(node["children"], key);
    }
    return sum;
}

}  // namespace an::pipeline_bench
