// The Kimi K3 product runtime, raw or coded: the flagship runner's capabilities, the K3 index
// gate, the tokenizer, and the artifact inspection whose runtime profile gives the census, the
// working reserve of a turn and the longest reply a budget affords.
#pragma once

#include <cstdint>
#include <filesystem>

#include "kimi-k3/admission/K3ArtifactRuntimeProfile.hpp"
#include "run-control/runtimes/ModelRuntime.hpp"

namespace corvane {

// "<user caches>/corvane/runtime-preparation": $XDG_CACHE_HOME, else ~/.cache. Not created here.
std::filesystem::path k3RuntimePreparationFolder();

// The runtime of "kimi-k3" (raw) or "kimi-k3-coded", measuring artifacts in `preparationFolder`.
ModelRuntime makeK3Runtime(bool coded, std::filesystem::path preparationFolder = k3RuntimePreparationFolder());

// The K3 runtime profile's census, working reserve and response ceiling; the profile's failure is
// thrown as it is.
PreparedArtifactRuntimeInspection inspectK3Artifact(const ArtifactReference& artifact, bool coded,
                                                    const std::filesystem::path& preparationFolder);

// The current K3 policy's working reserve for the profile's generation state.
std::uint64_t k3WorkingSetReserve(const K3ArtifactRuntimeProfile& profile, bool coded, std::int64_t promptTokens,
                                  std::int64_t maximumNewTokens);

// The longest reply that fits `budgetBytes` beside the widest resident layer and the expert pool
// of the census's floor; 0 when those two overflow 64 bits.
std::int64_t k3ResponseTokenCeiling(const K3ArtifactRuntimeProfile& profile, bool coded, std::uint64_t budgetBytes,
                                    std::int64_t promptTokens);

}  // namespace corvane
