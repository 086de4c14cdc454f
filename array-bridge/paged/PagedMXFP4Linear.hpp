// One MXFP4 linear layer, y = x . W^T, whose weight W is too large to hold: W lives in a
// quantized tile container as equal bands of `rows` output rows by all input features,
// streamed from disk through a bounded buffer pool and a tile reader, multiplied tile by
// tile and joined along the feature axis. Every run also measures itself.
//
// The layer reads canonical MXFP4 containers only (4-bit codes, group size 32, one E8M0
// scale byte per group and row): other modes can have the same byte counts per tile and
// would otherwise multiply garbage and report success.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "array-bridge/paged/PagedLinearConfiguration.hpp"
#include "array-bridge/paged/PagedLinearReport.hpp"
#include "array-bridge/weights/MXFP4Weights.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "storage/pool/BufferPool.hpp"
#include "storage/pool/SlotLease.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::PagedMXFP4Linear {

struct Result {
    tensor::array output;  // [M, totalRows]
    PagedLinearReport report;
};

// The paged product with a pool of its own (slots of one tile, page aligned, no caching).
// Throws PagerError (plan, reader), TileContainerError (layout, non-canonical container),
// MXFP4BridgeError (x, tiles), StorageCoreError (reads, allocation).
Result run(const tensor::array& x, const std::string& containerPath, const PagedLinearConfiguration& configuration);

// The paged product over a layout the caller read and a pool the caller owns and keeps.
// The array library's cache limit is the configuration's for the run and the previous one
// again afterwards.
Result run(const tensor::array& x, const std::string& containerPath, const QuantizedTileContainer::Layout& layout,
           const std::shared_ptr<BufferPool>& pool, const PagedLinearConfiguration& configuration);

// All tiles loaded first, then multiplied with the paged loop's grouping and rhythm.
tensor::array residentGrouped(const tensor::array& x, const std::string& containerPath, std::int64_t evalEveryK);

// All tiles loaded, joined into one matrix and multiplied once.
tensor::array reference(const tensor::array& x, const std::string& containerPath);

// Refuses (TileContainerError geometryUnsupported) a container whose tiles are not
// canonical MXFP4.
void validateContainer(const QuantizedTileContainer::Layout& layout);
// x must be [M, cols]; throws MXFP4BridgeError (shapeMismatch).
void validateInput(const tensor::array& x, const QuantizedTileContainer::Layout& layout);

// The tile in a leased slot as arrays over the slot's memory. The lease gains one holder per
// array, each released when its array's storage is freed; the acquisition's own hold is
// released here whatever happens.
MXFP4Weights adoptTile(const std::shared_ptr<SlotLease>& lease, const QuantizedTileContainer::Layout& layout);

// Every tile copied into memory, in order. Throws FileError, TileContainerError (truncated),
// MXFP4BridgeError.
std::vector<MXFP4Weights> loadResidentTiles(const std::string& containerPath,
                                            const QuantizedTileContainer::Layout& layout);

// Waits (at most `seconds`) until no slot of the pool is filling, ready or leased.
void awaitPoolQuiescence(const BufferPool& pool, double seconds = 5);

}  // namespace corvane::PagedMXFP4Linear
