// Whether two expert placements of one request lie in one container with one geometry, as every
// stack built from a single container requires.
#pragma once

#include "deepseek-v41/artifact/BlockTensorNames.hpp"

namespace corvane::v41experts {

// The same file, rows, columns, tile stride, packed and scale run lengths.
inline bool shareContainerGeometry(const DeepSeekV41ExpertPlacement& a, const DeepSeekV41ExpertPlacement& b) {
    return a.fileReference == b.fileReference && a.rows == b.rows && a.columns == b.columns &&
           a.tileStride == b.tileStride && a.packedBytes == b.packedBytes && a.scaleBytes == b.scaleBytes;
}

}  // namespace corvane::v41experts
