// The sample model's memory figures, measured from its own generated copy and priced by the K3
// turn price every K3 entry point uses: the census with the copy's own globals, the runner's read
// arena as the expert pool, and the reserve that brings the dial's floor (widest layer + pool +
// reserve) to the runner's need for a turn (what the process is priced as holding, the widest
// layer held and one staged, the pool, the tensor cache and logit chunk, the runtime allowance,
// and the turn's generation state and prefill).
#pragma once

#include <cstdint>
#include <filesystem>

#include "conversations/plans/MemoryProfile.hpp"
#include "kimi-k3/admission/K3ArtifactRuntimeProfile.hpp"
#include "runners/peak/PricedProcessHoldings.hpp"
#include "runs/contract/RunContract.hpp"

namespace corvane {

struct SampleModelMemory {
    // What the process may grow by between a preparation and its run's admission: the window's
    // holdings margin, so a budget the dial accepts is not refused by the runner a moment later.
    static constexpr std::uint64_t residentGrowthAllowanceBytes = PricedProcessHoldings::windowMarginBytes;

    K3ArtifactRuntimeProfile profile;

    // Measures the copy the reference names (in scratch folders of `preparationFolder`); throws the
    // measurement's errors.
    static SampleModelMemory measure(const ArtifactReference& artifact, const std::filesystem::path& preparationFolder);

    // The runner's read arena (a layer's routed reads for one token; the widest layer's dense
    // reads and a head or embedding piece, each twice), which the runner prices as its pool.
    std::uint64_t expertPoolBytes() const;
    // The runner's need for a turn of P prompt ids and N new tokens while the process is priced as
    // holding `residentBytes`; saturates at 2^64 - 1. Throws TinyK3Error for P or N below 1.
    std::uint64_t turnNeedBytes(std::uint64_t residentBytes, std::int64_t promptTokens,
                                std::int64_t maximumNewTokens) const;
    // The reserve that makes the dial's floor that need while the process is priced as holding
    // `pricedHoldingsBytes` (what the window's PricedProcessHoldings prices it at: the few pages a
    // window gains between two preparations leave the floor where it was, so a budget raised to
    // it is not refused again).
    std::uint64_t workingSetReserveBytes(std::uint64_t pricedHoldingsBytes, std::int64_t promptTokens,
                                         std::int64_t maximumNewTokens) const;
    // What the entry's figures assume before any turn was prepared: a prompt of this many ids with
    // a reply of this many tokens, and the window's growth beyond what the launch held when it
    // measured (its views, fonts and chats). A preparation replaces them with the turn's own.
    static constexpr std::int64_t entryPromptTokens = 256;
    static constexpr std::uint64_t entryWindowGrowthBytes = 64ull << 20;

    // The catalog entry's profile: the copy's census and pool, and the reserve of the entry's turn
    // while the launch holds `residentBytes`, for replies of up to `maximumNewTokens`. It states no
    // minimum of its own: a preparation's reserve moves the floor, and the minimum with it.
    MemoryProfile memoryProfile(std::uint64_t residentBytes, std::int64_t maximumNewTokens) const;

    // What a window holding `residentBytes` is priced as holding before it prices any turn: the
    // first price of a PricedProcessHoldings with the window's margin.
    static std::uint64_t pricedResidentBytes(std::uint64_t residentBytes);

    // What the process holds now (its resident set with swap), 0 when it cannot be read.
    static std::uint64_t currentResidentBytes();
};

}  // namespace corvane
