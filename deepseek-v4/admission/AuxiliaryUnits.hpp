// The units of a V4 publication that are neither main layers nor the global unit. Only the DSpark
// (next-token predictor) units "mtp00", "mtp01", ... are accepted; they are counted, never opened.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "deepseek-v4/artifacts/DeepSeekV4ArtifactIndex.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"

namespace corvane {

// "mtp" followed by n in decimal, with one leading "0" when n <= 9.
std::string mtpUnitName(std::int64_t n);

// The auxiliary units sorted by identifier (text order), without tests.
std::vector<DeepSeekV4ArtifactIndex::Unit> collectAuxiliaryUnits(const DeepSeekV4ArtifactIndex& index);

// The same after the tests: every auxiliary unit a DSpark unit, their indices 0 ..< count, and
// their presence agreeing with the configuration's predictor layers. Throws DeepSeekV4Error
// (artifact). A gap lists at most `missingListLimit` missing names, then ", … (N more)".
std::vector<DeepSeekV4ArtifactIndex::Unit> admitAuxiliaryUnits(const DeepSeekV4Config& config,
                                                               const DeepSeekV4ArtifactIndex& index);
inline constexpr std::int64_t missingListLimit = 16;

}  // namespace corvane
