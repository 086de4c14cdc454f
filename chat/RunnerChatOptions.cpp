/*
 * Turns a chat's options into what pricing and running a turn need: the memory already held, the
 * run request and the least budget. The fields common to all requests are filled in one place, and
 * the derived options add their knobs on top.
 */
#include "chat/RunnerChatOptions.hpp"

#include <utility>

#include "runners/peak/RunPeak.hpp"
#include "runs/contract/RunError.hpp"
#include "runs/memory/LeastBudget.hpp"

namespace corvane {

std::uint64_t RunnerChatBasics::pricedHoldingsNow(std::uint64_t growthBytes) const {
    // holdings must not be null here; the member's initialiser makes one by default.
    return RunPeakMeter::pricedHoldingsNow(*holdings, {}, growthBytes).value_or(0);
}

RunRequest RunnerChatBasics::request(ModelID model, std::string root,
                                     std::shared_ptr<const ArtifactRuntimeAuthority> authority,
                                     const std::vector<std::int64_t>& promptIDs, std::int64_t maximumNewTokens) const {
    RunRequest request;
    request.model = model;
    request.artifact.root = std::move(root);
    request.artifact.runtimeAuthority = std::move(authority);
    request.prompt = Prompt::tokenIDs(promptIDs);
    request.memoryBudgetBytes = budgetBytes;
    request.maximumNewTokens = maximumNewTokens;
    return request;
}

RunRequest RunnerChatOptions::request(ModelID model, const std::vector<std::int64_t>& promptIDs,
                                      std::int64_t maximumNewTokens) const {
    // The qualified name is needed because this request hides the base's overload.
    RunRequest request = RunnerChatBasics::request(model, artifactRoot, authority, promptIDs, maximumNewTokens);
    request.knobs = knobs();
    return request;
}

RunKnobs RunnerChatOptions::knobs() const {
    RunKnobs knobs;
    knobs.queueDepth = queueDepth;
    return knobs;
}

std::uint64_t leastTurnBudget(std::uint64_t minimum, const std::string& family,
                              const std::function<bool(std::uint64_t budget)>& admits) {
    const std::optional<std::uint64_t> least = leastBudgetWhere(minimum, admits);
    // An empty result means the search found no admitted 64-bit budget, so it becomes a refusal
    // that names the family.
    if (!least) throw RunError(RunError::ArtifactNotReady{"no budget below 2^64 bytes holds the " + family + " turn"});
    return *least;
}

}  // namespace corvane
