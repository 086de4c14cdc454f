/*
 * Settles the knobs a V4 run really uses: what the request states, else a default, with only the
 * MLX cache default depending on scale and budget. resolve fills the values first and then refuses
 * bad combinations, ending with the expert pool check. That check and fewestExpertPoolSlots share
 * the same arithmetic, so a slot count taken from the latter satisfies the former. Sums that leave
 * 64 bits travel as empty optionals until a caller refuses them or picks a substitute.
 */
#include "deepseek-v4/runner/DeepSeekV4EffectiveKnobs.hpp"

#include <algorithm>
#include <limits>

#include "platform/numbers/CheckedMath.hpp"
#include "runners/engine/DecodeKnobRules.hpp"

namespace corvane {

namespace {

// Only the part of a dial budget above this becomes cache. It equals the runner's
// productMinimumBudgetBytes, so a dial at that minimum gets none.
constexpr std::uint64_t dialFloorBytes = 2'000'000'000;
// The projections a layer's experts are read for at once (gate, up, down).
constexpr std::int64_t projectionsPerPrefetch = 3;

using DecodeKnobRules::refuse;

// The readers that hold tiles at once: one per projection with projection prefetch.
std::int64_t readersOf(const DeepSeekV4EffectiveKnobs& knobs) {
    return knobs.expertProjectionPrefetch ? projectionsPerPrefetch : 1;
}

// Tiles the readers hold for the layer being run, empty on overflow. With projection prefetch and
// a read-ahead of 4 that is 3 x 4 = 12; without prefetch it is 4.
std::optional<std::int64_t> inLayerTiles(const DeepSeekV4EffectiveKnobs& knobs) {
    return checkedMultiply(readersOf(knobs), knobs.expertReadAhead);
}

// The slots the readers may hold at once, the cross-layer tiles and the one the consumer waits on;
// absent when that count leaves the signed 64-bit range.
std::optional<std::int64_t> poolNeed(const DeepSeekV4EffectiveKnobs& knobs) {
    // An empty product passes through both additions, so one test of the result covers every step.
    // 12 in-layer tiles and 6 cross-layer tiles give 12 + 6 + 1 = 19.
    return checkedAdd(checkedAdd(inLayerTiles(knobs), knobs.expertCrossLayerPrefetch), std::int64_t{1});
}

// Whether the pool check applies: some tile is read ahead of its use.
bool checksPool(const DeepSeekV4EffectiveKnobs& knobs) {
    // With both off, the pool is held only to resolve's simpler rule that it has at least
    // expertReadAhead slots.
    return knobs.expertProjectionPrefetch || knobs.expertCrossLayerPrefetch > 0;
}

// Refuses a slot knob below the pool's need, or a need that leaves the signed 64-bit range.
void checkPoolSufficiency(const DeepSeekV4EffectiveKnobs& knobs) {
    if (!checksPool(knobs)) return;
    const std::int64_t readers = readersOf(knobs);
    const auto inLayer = inLayerTiles(knobs);
    const auto needed = poolNeed(knobs);
    // Begins inside a parenthesis that the refusal text below opens, which is why it closes one it
    // never opened. Change the two together.
    const std::string pieces = std::to_string(readers) + " reader(s) x expertReadAhead " +
                               std::to_string(knobs.expertReadAhead) + ") + " +
                               std::to_string(knobs.expertCrossLayerPrefetch) + " cross-layer tiles + 1 for the " +
                               "tile the consumer is waiting on";
    // An overflowing need is refused whatever the slot count. The dereferences below rely on
    // refuse not returning from here.
    if (!inLayer || !needed) {
        refuse("expertPoolSlots", knobs.expertPoolSlots,
               "a slot need within Int; " + std::to_string(readers) + " reader(s) x expertReadAhead " +
                   std::to_string(knobs.expertReadAhead) + " + " + std::to_string(knobs.expertCrossLayerPrefetch) +
                   " cross-layer tiles + 1 overflows");
    }
    // With a need of 19, a pool of 18 is refused and one of 19 passes.
    if (knobs.expertPoolSlots < *needed) {
        refuse(
            "expertPoolSlots", knobs.expertPoolSlots,
            ">= " + std::to_string(*needed) + ", which is " + std::to_string(*inLayer) + " in-layer tiles (" + pieces);
    }
}

}  // namespace

// The set is built on the first call and lives until the program ends, so the reference stays
// valid. The runner publishes it as its capabilities; a new knob has to be added here as well as
// in resolve, reportEntries and runKnobs.
const std::set<std::string>& DeepSeekV4EffectiveKnobs::supportedKnobs() {
    static const std::set<std::string> names{"expertReadAhead",         "queueDepth",
                                             "expertPoolSlots",         "expertProjectionPrefetch",
                                             "expertRunScopedBackends", "expertCrossLayerPrefetch",
                                             "expertTileAdoption",      "mlxCacheLimitBytes",
                                             "logitChunkRows"};
    return names;
}

// The cache limit used when the request states none. A stated scale takes the whole shared limit
// for the budget, a dial takes the smaller of that limit and what lies above its floor, and the
// product scale takes 0. A dial of 2,500,000,000 bytes has 500,000,000 above the floor, so its
// cache is at most that.
std::int64_t DeepSeekV4EffectiveKnobs::defaultMLXCacheLimitBytes(const DeepSeekV4RunnerScale& scale,
                                                                 std::uint64_t declaredBudgetBytes) {
    const std::uint64_t stated = DecodeKnobRules::statedCacheLimitBytes(declaredBudgetBytes);
    if (std::holds_alternative<DeepSeekV4RunnerScale::Stated>(scale.value)) return static_cast<std::int64_t>(stated);
    if (std::holds_alternative<DeepSeekV4RunnerScale::Dial>(scale.value)) {
        // Must come before the subtraction below, which is unsigned and would wrap to a huge cache
        // for a budget under the floor.
        if (declaredBudgetBytes <= dialFloorBytes) return 0;
        return static_cast<std::int64_t>(std::min(declaredBudgetBytes - dialFloorBytes, stated));
    }
    return 0;
}

// Unlike resolve, this falls back to the fixed knob default and ignores scale and budget. A
// negative stated limit counts as 0 instead of wrapping in the cast.
std::uint64_t DeepSeekV4EffectiveKnobs::floorCacheLimitBytes(const RunKnobs& knobs) {
    return static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, knobs.mlxCacheLimitBytes.value_or(DeepSeekV4KnobDefaults::mlxCacheLimitBytes)));
}

// The smallest expertPoolSlots that meets both pool rules of resolve, or empty when the need
// overflows. When nothing is read ahead of its use, the read-ahead alone decides.
std::optional<std::int64_t> DeepSeekV4EffectiveKnobs::fewestExpertPoolSlots(const DeepSeekV4EffectiveKnobs& knobs) {
    if (!checksPool(knobs)) return knobs.expertReadAhead;
    const auto need = poolNeed(knobs);
    if (!need) return std::nullopt;
    return std::max(*need, knobs.expertReadAhead);
}

// Builds a knob set for run-scoped backends whose pool is large enough by two measures: all routed
// tiles of one token plus the cross-layer tiles, and the fewest slots the pool rules allow. With 6
// experts per token and 8 cross-layer tiles the first is 3 x 6 + 8 = 26. Knobs not set here stay
// absent, so resolve later gives them their defaults.
RunKnobs DeepSeekV4EffectiveKnobs::runScopedReadAhead(std::int64_t expertsPerToken, std::int64_t crossLayerTiles,
                                                      std::optional<std::int64_t> expertReadAhead) {
    // Scratch values that exist only so fewestExpertPoolSlots can be asked; the knobs returned are
    // built separately below.
    DeepSeekV4EffectiveKnobs effective;
    effective.expertRunScopedBackends = true;
    effective.expertCrossLayerPrefetch = crossLayerTiles;
    effective.expertReadAhead = expertReadAhead.value_or(DeepSeekV4KnobDefaults::expertReadAhead);
    const auto routed = checkedAdd(checkedMultiply(projectionsPerPrefetch, expertsPerToken), crossLayerTiles);
    const auto fewest = fewestExpertPoolSlots(effective);
    RunKnobs knobs;
    knobs.expertRunScopedBackends = true;
    knobs.expertCrossLayerPrefetch = crossLayerTiles;
    knobs.expertReadAhead = effective.expertReadAhead;
    // If either sum overflows, the largest count stands in, since this method has no refusal of
    // its own. checkPoolSufficiency still refuses a need that overflows, even against that count.
    knobs.expertPoolSlots = routed && fewest ? std::max(*routed, *fewest) : std::numeric_limits<std::int64_t>::max();
    return knobs;
}

// Fills every field before checking any, because the later rules compare knobs with each other and
// must see defaults and stated values alike. The first broken rule is the one reported.
DeepSeekV4EffectiveKnobs DeepSeekV4EffectiveKnobs::resolve(const RunKnobs& knobs, const DeepSeekV4RunnerScale& scale,
                                                           std::uint64_t declaredBudgetBytes) {
    DeepSeekV4EffectiveKnobs effective;
    effective.expertReadAhead = knobs.expertReadAhead.value_or(DeepSeekV4KnobDefaults::expertReadAhead);
    effective.queueDepth = knobs.queueDepth.value_or(DeepSeekV4KnobDefaults::queueDepth);
    effective.expertPoolSlots = knobs.expertPoolSlots.value_or(DeepSeekV4KnobDefaults::expertPoolSlots);
    effective.expertProjectionPrefetch =
        knobs.expertProjectionPrefetch.value_or(DeepSeekV4KnobDefaults::expertProjectionPrefetch);
    effective.expertRunScopedBackends =
        knobs.expertRunScopedBackends.value_or(DeepSeekV4KnobDefaults::expertRunScopedBackends);
    effective.expertCrossLayerPrefetch =
        knobs.expertCrossLayerPrefetch.value_or(DeepSeekV4KnobDefaults::expertCrossLayerPrefetch);
    effective.expertTileAdoption = knobs.expertTileAdoption.value_or(DeepSeekV4KnobDefaults::expertTileAdoption);
    effective.mlxCacheLimitBytes =
        knobs.mlxCacheLimitBytes.value_or(defaultMLXCacheLimitBytes(scale, declaredBudgetBytes));
    effective.logitChunkRows = knobs.logitChunkRows.value_or(DeepSeekV4KnobDefaults::logitChunkRows);

    // Checked first, so that the pool rules below can count on at least one tile per reader.
    if (effective.expertReadAhead < 1) {
        refuse("expertReadAhead", effective.expertReadAhead, ">= 1 for the V4 tile pager");
    }
    DecodeKnobRules::checkQueueDepth(effective.queueDepth);
    // Applies whether or not tiles are adopted, and also when checkPoolSufficiency has nothing to
    // check. A read-ahead of 8 with 6 slots stops here.
    if (effective.expertPoolSlots < effective.expertReadAhead) {
        refuse("expertPoolSlots", effective.expertPoolSlots,
               ">= expertReadAhead (" + std::to_string(effective.expertReadAhead) + ") for copy transfer");
    }
    if (effective.expertCrossLayerPrefetch != 0 && !effective.expertRunScopedBackends) {
        refuse("expertCrossLayerPrefetch", effective.expertCrossLayerPrefetch,
               "0 unless expertRunScopedBackends is on; a per-layer backend cannot hold a schedule for a layer that "
               "has not started");
    }
    // Runs last, once the read-ahead and the cross-layer rule are settled, because its need is
    // computed from both.
    checkPoolSufficiency(effective);
    return effective;
}

// The keys are the knob names except for expertTileAdoption, which appears as expertTransferMode
// with "adopt" or "copy". Code that matches the report against supportedKnobs has to allow for
// that.
std::map<std::string, std::string> DeepSeekV4EffectiveKnobs::reportEntries() const {
    const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    return {
        {"expertReadAhead", std::to_string(expertReadAhead)},
        {"queueDepth", std::to_string(queueDepth)},
        {"expertPoolSlots", std::to_string(expertPoolSlots)},
        {"expertProjectionPrefetch", flag(expertProjectionPrefetch)},
        {"expertRunScopedBackends", flag(expertRunScopedBackends)},
        {"expertCrossLayerPrefetch", std::to_string(expertCrossLayerPrefetch)},
        {"expertTransferMode", expertTileAdoption ? "adopt" : "copy"},
        {"mlxCacheLimitBytes", std::to_string(mlxCacheLimitBytes)},
        {"logitChunkRows", std::to_string(logitChunkRows)},
    };
}

// Sets every knob, so resolving the result again gives the same values under any scale or budget:
// no default, not even the scale's cache limit, can step in.
RunKnobs DeepSeekV4EffectiveKnobs::runKnobs() const {
    RunKnobs knobs;
    knobs.expertReadAhead = expertReadAhead;
    knobs.queueDepth = queueDepth;
    knobs.expertPoolSlots = expertPoolSlots;
    knobs.expertProjectionPrefetch = expertProjectionPrefetch;
    knobs.expertRunScopedBackends = expertRunScopedBackends;
    knobs.expertCrossLayerPrefetch = expertCrossLayerPrefetch;
    knobs.expertTileAdoption = expertTileAdoption;
    knobs.mlxCacheLimitBytes = mlxCacheLimitBytes;
    knobs.logitChunkRows = logitChunkRows;
    return knobs;
}

}  // namespace corvane
