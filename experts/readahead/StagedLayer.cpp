/*
 * Keeps one layer's staged tensors by name, gives each out once and totals the bytes still held or
 * freed.
 */
#include "experts/readahead/StagedLayer.hpp"

#include <utility>

#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

std::optional<RawTensor> StagedLayer::removeTensor(const std::string& name) {
    auto node = tensors.extract(name);
    if (node.empty()) return std::nullopt;
    // The node has already left the map, so neither byte total below counts this tensor again.
    return std::move(node.mapped());
}

std::uint64_t StagedLayer::ownedBytes() const noexcept {
    SaturatingSum sum;
    for (const auto& [name, tensor] : tensors) {
        if (tensor.ownsBuffer()) sum.add(static_cast<std::uint64_t>(tensor.byteCount()));
    }
    return sum.effectiveValue();
}

std::uint64_t StagedLayer::release() noexcept {
    SaturatingSum freed;
    for (auto& [name, tensor] : tensors) freed.add(tensor.release());
    // Once cleared, a second release frees 0 bytes.
    tensors.clear();
    return freed.effectiveValue();
}

}  // namespace corvane
