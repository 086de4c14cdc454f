// Small pieces the V4.1 run engine uses at fixed points of a run: the routed-expert projections a
// pin plan keeps resident, the one-line decode profile of a pass, the counted reads and the check
// that the artifact holds the pins the plan made.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "deepseek-v41/artifact/DeepSeekV41ExpertProjection.hpp"
#include "deepseek-v41/profile/DeepSeekV41DecodeProfileRecorder.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "runs/memory/PinPlan.hpp"
#include "storage/pipeline/ReadPipelineCounters.hpp"

namespace corvane {

namespace DeepSeekV41RunEngineUtilities {

// Layer to the projections whose routed experts stay resident, from the plan's resident experts
// (none: the empty map). Repeated pairs collapse; the layer is passed on unchecked. Throws RunError
// pinPlanInvalid for a unit other than routed experts or a projection index outside 0...2.
std::map<std::int64_t, std::set<DeepSeekV41ExpertProjection>> residentExpertProjections(const PinPlan& plan);

// "[v41 profile] <s> s pass: <phases of at least 5 ms, largest first>; dense <n> reads <MB> MB in
// <s> s; <n> forced syncs; <n> budget checks <s> s" (the dense reads the pass waited for).
std::string profileLine(const DeepSeekV41DecodeProfileRecorder::Pass& pass);

// The run's read figures as the read pipeline counted them (pipelineReadAccounting); what pins
// served stays the accounting's. Without counters: the accounting as it is.
DeepSeekV4ReadAccountingSnapshot countedReads(const DeepSeekV4ReadAccountingSnapshot& accounting,
                                              const std::optional<ReadPipelineCounters>& counters);

// What a pin plan holds against what the artifact holds after applying it; a refusal in words
// (RunError pinPlanInvalid) when the blocks, the head or the pinned bytes differ.
void requirePinsHeld(const PinPlan& plan, std::int64_t heldBlocks, bool heldHead, std::uint64_t heldTierBytes,
                     std::uint64_t heldExpertBytes);

}  // namespace DeepSeekV41RunEngineUtilities

}  // namespace corvane
