// What a chat engine over a family's decode runner is given, as the DeepSeek families share it:
// the published artifact and the authority over exactly that folder, the budget and its minimum,
// the reply's token limit, the read pipeline's queue depth, uncached reads, a logits observer, what
// the process is priced as holding; and the run request a turn makes from them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runners/peak/PricedProcessHoldings.hpp"
#include "runs/contract/RunContract.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

struct RunnerChatOptions {
    std::string artifactRoot;
    std::shared_ptr<const ArtifactRuntimeAuthority> authority;
    std::uint64_t budgetBytes = 0;
    std::uint64_t minimumBudgetBytes = 0;
    std::int64_t maximumNewTokens = 1;
    std::int64_t queueDepth = 0;
    // Dense reads and expert reads around the page cache (the runner's uncachedReads option).
    bool uncachedReads = true;
    // Called on the decode thread with every pass's last-position logits (pass 0 ends the prefill).
    std::function<void(std::int64_t pass, const std::vector<float>& logits)> logitsObserver;
    // What the process is priced as holding: the one the chat's owner makes for its turns, read by
    // the price before the verification and by the runner's admission alike.
    std::shared_ptr<PricedProcessHoldings> holdings = std::make_shared<PricedProcessHoldings>();

    explicit RunnerChatOptions(std::int64_t defaultQueueDepth) : queueDepth(defaultQueueDepth) {}

    // A turn's request to `model`'s runner: the artifact under its authority, the prompt's ids, the
    // budget, the token limit and the queue depth.
    RunRequest request(ModelID model, const std::vector<std::int64_t>& promptIDs, std::int64_t maximumNewTokens) const;
};

}  // namespace corvane
