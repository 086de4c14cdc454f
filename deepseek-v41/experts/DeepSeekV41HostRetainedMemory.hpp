// The host memory the routed-expert machinery keeps between tokens on top of the model's weights
// (spare tile-entry buffers, the stack scratch, spare operand buffers, the scale-expansion
// scratch), planned for each way expert weights reach the gather or measured from a pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "experts/tile-pool/DeepSeekV41ExpertTilePool.hpp"

namespace corvane {

struct DeepSeekV41HostRetainedMemory {
    // How routed-expert weights reach the gather.
    enum class ExpertPath {
        copiedStacks,   // copied into fresh arrays through a reusable host stack scratch
        adoptedStacks,  // wrapped without a copy over page-aligned operand buffers kept as spares
        slab,           // gathered in place from the expert slab: no stack scratch, no operand spares
    };
    static std::string_view rawValue(ExpertPath path);
    // "copiedStacks", "adoptedStacks" or "slab"; any other text is no path.
    static std::optional<ExpertPath> expertPathFromRawValue(std::string_view raw);

    std::int64_t spareEntryBuffers = 0;
    std::uint64_t spareEntryBytes = 0;
    std::uint64_t stackScratchBytes = 0;
    std::uint64_t operandSpareBytes = 0;
    std::uint64_t scaleScratchBytes = 0;
    std::uint64_t totalBytes = 0;  // the four byte terms, saturating at 2^64 - 1

    // The plan of a path: negative inputs count as 0 (spareEntryBuffers is kept as given), products
    // and sums saturate at 2^64 - 1. The copied path plans one stack of a token's chosen experts,
    // the adopted path four operand buffers, the slab path only the scale scratch.
    static DeepSeekV41HostRetainedMemory planned(ExpertPath path, std::int64_t spareEntryBuffers,
                                                 std::int64_t entryBytes, std::int64_t expertsPerToken,
                                                 std::int64_t expertBytes, std::int64_t operandBytes,
                                                 std::int64_t scaleScratchBytes);
    // Measured sizes: byte terms below 0 count as 0, spareEntryBuffers is kept as given.
    static DeepSeekV41HostRetainedMemory measured(std::int64_t spareEntryBuffers, std::int64_t spareEntryBytes,
                                                  std::int64_t stackScratchBytes, std::int64_t operandSpareBytes,
                                                  std::int64_t scaleScratchBytes);
    // Measured from a tile pool's retained host memory (its spare operand count is not carried).
    static DeepSeekV41HostRetainedMemory fromRetainedHost(const DeepSeekV41ExpertTilePool::RetainedHost& retained,
                                                          std::int64_t scaleScratchBytes);
    // Nothing retained.
    static const DeepSeekV41HostRetainedMemory& zero();

    // "3 spare entries 18800640 B, stack scratch 37601280 B, operand spares 0 B, scale scratch
    // 4915200 B, total 61317120 B".
    std::string summary() const;

    friend bool operator==(const DeepSeekV41HostRetainedMemory&, const DeepSeekV41HostRetainedMemory&) = default;
};

// The path as its raw text; decoding any other text fails.
void to_json(nlohmann::json& json, DeepSeekV41HostRetainedMemory::ExpertPath path);
void from_json(const nlohmann::json& json, DeepSeekV41HostRetainedMemory::ExpertPath& path);
// An object of the six fields under their own names; decoding needs all six as integers in their
// fields' ranges and ignores other keys.
void to_json(nlohmann::json& json, const DeepSeekV41HostRetainedMemory& memory);
void from_json(const nlohmann::json& json, DeepSeekV41HostRetainedMemory& memory);

}  // namespace corvane
