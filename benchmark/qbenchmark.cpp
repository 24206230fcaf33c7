#include "benchmark/qbenchmark.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <utility>

#include "benchmark/qbenchmark_internal.h"
#include "benchmark/qbenchmark_trace.h"

namespace QBenchmark {

const char* const kKeyPathSeparator = " \xC2\xBB ";

State& state() {
    // Deliberately never destroyed: threads may still time steps while static
    // objects are torn down at exit or unload.
    static State* const instance = new State();
    return *instance;
}

uint64_t nowMicroseconds() {
    const auto sinceEpoch = std::chrono::steady_clock::now().time_since_epoch();
    const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count();
    // A running node is told from an idle one by a start time that is not 0,
    // so the clock is shifted to never give 0.
    return static_cast<uint64_t>(us) + 1;
}

namespace {

thread_local uint32_t tlsThreadId = 0;

// The calling thread's context, kept alive for the thread by shared ownership
// so that the fast path needs no registry lookup. `tlsHandleGone` (trivially
// destructible, so always readable) tells that the handle itself has been
// destroyed at thread exit; steps timed after that, from other thread-local
// destructors, go through the registry.
thread_local bool tlsHandleGone = false;
struct ContextHandle {
    std::shared_ptr<ThreadContext> context;
    ~ContextHandle() {
        tlsHandleGone = true;
        context.reset();
    }
};
thread_local ContextHandle tlsHandle;

// Locks the calling thread's context for one start or stop.
class OwnContextLock {
public:
    OwnContextLock() {
        if (!tlsHandleGone) {
            if (ThreadContext* cached = tlsHandle.context.get()) {
                lock_ = std::unique_lock<std::mutex>(cached->mutex);
                if (!cached->detached) {
                    context_ = cached;
                    return;
                }
                lock_.unlock();
                lock_ = std::unique_lock<std::mutex>();
                tlsHandle.context.reset();
            }
        }
        // Find or make the context under the registry lock and lock it before
        // the registry lock is released, so the report cannot remove it between.
        const uint32_t tid = currentThreadId();
        State& s = state();
        std::lock_guard<std::mutex> registry(s.contextMutex_);
        std::shared_ptr<ThreadContext>& slot = s.threadContexts_[tid];
        if (!slot) {
            slot = std::make_shared<ThreadContext>();
            slot->threadId = tid;
        }
        lock_ = std::unique_lock<std::mutex>(slot->mutex);
        context_ = slot.get();
        if (!tlsHandleGone) tlsHandle.context = slot;
    }

    ThreadContext& context() { return *context_; }
    void unlock() { lock_.unlock(); }

private:
    std::unique_lock<std::mutex> lock_;
    ThreadContext* context_ = nullptr;
};

const char* orEmpty(const char* text) { return text ? text : ""; }

void queueTraceEvent(const std::string& key, uint32_t threadId, uint64_t start, uint64_t elapsed,
                     int32_t depth) {
    std::shared_ptr<Tracing::Serializer> writer = std::atomic_load(&state().activeSerializer_);
    if (writer) writer->push(TraceEvent{key, threadId, start, elapsed, depth});
}

bool startKey(const std::string& key, const char* location, int32_t line) {
    OwnContextLock lock;
    ThreadContext& ctx = lock.context();
    if (key.empty() && ctx.keyStack.empty()) return true;

    BenchmarkNode* node = ctx.enterKey(key);
    if (node->start != 0) {
        setError("Benchmark already run for \"" + joinKeyPath(ctx.keyStack, kKeyPathSeparator) +
                     "\" key",
                 location, line);
    } else {
        node->start = nowMicroseconds();
    }
    return true;
}

void stopKey(const std::string& key, const char* location, int32_t line) {
    OwnContextLock lock;
    ThreadContext& ctx = lock.context();
    if (key.empty() && ctx.keyStack.empty()) return;

    if (ctx.keyStack.empty() || ctx.keyStack.back() != key) {
        const std::string last = ctx.keyStack.empty() ? std::string() : ctx.keyStack.back();
        setError("benchmarkStop(\"" + key + "\") not matched with last key \"" + last + "\"",
                 location, line);
        return;
    }
    BenchmarkNode* node = ctx.enterKey(std::string());
    if (node->start == 0) {
        setError("Benchmark for \"" + joinKeyPath(ctx.keyStack, kKeyPathSeparator) +
                     "\" key not started",
                 location, line);
        return;
    }

    const uint64_t now = nowMicroseconds();
    ctx.keyStack.pop_back();
    const uint64_t started = node->start;
    const uint64_t elapsed = now - started;
    const double d = static_cast<double>(elapsed);
    node->total += d;
    node->lastDurations[node->times % node->lastDurations.size()] = d;
    node->times += 1;
    node->start = 0;

    if (!state().tracingActive_.load(std::memory_order_relaxed)) return;
    const uint32_t threadId = ctx.threadId;
    const int32_t depth = static_cast<int32_t>(ctx.keyStack.size());
    lock.unlock();
    queueTraceEvent(key, threadId, started, elapsed, depth);
}

}  // namespace

uint32_t currentThreadId() {
    if (tlsThreadId == 0) tlsThreadId = static_cast<uint32_t>(::syscall(SYS_gettid));
    return tlsThreadId;
}

ThreadContext& threadContext() {
    OwnContextLock lock;
    return lock.context();
}

BenchmarkNode* ThreadContext::enterKey(const std::string& key) {
    auto* level = &nodes;
    BenchmarkNode* node = nullptr;
    for (const std::string& k : keyStack) {
        // Normally present (every open key has its node); made again if a
        // report dropped it, so the walk can never fail.
        std::unique_ptr<BenchmarkNode>& slot = (*level)[k];
        if (!slot) slot = std::make_unique<BenchmarkNode>();
        node = slot.get();
        level = &node->children;
    }
    if (key.empty()) return node;

    std::unique_ptr<BenchmarkNode>& slot = (*level)[key];
    if (!slot) slot = std::make_unique<BenchmarkNode>();
    keyStack.push_back(key);
    return slot.get();
}

std::string joinKeyPath(const std::vector<std::string>& keys, const std::string& separator) {
    std::string joined;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i != 0) joined += separator;
        joined += keys[i];
    }
    return joined;
}

void setError(const std::string& message, const char* location, int32_t line) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.errorMutex_);
    if (!s.firstError_.empty()) return;
    s.firstError_ = message;
    location = orEmpty(location);
    if (*location != '\0') {
        s.firstError_ += "\nLocation: ";
        s.firstError_ += location;
        s.firstError_ += " > line: ";
        s.firstError_ += std::to_string(line);
    }
}

void setError(const std::string& message, const std::string& location, int32_t line) {
    setError(message, location.c_str(), line);
}

void appendJsonEscaped(std::string& out, const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", byte);
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
}

bool benchmarkStart(const std::string& key, const char* location, int32_t line) {
    try {
        return startKey(key, location, line);
    } catch (...) {
        // Timing never interrupts the timed code (only allocation can fail here).
        return true;
    }
}

void benchmarkStop(const std::string& key, const char* location, int32_t line) {
    try {
        stopKey(key, location, line);
    } catch (...) {
    }
}

bool benchmarkStart(const std::string& key, const std::string& location, int32_t line) {
    return benchmarkStart(key, location.c_str(), line);
}

void benchmarkStop(const std::string& key, const std::string& location, int32_t line) {
    benchmarkStop(key, location.c_str(), line);
}

BenchmarkScope::BenchmarkScope(std::string k) : key(std::move(k)) { benchmarkStart(key, "", 0); }

BenchmarkScope::~BenchmarkScope() { benchmarkStop(key, "", 0); }

void BenchmarkScope::nextStep(const std::string& k) {
    benchmarkStop(key, "", 0);
    if (k != key) {
        try {
            key = k;
        } catch (...) {
            // Out of memory: go on timing under the old key.
        }
    }
    benchmarkStart(key, "", 0);
}

BenchmarkStep::BenchmarkStep(std::string key, const char* location, int32_t line)
    : key_(std::move(key)), location_(location), line_(line) {
    benchmarkStart(key_, location_, line_);
}

BenchmarkStep::~BenchmarkStep() { benchmarkStop(key_, location_, line_); }

}  // namespace QBenchmark
