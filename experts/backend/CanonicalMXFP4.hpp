// The one weight encoding the routed-expert backends compute with: MXFP4 with 4 bits, groups of 32
// and one E8M0 scale per group and row. A container in any other encoding (an affine 4-bit one has
// the same byte counts) is refused before a backend is built, rather than computed as garbage.
#pragma once

#include "experts/containers/RoutedExpertContainers.hpp"

namespace corvane {

// Throws TinyK3Error (configuration) naming the first container that is not canonical MXFP4.
void requireCanonicalMXFP4(const RoutedExpertContainers& containers);

}  // namespace corvane
