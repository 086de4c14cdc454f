// The host memory the weight reads keep between tokens beside the read arena (which the memory plan
// prices as its own terms): the block-FP8 scale-expansion scratch, and in the records of earlier
// runs the spare tile-entry buffers, stack scratch and operand spares of their expert paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct DeepSeekV41HostRetainedMemory {
    // How routed-expert weights reach the gather.
    enum class ExpertPath {
        copiedStacks,   // copied into fresh arrays through a reusable host stack scratch
        adoptedStacks,  // wrapped without a copy over page-aligned operand buffers kept as spares
        slab,           // gathered in place from the expert slab: no stack scratch, no operand spares
        readInPlace,    // multiplied where the read pipeline landed them: nothing kept beside the arena
    };
    static std::string_view rawValue(ExpertPath path);
    // "copiedStacks", "adoptedStacks", "slab" or "readInPlace"; any other text is no path.
    static std::optional<ExpertPath> expertPathFromRawValue(std::string_view raw);

    std::int64_t spareEntryBuffers = 0;
    std::uint64_t spareEntryBytes = 0;
    std::uint64_t stackScratchBytes = 0;
    std::uint64_t operandSpareBytes = 0;
    std::uint64_t scaleScratchBytes = 0;
    std::uint64_t totalBytes = 0;  // the four byte terms, saturating at 2^64 - 1

    // The plan of experts read in place: only the scale scratch (a negative size counts as 0).
    static DeepSeekV41HostRetainedMemory planned(std::int64_t scaleScratchBytes);
    // Measured sizes: byte terms below 0 count as 0, spareEntryBuffers is kept as given.
    static DeepSeekV41HostRetainedMemory measured(std::int64_t spareEntryBuffers, std::int64_t spareEntryBytes,
                                                  std::int64_t stackScratchBytes, std::int64_t operandSpareBytes,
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
