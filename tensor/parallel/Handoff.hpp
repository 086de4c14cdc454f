// What handing a loop's chunk to a pool thread costs, as the pool measures it.
#pragma once

#include <cstdint>

namespace tensor {

// How long, on average over recent loops, a loop's chunk waited before a pool thread started it
// (0 before the first loop that a pool thread joined). A chunk that takes less than this is done
// sooner by the thread that has it than by handing it over.
int64_t parallel_handoff_nanoseconds();

}  // namespace tensor
