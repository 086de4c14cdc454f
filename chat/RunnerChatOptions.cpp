#include "chat/RunnerChatOptions.hpp"

namespace corvane {

RunRequest RunnerChatOptions::request(ModelID model, const std::vector<std::int64_t>& promptIDs,
                                      std::int64_t maximumNewTokens) const {
    RunRequest request;
    request.model = model;
    request.artifact.root = artifactRoot;
    request.artifact.runtimeAuthority = authority;
    request.prompt = Prompt::tokenIDs(promptIDs);
    request.memoryBudgetBytes = budgetBytes;
    request.maximumNewTokens = maximumNewTokens;
    request.knobs.queueDepth = queueDepth;
    return request;
}

}  // namespace corvane
