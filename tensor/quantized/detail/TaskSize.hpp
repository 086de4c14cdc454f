// The least work a decode product's loop task holds: measured, not fixed. Handing a task to
// another thread pays only when the task takes longer than the hand-over, so the minimum is the
// pool's measured hand-off time at the kernels' measured rate of packed codes.
#pragma once

#include <cstdint>

namespace tensor::detail {

// Adds one timed task of a decode product: `bytes` of packed codes (times the x rows they served)
// in `nanoseconds`. Thread-safe.
void recordTaskRate(int64_t bytes, int64_t nanoseconds);

// The least bytes of packed codes per task: the hand-off time at the measured rate, never below
// `floorBytes` (used alone until both have been measured).
int64_t minimumTaskBytes(int64_t floorBytes);

}  // namespace tensor::detail
