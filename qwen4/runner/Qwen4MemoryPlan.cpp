/*
 * Works out how many bytes a Qwen4 run needs at a given rung, and how long a context and how large
 * a pass fit a memory budget. make settles the choices in order: the positions, the block, the
 * pass tokens, then the head window and read-ahead depth that the spare budget can pay for. Each
 * candidate goes through buildPlan, which fills a complete plan, and fits judges it against the
 * budget and the single-buffer limit. The inputs of one call are resolved once and shared by its
 * trials. validated turns a plan that does not fit into an error naming the longest context that
 * would. The rest names rungs and pass limits and stores plans as JSON.
 */
#include "qwen4/runner/Qwen4MemoryPlan.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "qwen4/containers/Qwen4ReadArena.hpp"
#include "qwen4/operators/Qwen4SparseAttentionGeometry.hpp"
#include "runners/documents/NumberRecordKeys.hpp"
#include "runners/documents/RawValueNames.hpp"
#include "runs/memory/ByteArithmetic.hpp"
#include "runs/memory/LargestFittingCount.hpp"

namespace corvane {
namespace {

using bytes::maxU64;
using bytes::nonNegative;

// Sizes saturate at the largest 64-bit value instead of wrapping. A wrapped product could look
// tiny and pass the budget check, while a saturated one exceeds every budget below that maximum.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return bytes::saturatingAdd(a, b); }
std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return bytes::saturatingMul(a, b); }
std::uint64_t mul(std::uint64_t a, std::uint64_t b, std::uint64_t c) { return mul(mul(a, b), c); }
std::uint64_t mul(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) { return mul(mul(a, b, c), d); }

// Which groups of weights a rung counts in full as pinned. A group left false costs no pinned
// bytes and shows up instead in the streaming, read-arena and per-token read figures.
struct Pins {
    bool layerDense = false;
    bool head = false;
    bool mtp = false;
    bool experts = false;
};

// The rungs build on each other: layerDense adds the layers, the next rung the head, mtpDense the
// MTP weights, and everything the experts. Without includesMTP, mtpDense gives the same pins as
// layerDenseAndHead.
Pins pinsOf(Qwen4MemoryRung rung, bool includesMTP) {
    Pins pins;
    pins.layerDense = rung != Qwen4MemoryRung::floor;
    pins.head = rung == Qwen4MemoryRung::layerDenseAndHead || rung == Qwen4MemoryRung::mtpDense ||
                rung == Qwen4MemoryRung::everything;
    pins.mtp = includesMTP && (rung == Qwen4MemoryRung::mtpDense || rung == Qwen4MemoryRung::everything);
    pins.experts = rung == Qwen4MemoryRung::everything;
    return pins;
}

// What every plan of one call shares.
struct Inputs {
    Qwen4MemoryRung rung;
    // Census, config and policy are held by reference, so an Inputs must not outlive the arguments
    // of the call that built it.
    const Qwen4ByteCensus& census;
    const Qwen4Config& config;
    const Qwen4MemoryPolicy& policy;
    std::uint64_t budget;
    std::uint64_t bufferLimit;
    std::int64_t poolSlots;
    bool includesMTP;
    Pins pins;
};

// Resolves the optional arguments once, so that each trial of a search is measured against the
// same budget, buffer limit and pool size.
Inputs inputsOf(Qwen4MemoryRung rung, const Qwen4ByteCensus& census, const Qwen4Config& config,
                const Qwen4MemoryPolicy& policy, std::optional<std::uint64_t> budgetBytes,
                std::optional<std::int64_t> expertPoolSlots, bool includesMTP) {
    // The default pool is three slots per expert a token uses, so 8 experts per token give 24
    // slots. A negative count is taken as 0, and a product too large for the type becomes the
    // largest value.
    const std::int64_t defaultSlots =
        checkedMultiply<std::int64_t>(3, std::max<std::int64_t>(0, config.expertsPerToken))
            .value_or(std::numeric_limits<std::int64_t>::max());
    return Inputs{rung,
                  census,
                  config,
                  policy,
                  budgetBytes.value_or(policy.effectiveDeviceCeilingBytes()),
                  policy.effectiveMaximumBufferBytes(),
                  expertPoolSlots.value_or(defaultSlots),
                  includesMTP,
                  pinsOf(rung, includesMTP)};
}

// The state terms of a plan at positions P, pass tokens T (T <= P).
void fillStateTerms(Qwen4MemoryPlan& plan, const Inputs& in, std::int64_t positions, std::int64_t tokens) {
    const Qwen4Config& c = in.config;
    const std::uint64_t a = nonNegative(in.policy.activationBytes);
    const std::uint64_t w = nonNegative(in.policy.rollbackWindow);
    const Qwen4LayerPlan layers = c.layerSpecs(false);
    const std::uint64_t g = nonNegative(Qwen4LayerPlan::gatedDeltaNetCount(layers.layers));
    const std::uint64_t attentionLayers = nonNegative(Qwen4LayerPlan::sparseAttentionCount(layers.layers));

    const std::uint64_t hk = nonNegative(c.linearKeyHeadCount);
    const std::uint64_t hv = nonNegative(c.linearValueHeadCount);
    const std::uint64_t dk = nonNegative(c.linearKeyHeadDimension);
    const std::uint64_t dv = nonNegative(c.linearValueHeadDimension);
    // A causal convolution of width K needs the K - 1 rows before the current one, so a kernel of
    // 4 carries 3 rows. A kernel of 0 carries none.
    const std::uint64_t kernelTail = c.linearConvolutionKernel > 0 ? nonNegative(c.linearConvolutionKernel - 1) : 0;
    // One dk by dv matrix per value head at four bytes a value, whatever the activation width is.
    // With 2 heads of 4 by 4 that is 2 * 4 * 4 * 4 = 128 bytes.
    const std::uint64_t recurrent = mul(hv, dk, dv, 4);
    // The convolution runs over the queries, keys and values side by side: queries and keys share
    // the key width, hence the factor 2. stepArena builds its convDim the same way, so the two
    // must change together.
    const std::uint64_t convolution = mul(add(mul(2, hk, dk), mul(hv, dv)), kernelTail, a);
    plan.recurrentStateBytes = mul(g, add(recurrent, convolution));

    const std::uint64_t pleTail = c.pleConvolutionKernel > 0 ? nonNegative(c.pleConvolutionKernel - 1) : 0;
    plan.pleStateBytes = mul(mul(pleTail, nonNegative(c.ngramSize)),
                             mul(nonNegative(c.hyperConnectionCount), nonNegative(c.hiddenSize), a));
    // Rollback is charged as w further copies of the recurrent and ple states. The attention cache
    // is not copied; it pays for rollback through the w extra rows in its window below.
    plan.rollbackBytes = mul(add(plan.recurrentStateBytes, plan.pleStateBytes), w);

    // Cleared before the early returns below, so that a config without usable sparse attention
    // still leaves defined terms.
    plan.attentionCacheBytes = 0;
    plan.attentionAppendBytes = 0;
    plan.attentionOperandBytes = 0;
    // A geometry the attention refuses leaves the attention terms at 0.
    const std::optional<Qwen4SparseAttentionGeometry> geometry = Qwen4SparseAttentionGeometry::sizedBy(c);
    if (!geometry) return;
    const std::uint64_t p = nonNegative(positions);
    const std::uint64_t t = nonNegative(tokens);
    const std::uint64_t hkv = nonNegative(geometry->keyValueHeads());
    const std::uint64_t d = nonNegative(geometry->headDimension());
    const std::uint64_t hi = nonNegative(geometry->indexerHeads());
    const std::uint64_t di = nonNegative(geometry->indexerHeadDimension());
    const std::uint64_t r = nonNegative(geometry->compressRatio());
    const std::uint64_t beta = nonNegative(geometry->indexerBudget());
    // The formulas below divide by r, so a ratio of 0 has to leave here.
    if (r == 0) return;

    // The factor 2 stands for a key row and a value row at each position.
    const std::uint64_t keyValue = mul(p, 2, hkv, mul(d, a));
    // Only complete groups of r positions have a compressed row, hence the division that rounds
    // down.
    const std::uint64_t compressed = mul(p / r, di, a);
    // The window keeps up to r - 1 rows of the unfinished group plus w rows for rollback, but no
    // more rows than there are positions. With r = 4, w = 2 and p = 100 there are 25 compressed
    // rows and 5 window rows.
    const std::uint64_t window = mul(std::min(add(w, r - 1), p), di, a);
    plan.attentionCacheBytes = mul(attentionLayers, add(add(keyValue, compressed), window));

    const std::uint64_t appendRows = add(2047, t);
    // The pass tokens are rounded up to whole groups. With r = 4 and t = 10 this gives 512 + 3 =
    // 515 groups, and 514 rows after the next line takes one off.
    const std::uint64_t appendGroups = add(2048 / r, add(t, r - 1) / r);
    // With r above 2048 and t = 0 there are no groups, and subtracting one from an unsigned 0
    // would give a huge count.
    const std::uint64_t groupRows = appendGroups == 0 ? 0 : appendGroups - 1;
    // The - 1 in the last term cannot wrap, because r is at least 1 by now.
    plan.attentionAppendBytes =
        add(add(mul(appendRows, 2, hkv, mul(d, a)), mul(groupRows, di, a)), mul(add(add(w, r), t) - 1, di, a));

    // h: the pass rows that reach beyond the dense window.
    const unsigned __int128 firstSparse =
        static_cast<unsigned __int128>(r) * static_cast<unsigned __int128>(beta / r + 1) - 1;
    // Rows before firstSparse stay in the dense window, and rows before p - t belong to earlier
    // passes, so the later of the two starts the count. With r = 4 and beta = 10, firstSparse is 4
    // * 3 - 1 = 11: p = 20 and t = 6 give h = 20 - 14 = 6, while p = t = 12 gives h = 1. The
    // 128-bit type keeps the product with r from overflowing.
    const unsigned __int128 before = std::max<unsigned __int128>(p > t ? p - t : 0, firstSparse);
    const std::uint64_t h = before >= p ? 0 : static_cast<std::uint64_t>(p - before);
    // a + 4 charges each value once at the activation width and once more at four bytes.
    const std::uint64_t denseOperand = mul(p, 2, hkv, mul(d, add(a, 4)));
    std::uint64_t indexerOperand = 0;
    // When h is 0 the whole pass lies within the dense window and the indexer costs nothing.
    if (h != 0) {
        // Three parts: the compressed rows at both widths, one query of width di per head for each
        // of the h rows, and hi + 1 score tables of h rows by p / r groups, the last two at four
        // bytes a value.
        indexerOperand = add(add(mul(p / r, di, add(a, 4)), mul(4, h, hi, di)), mul(4, h, p / r, add(hi, 1)));
    }
    // The larger of the two operands is recorded, not their sum.
    plan.attentionOperandBytes = std::max(denseOperand, indexerOperand);
}

// The plan of step 3 at P, T, B with the given head window and read-ahead depth.
Qwen4MemoryPlan buildPlan(const Inputs& in, std::int64_t positions, std::int64_t tokens, std::int64_t block,
                          Qwen4PassLimit limit, std::int64_t window, std::int64_t depth) {
    const Qwen4ByteCensus& census = in.census;
    const Pins& pins = in.pins;
    const bool everything = in.rung == Qwen4MemoryRung::everything;
    Qwen4MemoryPlan plan;
    plan.rung = in.rung;
    plan.policy = in.policy;
    // The plan keeps its own copy of the policy with the planned context written in.
    // contextPositions() reads it back from there, so the stored policy can differ from the one
    // passed in.
    plan.policy.maximumPositions = positions;
    plan.policy.maximumBufferBytes = in.bufferLimit;
    const std::uint64_t slots = nonNegative(in.poolSlots);
    // With the experts pinned there is no pool, so both the slot count and the pool bytes are 0 at
    // everything, even if the caller asked for slots.
    plan.expertPoolSlots = everything ? 0 : in.poolSlots;
    plan.pinnedLayerDenseBytes = pins.layerDense ? census.layerDenseBytes : 0;
    plan.pinnedFinalMixerBytes = pins.layerDense ? census.finalMixerBytes : 0;
    plan.pinnedHeadBytes = pins.head ? census.headBytes : 0;
    plan.pinnedMTPDenseBytes = pins.mtp ? census.mtpDenseBytes : 0;
    // The MTP experts count only when MTP is included; at this rung pins.mtp is exactly
    // includesMTP.
    plan.pinnedExpertBytes = everything ? add(census.routedExpertBytes, pins.mtp ? census.mtpExpertBytes : 0) : 0;
    // At the floor the layers are streamed, so this figure is the size of the largest one and not
    // the sum of them.
    plan.streamedLayerDenseBytes = in.rung == Qwen4MemoryRung::floor ? census.largestLayerDenseBytes : 0;
    // A streamed head needs at least one tile to pass through, while a pinned head has no window
    // at all.
    plan.headWindowTiles = pins.head ? 0 : std::max<std::int64_t>(1, window);
    plan.headTileBufferBytes = mul(nonNegative(plan.headWindowTiles), census.headTileBytes);
    // Asked with the clamped window from the plan, not the raw argument, so that the step and
    // cycle sizes describe the window actually recorded.
    const Qwen4ByteCensus::StreamGeometry geometry =
        census.streamGeometry(pins.layerDense, pins.head, plan.headWindowTiles);
    plan.readAheadStepBytes = geometry.stepBytes;
    plan.streamCycleBytes = geometry.cycleBytes;
    // A step of 0 bytes leaves nothing to read ahead, so the depth is dropped too.
    plan.readAheadDepth = plan.readAheadStepBytes == 0 ? 0 : std::max<std::int64_t>(0, depth);
    // Reading ahead further than one full cycle would hold the same bytes twice. Depth 5 with
    // steps of 100 and a cycle of 300 is charged 300, not 500.
    plan.readAheadBytes =
        std::min(plan.streamCycleBytes, mul(nonNegative(plan.readAheadDepth), plan.readAheadStepBytes));
    plan.expertPoolBytes = everything ? 0 : mul(slots, census.largestExpertTileBytes);
    // Experts are multiplied where their tiles land: no gather copies them together.
    plan.liveGatherOperandBytes = 0;
    // Only with the experts resident is the routed work sized for the whole pass; the other rungs
    // size it for one position. The pass length therefore weighs on the step arena at everything
    // alone.
    plan.stepArenaBytes = Qwen4MemoryPlan::stepArena(in.config, everything ? tokens : 1);
    plan.passTokens = tokens;
    plan.blockTokens = block;
    plan.passLimit = limit;
    fillStateTerms(plan, in, positions, tokens);
    plan.passTransient = Qwen4PassTransient::estimate(in.config, tokens, positions, in.policy.activationBytes,
                                                      everything, Qwen4MemoryPlan::attentionScoreAllowanceBytes,
                                                      census.embeddingReadBytesPerToken());
    plan.maximumBufferBytes = in.bufferLimit;
    plan.transientExecutionBytes = in.policy.transientExecutionBytes;
    plan.mlxCacheBytes = in.policy.mlxCacheBytes;
    // Embedding rows are read at every rung. Each group that is not pinned then adds its own
    // reads, so the figure falls as the rung rises.
    std::uint64_t reads = census.embeddingReadBytesPerToken();
    if (in.rung == Qwen4MemoryRung::floor) reads = add(reads, add(census.layerDenseBytes, census.finalMixerBytes));
    if (!pins.head) reads = add(reads, census.headBytes);
    if (!everything) reads = add(reads, census.routedReadBytesPerToken());
    plan.readBytesPerToken = reads;
    const Qwen4ReadArenaInputs arena =
        Qwen4ReadArena::inputsOf(census, pins.layerDense, pins.head, everything, plan.headWindowTiles);
    plan.readArenaReadAheadBytes =
        Qwen4ReadArena::readAheadBytes(nonNegative(plan.readAheadDepth), plan.readAheadStepBytes);
    // The read-ahead is added before mappedBytes rounds, so the rounding applies once to the whole
    // arena. That makes the mapped size a step function of window and depth, which is why make
    // checks the fit again after choosing them.
    plan.readArenaBytes =
        Qwen4ReadArena::mappedBytes(add(Qwen4ReadArena::heldBytes(arena), plan.readArenaReadAheadBytes));
    return plan;
}

// The cheapest plan for these positions and tokens: one head tile if the head is streamed, and no
// read-ahead. The searches use it so that optional buffers never shorten the context or the pass.
// The limit given here is a placeholder that plays no part in whether the plan fits.
Qwen4MemoryPlan trialPlan(const Inputs& in, std::int64_t positions, std::int64_t tokens, std::int64_t block) {
    return buildPlan(in, positions, tokens, block, Qwen4PassLimit::block, in.pins.head ? 0 : 1, 0);
}

bool trialFits(const Inputs& in, std::int64_t positions, std::int64_t tokens, std::int64_t block) {
    return trialPlan(in, positions, tokens, block).fits(in.budget);
}

// A pass length together with what stopped it from being longer.
struct PassChoice {
    std::int64_t tokens = 0;
    Qwen4PassLimit limit = Qwen4PassLimit::block;
};

// Finds the longest pass for a fixed context and block, and says what limits it. An empty result
// means that no pass was found to fit, which make records as nothingFits.
std::optional<PassChoice> passSearch(const Inputs& in, std::int64_t positions, std::int64_t block) {
    std::int64_t largest = block;
    Qwen4PassLimit largestLimit = Qwen4PassLimit::block;
    // A stated pass matters only when it is shorter than the block. With a block of 4096, a stated
    // 512 searches up to 512 with the limit stated, while a stated 8192 leaves the limit at block.
    // A stated value below 1 becomes 1.
    if (in.policy.statedPassTokens && *in.policy.statedPassTokens < block) {
        largest = std::max<std::int64_t>(1, *in.policy.statedPassTokens);
        largestLimit = Qwen4PassLimit::stated;
    }
    // The search starts at 16 tokens, or at the largest allowed pass if that is shorter.
    const std::optional<std::int64_t> tokens =
        largestFittingCount(std::min<std::int64_t>(largest, 16), largest,
                            [&](std::int64_t t) { return trialFits(in, positions, t, block); });
    if (!tokens) return std::nullopt;
    if (*tokens == largest) return PassChoice{largest, largestLimit};
    // Plans one token more to learn which check fails first. One more is still a legal pass, since
    // tokens is below largest here. If both the budget and the buffer would be exceeded, the
    // budget is named.
    const Qwen4MemoryPlan next = trialPlan(in, positions, *tokens + 1, block);
    return PassChoice{*tokens,
                      next.requiredBudgetBytes() > in.budget ? Qwen4PassLimit::budget : Qwen4PassLimit::buffer};
}

// Each context is tried as a single block with a pass no longer than the cap. With a cap of 2048,
// a context of 1000 is tried with a pass of 1000 and one of 8000 with a pass of 2048. The search
// ends at the model's own position limit.
std::optional<std::int64_t> largestFitting(const Inputs& in, std::int64_t passCap) {
    const std::int64_t cap = std::max<std::int64_t>(1, passCap);
    const auto fitsAt = [&in, cap](std::int64_t context) {
        return trialFits(in, context, std::min(context, cap), context);
    };
    return largestFittingCount(1, in.config.maximumPositionCount, fitsAt);
}

// Keeps the block between 1 and the positions, and an absent block means the whole context. For
// 100 positions, a block of 0 becomes 1 and a block of 500 becomes 100.
std::int64_t blockOf(std::int64_t positions, std::optional<std::int64_t> blockTokens) {
    return std::min(positions, std::max<std::int64_t>(1, std::min(positions, blockTokens.value_or(positions))));
}

std::string positionsTail(const std::optional<std::int64_t>& largest) {
    if (!largest) return "no context fits at this rung";
    return "the longest context that fits at this rung is " + std::to_string(*largest) + " positions";
}

}  // namespace

// One table serves both directions, to the name and back. The names are also the stored JSON form,
// so renaming one makes plans already written unreadable.
constexpr auto rungNames = rawValueNames<Qwen4MemoryRung>({{Qwen4MemoryRung::floor, "floor"},
                                                           {Qwen4MemoryRung::layerDense, "layer-dense"},
                                                           {Qwen4MemoryRung::layerDenseAndHead, "layer-dense-and-head"},
                                                           {Qwen4MemoryRung::mtpDense, "mtp-dense"},
                                                           {Qwen4MemoryRung::everything, "everything"}});

std::string_view rawValue(Qwen4MemoryRung rung) { return rungNames.name(rung); }

std::optional<Qwen4MemoryRung> qwen4MemoryRungFromRawValue(std::string_view raw) { return rungNames.value(raw); }

// mtpDense has no residency of its own, so callers must handle an empty result. The switch has no
// default, which lets a compiler warn when a new rung is not handled; the last return covers
// values outside the enum.
std::optional<Qwen4Residency> residency(Qwen4MemoryRung rung) {
    switch (rung) {
        case Qwen4MemoryRung::floor:
            return Qwen4Residency::none;
        case Qwen4MemoryRung::layerDense:
            return Qwen4Residency::layerDense;
        case Qwen4MemoryRung::layerDenseAndHead:
            return Qwen4Residency::layerDenseAndHead;
        case Qwen4MemoryRung::mtpDense:
            return std::nullopt;
        case Qwen4MemoryRung::everything:
            return Qwen4Residency::everything;
    }
    return std::nullopt;
}

// The cap on a searched pass when the policy states no shorter one. It is far lower at everything,
// where each further pass token also enlarges the step arena.
std::int64_t defaultPassTokenCap(Qwen4MemoryRung rung) { return rung == Qwen4MemoryRung::everything ? 16 : 2048; }

void to_json(nlohmann::json& json, Qwen4MemoryRung rung) { json = std::string(rawValue(rung)); }

Qwen4MemoryRung decodeQwen4MemoryRung(const StrictReader& reader) {
    const auto decoded = qwen4MemoryRungFromRawValue(reader.string());
    // The dereference below relies on fail not returning, since decoded is empty in that case.
    if (!decoded) reader.fail("a Qwen4 memory rung name");
    return *decoded;
}

void from_json(const nlohmann::json& json, Qwen4MemoryRung& rung) { rung = decodeQwen4MemoryRung(StrictReader(json)); }

constexpr auto passLimitNames = rawValueNames<Qwen4PassLimit>({{Qwen4PassLimit::block, "block"},
                                                               {Qwen4PassLimit::budget, "budget"},
                                                               {Qwen4PassLimit::buffer, "buffer"},
                                                               {Qwen4PassLimit::stated, "stated"},
                                                               {Qwen4PassLimit::nothingFits, "nothing-fits"}});

std::string_view rawValue(Qwen4PassLimit limit) { return passLimitNames.name(limit); }

std::optional<Qwen4PassLimit> qwen4PassLimitFromRawValue(std::string_view raw) { return passLimitNames.value(raw); }

void to_json(nlohmann::json& json, Qwen4PassLimit limit) { json = std::string(rawValue(limit)); }

Qwen4PassLimit decodeQwen4PassLimit(const StrictReader& reader) {
    const auto decoded = qwen4PassLimitFromRawValue(reader.string());
    if (!decoded) reader.fail("a Qwen4 pass limit name");
    return *decoded;
}

void from_json(const nlohmann::json& json, Qwen4PassLimit& limit) { limit = decodeQwen4PassLimit(StrictReader(json)); }

// The base class is initialised first, so the message is built while errorCase is still whole;
// only then is it moved into the member.
Qwen4MemoryPlanError::Qwen4MemoryPlanError(Case errorCase)
    : std::runtime_error(describe(errorCase)), errorCase_(std::move(errorCase)) {}

// The subtractions are unsigned and unchecked: whoever builds the error must make sure the need is
// above the limit, as validated does. A need of 1200 against a budget of 1000 gives 200.
std::uint64_t Qwen4MemoryPlanError::excessBytes() const {
    if (const auto* context = std::get_if<ContextDoesNotFit>(&errorCase_))
        return context->requiredBytes - context->budget;
    // std::get throws for any other alternative, so a new kind of error needs its own branch here
    // and in describe.
    const auto& array = std::get<ArrayExceedsBuffer>(errorCase_);
    return array.arrayBytes - array.maximumBuffer;
}

// Runs before the error's members exist, so it must work from its argument alone. Its differences
// rest on the same precondition as excessBytes.
std::string Qwen4MemoryPlanError::describe(const Case& errorCase) {
    if (const auto* context = std::get_if<ContextDoesNotFit>(&errorCase)) {
        return "Qwen4 at " + std::string(rawValue(context->rung)) + " with a context of " +
               std::to_string(context->positions) + " positions needs " + std::to_string(context->requiredBytes) +
               " B, " + std::to_string(context->requiredBytes - context->budget) + " B more than the budget of " +
               std::to_string(context->budget) + " B; " + positionsTail(context->largestFittingPositions);
    }
    const auto& array = std::get<ArrayExceedsBuffer>(errorCase);
    return "Qwen4 at " + std::string(rawValue(array.rung)) + " with a context of " + std::to_string(array.positions) +
           " positions and a pass of " + std::to_string(array.passTokens) + " allocates an array of " +
           std::to_string(array.arrayBytes) + " B, " + std::to_string(array.arrayBytes - array.maximumBuffer) +
           " B more than one Metal buffer of " + std::to_string(array.maximumBuffer) + " B; " +
           positionsTail(array.largestFittingPositions);
}

// Returns a plan even when nothing fits: it then has the limit nothingFits or figures above the
// budget, and it is up to the caller to check. validated is the variant that throws.
Qwen4MemoryPlan Qwen4MemoryPlan::make(Qwen4MemoryRung rung, const Qwen4ByteCensus& census, const Qwen4Config& config,
                                      const Qwen4MemoryPolicy& policy, std::optional<std::uint64_t> budgetBytes,
                                      std::optional<std::int64_t> expertPoolSlots, bool includesMTP,
                                      std::optional<std::int64_t> blockTokens) {
    const Inputs in = inputsOf(rung, census, config, policy, budgetBytes, expertPoolSlots, includesMTP);
    std::int64_t positions = 1;
    if (policy.maximumPositions) {
        // A stated context below one position plans one.
        positions = std::max<std::int64_t>(1, *policy.maximumPositions);
    } else {
        std::int64_t cap = defaultPassTokenCap(rung);
        // A stated pass can lower the cap of the context search but not raise it, because a
        // shorter pass may leave room for a longer context.
        if (policy.statedPassTokens && *policy.statedPassTokens < cap) cap = *policy.statedPassTokens;
        std::optional<std::int64_t> fitting = largestFitting(in, cap);
        if (!fitting) fitting = largestFitting(in, 16);
        // With no fitting context the plan is made for one position, so that its figures can still
        // show how much is lacking.
        positions = fitting.value_or(1);
    }
    const std::int64_t block = blockOf(positions, blockTokens);
    const std::optional<PassChoice> choice = passSearch(in, positions, block);
    // Falls back to a short pass of at most 16 tokens, so the plan holds real figures that
    // validated can report.
    const PassChoice pass = choice.value_or(PassChoice{std::min<std::int64_t>(block, 16), Qwen4PassLimit::nothingFits});
    const std::int64_t tokens = std::min(positions, pass.tokens);

    // The head window takes the spare budget first, the read-ahead what remains.
    const Qwen4MemoryPlan trial = trialPlan(in, positions, tokens, block);
    std::int64_t window = trial.headWindowTiles;
    std::int64_t depth = 0;
    const std::uint64_t required = trial.requiredBudgetBytes();
    // When nothing is streamed there is nothing to enlarge. The budget comparison must come before
    // the subtraction below, which would wrap on a plan that is over budget.
    if (trial.streamCycleBytes != 0 && in.budget >= required) {
        std::uint64_t spare = in.budget - required;
        if (!in.pins.head && census.headTileBytes != 0) {
            // The census sets the upper bound, and a stated window can only lower it. A stated
            // value below 1 still means one tile.
            std::uint64_t cap = census.headWindowCap();
            if (policy.statedHeadWindowTiles) {
                const std::uint64_t stated =
                    *policy.statedHeadWindowTiles >= 1 ? static_cast<std::uint64_t>(*policy.statedHeadWindowTiles) : 1;
                cap = std::min(cap, stated);
            }
            if (cap >= 1) {
                // The trial already pays for one tile, so growth stops at cap - 1. With 1000 bytes
                // spare, tiles of 300 and a cap of 8, grow is min(3, 7) = 3: the window becomes 4
                // tiles and 100 bytes remain for the read-ahead. The check on cap above keeps cap
                // - 1 from wrapping.
                const std::uint64_t grow = std::min(spare / census.headTileBytes, cap - 1);
                if (grow >= 1) {
                    window = static_cast<std::int64_t>(std::min<std::uint64_t>(
                        add(nonNegative(window), grow), std::numeric_limits<std::int64_t>::max()));
                    spare -= grow * census.headTileBytes;
                }
            }
        }
        // Asked again because a larger head window changes the step and cycle sizes that the trial
        // was built with.
        const Qwen4ByteCensus::StreamGeometry geometry =
            census.streamGeometry(in.pins.layerDense, in.pins.head, window);
        std::uint64_t chosen = geometry.defaultDepth;
        // A stated depth replaces the default, yet it is still cut to one cycle and to what the
        // spare bytes can pay for.
        if (policy.statedReadAheadDepth) chosen = nonNegative(*policy.statedReadAheadDepth);
        chosen = std::min(chosen, geometry.cycleSteps);
        // The spare limits the depth only when it cannot hold a full cycle, as the read-ahead is
        // never charged more than that. With steps of 100, a cycle of 350 in 4 steps and 350
        // spare, all 4 steps are kept, where 350 / 100 would allow only 3.
        if (geometry.stepBytes != 0 && spare < geometry.cycleBytes)
            chosen = std::min(chosen, spare / geometry.stepBytes);
        depth = static_cast<std::int64_t>(std::min<std::uint64_t>(chosen, std::numeric_limits<std::int64_t>::max()));
    }
    // The read arena prices every read in whole granules and the mapping in whole huge pages: where
    // that leaves the grown window or read-ahead beyond the budget, the largest that fit are kept.
    const auto fitsWith = [&](std::int64_t w, std::int64_t d) {
        return buildPlan(in, positions, tokens, block, pass.limit, w, d).fits(in.budget);
    };
    // If even the trial is over the limits, shrinking cannot help and the search is skipped.
    if (trial.fits(in.budget) && !fitsWith(window, depth)) {
        const std::int64_t least = trial.headWindowTiles;
        // The window is settled first with no read-ahead, then the depth with that window fixed,
        // which keeps the head's priority over the read-ahead. The fallbacks, the trial's window
        // and depth 0, are known to fit because the trial did.
        window = largestFittingCount(least, window, [&](std::int64_t w) { return fitsWith(w, 0); }).value_or(least);
        depth = largestFittingCount(0, depth, [&](std::int64_t d) { return fitsWith(window, d); }).value_or(0);
    }
    return buildPlan(in, positions, tokens, block, pass.limit, window, depth);
}

// Like make, but throws a Qwen4MemoryPlanError when the plan exceeds the budget or its largest
// array exceeds one buffer.
Qwen4MemoryPlan Qwen4MemoryPlan::validated(Qwen4MemoryRung rung, const Qwen4ByteCensus& census,
                                           const Qwen4Config& config, const Qwen4MemoryPolicy& policy,
                                           std::optional<std::uint64_t> budgetBytes,
                                           std::optional<std::int64_t> expertPoolSlots, bool includesMTP,
                                           std::optional<std::int64_t> blockTokens) {
    // Resolved once here, so the plan, the comparison and the search for the longest context all
    // use the same number.
    const std::uint64_t budget = budgetBytes.value_or(policy.effectiveDeviceCeilingBytes());
    Qwen4MemoryPlan plan = make(rung, census, config, policy, budget, expertPoolSlots, includesMTP, blockTokens);
    const bool overBudget = plan.requiredBudgetBytes() > budget;
    const bool overBuffer = plan.passTransient.largestArrayBytes > plan.maximumBufferBytes;
    if (!overBudget && !overBuffer) return plan;
    // Searched only on failure, and with a pass of at most 16 tokens. The context named in the
    // error may therefore need a shorter pass than the one that failed.
    const std::optional<std::int64_t> largest =
        largestFittingPositions(rung, census, config, policy, budget, std::min<std::int64_t>(plan.blockTokens, 16),
                                expertPoolSlots, includesMTP);
    // When both limits are exceeded the budget error is the one thrown.
    if (overBudget) {
        throw Qwen4MemoryPlanError(Qwen4MemoryPlanError::ContextDoesNotFit{
            rung, plan.contextPositions(), plan.requiredBudgetBytes(), budget, largest});
    }
    throw Qwen4MemoryPlanError(Qwen4MemoryPlanError::ArrayExceedsBuffer{rung, plan.contextPositions(), plan.passTokens,
                                                                        plan.passTransient.largestArrayBytes,
                                                                        plan.maximumBufferBytes, largest});
}

// The policy's own maximumPositions does not narrow this search, since each trial overwrites it
// with the context being tried.
std::optional<std::int64_t> Qwen4MemoryPlan::largestFittingPositions(
    Qwen4MemoryRung rung, const Qwen4ByteCensus& census, const Qwen4Config& config, const Qwen4MemoryPolicy& policy,
    std::optional<std::uint64_t> budgetBytes, std::optional<std::int64_t> passTokens,
    std::optional<std::int64_t> expertPoolSlots, bool includesMTP) {
    const Inputs in = inputsOf(rung, census, config, policy, budgetBytes, expertPoolSlots, includesMTP);
    return largestFitting(in, passTokens.value_or(defaultPassTokenCap(rung)));
}

std::vector<Qwen4MemoryPlan> Qwen4MemoryPlan::plans(const Qwen4ByteCensus& census, const Qwen4Config& config,
                                                    const Qwen4MemoryPolicy& policy,
                                                    std::optional<std::int64_t> expertPoolSlots, bool includesMTP) {
    std::vector<Qwen4MemoryPlan> result;
    for (const Qwen4MemoryRung rung : allQwen4MemoryRungs) {
        // Without MTP weights this rung would pin the same bytes as layerDenseAndHead, so its plan
        // would be a duplicate.
        if (rung == Qwen4MemoryRung::mtpDense && (!includesMTP || census.mtpDenseBytes == 0)) continue;
        result.push_back(make(rung, census, config, policy, std::nullopt, expertPoolSlots, includesMTP));
    }
    return result;
}

// Sizes the arena in float32 values and turns them into bytes at the end. The routed half grows
// with the positions, while the recorded stages are sized for one position and share the space of
// the largest.
std::uint64_t Qwen4MemoryPlan::stepArena(const Qwen4Config& config, std::int64_t positions) {
    // A negative config value counts as 0; a plain cast to unsigned would make it enormous.
    const auto positive = [](std::int64_t v) { return static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0)); };
    const std::uint64_t k = positive(config.expertsPerToken);
    const std::uint64_t hidden = positive(config.hiddenSize);
    const std::uint64_t inner = positive(config.expertIntermediateSize);
    const std::uint64_t streams = mul(positive(config.hyperConnectionCount), hidden);
    const std::uint64_t shared = positive(config.sharedExpertIntermediateSize);
    // The routed half, per position: gate, up and their activation, k rows of the inner width;
    // the down rows, their weighted products and the step's own sum, k rows of the hidden width
    // each; a gathered copy of the down products' input rows (k of the wider width); two hidden
    // rows of sums.
    const std::uint64_t perPosition =
        add(add(mul(k, add(mul(3, inner), mul(3, hidden))), mul(k, std::max(inner, hidden))), mul(2, hidden));
    // The recorded stages' arena (one position), each term in float32 values: a mixer's float32
    // copies of the streams and its low-rank products, eight stream rows; the shared expert's
    // gate, up and product, four of its rows and four hidden ones.
    const std::uint64_t mixersAndShared = add(mul(8, streams), add(mul(4, shared), mul(4, hidden)));
    // The gated DeltaNet's: its projections and their float32 copies, the convolution's window,
    // products and activation (K + 4 rows of its width), the repeated and normed queries and keys,
    // four copies of the recurrent matrices (decay, the two products, the sum), the output norm's
    // rows, and the update's two stream rows.
    const std::uint64_t valueHeads = positive(config.linearValueHeadCount);
    const std::uint64_t keyDim = mul(positive(config.linearKeyHeadCount), positive(config.linearKeyHeadDimension));
    const std::uint64_t valueDim = mul(valueHeads, positive(config.linearValueHeadDimension));
    const std::uint64_t convDim = add(mul(2, keyDim), valueDim);
    const std::uint64_t recurrent =
        mul(valueHeads, mul(positive(config.linearKeyHeadDimension), positive(config.linearValueHeadDimension)));
    // K + 6 rows of convDim are the projections, their float32 copies and the K + 4 rows named
    // above, so a kernel of 4 gives 10 rows.
    const std::uint64_t deltaNet =
        add(add(mul(add(positive(config.linearConvolutionKernel), 6), convDim),
                mul(8, mul(valueHeads, positive(config.linearKeyHeadDimension)))),
            add(add(mul(4, recurrent), mul(8, valueDim)), add(mul(4, valueHeads), mul(2, streams))));
    // The sparse attention's: the query-and-gate rows and the normed, rotated copies of the
    // queries, keys and index queries (eight of each width), the gated output and the update's
    // two stream rows.
    const std::uint64_t queries = mul(positive(config.attentionHeadCount), positive(config.attentionHeadDimension));
    const std::uint64_t keys = mul(positive(config.keyValueHeadCount), positive(config.attentionHeadDimension));
    const std::uint64_t indexer = mul(add(positive(config.indexerHeadCount), 1), positive(config.indexerHeadDimension));
    const std::uint64_t sparseAttention =
        add(add(mul(2, queries), mul(8, add(queries, add(keys, indexer)))), add(mul(2, hidden), mul(2, streams)));
    // The per-layer embedding's: its rows in the activation type, the key, value and query rows
    // and their norms, the gate and the convolution's input, window, kernel and output (the window
    // holds the carried rows too), and the streams with it added.
    const std::uint64_t pleKernel = positive(config.pleConvolutionKernel);
    // The carried rows are K - 1 for each n-gram, with at least one n-gram counted. A kernel of 3
    // and an ngramSize of 2 carry 4 rows, and the sum below then holds 4 + 3 + 12 = 19 stream
    // rows. The test on the kernel keeps 0 - 1 from wrapping.
    const std::uint64_t pleRows =
        mul(pleKernel > 0 ? pleKernel - 1 : 0, std::max<std::uint64_t>(positive(config.ngramSize), 1));
    const std::uint64_t ple =
        add(mul(2, mul(positive(config.pleEmbedDimension), std::max<std::uint64_t>(positive(config.ngramSize), 1))),
            mul(add(add(pleRows, pleKernel), 12), streams));
    // The softmax-first router's: its products and probabilities, four rows of the experts'
    // count. The feed-forward update's: the routed sum in the activation type, its sum with the
    // shared output (four hidden rows) and the injected product (two stream rows).
    const std::uint64_t router = mul(4, positive(config.routedExpertCount));
    const std::uint64_t feedForwardUpdate = add(mul(4, hidden), mul(2, streams));
    // The arena is as large as the largest plan needs, since plans run one at a time.
    const std::uint64_t stages = std::max({mixersAndShared, ple, deltaNet, sparseAttention, router, feedForwardUpdate});
    // Four bytes per float32 value. With k = 2, inner = 4 and hidden = 8, one position takes 72 +
    // 16 + 16 = 104 values, so 3 positions and stages of 1000 come to 4 * (312 + 1000) = 5248
    // bytes.
    return mul(4, add(mul(positive(positions), perPosition), stages));
}

// Adds only the terms that are held side by side. The head window and the read-ahead enter through
// readArenaBytes, so adding headTileBufferBytes or readAheadBytes as well would count them twice.
std::uint64_t Qwen4MemoryPlan::totalBytes() const {
    std::uint64_t total = pinnedBytes();
    for (const std::uint64_t term : {readArenaBytes, recurrentStateBytes, pleStateBytes, attentionCacheBytes,
                                     attentionAppendBytes, passTransient.peakBytes(), rollbackBytes, stepArenaBytes})
        total = add(total, term);
    return total;
}

// What is compared with the budget: the plan's own bytes plus the execution, cache and process
// allowances. buildPlan does not assign residentAtEntryBytes or processAllowanceBytes, so setting
// them on a finished plan changes the answer of fits without planning again.
std::uint64_t Qwen4MemoryPlan::requiredBudgetBytes() const {
    return add(add(add(add(totalBytes(), transientExecutionBytes), mlxCacheBytes), residentAtEntryBytes),
               processAllowanceBytes);
}

std::uint64_t Qwen4MemoryPlan::pinnedBytes() const {
    return add(add(add(add(pinnedLayerDenseBytes, pinnedFinalMixerBytes), pinnedHeadBytes), pinnedMTPDenseBytes),
               pinnedExpertBytes);
}

std::int64_t Qwen4MemoryPlan::contextPositions() const { return policy.maximumPositions.value_or(1); }

// The schedule gets a window of at least one tile, even where a pinned head leaves headWindowTiles
// at 0.
Qwen4StreamSchedule Qwen4MemoryPlan::streamSchedule() const {
    return Qwen4StreamSchedule{readAheadBytes, std::max<std::int64_t>(1, headWindowTiles)};
}

ReadPipelineConfiguration Qwen4MemoryPlan::readPipelineConfiguration(std::int64_t queueDepth, bool uncached) const {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The arena size may have saturated at the unsigned maximum, which would turn negative in the
    // signed parameter, so it is cut to the signed maximum first.
    return ReadPipelineConfiguration::overArena(
        static_cast<std::int64_t>(std::min(readArenaBytes, largest)), readArenaReadAheadBytes,
        static_cast<std::int64_t>(Qwen4ReadArena::granuleBytes), queueDepth, uncached);
}

std::int64_t Qwen4MemoryPlan::passes(std::int64_t tokens) const {
    // A pass of zero tokens would divide by zero below. This can be reached by a plan that was not
    // built by make, for example one read from JSON.
    if (passTokens <= 0) throw std::invalid_argument("a plan's pass must hold at least one token");
    // A partly filled last pass counts as a whole one: 10 tokens in passes of 4 take 3. Zero or
    // negative token counts take none.
    return ceilingDivide(std::max<std::int64_t>(0, tokens), passTokens);
}

// Two separate limits: the total must stay within the budget, and the largest single array must
// fit one Metal buffer. A plan well under the budget can still fail the second.
bool Qwen4MemoryPlan::fits(std::uint64_t budget) const {
    return requiredBudgetBytes() <= budget && passTransient.largestArrayBytes <= maximumBufferBytes;
}

namespace {

// The plan's figures; the rung, policy, pass limit and pass transient are coded beside them.
const NumberRecordKeys<Qwen4MemoryPlan>& memoryPlanKeys() {
    // Built on the first call and used by both the encoder and the decoder, so a figure listed
    // here is written and read alike. The strings are the stored keys and must stay stable for
    // existing records.
    static const NumberRecordKeys<Qwen4MemoryPlan> keys({
        {"expertPoolSlots", &Qwen4MemoryPlan::expertPoolSlots},
        {"pinnedLayerDenseBytes", &Qwen4MemoryPlan::pinnedLayerDenseBytes},
        {"pinnedFinalMixerBytes", &Qwen4MemoryPlan::pinnedFinalMixerBytes},
        {"pinnedHeadBytes", &Qwen4MemoryPlan::pinnedHeadBytes},
        {"pinnedMTPDenseBytes", &Qwen4MemoryPlan::pinnedMTPDenseBytes},
        {"pinnedExpertBytes", &Qwen4MemoryPlan::pinnedExpertBytes},
        {"streamedLayerDenseBytes", &Qwen4MemoryPlan::streamedLayerDenseBytes},
        {"headTileBufferBytes", &Qwen4MemoryPlan::headTileBufferBytes},
        {"headWindowTiles", &Qwen4MemoryPlan::headWindowTiles},
        {"readAheadStepBytes", &Qwen4MemoryPlan::readAheadStepBytes},
        {"streamCycleBytes", &Qwen4MemoryPlan::streamCycleBytes},
        {"readAheadDepth", &Qwen4MemoryPlan::readAheadDepth},
        {"readAheadBytes", &Qwen4MemoryPlan::readAheadBytes},
        {"expertPoolBytes", &Qwen4MemoryPlan::expertPoolBytes},
        {"liveGatherOperandBytes", &Qwen4MemoryPlan::liveGatherOperandBytes},
        {"recurrentStateBytes", &Qwen4MemoryPlan::recurrentStateBytes},
        {"pleStateBytes", &Qwen4MemoryPlan::pleStateBytes},
        {"attentionCacheBytes", &Qwen4MemoryPlan::attentionCacheBytes},
        {"attentionAppendBytes", &Qwen4MemoryPlan::attentionAppendBytes},
        {"attentionOperandBytes", &Qwen4MemoryPlan::attentionOperandBytes},
        {"passTokens", &Qwen4MemoryPlan::passTokens},
        {"blockTokens", &Qwen4MemoryPlan::blockTokens},
        {"maximumBufferBytes", &Qwen4MemoryPlan::maximumBufferBytes},
        {"rollbackBytes", &Qwen4MemoryPlan::rollbackBytes},
        {"transientExecutionBytes", &Qwen4MemoryPlan::transientExecutionBytes},
        {"mlxCacheBytes", &Qwen4MemoryPlan::mlxCacheBytes},
        {"readBytesPerToken", &Qwen4MemoryPlan::readBytesPerToken},
        {"readArenaBytes", &Qwen4MemoryPlan::readArenaBytes, true},
        {"readArenaReadAheadBytes", &Qwen4MemoryPlan::readArenaReadAheadBytes, true},
        {"residentAtEntryBytes", &Qwen4MemoryPlan::residentAtEntryBytes, true},
        {"processAllowanceBytes", &Qwen4MemoryPlan::processAllowanceBytes, true},
        {"stepArenaBytes", &Qwen4MemoryPlan::stepArenaBytes, true},
    });
    return keys;
}

}  // namespace

void to_json(nlohmann::json& json, const Qwen4MemoryPlan& value) {
    memoryPlanKeys().encode(json, value);
    json["rung"] = value.rung;
    json["policy"] = value.policy;
    json["passLimit"] = value.passLimit;
    json["passTransient"] = value.passTransient;
}

Qwen4MemoryPlan decodeQwen4MemoryPlan(const StrictReader& r) {
    // Read in the stored order: the rung and policy, the figures, then the pass limit and transient.
    const Qwen4MemoryRung rung = decodeQwen4MemoryRung(r.member("rung"));
    Qwen4MemoryPolicy policy = decodeQwen4MemoryPolicy(r.member("policy"));
    // decode creates a new plan, so the rung and policy read before it wait in locals and are
    // assigned afterwards. The stored figures are taken as they are; nothing is worked out again
    // from the policy.
    Qwen4MemoryPlan value = memoryPlanKeys().decode(r);
    value.rung = rung;
    value.policy = std::move(policy);
    value.passLimit = decodeQwen4PassLimit(r.member("passLimit"));
    value.passTransient = decodeQwen4PassTransient(r.member("passTransient"));
    return value;
}

void from_json(const nlohmann::json& json, Qwen4MemoryPlan& plan) { plan = decodeQwen4MemoryPlan(StrictReader(json)); }

}  // namespace corvane
