// How a Qwen4 run uses memory under a budget at one rung: what stays resident, what streams and
// through how large a head window and read-ahead, the expert pool, the pass size, the state and
// transient terms, and the bytes a token reads. Made from the byte census, the configuration and a
// memory policy with two searches (largest pass, longest context); a plan that does not fit is
// refused with a worded Qwen4MemoryPlanError. Every byte term is checked arithmetic saturating at
// UINT64_MAX, so an overflowing plan never fits.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "model-config/qwen4/Qwen4Config.hpp"
#include "qwen4/containers/Qwen4ByteCensus.hpp"
#include "qwen4/model/Qwen4ModelOptions.hpp"
#include "qwen4/runner/Qwen4MemoryPolicy.hpp"
#include "qwen4/state/Qwen4PassTransient.hpp"
#include "qwen4/stream/Qwen4StreamSchedule.hpp"
#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

// Poorest first.
enum class Qwen4MemoryRung { floor, layerDense, layerDenseAndHead, mtpDense, everything };
inline constexpr Qwen4MemoryRung allQwen4MemoryRungs[] = {Qwen4MemoryRung::floor, Qwen4MemoryRung::layerDense,
                                                          Qwen4MemoryRung::layerDenseAndHead, Qwen4MemoryRung::mtpDense,
                                                          Qwen4MemoryRung::everything};
// "floor", "layer-dense", "layer-dense-and-head", "mtp-dense", "everything".
std::string_view rawValue(Qwen4MemoryRung rung);
std::optional<Qwen4MemoryRung> qwen4MemoryRungFromRawValue(std::string_view raw);
// The model's pin choice; absent for mtpDense, which the model has no residency for.
std::optional<Qwen4Residency> residency(Qwen4MemoryRung rung);
// 16 on everything, 2048 elsewhere.
std::int64_t defaultPassTokenCap(Qwen4MemoryRung rung);
void to_json(nlohmann::json& json, Qwen4MemoryRung rung);
Qwen4MemoryRung decodeQwen4MemoryRung(const StrictReader& reader);
void from_json(const nlohmann::json& json, Qwen4MemoryRung& rung);

// What bounded a plan's pass.
enum class Qwen4PassLimit { block, budget, buffer, stated, nothingFits };
// "block", "budget", "buffer", "stated", "nothing-fits".
std::string_view rawValue(Qwen4PassLimit limit);
std::optional<Qwen4PassLimit> qwen4PassLimitFromRawValue(std::string_view raw);
void to_json(nlohmann::json& json, Qwen4PassLimit limit);
Qwen4PassLimit decodeQwen4PassLimit(const StrictReader& reader);
void from_json(const nlohmann::json& json, Qwen4PassLimit& limit);

class Qwen4MemoryPlanError : public std::runtime_error {
public:
    struct ContextDoesNotFit {
        Qwen4MemoryRung rung = Qwen4MemoryRung::floor;
        std::int64_t positions = 0;
        std::uint64_t requiredBytes = 0;
        std::uint64_t budget = 0;
        std::optional<std::int64_t> largestFittingPositions;
        friend bool operator==(const ContextDoesNotFit&, const ContextDoesNotFit&) = default;
    };
    struct ArrayExceedsBuffer {
        Qwen4MemoryRung rung = Qwen4MemoryRung::floor;
        std::int64_t positions = 0;
        std::int64_t passTokens = 0;
        std::uint64_t arrayBytes = 0;
        std::uint64_t maximumBuffer = 0;
        std::optional<std::int64_t> largestFittingPositions;
        friend bool operator==(const ArrayExceedsBuffer&, const ArrayExceedsBuffer&) = default;
    };
    using Case = std::variant<ContextDoesNotFit, ArrayExceedsBuffer>;

    explicit Qwen4MemoryPlanError(Case errorCase);
    const Case& errorCase() const noexcept { return errorCase_; }
    std::uint64_t excessBytes() const;
    // The refusal's sentence, every number in plain decimal digits.
    static std::string describe(const Case& errorCase);

    friend bool operator==(const Qwen4MemoryPlanError& a, const Qwen4MemoryPlanError& b) {
        return a.errorCase_ == b.errorCase_;
    }

private:
    Case errorCase_;
};

struct Qwen4MemoryPlan {
    Qwen4MemoryRung rung = Qwen4MemoryRung::floor;
    Qwen4MemoryPolicy policy;
    std::int64_t expertPoolSlots = 0;
    std::uint64_t pinnedLayerDenseBytes = 0;
    std::uint64_t pinnedFinalMixerBytes = 0;
    std::uint64_t pinnedHeadBytes = 0;
    std::uint64_t pinnedMTPDenseBytes = 0;
    std::uint64_t pinnedExpertBytes = 0;
    std::uint64_t streamedLayerDenseBytes = 0;
    std::uint64_t headTileBufferBytes = 0;
    std::int64_t headWindowTiles = 0;
    std::uint64_t readAheadStepBytes = 0;
    std::uint64_t streamCycleBytes = 0;
    std::int64_t readAheadDepth = 0;
    std::uint64_t readAheadBytes = 0;
    std::uint64_t expertPoolBytes = 0;
    std::uint64_t liveGatherOperandBytes = 0;
    std::uint64_t recurrentStateBytes = 0;
    std::uint64_t pleStateBytes = 0;
    std::uint64_t attentionCacheBytes = 0;
    std::uint64_t attentionAppendBytes = 0;
    std::uint64_t attentionOperandBytes = 0;
    std::int64_t passTokens = 0;
    std::int64_t blockTokens = 0;
    Qwen4PassLimit passLimit = Qwen4PassLimit::block;
    Qwen4PassTransient passTransient;
    std::uint64_t maximumBufferBytes = 0;
    std::uint64_t rollbackBytes = 0;
    std::uint64_t transientExecutionBytes = 0;
    std::uint64_t mlxCacheBytes = 0;
    std::uint64_t readBytesPerToken = 0;
    // The run's read pipeline: its arena (every read's buffer: what a pass holds at once, and the
    // read-ahead term) and the read-ahead term within it. The arena stands in the total for the
    // streamed layer, head window, read-ahead, expert tile and gather terms, whose reads it holds.
    std::uint64_t readArenaBytes = 0;
    std::uint64_t readArenaReadAheadBytes = 0;
    // What the process already holds when the turn is priced (resident, with swap): the budget holds
    // the whole process, so a turn's plan starts from it. 0 for plans made without a process (the
    // memory dial's rung budgets).
    std::uint64_t residentAtEntryBytes = 0;
    // What a running process comes to hold beside the plan's arrays once the model runs: its code
    // paged in on first use, the workers' stacks, the allocators' retained blocks. Priced with the
    // process (runProcessAllowanceBytes in a run's plan; 0 where residentAtEntryBytes is).
    std::uint64_t processAllowanceBytes = 0;
    // The one-token step's kept working memory: its plans' arena and the routed half's float32
    // products and sums for the positions it runs at once (one; a whole pass when every routed
    // expert is resident). See stepArena.
    std::uint64_t stepArenaBytes = 0;

    // The bound above for `positions` positions at once. Never throws (saturates).
    static std::uint64_t stepArena(const Qwen4Config& config, std::int64_t positions);

    static constexpr std::uint64_t attentionScoreAllowanceBytes = 67'108'864;
    // A run's process allowance: measured on the chat preset with the process's own high-water mark
    // over its whole life, a 2,014-id turn at its least budget held 16.6 MiB more than its plan's
    // other terms (a 3,484-id turn at the floor rung 8.7 MiB, one in passes of 28 at the layer-dense
    // rung 0.6 MiB); half as much again over the largest.
    static constexpr std::uint64_t runProcessAllowanceBytes = 24ull << 20;

    // The plan of one rung against `budgetBytes` (absent: the policy's effective device ceiling).
    // `expertPoolSlots` absent: 3 x experts per token. `blockTokens` absent: the whole context.
    // Never refuses: a plan that does not fit is returned as computed.
    static Qwen4MemoryPlan make(Qwen4MemoryRung rung, const Qwen4ByteCensus& census, const Qwen4Config& config,
                                const Qwen4MemoryPolicy& policy, std::optional<std::uint64_t> budgetBytes = {},
                                std::optional<std::int64_t> expertPoolSlots = {}, bool includesMTP = false,
                                std::optional<std::int64_t> blockTokens = {});
    // The same plan, or Qwen4MemoryPlanError when it needs more than the budget (checked first) or
    // allocates an array larger than the buffer limit.
    static Qwen4MemoryPlan validated(Qwen4MemoryRung rung, const Qwen4ByteCensus& census, const Qwen4Config& config,
                                     const Qwen4MemoryPolicy& policy, std::optional<std::uint64_t> budgetBytes = {},
                                     std::optional<std::int64_t> expertPoolSlots = {}, bool includesMTP = false,
                                     std::optional<std::int64_t> blockTokens = {});
    // The longest context (at most the configuration's maximum) at which the rung fits with passes
    // of at most `passTokens` (absent: the rung's default cap); absent when one position does not.
    static std::optional<std::int64_t> largestFittingPositions(
        Qwen4MemoryRung rung, const Qwen4ByteCensus& census, const Qwen4Config& config, const Qwen4MemoryPolicy& policy,
        std::optional<std::uint64_t> budgetBytes = {}, std::optional<std::int64_t> passTokens = {},
        std::optional<std::int64_t> expertPoolSlots = {}, bool includesMTP = false);
    // Every rung's plan at the effective device ceiling, rungs in declared order; mtpDense only with
    // `includesMTP` and MTP dense bytes in the census.
    static std::vector<Qwen4MemoryPlan> plans(const Qwen4ByteCensus& census, const Qwen4Config& config,
                                              const Qwen4MemoryPolicy& policy,
                                              std::optional<std::int64_t> expertPoolSlots = {},
                                              bool includesMTP = false);

    std::uint64_t totalBytes() const;
    // total + transient execution + MLX cache + resident at entry + process allowance
    std::uint64_t requiredBudgetBytes() const;
    std::uint64_t pinnedBytes() const;
    std::int64_t contextPositions() const;
    // The model's stream schedule: the plan's read-ahead bytes, head windows of at least one tile.
    Qwen4StreamSchedule streamSchedule() const;
    // The run's read pipeline: the arena and read-ahead as priced (clamped to 64-bit signed
    // counts), the depth brought into the pipeline's range, around the page cache when `uncached`.
    ReadPipelineConfiguration readPipelineConfiguration(std::int64_t queueDepth, bool uncached) const;
    // ceil(tokens / passTokens); passTokens must be positive (std::invalid_argument otherwise).
    std::int64_t passes(std::int64_t tokens) const;
    // requiredBudgetBytes within the budget and the largest array within the buffer limit.
    bool fits(std::uint64_t budget) const;

    friend bool operator==(const Qwen4MemoryPlan&, const Qwen4MemoryPlan&) = default;
};

// Keys are the field names (35), all required when decoded but "readArenaBytes",
// "readArenaReadAheadBytes", "residentAtEntryBytes" and "processAllowanceBytes" (absent: 0, as
// plans written before them; StrictReadError names a missing key or a value of the wrong kind;
// an unknown rung or pass limit is refused).
void to_json(nlohmann::json& json, const Qwen4MemoryPlan& plan);
Qwen4MemoryPlan decodeQwen4MemoryPlan(const StrictReader& reader);
void from_json(const nlohmann::json& json, Qwen4MemoryPlan& plan);

}  // namespace corvane
