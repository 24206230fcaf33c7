#pragma once

// The parts of the event-id generator (an::v1::generateUuid).

#include <cstdint>
#include <string>

namespace an::core {

// A bijective 64-bit mixer (the finaliser of SplitMix64).
uint64_t mix64(uint64_t value);

// The seed of one id, from the call counter, the wall clock in milliseconds
// and bits that tell processes apart: mix64(counter + mix64(unixMs ^
// processBits)). Within one millisecond distinct counters always give
// distinct seeds; across milliseconds a repeat has a chance of 2^-64 per pair.
// (Adding up hashes of counter and time, as an earlier form did, repeated
// seeds: the hashes of nearby small numbers differ by nearly constant steps.)
uint64_t uuidSeed(uint64_t counter, uint64_t unixMs, uint64_t processBits);

// The seed of the next id of this process: the counter is incremented
// atomically; the process bits are 64 random bits drawn once per process,
// mixed with the process id so that a forked child differs from its parent.
uint64_t nextUuidSeed();

// The id a seed gives: 31 draws of MT19937-64 seeded with it, the top four
// bits of each draw a lower-case hexadecimal digit, in the form
// xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx with V one of 8, 9, a, b.
std::string uuidFromSeed(uint64_t seed);

}  // namespace an::core
