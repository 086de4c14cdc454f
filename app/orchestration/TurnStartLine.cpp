#include "app/orchestration/TurnStartLine.hpp"

#include "deepseek-v41/runner/DeepSeekV41DecodeRunner.hpp"
#include "deepseek-v41/runner/DeepSeekV41ProductPolicy.hpp"
#include "platform/device/MemoryFacts.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

DeviceLine turnDeviceLine() {
    static const DeviceLine fixed = DeviceLine::current();
    DeviceLine line = fixed;
    line.physicalMemoryBytes = physicalMemoryBytes();
    return line;
}

std::string runnerScaleText(const RunnerFacade& runner) {
    const auto* v41 = dynamic_cast<const DeepSeekV41DecodeRunner*>(&runner);
    if (!v41) return "product";
    const auto* stated = std::get_if<DeepSeekV41RunnerScale::Stated>(&v41->scale().value);
    if (!stated) return "product";
    return RunTraceStart::statedScale(stated->minimumBudgetBytes, stated->maximumNewTokens);
}

std::optional<PolicyLine> turnPolicyLine(const ModelID& model) {
    if (model != ModelID::deepseekV41Flash) return std::nullopt;
    const auto& policy = DeepSeekV41ProductMemoryBudget::currentPolicy();
    PolicyLine line;
    line.name = policy.name;
    line.floorBytes = policy.minimumBudgetBytes;
    line.transientExecutionBytes = policy.transientExecutionBytes;
    line.pinnedTransientExecutionBytes = policy.pinnedTransientExecutionBytes;
    line.budgetOvershootAllowanceBytes = policy.budgetOvershootAllowanceBytes;
    line.envelopePassTokens = policy.envelopePassTokens;
    line.maximumPassTokens = policy.maximumPassTokens;
    line.floorPromptTokens = policy.floorPromptTokens;
    line.floorNewTokens = policy.floorNewTokens;
    line.expertPoolSlots = policy.expertPoolSlots;
    line.headWindowRows = policy.headWindowRows;
    line.boundsLiveOperands = policy.boundsLiveOperands;
    line.isExperimental = policy.isExperimental;
    line.pinnedTransientBytesPerBlock = policy.pinnedTransientBytesPerBlock;
    return line;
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
    line.setPrompt(request.prompt, facts.recordsTokenIDs);
    return line;
}

}  // namespace corvane
