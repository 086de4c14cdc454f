/*
 * Looks up a compiled Sinkhorn split by its parameters under a mutex, compiles and stores it if
 * absent, and returns a copy of the function, so that the caller runs it after the lock is
 * released.
 */
#include "deepseek-arithmetic/CompiledSinkhornCache.hpp"

#include <bit>
#include <utility>
#include <vector>

#include "deepseek-arithmetic/DeepSeekV4HyperConnections.hpp"

namespace corvane {

tensor::CompiledFunction CompiledSinkhornCache::split(std::int64_t multiplicity, std::int64_t iterations,
                                                      float epsilon) {
    // Equal keys compare epsilon as a float, so both zeros are one key.
    const float keyEpsilon = epsilon == 0.0f ? 0.0f : epsilon;
    // Keying on epsilon's bits keeps the map's ordering valid even for a NaN, which compares false
    // with everything as a float.
    const auto key = std::make_tuple(multiplicity, iterations, std::bit_cast<std::uint32_t>(keyEpsilon));
    const std::lock_guard guard(lock_);
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        // The parameters are captured by value because the stored function outlives this call.
        tensor::CompiledFunction plain = [multiplicity, iterations, epsilon](const std::vector<tensor::array>& inputs) {
            return DeepSeekV4HyperConnections::sinkhorn(inputs.at(0), inputs.at(1), inputs.at(2), multiplicity,
                                                        iterations, epsilon);
        };
        found = entries_.emplace(key, tensor::compile(std::move(plain), false)).first;
    }
    return found->second;
}

std::size_t CompiledSinkhornCache::size() const {
    const std::lock_guard guard(lock_);
    return entries_.size();
}

}  // namespace corvane
