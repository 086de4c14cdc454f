/*
 * Builds the opening trace line of a run from the request, the runner and the facts its caller
 * gathered beforehand. turnStartLine does the assembly and asks small lookups for the scale,
 * policy and publication, which consult the product families or the artifact's authority. A lookup
 * that finds no match gives a fallback or leaves its part of the line out.
 */
#include "app/orchestration/TurnStartLine.hpp"

#include "app/families/ProductFamilies.hpp"
#include "platform/device/MemoryFacts.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

DeviceLine turnDeviceLine() {
    // Filled on the first call and then shared; the memory figure is written to a copy, so the
    // shared value stays as first read.
    static const DeviceLine fixed = DeviceLine::current();
    DeviceLine line = fixed;
    line.physicalMemoryBytes = physicalMemoryBytes();
    return line;
}

std::string runnerScaleText(const RunnerFacade& runner) {
    // Entries that state no scale function, or whose function does not know the runner, are passed
    // over.
    for (const FamilyEntry& family : productFamilies().entries())
        if (family.runnerScale)
            if (std::optional<std::string> scale = family.runnerScale(runner)) return *scale;
    return "product";
}

std::optional<PolicyLine> turnPolicyLine(const ModelID& model) {
    const FamilyEntry* family = productFamilies().findPublished(model);
    if (!family || !family->turnPolicyLine) return std::nullopt;
    return family->turnPolicyLine();
}

std::optional<PublicationLine> turnPublicationLine(const ArtifactReference& artifact) {
    if (!artifact.runtimeAuthority) return std::nullopt;
    const HuggingFaceRepoRef& repository = artifact.runtimeAuthority->evidence().repository;
    return PublicationLine{repository.repoID, repository.revision};
}

RunTraceStart turnStartLine(const RunRequest& request, const RunnerFacade& runner, const TurnStartFacts& facts) {
    RunTraceStart line;
    line.at = facts.at;
    line.conversation = facts.conversation;
    line.model = request.model.rawValue;
    line.scale = runnerScaleText(runner);
    line.declaredBudgetBytes = request.memoryBudgetBytes;
    line.maximumNewTokens = request.maximumNewTokens;
    line.policy = turnPolicyLine(request.model);
    if (facts.pinPlan) line.pinPlan = PinPlanLine::from(*facts.pinPlan);
    if (facts.memory) {
        line.footprintBytes = facts.memory->footprintBytes;
        line.residentBytes = facts.memory->residentBytes;
        line.availableBytes = facts.memory->availableBytes;
    }
    line.build = RunTraceRecorder::buildLine();
    line.gitRevision = line.build.gitRevision;
    line.device = facts.device;
    line.publication = turnPublicationLine(request.artifact);
    line.statedBudgetBytes = facts.statedBudgetBytes;
    line.deviceCeilingBytes = facts.deviceCeilingBytes;
    line.containsTokenIDs = facts.recordsTokenIDs;
    // Takes the same flag as `containsTokenIDs`, so that the line's statement about token ids
    // matches how its prompt was recorded.
    line.setPrompt(request.prompt, facts.recordsTokenIDs);
    return line;
}

}  // namespace corvane
