// The operand of a routed-expert product: an MXFP4 expert stack with an index map from operand
// positions to the stack's row blocks, immutable once made. `select` runs the gathered quantized
// matmul of x against the experts at given positions. Operands over rows that a pool may reuse carry
// a lease: the product waits for the lease's earlier outputs and records its own against it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "array-bridge/weights/MXFP4Weights.hpp"
#include "tensor/core/Array.hpp"
#include "tensor/core/Device.hpp"

namespace corvane {

// What an operand over shared, reusable rows holds: a claim that keeps those rows from being
// reused while a computation that reads them is pending.
class DeepSeekV41GatherOperandLease {
public:
    virtual ~DeepSeekV41GatherOperandLease() = default;
    // Blocks until every output recorded against the lease so far has been evaluated.
    virtual void waitForLatest() = 0;
    // Records a new, not yet evaluated output that reads the leased rows.
    virtual void addFence(const tensor::array& output) = 0;
};

class DeepSeekV41GatherOperand {
public:
    // An operand over a plain stack: positions are the stack's row blocks in order, no lease. A
    // single matrix (no expert axis) becomes a stack of one; a failure to revalidate it so throws
    // the bridge's error.
    static std::shared_ptr<const DeepSeekV41GatherOperand> make(const MXFP4Weights& stack);
    // An operand whose positions pick row blocks of `weights` (a stack) through `leadingIndex`,
    // with an optional lease. Refuses an index outside the stack.
    static std::shared_ptr<const DeepSeekV41GatherOperand> make(MXFP4Weights weights,
                                                                std::vector<std::int32_t> leadingIndex,
                                                                std::shared_ptr<DeepSeekV41GatherOperandLease> lease);

    std::int64_t outFeatures() const { return weights_.outFeatures(); }
    std::int64_t inFeatures() const { return weights_.inFeatures(); }
    std::int64_t count() const { return static_cast<std::int64_t>(leadingIndex_.size()); }
    const MXFP4Weights& weights() const { return weights_; }
    const std::vector<std::int32_t>& leadingIndex() const { return leadingIndex_; }
    const std::shared_ptr<DeepSeekV41GatherOperandLease>& lease() const { return lease_; }

    // A stack whose row block i is position i: the weights themselves when they already are that,
    // otherwise the picked rows copied now (evaluated, so they no longer depend on the lease).
    MXFP4Weights stackedWeights() const;

    // x [rows, inFeatures] against the experts at `positions` (row-major over `shape`, which must
    // be [rows, k]): [rows, k, outFeatures]. Nothing is evaluated here.
    tensor::array select(const tensor::array& x, const std::vector<std::int32_t>& positions,
                         const std::vector<std::int64_t>& shape, tensor::StreamOrDevice stream = {}) const;

private:
    DeepSeekV41GatherOperand(MXFP4Weights weights, std::vector<std::int32_t> leadingIndex,
                             std::shared_ptr<DeepSeekV41GatherOperandLease> lease);

    MXFP4Weights weights_;
    std::vector<std::int32_t> leadingIndex_;
    std::shared_ptr<DeepSeekV41GatherOperandLease> lease_;
};

}  // namespace corvane
