/*
 * Runs a prompt and any following turns through one conversation over a model container, and
 * gathers tokens, timings, reads and memory figures into a Record. The positions the run can reach
 * and its largest pass input are worked out from the configuration alone; memoryPlan turns them
 * into a plan and refuses one that holds too few positions. The model is then opened with the
 * residency, stream schedule and read pipeline that belong to that plan, so its figures can be set
 * against the measured peak. Turns share the conversation's state and must run in order. Refusals
 * made here are thrown as Qwen4Error configuration errors.
 */
#include "qwen4/stated/Qwen4StatedRun.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "model-config/qwen4/Qwen4Quantization.hpp"
#include "qwen4/chat/Qwen4TurnModel.hpp"
#include "qwen4/containers/Qwen4ByteCensus.hpp"
#include "qwen4/conventions/Qwen4Conventions.hpp"
#include "qwen4/model/Qwen4Model.hpp"
#include "qwen4/runner/Qwen4StepScore.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/MemorySnapshots.hpp"
#include "tensor/memory/Allocator.hpp"

namespace corvane {

std::string_view rawValue(Qwen4RunDevice device) { return device == Qwen4RunDevice::gpu ? "gpu" : "cpu"; }

tensor::Device mlxDevice(Qwen4RunDevice device) {
    return tensor::Device(device == Qwen4RunDevice::gpu ? tensor::Device::gpu : tensor::Device::cpu);
}

namespace Qwen4StatedRun {

namespace {

[[noreturn]] void refuse(std::string message) { throw Qwen4Error(Qwen4Error::Configuration{std::move(message)}); }

// Signed overflow is undefined in C++, so the builtin detects it and the run is refused instead of
// being planned with a wrapped count.
std::int64_t add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) refuse("the run's positions leave 64 bits");
    return sum;
}

// Forced ids cap the answer: 10 new tokens with 4 forced ids give 4, and 3 new tokens with the
// same ids give 3. For an unforced turn this is an upper bound, as a stop token may end it sooner.
std::int64_t answerLength(std::int64_t newTokens, const std::optional<std::vector<std::int64_t>>& forced) {
    if (!forced) return newTokens;
    return std::min(newTokens, static_cast<std::int64_t>(forced->size()));
}

std::int64_t size(const std::vector<std::int64_t>& ids) { return static_cast<std::int64_t>(ids.size()); }

// The checks that come before anything is read.
void checkConfiguration(const Configuration& c) {
    if (c.device == Qwen4RunDevice::cpu && c.options.activationDType != tensor::float32)
        refuse(std::string(cpuActivationRefusal));
    if (c.forcedTokenIDs && c.forcedTokenIDs->empty()) refuse("a forced run needs at least one forced id");
    for (std::size_t i = 0; i < c.followingTurns.size(); ++i) {
        // Optional fields may be absent but not empty or zero. The message counts from the prompt
        // as turn 1, so index 0 here is reported as turn 2.
        const FollowingTurn& turn = c.followingTurns[i];
        const bool sound = !turn.inputTokenIDs.empty() && turn.newTokens >= 1 &&
                           (!turn.forcedTokenIDs || !turn.forcedTokenIDs->empty()) &&
                           (!turn.passTokens || *turn.passTokens > 0);
        if (!sound)
            refuse("turn " + std::to_string(i + 2) +
                   " needs input ids, a positive count, forced ids if any, and a positive pass");
    }
}

std::string layoutName(Qwen4ModuleLayout layout) { return std::string(rawValue(layout)); }

// An empty result means nothing was expected, which is kept apart from a mismatch. The comparison
// covers length too, so an answer that stops early does not match.
std::optional<bool> matches(const std::optional<std::vector<std::int64_t>>& expected,
                            const std::vector<std::int64_t>& generated) {
    if (!expected) return std::nullopt;
    return *expected == generated;
}

// The steady clock never goes backwards, so a change of the system time cannot distort a duration.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Each following turn counts its input, one further position and its answer, and one position
// comes off the total. A prompt of 10 with 5 new tokens, then an input of 3 with 4 new tokens,
// gives 10 + 5 + (3 + 1 + 4) - 1 = 22.
std::int64_t Configuration::positionsReached() const {
    std::int64_t positions = add(size(promptTokenIDs), answerLength(newTokens, forcedTokenIDs));
    for (const auto& turn : followingTurns)
        positions =
            add(positions, add(add(size(turn.inputTokenIDs), 1), answerLength(turn.newTokens, turn.forcedTokenIDs)));
    return add(positions, -1);
}

// Following turns count the same extra position as in positionsReached: a prompt of 10 and later
// inputs of 3 and 12 give 13.
std::int64_t Configuration::largestPassInput() const {
    std::int64_t largest = size(promptTokenIDs);
    for (const auto& turn : followingTurns) largest = std::max(largest, add(size(turn.inputTokenIDs), 1));
    return largest;
}

Qwen4MemoryPlan memoryPlan(const Configuration& c, const Qwen4Container& container) {
    const Qwen4ByteCensus census = Qwen4ByteCensus::make(container.manifest(), container.config());
    const std::int64_t reached = c.positionsReached();
    Qwen4MemoryPolicy policy = c.policy;
    // A limit the caller set is left alone, even if it is lower than what the run reaches; the
    // check on the finished plan then refuses the run. The policy is a copy, so the configuration
    // keeps its own values.
    if (!policy.maximumPositions) policy = policy.withMaximumPositions(reached);
    // Follows the activation type of the run and overrides whatever the policy carried: 4 bytes
    // for float32, otherwise 2.
    policy.activationBytes = c.options.activationDType == tensor::float32 ? 4 : 2;
    const std::uint64_t budget = policy.effectiveDeviceCeilingBytes();
    Qwen4MemoryPlan plan = Qwen4MemoryPlan::validated(c.rung, census, container.config(), policy, budget, std::nullopt,
                                                      false, c.largestPassInput());
    // Checked before the model is opened, so a run that cannot finish fails here and not in the
    // middle of a later turn.
    if (plan.contextPositions() < reached)
        refuse("the run reaches " + std::to_string(reached) + " positions; its plan at " +
               std::string(rawValue(c.rung)) + " under " + policy.name + " holds " +
               std::to_string(plan.contextPositions()));
    return plan;
}

// Loads the container for its manifest and configuration but opens no model, so a plan can be
// looked at without running it.
Qwen4MemoryPlan plan(const Configuration& configuration) {
    const auto container = Qwen4Container::load(configuration.containerDirectory);
    return memoryPlan(configuration, *container);
}

Record run(const Configuration& c) {
    // The policy's count is clamped to the largest signed 64-bit value before the cast. The limit
    // is set before the model is opened, so it governs loading as well.
    tensor::set_cache_limit(static_cast<std::size_t>(std::min<std::uint64_t>(
        c.policy.mlxCacheBytes, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
    // The allocator's peak is process-wide; without the reset, an earlier run in the same process
    // could show up in mlxPeakBytes.
    tensor::reset_peak_memory();

    // The tensor library computes only on the CPU: a GPU run is refused here, never moved.
    const tensor::Device wanted = mlxDevice(c.device);
    // An unavailable device is not set, which leaves the default as it was; the comparison that
    // follows turns this into a refusal.
    if (tensor::is_available(wanted)) tensor::set_default_device(wanted);
    if (!(tensor::default_device() == wanted))
        refuse("MLX did not take " + std::string(rawValue(c.device)) + " as its default device");

    checkConfiguration(c);

    // The opening time covers loading the container, planning and building the model.
    const auto openStart = std::chrono::steady_clock::now();
    const std::shared_ptr<const Qwen4Container> container = Qwen4Container::load(c.containerDirectory);
    if (c.rung == Qwen4MemoryRung::mtpDense) refuse("rung mtp-dense is not one this runner takes");
    const Qwen4MemoryPlan plan = memoryPlan(c, *container);

    Qwen4ModelOptions options = c.options;
    // The result is dereferenced directly, so a rung added later needs a residency here or a
    // refusal like the one for mtp-dense above.
    options.residency = *residency(c.rung);
    options.streamSchedule = plan.streamSchedule();
    // The run reads through a pipeline sized as the plan prices it.
    options.readPipeline = std::make_shared<ReadPipeline>(
        plan.readPipelineConfiguration(c.options.readQueueDepth, container->usesUncachedReads()));
    Qwen4Model model(container, options);
    const double openSeconds = secondsSince(openStart);

    Qwen4ModelTurns turnModel(model);
    Qwen4Conversation conversation(turnModel, plan.passTokens, c.stopTokenIDs);
    // Applies only to turns without forced ids; forced ids select the forced rule whatever
    // stopsAtEndOfSequence says.
    const Qwen4StopRule unforcedRule = c.stopsAtEndOfSequence ? Qwen4StopRule::endOfTurn : Qwen4StopRule::fixedLength;

    std::vector<Qwen4Conversation::Turn> turns;
    std::vector<double> wallSeconds;
    // Appends to turns and wallSeconds together, so the same index in both belongs to one turn.
    // The clock stops before the comparison with the expected ids, and those are attached only
    // after generation, so they cannot influence it.
    const auto runTurn = [&](const std::vector<std::int64_t>& input, std::int64_t newTokens,
                             const std::optional<std::vector<std::int64_t>>& forced,
                             const std::optional<std::vector<std::int64_t>>& expected,
                             std::optional<std::int64_t> passTokens) {
        const auto start = std::chrono::steady_clock::now();
        Qwen4Conversation::Turn turn =
            conversation.turn(input, newTokens, forced ? Qwen4StopRule::forced : unforcedRule, forced, passTokens);
        wallSeconds.push_back(secondsSince(start));
        turn.setExpectedTokenIDs(expected);
        turn.matchesExpected = matches(expected, turn.generatedTokenIDs);
        turns.push_back(std::move(turn));
    };
    // The prompt names no pass size of its own, while a following turn may give one.
    runTurn(c.promptTokenIDs, c.newTokens, c.forcedTokenIDs, c.expectedTokenIDs, std::nullopt);
    for (const auto& following : c.followingTurns)
        runTurn(following.inputTokenIDs, following.newTokens, following.forcedTokenIDs, following.expectedTokenIDs,
                following.passTokens);

    std::optional<bool> allMatch;
    for (const auto& turn : turns) {
        // Turns without expected ids are skipped. The result stays empty if no turn had any, and
        // one mismatch makes it false for good: true, unchecked, false gives false.
        if (turn.matchesExpected) allMatch = allMatch.value_or(true) && *turn.matchesExpected;
    }

    const Qwen4Manifest& manifest = container->manifest();
    // Refers into turns, which must not grow from here on. The record's single-turn fields
    // describe this first turn; the later ones appear only in r.turns.
    const Qwen4Conversation::Turn& first = turns.front();
    Record r;
    r.codeRevision = std::string(BuildInfo::gitRevision());
    r.containerPath = c.containerDirectory;
    r.sourceRepository = manifest.sourceRepository;
    r.sourceRevision = manifest.sourceRevision;
    r.layout = layoutName(manifest.layout);
    r.normWeightConvention = std::string(rawValue(manifest.behaviour.normConvention));
    r.hyperConnectionDownIncludesInject = manifest.behaviour.hyperConnectionDownIncludesInject;
    r.routerArithmetic = std::string(rawValue(manifest.behaviour.routerArithmetic));
    r.qsaTieRule = std::string(rawValue(manifest.behaviour.tieRule));
    r.rung = c.rung;
    r.plan = plan;
    r.prefillPasses = first.passes;
    r.activationDType = std::string(tensor::dtype_name(c.options.activationDType));
    r.verifiesTileDigests = c.options.verifiesTileDigests;
    r.expertPoolSlots = plan.expertPoolSlots;
    r.device = std::string(rawValue(c.device));
    r.promptTokenIDs = c.promptTokenIDs;
    r.generatedTokenIDs = first.generatedTokenIDs;
    r.forcedTokenIDs = first.forcedTokenIDs;
    r.expectedTokenIDs = first.expectedTokenIDs;
    r.matchesExpected = first.matchesExpected;
    r.stopsAtEndOfSequence = c.stopsAtEndOfSequence;
    r.stopRule = first.stopRule;
    r.stopTokenIDs = c.stopTokenIDs;
    r.finishReason = first.finishReason;
    r.logProbabilityDType = Qwen4StepScore::dtypeName(c.options.activationDType);
    r.logProbabilityRule = Qwen4StepScore::logProbabilityRule;
    r.steps = first.steps;
    r.top1EqualsForcedSteps = first.top1EqualsForcedSteps;
    r.openSeconds = openSeconds;
    r.prefillSeconds = first.prefillSeconds;
    r.decodeSeconds = first.decodeSeconds;
    r.prefillReads = first.prefillReads;
    r.decodeReadsPerToken = first.decodeReadsPerToken;
    r.turns = turns;
    // This is the capacity of the plan, which may be larger than the number of positions the turns
    // used.
    r.conversationPositions = plan.contextPositions();
    r.allTurnsMatchExpected = allMatch;
    // Expert tiles are read through the run's pipeline, never kept: tiles read, no hits.
    if (!model.experts().isResident()) {
        r.expertTilesRead["run"] =
            static_cast<std::int64_t>(model.readPipeline()->counters().kind(ReadKind::expert).landed);
        r.expertQueueDepth = model.readPipeline()->configuration().queueDepth;
    }
    const Qwen4Model::ResidentBytes resident = model.residentBytes();
    r.residentLayerDenseBytes = resident.layerDense;
    r.residentFinalMixerBytes = resident.finalMixer;
    r.residentHeadBytes = resident.head;
    r.residentExpertBytes = resident.experts;
    // Measured after the last turn, so it is the state of the whole conversation.
    r.stateBytes = conversation.state().bytes();
    if (const auto footprint = ProcessFootprint::current()) r.peakFootprintBytes = footprint->peakFootprintBytes;
    r.mlxPeakBytes = static_cast<std::int64_t>(tensor::get_peak_memory());
    r.planRequiredBytes = plan.requiredBudgetBytes();
    // Left unset when no footprint could be read, so a missing measurement does not pass for a
    // peak within the plan. A peak equal to the planned bytes counts as within.
    if (r.peakFootprintBytes) r.peakWithinPlan = r.planRequiredBytes >= *r.peakFootprintBytes;
    r.turnWallSeconds = wallSeconds;
    r.decodeProfile = model.profileSummary();
    r.streamReadAhead = model.stream().readAhead();

    // Comes last, when every field is filled; a run refused earlier throws before this point and
    // writes no record.
    if (c.outputDirectory) writeRecord(r, *c.outputDirectory);
    return r;
}

}  // namespace Qwen4StatedRun
}  // namespace corvane
