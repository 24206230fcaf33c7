/*
 * Makes version-4 style ids. nextUuidSeed joins an atomic per-process counter, the wall clock in
 * milliseconds and per-process random bits into one seed, and uuidFromSeed expands that seed into
 * the text form.
 */
#include "common/event_id.h"

#include <atomic>
#include <chrono>
#include <random>

#include <unistd.h>

namespace an::core {

namespace {

// 64 random bits drawn once per process. Should the system's random source
// fail, an address and the steady clock stand in.
uint64_t processRandomBits() {
    static const uint64_t bits = [] {
        uint64_t value = 0;
        try {
            std::random_device device;
            // device() yields an unsigned int, so two draws are combined. If random_device throws,
            // the fallback mixes an address with the clock instead.
            value = (static_cast<uint64_t>(device()) << 32) ^ static_cast<uint64_t>(device());
        } catch (...) {
            static const int anchor = 0;
            value = mix64(reinterpret_cast<uintptr_t>(&anchor)) ^
                    mix64(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
        }
        return value;
    }();
    return bits;
}

std::atomic<uint64_t> uuidCounter{0};

}  // namespace

uint64_t mix64(uint64_t value) {
    // Each xor with a right shift and each multiplication by an odd constant is invertible modulo
    // 2^64, so the whole map is a bijection.
    value ^= value >> 30;
    value *= 0xbf58476d1ce4e5b9ull;
    value ^= value >> 27;
    value *= 0x94d049bb133111ebull;
    value ^= value >> 31;
    return value;
}

uint64_t uuidSeed(uint64_t counter, uint64_t unixMs, uint64_t processBits) {
    return mix64(counter + mix64(unixMs ^ processBits));
}

uint64_t nextUuidSeed() {
    // The counter starts at 0, so the first seed of a process uses 1.
    const uint64_t counter = uuidCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    const auto unixMs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
    // getpid is mixed in on every call rather than into the cached bits, so a forked child that
    // inherits those bits still gets other seeds.
    const uint64_t processBits = processRandomBits() ^ mix64(static_cast<uint64_t>(::getpid()));
    return uuidSeed(counter, unixMs, processBits);
}

std::string uuidFromSeed(uint64_t seed) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::mt19937_64 engine(seed);
    std::string id;
    id.reserve(36);
    const auto put = [&](int n) {
        for (int i = 0; i < n; ++i) id.push_back(kDigits[engine() >> 60]);
    };
    put(8);
    id.push_back('-');
    put(4);
    id += "-4";
    put(3);
    id.push_back('-');
    // The top two bits give 0 to 3, and adding 8 picks '8', '9', 'a' or 'b'. The 31 digits plus 5
    // fixed characters fill the 36 reserved.
    id.push_back(kDigits[(engine() >> 62) + 8]);
    put(3);
    id.push_back('-');
    put(12);
    return id;
}

}  // namespace an::core
