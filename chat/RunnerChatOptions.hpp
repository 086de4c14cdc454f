// What a chat engine over a family's decode runner is given. Every family takes the chat's basics:
// the budget, uncached reads, a logits observer and what the process is priced as holding, and
// names them in its label the same way. The DeepSeek families take the rest alike: the published
// artifact and the authority over exactly that folder, the budget's minimum, the reply's token
// limit and the read pipeline's queue depth; and the run request a turn makes from them.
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

struct RunnerChatBasics {
    std::uint64_t budgetBytes = 0;
    // Weight reads around the page cache (the runner's uncachedReads option).
    bool uncachedReads = true;
    // Called on the decode thread with every pass's last-position logits (pass 0 ends the prefill).
    std::function<void(std::int64_t pass, const std::vector<float>& logits)> logitsObserver;
    // What the process is priced as holding: the one the chat's owner makes for its turns, read by
    // the price before the verification and by the runner's admission alike (so the runner admits
    // a turn at the figure its plan was made with).
    std::shared_ptr<PricedProcessHoldings> holdings = std::make_shared<PricedProcessHoldings>();

    // What the process is priced as holding now, `growthBytes` added for what the verification and
    // the admission will add (0 when it cannot be read), as a chat prices a turn before its run.
    std::uint64_t pricedHoldingsNow(std::uint64_t growthBytes) const;

    // A turn's request to `model`'s runner over the artifact at `root` under `authority`: the
    // prompt's ids, the budget and the token limit.
    RunRequest request(ModelID model, std::string root, std::shared_ptr<const ArtifactRuntimeAuthority> authority,
                       const std::vector<std::int64_t>& promptIDs, std::int64_t maximumNewTokens) const;

    // ", uncached reads" or ", page-cache reads", as an engine's label says it.
    std::string readsLabel() const { return uncachedReads ? ", uncached reads" : ", page-cache reads"; }

    // Gives a DeepSeek decode runner's options the basics' read path, the logits observer (where
    // one is set) and the holdings.
    template <typename RunnerOptions>
    void applyTo(RunnerOptions& runnerOptions) const {
        runnerOptions.uncachedReads = uncachedReads;
        if (logitsObserver) runnerOptions.engineSettings.logitsObserver = logitsObserver;
        runnerOptions.engineSettings.holdings = holdings;
    }
};

struct RunnerChatOptions : RunnerChatBasics {
    std::string artifactRoot;
    std::shared_ptr<const ArtifactRuntimeAuthority> authority;
    std::uint64_t minimumBudgetBytes = 0;
    std::int64_t maximumNewTokens = 1;
    std::int64_t queueDepth = 0;

    explicit RunnerChatOptions(std::int64_t defaultQueueDepth) : queueDepth(defaultQueueDepth) {}

    // A turn's request to `model`'s runner: the basics' request over the artifact under its
    // authority, with the queue depth.
    RunRequest request(ModelID model, const std::vector<std::int64_t>& promptIDs, std::int64_t maximumNewTokens) const;
    // The knobs a turn's request states: the queue depth.
    RunKnobs knobs() const;
};

// The least budget at or above `minimum` that `admits` (a rule that holds from its least budget on);
// RunError artifactNotReady "no budget below 2^64 bytes holds the <family> turn" when none does.
std::uint64_t leastTurnBudget(std::uint64_t minimum, const std::string& family,
                              const std::function<bool(std::uint64_t budget)>& admits);

}  // namespace corvane
