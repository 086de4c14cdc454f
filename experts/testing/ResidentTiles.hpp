// Reading every tile of one routed-expert container into memory: one MXFP4 stack of all the
// container's experts in tile order, and each tile as a view of its experts in that stack.
#pragma once

#include <memory>
#include <vector>

#include "array-bridge/weights/MXFP4Weights.hpp"
#include "experts/containers/RoutedExpertContainers.hpp"

namespace corvane {

struct ResidentContainer {
    // tileCount x expertsPerTile experts; tile t's experts are t x expertsPerTile onwards.
    std::shared_ptr<const MXFP4Weights> stack;
    // Views of the stack, one per tile in index order, each a stack of expertsPerTile experts.
    std::vector<MXFP4Weights> tiles;
};

// Reads the container from the open descriptor (which stays open), a whole tileStride per tile. A
// tile the file ends inside is TileContainerError (truncated: the path, the byte length the header
// describes, the tile's offset); a failed read is StorageCoreError (posix, "pread"); sizes the
// arrays cannot hold and MXFP4Weights refusals throw before or instead of a result.
ResidentContainer loadResidentContainer(int descriptor, const RoutedExpertContainers::Entry& entry);

}  // namespace corvane
