/*
 * Turns one measured K3 profile into the byte figures the sample is priced with. The pool, turn
 * and reserve figures all come from that same profile through K3TurnPricing, so they stay
 * consistent with one another. What the process holds is not stored here: callers pass it in, and
 * currentResidentBytes supplies a reading. memoryProfile joins these pieces into one profile
 * marked as measured.
 */
#include "app/sample/SampleModelMemory.hpp"

#include <algorithm>

#include "kimi-k3/runner/K3TurnPrice.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

SampleModelMemory SampleModelMemory::measure(const ArtifactReference& artifact,
                                             const std::filesystem::path& preparationFolder) {
    return SampleModelMemory{K3ArtifactRuntimeProfile::measure(artifact, preparationFolder, K3CensusGlobals::fromCopy)};
}

std::uint64_t SampleModelMemory::expertPoolBytes() const { return K3TurnPricing::expertPoolBytes(profile); }

std::uint64_t SampleModelMemory::turnNeedBytes(std::uint64_t residentBytes, std::int64_t promptTokens,
                                               std::int64_t maximumNewTokens) const {
    return K3TurnPricing::turnNeedBytes(profile, residentBytes, promptTokens, maximumNewTokens);
}

std::uint64_t SampleModelMemory::pricedResidentBytes(std::uint64_t residentBytes) {
    return PricedProcessHoldings::firstPrice(residentBytes, residentGrowthAllowanceBytes);
}

std::uint64_t SampleModelMemory::workingSetReserveBytes(std::uint64_t pricedHoldingsBytes, std::int64_t promptTokens,
                                                        std::int64_t maximumNewTokens) const {
    return K3TurnPricing::workingSetReserveBytes(profile, pricedHoldingsBytes, promptTokens, maximumNewTokens);
}

MemoryProfile SampleModelMemory::memoryProfile(std::uint64_t residentBytes, std::int64_t maximumNewTokens) const {
    MemoryProfile memory;
    memory.census = profile.census;
    memory.expertPoolBytes = expertPoolBytes();
    // The window's growth is added before pricing, and a sum beyond 64 bits becomes UINT64_MAX,
    // since a wrapped sum would give a far too small reserve. A launch holding 200 MiB is priced
    // from 264 MiB. A reply limit of 0 or less counts as 1 token, the least a turn is priced for.
    memory.workingSetReserveBytes = workingSetReserveBytes(
        pricedResidentBytes(checkedAdd(residentBytes, entryWindowGrowthBytes).value_or(UINT64_MAX)), entryPromptTokens,
        std::max<std::int64_t>(maximumNewTokens, 1));
    memory.provenance = MemoryProfile::Provenance::measured;
    return memory;
}

std::uint64_t SampleModelMemory::currentResidentBytes() { return PricedProcessHoldings::heldBytesNow().value_or(0); }

}  // namespace corvane
