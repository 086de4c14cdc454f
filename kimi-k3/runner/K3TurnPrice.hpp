// The price and plan of one K3 turn at a stated scale, the one path every entry point that takes a
// budget uses (the window's turn preparation, the terminal chat, the decode benchmark): the copy's
// census, the runner's read arena as the expert pool, and the working reserve that brings the
// floor (widest layer + pool + reserve) to what the runner needs for the turn (what the process is
// priced as holding, the widest layer held and one staged, the arena, the tensor cache and logit
// chunk, the runtime allowance, the turn's generation state and prefill); then the pin plan the
// general planner makes of a budget over them. The runner keeps resident what that plan pins and
// takes the plan's floor as the turn's admission.
#pragma once

#include <cstdint>
#include <optional>

#include "kimi-k3/admission/K3ArtifactRuntimeProfile.hpp"
#include "runs/memory/ArtifactCensus.hpp"
#include "runs/memory/PinPlan.hpp"
#include "runs/memory/WorkingSetFloor.hpp"

namespace corvane {

// One turn's figures: what the dial's profile carries and the planner plans over.
struct K3TurnPrice {
    ArtifactCensus census;
    std::uint64_t expertPoolBytes = 0;
    std::uint64_t workingSetReserveBytes = 0;

    // The census's widest resident layer, the pool and the reserve.
    WorkingSetFloor floor() const;

    bool operator==(const K3TurnPrice&) const = default;
};

namespace K3TurnPricing {

// The runner's read arena (a layer's routed reads for one token; the widest layer's dense reads
// and a head or embedding piece, each twice), which the runner prices as its pool. `profile` is
// measured with the copy's own globals (its configuration and manifest floor).
std::uint64_t expertPoolBytes(const K3ArtifactRuntimeProfile& profile);
// The runner's need for a turn of P prompt ids and N new tokens while the process holds
// `processBytes`; saturates at 2^64 - 1. Throws TinyK3Error for P or N below 1.
std::uint64_t turnNeedBytes(const K3ArtifactRuntimeProfile& profile, std::uint64_t processBytes,
                            std::int64_t promptTokens, std::int64_t maximumNewTokens);
// The reserve that makes the floor that need; 0 when the need is below what the floor counts.
std::uint64_t workingSetReserveBytes(const K3ArtifactRuntimeProfile& profile, std::uint64_t processBytes,
                                     std::int64_t promptTokens, std::int64_t maximumNewTokens);
// The census, the pool and that reserve.
K3TurnPrice price(const K3ArtifactRuntimeProfile& profile, std::uint64_t processBytes, std::int64_t promptTokens,
                  std::int64_t maximumNewTokens);

}  // namespace K3TurnPricing

// The plan of `budgetBytes` over a turn's price: the general planner with the given read-ahead
// depth (0 or 1), no expert hot set and no calibration, for replies of up to N tokens, exactly as
// the window's budget plan makes it. Absent when the budget is below the floor. K3 runs keep no
// globals bundle resident, so a plan whose fill reached the globals is returned without them: the
// bundle is read every token and counted so.
std::optional<PinPlan> planK3Turn(const K3TurnPrice& price, std::uint64_t budgetBytes, std::int64_t readAheadDepth,
                                  std::int64_t maximumNewTokens);

}  // namespace corvane
