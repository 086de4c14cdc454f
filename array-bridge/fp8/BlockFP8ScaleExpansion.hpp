// Expansion of a block-FP8 weight's compact scale grid (one E8M0 byte per block of
// scaleBlockRows x scaleBlockColumns weights) into one scale per row and per 32 columns,
// the form the array library's mxfp8 product takes. The expansion borrows its working
// memory from the task-local scratch and reports its duration to the task-local observer
// when the caller has bound them; the bindings follow the work the binding scope starts.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "array-bridge/fp8/BlockFP8Geometry.hpp"
#include "array-bridge/fp8/ScaleExpansionScratch.hpp"
#include "platform/concurrency/TaskLocal.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

// Told how long each expansion took; calls may come from any thread.
class BlockFP8ScaleExpansionObserver {
public:
    virtual ~BlockFP8ScaleExpansionObserver() = default;
    virtual void didExpandScales(std::uint64_t nanoseconds) = 0;
};

namespace BlockFP8ScaleExpansion {

// Both absent unless a caller binds them with withValue for the extent of a scope.
inline const TaskLocal<std::shared_ptr<BlockFP8ScaleExpansionObserver>> observer{};
inline const TaskLocal<std::shared_ptr<ScaleExpansionScratch>> scratch{};

// The uint8 array [outFeatures, inFeatures / 32] of each row's scale code per group of 32
// columns. Throws BlockFP8BridgeError: nonFiniteScale for the first compact byte 255,
// invalidGeometry when the arguments do not describe one whole grid. The observer, if
// bound, hears of every expansion, failed ones included.
tensor::array expand(std::span<const std::uint8_t> compactScales, const BlockFP8Geometry& geometry,
                     std::int64_t scaleBlockRows, std::int64_t outFeatures, std::int64_t inFeatures);

}  // namespace BlockFP8ScaleExpansion
}  // namespace corvane
