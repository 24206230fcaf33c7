/*
 * Reads figures of this process and of the machine from the kernel: the CPU clocks,
 * /proc/self/status, /proc/loadavg, /proc/stat, the per-thread task directories and the affinity
 * mask. Each reading is a snapshot. Callers take one before and one after a run and subtract them,
 * as busyCores does for machine ticks and sumDifference does for per-thread maps keyed by thread
 * id. startFigures bundles the first snapshot. Unreadable files give -1, zeros, empty maps or "?",
 * not errors.
 */
#include "bench/pipeline_bench/process_stats.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace an::pipeline_bench {

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double secondsSince(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

double statusMiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // A prefix test that includes the colon, so a field matches only its own line. strtod
        // skips the spaces and stops at " kB", so "VmRSS:   204800 kB" gives 200 MiB.
        if (line.rfind(field + ":", 0) == 0) {
            return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;  // kB
        }
    }
    return -1.0;
}

bool resetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    // On Linux, writing 5 to clear_refs resets VmHWM to the current resident size. The stream
    // state reports whether the open and the write succeeded.
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    double a = 0, b = 0, c = 0;
    in >> a >> b >> c;
    // When /proc/loadavg cannot be read, the zeros stay and the text is "0.00 0.00 0.00".
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", a, b, c);
    return text;
}


CpuTicks machineTicks() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    CpuTicks ticks;
    double values[10] = {};
    // Reads up to ten numbers after the "cpu" label of the aggregate line. The empty loop body is
    // intended, and unread values stay zero.
    for (int i = 0; i < 10 && in >> values[i]; ++i) {
    }
    // user nice system idle iowait irq softirq steal (guest time is in user)
    const double idle = values[3] + values[4];
    for (int i = 0; i < 8; ++i) ticks.total += values[i];
    ticks.busy = ticks.total - idle;
    return ticks;
}

double busyCores(const CpuTicks& from, const CpuTicks& to, int onlineCores) {
    const double total = to.total - from.total;
    // For example, 800 jiffies in total, 200 of them busy, on 8 online cores gives 2.0 busy cores.
    // A zero interval gives 0.
    return total > 0 ? (to.busy - from.busy) / total * onlineCores : 0.0;
}

namespace {

// The CPU clock of a thread of this process, by its id: the kernel's per-thread
// scheduler clock (nanoseconds; what pthread_getcpuclockid gives for a
// pthread), encoded as Linux encodes it.
clockid_t threadCpuClock(int tid) { return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u); }

}  // namespace

std::map<int, double> threadCpuSeconds() {
    std::map<int, double> out;
    static const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const int tid = std::atoi(entry.path().filename().c_str());
        timespec cpu{};
        // This fails when the thread has exited since the directory was listed.
        if (clock_gettime(threadCpuClock(tid), &cpu) == 0) {
            out[tid] = static_cast<double>(cpu.tv_sec) + 1e-9 * static_cast<double>(cpu.tv_nsec);
            continue;
        }
        // The thread ended meanwhile, or the clock is not there: the
        // scheduler's ticks (10 ms steps).
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The last ')' is searched for because the thread name may itself contain spaces or
        // parentheses. close + 2 skips ") " and lands on the state field.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        // Fields after the name: state is field 3; utime and stime are 14 and 15.
        for (int index = 3; index <= 15 && fields >> field; ++index) {
            if (index == 14) utime = std::strtod(field.c_str(), nullptr);
            if (index == 15) stime = std::strtod(field.c_str(), nullptr);
        }
        // For example, utime 250 and stime 50 at 100 ticks per second give 3.0 seconds.
        out[tid] = (utime + stime) / ticksPerSecond;
    }
    return out;
}

std::map<int, double> threadVoluntarySwitches() {
    std::map<int, double> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                // 24 is the length of "voluntary_ctxt_switches:", so strtod starts at the count.
                out[std::atoi(entry.path().filename().c_str())] = std::strtod(line.c_str() + 24, nullptr);
                break;
            }
        }
    }
    return out;
}

double sumDifference(const std::map<int, double>& from, const std::map<int, double>& to,
                     const std::vector<std::pair<int, std::size_t>>& threads) {
    double sum = 0.0;
    for (const auto& entry : threads) {
        const auto a = from.find(entry.first);
        const auto b = to.find(entry.first);
        // Only threads present in both readings count. A thread that started or ended in between
        // adds nothing.
        if (a != from.end() && b != to.end()) sum += b->second - a->second;
    }
    return sum;
}

int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // If the affinity cannot be read, the machine's thread count is used instead.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
    return CPU_COUNT(&set);
}

std::string affinityList() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
    std::string out;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
        if (!out.empty()) out += ",";
        out += last == cpu ? std::to_string(cpu) : std::to_string(cpu) + "-" + std::to_string(last);
        cpu = last;
    }
    return out;
}

StartFigures startFigures() {
    StartFigures start;
    start.onlineCores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    start.usableCores = usableCores();
    start.loadAverage = loadAverage();
    start.ticks = machineTicks();
    start.cpuSeconds = processCpuSeconds();
    start.time = Clock::now();
    return start;
}

}  // namespace an::pipeline_bench
