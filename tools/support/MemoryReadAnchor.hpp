// The memory-bandwidth anchor of the compute benchmarks: a multi-threaded read of a buffer far
// larger than the caches, in GB/s, taken on its own or right before each timed call (the machine
// is shared and its bandwidth drifts within seconds, so each call is compared with a read taken at
// the same moment; the read also evicts earlier calls' data from the caches).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <numeric>
#include <vector>

#include "tensor/quantized/detail/ParallelFor.hpp"
#include "tools/support/Median.hpp"

namespace corvane::tools {

inline double secondsOf(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Reads the buffer split across the loop workers; returns GB/s of one pass.
inline double readPass(const std::vector<uint64_t>& buffer, uint64_t& sink) {
    const int64_t tasks = 256;
    const int64_t perTask = static_cast<int64_t>(buffer.size()) / tasks;
    std::vector<uint64_t> sums(tasks);
    const auto start = std::chrono::steady_clock::now();
    tensor::detail::parallelFor(tasks, [&](int64_t t) {
        const uint64_t* p = buffer.data() + t * perTask;
        uint64_t a = 0, b = 0, c = 0, d = 0, e = 0, f = 0, g = 0, h = 0;
        for (int64_t i = 0; i + 8 <= perTask; i += 8) {
            a += p[i];
            b += p[i + 1];
            c += p[i + 2];
            d += p[i + 3];
            e += p[i + 4];
            f += p[i + 5];
            g += p[i + 6];
            h += p[i + 7];
        }
        sums[static_cast<size_t>(t)] = a + b + c + d + e + f + g + h;
    });
    const double elapsed = secondsOf(std::chrono::steady_clock::now() - start);
    sink += std::accumulate(sums.begin(), sums.end(), uint64_t{0});
    return static_cast<double>(perTask * tasks * 8) / elapsed / 1e9;
}

class PairedAnchor {
public:
    explicit PairedAnchor(size_t bytes) : buffer_(bytes / 8) {
        for (size_t i = 0; i < buffer_.size(); ++i) buffer_[i] = i * 0x9E3779B97F4A7C15ull;
        readPass(buffer_, sink_);  // warm-up: page faults, worker start
    }
    ~PairedAnchor() {
        if (sink_ == 42) std::cerr << "";
    }
    PairedAnchor(const PairedAnchor&) = delete;
    PairedAnchor& operator=(const PairedAnchor&) = delete;

    double pass() { return readPass(buffer_, sink_); }

private:
    std::vector<uint64_t> buffer_;
    uint64_t sink_ = 0;
};

// The median of `runs` passes over a buffer of `bytes` bytes, after a warm-up pass.
inline double memoryReadBandwidth(int runs, size_t bytes) {
    PairedAnchor anchor(bytes);
    std::vector<double> rates;
    for (int r = 0; r < runs; ++r) rates.push_back(anchor.pass());
    return median(rates);
}

}  // namespace corvane::tools
