// The compiled hyper-connection splits of one model: one compiled Sinkhorn split per
// (multiplicity, iterations, epsilon), built at its first use and kept for the owner's life. The
// owner is whoever owns a run's arithmetic (a model); two owners never share an entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>

#include "tensor/compile/Compile.hpp"

namespace corvane {

class CompiledSinkhornCache {
public:
    CompiledSinkhornCache() = default;
    CompiledSinkhornCache(const CompiledSinkhornCache&) = delete;
    CompiledSinkhornCache& operator=(const CompiledSinkhornCache&) = delete;

    // [mixes, scale, base] → [pre, post, combination], compiled once per key (shape-specialised).
    // Both zeros of epsilon are one key. Thread-safe; the lock is held while a missing entry is built.
    tensor::CompiledFunction split(std::int64_t multiplicity, std::int64_t iterations, float epsilon);
    // How many keys the cache holds.
    std::size_t size() const;

private:
    mutable std::mutex lock_;
    std::map<std::tuple<std::int64_t, std::int64_t, std::uint32_t>, tensor::CompiledFunction> entries_;
};

}  // namespace corvane
