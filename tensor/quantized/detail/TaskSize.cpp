#include "tensor/quantized/detail/TaskSize.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "tensor/parallel/Handoff.hpp"

namespace tensor::detail {
namespace {

// A running average of the kernels' rate, in bytes of codes per microsecond (0: none measured).
// Lost updates between threads only drop a sample.
std::atomic<double> bytesPerMicrosecond{0};

}  // namespace

void recordTaskRate(int64_t bytes, int64_t nanoseconds) {
    if (bytes <= 0 || nanoseconds <= 0) return;
    const double sample = static_cast<double>(bytes) * 1000.0 / static_cast<double>(nanoseconds);
    const double previous = bytesPerMicrosecond.load(std::memory_order_relaxed);
    bytesPerMicrosecond.store(previous == 0 ? sample : previous + (sample - previous) / 16, std::memory_order_relaxed);
}

int64_t minimumTaskBytes(int64_t floorBytes) {
    const double rate = bytesPerMicrosecond.load(std::memory_order_relaxed);
    const auto handoff = static_cast<double>(parallel_handoff_nanoseconds());
    const double bytes = rate * handoff / 1000.0;
    // Far beyond any matrix: the cap only keeps the conversion defined.
    constexpr double cap = static_cast<double>(int64_t{1} << 40);
    return std::max(floorBytes, static_cast<int64_t>(std::min(bytes, cap)));
}

}  // namespace tensor::detail
