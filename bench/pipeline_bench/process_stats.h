#pragma once

// Figures of this process and of the machine, read from the kernel: CPU
// time, resident memory, load, busy cores, per-thread CPU time and context
// switches, the cores the process may use.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace an::pipeline_bench {

using Clock = std::chrono::steady_clock;

double processCpuSeconds();

double secondsSince(Clock::time_point start, Clock::time_point end = Clock::now());

// A field of /proc/self/status in MiB (VmRSS, VmHWM), -1 when unknown.
double statusMiB(const std::string& field);

// Starts a new peak of the resident memory (VmHWM); false when the kernel
// does not allow it, and the peak is then the process's since its start.
bool resetPeakRss();

// The load average over 1, 5 and 15 minutes ("0.52 0.61 0.70").
std::string loadAverage();

// Busy and total jiffies of all cores, from /proc/stat.
struct CpuTicks {
    double busy = 0.0;
    double total = 0.0;
};

CpuTicks machineTicks();

// Cores the whole machine kept busy between two readings.
double busyCores(const CpuTicks& from, const CpuTicks& to, int onlineCores);

// CPU seconds of each thread of this process, by thread id.
std::map<int, double> threadCpuSeconds();

// Voluntary context switches of each thread of this process, by thread id
// (voluntary_ctxt_switches of /proc/self/task/<id>/status): every time a
// thread went to sleep waiting for something, a wake-up that found nothing to
// do included.
std::map<int, double> threadVoluntarySwitches();

// What the listed threads (id, any tag) did between two readings, summed.
double sumDifference(const std::map<int, double>& from, const std::map<int, double>& to,
                     const std::vector<std::pair<int, std::size_t>>& threads);

// Cores this process may run on, and their list ("0-3,6").
int usableCores();
std::string affinityList();

// The machine and this process as the benchmark found them.
struct StartFigures {
    int onlineCores = 0;
    int usableCores = 0;
    std::string loadAverage;
    CpuTicks ticks;
    double cpuSeconds = 0.0;
    Clock::time_point time;
};

StartFigures startFigures();

}  // namespace an::pipeline_bench
