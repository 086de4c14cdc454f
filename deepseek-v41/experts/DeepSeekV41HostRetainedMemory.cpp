/*
 * Builds, prints and serializes a record of retained host bytes. The two factories clamp signed
 * sizes into unsigned fields and then derive the total from them, so the total has to be computed
 * last. Decoding takes another route: it reads the total as stored, like the other fields. Path
 * names go through one table in both directions, which keeps encoding and decoding in step.
 */
#include "deepseek-v41/experts/DeepSeekV41HostRetainedMemory.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {
namespace {

using Path = DeepSeekV41HostRetainedMemory::ExpertPath;

// A new path needs an entry here, a larger array size and a mention in the decoder's failure text.
// The names are literals, so the views handed out by `rawValue` stay valid for the whole program.
constexpr std::array<std::pair<Path, std::string_view>, 4> pathNames{{
    {Path::copiedStacks, "copiedStacks"},
    {Path::adoptedStacks, "adoptedStacks"},
    {Path::slab, "slab"},
    {Path::readInPlace, "readInPlace"},
}};

std::uint64_t clamped(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// Saturation matters even for clamped input: three terms of 2^63 - 1 already exceed 2^64 - 1. The
// buffer count is left out because it is not a byte size.
std::uint64_t saturatingTotal(const DeepSeekV41HostRetainedMemory& memory) {
    SaturatingSum sum;
    for (const std::uint64_t term :
         {memory.spareEntryBytes, memory.stackScratchBytes, memory.operandSpareBytes, memory.scaleScratchBytes}) {
        sum.add(term);
    }
    return sum.effectiveValue();
}

}  // namespace

std::string_view DeepSeekV41HostRetainedMemory::rawValue(ExpertPath path) {
    for (const auto& [candidate, name] : pathNames) {
        if (candidate == path) return name;
    }
    // Reached only for an enum value that has no table entry, since the four named paths return
    // from the loop.
    return "readInPlace";
}

std::optional<DeepSeekV41HostRetainedMemory::ExpertPath> DeepSeekV41HostRetainedMemory::expertPathFromRawValue(
    std::string_view raw) {
    for (const auto& [candidate, name] : pathNames) {
        if (name == raw) return candidate;
    }
    return std::nullopt;
}

DeepSeekV41HostRetainedMemory DeepSeekV41HostRetainedMemory::planned(std::int64_t scaleScratchBytes) {
    DeepSeekV41HostRetainedMemory memory;
    // The other terms keep their zero defaults, so the total equals this one: 4096 gives a total
    // of 4096, and -1 gives 0.
    memory.scaleScratchBytes = clamped(scaleScratchBytes);
    memory.totalBytes = saturatingTotal(memory);
    return memory;
}

DeepSeekV41HostRetainedMemory DeepSeekV41HostRetainedMemory::measured(std::int64_t spareEntryBuffers,
                                                                      std::int64_t spareEntryBytes,
                                                                      std::int64_t stackScratchBytes,
                                                                      std::int64_t operandSpareBytes,
                                                                      std::int64_t scaleScratchBytes) {
    DeepSeekV41HostRetainedMemory memory;
    memory.spareEntryBuffers = spareEntryBuffers;
    memory.spareEntryBytes = clamped(spareEntryBytes);
    memory.stackScratchBytes = clamped(stackScratchBytes);
    memory.operandSpareBytes = clamped(operandSpareBytes);
    memory.scaleScratchBytes = clamped(scaleScratchBytes);
    memory.totalBytes = saturatingTotal(memory);
    return memory;
}

const DeepSeekV41HostRetainedMemory& DeepSeekV41HostRetainedMemory::zero() {
    // Built once on first use, which the language makes thread-safe; every caller gets a reference
    // to the same constant object.
    static const DeepSeekV41HostRetainedMemory nothing;
    return nothing;
}

std::string DeepSeekV41HostRetainedMemory::summary() const {
    return std::to_string(spareEntryBuffers) + " spare entries " + std::to_string(spareEntryBytes) +
           " B, stack scratch " + std::to_string(stackScratchBytes) + " B, operand spares " +
           std::to_string(operandSpareBytes) + " B, scale scratch " + std::to_string(scaleScratchBytes) + " B, total " +
           std::to_string(totalBytes) + " B";
}

void to_json(nlohmann::json& json, DeepSeekV41HostRetainedMemory::ExpertPath path) {
    json = std::string(DeepSeekV41HostRetainedMemory::rawValue(path));
}

void from_json(const nlohmann::json& json, DeepSeekV41HostRetainedMemory::ExpertPath& path) {
    const StrictReader reader(json);
    const auto decoded = DeepSeekV41HostRetainedMemory::expertPathFromRawValue(reader.string());
    if (!decoded) reader.fail("copiedStacks, adoptedStacks, slab or readInPlace");
    path = *decoded;
}

void to_json(nlohmann::json& json, const DeepSeekV41HostRetainedMemory& memory) {
    // These keys must match the ones `from_json` reads, because decoding requires all of them.
    json =
        nlohmann::json{{"spareEntryBuffers", memory.spareEntryBuffers}, {"spareEntryBytes", memory.spareEntryBytes},
                       {"stackScratchBytes", memory.stackScratchBytes}, {"operandSpareBytes", memory.operandSpareBytes},
                       {"scaleScratchBytes", memory.scaleScratchBytes}, {"totalBytes", memory.totalBytes}};
}

// Hand-written so that the unsigned terms refuse negative and fractional numbers, which the
// library's own conversion would wrap or truncate.
void from_json(const nlohmann::json& json, DeepSeekV41HostRetainedMemory& memory) {
    const StrictReader reader(json);
    // Fields are decoded into a local, so a missing or out-of-range field throws before `memory`
    // is touched.
    DeepSeekV41HostRetainedMemory decoded;
    decoded.spareEntryBuffers = reader.int64("spareEntryBuffers");
    decoded.spareEntryBytes = reader.uint64("spareEntryBytes");
    decoded.stackScratchBytes = reader.uint64("stackScratchBytes");
    decoded.operandSpareBytes = reader.uint64("operandSpareBytes");
    decoded.scaleScratchBytes = reader.uint64("scaleScratchBytes");
    // Taken from the record rather than summed again, so a decoded value compares equal to the one
    // that was encoded.
    decoded.totalBytes = reader.uint64("totalBytes");
    memory = decoded;
}

}  // namespace corvane
