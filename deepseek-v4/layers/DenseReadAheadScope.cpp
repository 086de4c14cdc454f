/*
 * Ties a background reader of a layer unit's matrices to the lifetime of a scope object. The
 * constructor sorts the unit's matrix names by first use, starts a reader over them and attaches
 * it to the unit; the destructor detaches and stops it. When the unit needs no read-ahead, both
 * members stay null and the destructor does nothing.
 */
#include "deepseek-v4/layers/DenseReadAheadScope.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace corvane::v4layers {

namespace {

// Suffixes of the layer tensors in the order the layer kinds run their projections.
constexpr std::array<std::string_view, 9> useOrder = {"attn.wq_a.weight",
                                                      "attn.wq_b.weight",
                                                      "attn.wkv.weight",
                                                      "attn.indexer.wq_b.weight",
                                                      "attn.wo_a.weight",
                                                      "attn.wo_b.weight",
                                                      "ffn.shared_experts.w1.weight",
                                                      "ffn.shared_experts.w3.weight",
                                                      "ffn.shared_experts.w2.weight"};

// A lower rank is read earlier. A name ending in "attn.wkv.weight" gets 2, and one that matches no
// suffix gets 9, behind the whole list.
std::size_t rank(const std::string& tensor) {
    for (std::size_t i = 0; i < useOrder.size(); ++i) {
        const std::string_view suffix = useOrder[i];
        if (tensor.size() >= suffix.size() &&
            tensor.compare(tensor.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return i;
        }
    }
    return useOrder.size();
}

}  // namespace

std::vector<std::string> denseReadOrder(const DeepSeekV4LayerArtifact& unit) {
    std::vector<std::string> names;
    for (const auto& [name, record] : unit.matrices()) names.push_back(name);
    // Names of equal rank, such as all the unlisted ones, keep the order matrices() gave them.
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
    return names;
}

DenseReadAheadScope::DenseReadAheadScope(const std::shared_ptr<DeepSeekV4LayerArtifact>& unit) {
    if (!unit || unit->denseReadAheadBytes() == 0 || unit->pinnedTier()) return;
    unit_ = unit;
    readAhead_ = std::make_shared<DeepSeekV4DenseReadAhead>(*unit, denseReadOrder(*unit), unit->denseReadAheadBytes(),
                                                            unit->denseReadAheadLedger());
    unit_->attachDenseReadAhead(readAhead_);
}

DenseReadAheadScope::~DenseReadAheadScope() {
    if (!readAhead_) return;
    // Detached before it is stopped, so the unit no longer holds a reader that is shutting down.
    unit_->attachDenseReadAhead(nullptr);
    readAhead_->stop();
}

}  // namespace corvane::v4layers
