// Checks of a K3 configuration's geometry that the operators rely on and do not check themselves,
// made before any graph is built: every size at least 1, 1 <= experts per token < experts (routing
// reads the choice after the last chosen expert), SiTU betas finite and above 0 (the gate divides by
// them), and an attention-residual block size of 0 or more (0 closes no block).
#pragma once

#include "model-config/k3/TinyK3Config.hpp"

namespace corvane {

// Throws TinyK3Error (configuration) naming the first rule that fails.
void checkK3Geometry(const TinyK3Config& config);

}  // namespace corvane
