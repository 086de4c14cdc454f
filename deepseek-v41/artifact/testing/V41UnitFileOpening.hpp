// Opening a V4.1 block or global unit straight from its folder's manifest file, and reading a
// global unit's rows into arrays: how tests and tools reach a unit without an opened artifact.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "deepseek-v41/artifact/DeepSeekV41BlockArtifact.hpp"
#include "deepseek-v41/artifact/DeepSeekV41GlobalArtifact.hpp"

namespace corvane::v41 {

// Reads the manifest file (at most the manifest cap, no FIFO stall, no final symbolic link) and
// opens its folder's block unit with the default file access.
std::shared_ptr<DeepSeekV41BlockArtifact> openBlockUnitFile(const std::string& manifestPath,
                                                            const std::optional<std::string>& expectedRepository = {},
                                                            const std::optional<std::string>& expectedRevision = {});
// The same for the folder's global unit.
std::shared_ptr<DeepSeekV41GlobalArtifact> openGlobalUnitFile(const std::string& manifestPath,
                                                              const std::optional<std::string>& expectedRepository,
                                                              const std::optional<std::string>& expectedRevision,
                                                              std::int64_t maximumRowsPerRead);

// Rows [first, first + count) of a row table as an array over their read.
tensor::array loadRowArray(const DeepSeekV41GlobalArtifact& unit, DeepSeekV41GlobalTensor tensor, std::int64_t first,
                           std::int64_t count);
// One embedding row, copied out of its read.
tensor::array loadEmbeddingRow(const DeepSeekV41GlobalArtifact& unit, std::int64_t row);

}  // namespace corvane::v41
