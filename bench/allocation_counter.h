#ifndef VESK_BENCH_ALLOCATION_COUNTER_H
#define VESK_BENCH_ALLOCATION_COUNTER_H

#include <cstdint>

namespace bench {

// Heap allocations made by the calling thread so far (every form of
// operator new, which the benchmark program replaces to count them). Other
// threads, such as a simulator serving the bus, are not counted.
std::uint64_t threadAllocations();

} // namespace bench

#endif
