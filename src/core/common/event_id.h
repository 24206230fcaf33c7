#pragma once

// The parts of the event-id generator (an::v1::generateUuid).

#include <cstdint>
#include <string>

namespace an::core {

// FNV-1a (64 bits) over the eight bytes of the value, least significant first.
uint64_t fnv1a64(uint64_t value);

// The seed of one id: the FNV-1a hashes of the call counter and of the wall
// clock in milliseconds added up, mixed with bits that tell processes apart.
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
