/*
 * Wires DeepSeek V4 into the product runtime as three callbacks around one index gate: load a
 * tokenizer, inspect an artifact, make a runner. The memory budget links them, since
 * deepSeekV4ScaleForBudget picks the scale both for the runner that generates and for the reply
 * ceiling computed ahead of it. Inspection reads the configuration first and the memory-dial
 * inputs second, because only the second may fail without failing the inspection.
 */
#include "run-control/runtimes/DeepSeekV4ProductRuntime.hpp"

#include "deepseek-v4/runner/DeepSeekV4DecodeRunner.hpp"
#include "run-control/runtimes/DeepSeekV4ProductTokenizer.hpp"

namespace corvane {

DeepSeekV4RunnerScale deepSeekV4ScaleForBudget(std::uint64_t budgetBytes) {
    // The terminal tools choose the same way, so one budget pins the same tier everywhere.
    return DeepSeekV4RunnerScale::forBudget(budgetBytes, DeepSeekV4RunnerScale::product());
}

std::int64_t deepSeekV4ResponseTokenCeiling(const DeepSeekV4Config& configuration,
                                            const DeepSeekV4MemoryDialInputs::ArtifactProfile& profile,
                                            std::uint64_t budgetBytes, std::int64_t promptTokens) {
    // Uses the same scale function as makeRunner, so the ceiling describes the runner that will
    // really run at this budget. The profile contributes nothing but its expert pool size.
    return DeepSeekV4DecodeRunner::newTokenCeiling(deepSeekV4ScaleForBudget(budgetBytes), budgetBytes, configuration,
                                                   promptTokens, profile.expertPoolBytes);
}

PreparedArtifactRuntimeInspection inspectDeepSeekV4Artifact(const ArtifactReference& artifact,
                                                            const DeepSeekV4ProductTokenizer::PublicationGate& gate) {
    // Loaded outside the try, so a configuration error reaches the caller. Shared ownership lets
    // the ceiling callback below keep the configuration after this function returns.
    const auto configuration =
        std::make_shared<const DeepSeekV4Config>(DeepSeekV4ProductTokenizer::loadConfiguration(artifact, gate));
    PreparedArtifactRuntimeInspection result;
    // Set before the dial inputs are tried, so the early return in the catch still carries the
    // layer count.
    result.progressLayerCount = configuration->numberOfLayers;
    try {
        result.deepSeekLadder = DeepSeekV4MemoryDialInputs::load(artifact);
    } catch (const std::exception&) {
        // Without dial inputs the turn still runs, with neither ladder nor reply ceiling.
        return result;
    }
    result.responseTokenCeiling = [configuration, profile = *result.deepSeekLadder](std::uint64_t budgetBytes,
                                                                                    std::int64_t promptTokens) {
        return deepSeekV4ResponseTokenCeiling(*configuration, profile, budgetBytes, promptTokens);
    };
    return result;
}

ModelRuntime makeDeepSeekV4Runtime() {
    // A temporary runner at the product scale supplies the capabilities once; the runners that
    // serve conversations are built later, each at its own budget's scale.
    const RunnerCapabilities capabilities = DeepSeekV4DecodeRunner(DeepSeekV4RunnerScale::product()).capabilities();
    ProductRuntimeOperations operations;
    operations.loadTokenizer = [](const ArtifactReference& artifact, const Conversation&) {
        return std::shared_ptr<const VerifiedPromptTokenizing>(DeepSeekV4ProductTokenizer::load(artifact));
    };
    operations.inspectArtifact = [](const ArtifactReference& artifact) { return inspectDeepSeekV4Artifact(artifact); };
    operations.makeRunner = [](const Conversation& conversation,
                               const RunnerContext&) -> std::shared_ptr<RunnerFacade> {
        return std::make_shared<DeepSeekV4DecodeRunner>(
            deepSeekV4ScaleForBudget(conversation.settings.memoryBudgetBytes));
    };
    return makeProductModelRuntime(capabilities, isCompatibleDeepSeekV4Index, std::move(operations));
}

}  // namespace corvane
