#pragma once

// The results report: every thread's timing tree merged into one, rendered as
// JSON or as an aligned text table.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "benchmark/qbenchmark_internal.h"

namespace QBenchmark {

// One key path of the merged tree; all times in microseconds.
struct ReportNode {
    double total = 0.0;
    double childrenTotal = 0.0;
    double lastAvg = 0.0;   // sum over threads of each thread's mean of its last runs
    double running = 0.0;   // sum over threads of the time of a run in progress
    uint32_t times = 0;
    std::unordered_map<std::string, std::unique_ptr<ReportNode>> children;
    std::vector<std::string> order;  // keys of children, largest total first

    // Fills `order` here and in every descendant.
    void sortChildren();
};

// Error form of a pending misuse; empty for a format other than text or JSON.
std::string formatError(const std::string& error, int32_t format);

// Drops every idle node with its subtree (running nodes stay, their children
// are visited) and then every context left without nodes or open keys.
void clearFinished();

// One thread node and its subtree as report nodes. The caller keeps the owner
// of the node from changing it meanwhile.
std::unique_ptr<ReportNode> makeReportNode(const BenchmarkNode& node, bool withLastAvg, bool withRunning);

// Adds the source node and its subtree into the destination.
void mergeInto(ReportNode& destination, const ReportNode& source);

// The merged tree over all thread contexts; the root's total is the grand total.
ReportNode mergeThreads();

void writeJson(const ReportNode& node, double grandTotal, int32_t mask, std::ostream& out);
void writeText(const ReportNode& node, double grandTotal, int32_t mask, std::ostream& out);
// Writes the rows with every column padded to its widest cell plus one space;
// the first column left-aligned, the others right-aligned.
void printTable(const std::vector<std::vector<std::string>>& rows, std::ostream& out);

// A share of the grand total as printed: the integer part of fraction x 1000
// (clamped to 32 bits) divided by 10, one decimal.
std::string formatShare(double fraction);

}  // namespace QBenchmark
