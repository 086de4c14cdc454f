// A chat engine over a plain K3 checkpoint folder, standing in until the streamed decode runner
// serves the chat: the dense weights are read once and stay resident, the routed experts are
// paged from the folder's expert containers through a fixed slot pool (uncached when asked), and
// each reply is one prefill pass over the prompt and one-token decode passes, every token chosen
// greedily. It streams the run contract's events on its own decode thread, with byte accounting
// (all bytes read during a run are expert bytes here), pass summaries and footprint figures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/ChatEngine.hpp"
#include "platform/concurrency/NamedThread.hpp"
#include "runners/peak/PricedProcessHoldings.hpp"

namespace corvane {

struct CheckpointChatEngineOptions {
    std::string directory;
    // Holds "manifest.json" of the routed-expert containers; empty: "<directory>/experts" when that
    // folder exists, else the directory itself.
    std::string expertDirectory;
    std::uint64_t budgetBytes = 0;
    std::uint64_t minimumBudgetBytes = 0;
    std::int64_t queueDepth = 3;
    std::int64_t readAhead = 2;
    std::int64_t slotCount = 8;
    bool uncachedReads = true;
    // What the process is priced as holding at each turn's admission.
    std::shared_ptr<PricedProcessHoldings> holdings = std::make_shared<PricedProcessHoldings>();
};

class CheckpointChatEngine : public ChatEngine {
public:
    // Refuses a budget below the minimum (RunError budgetBelowMinimum), then loads the
    // configuration, the checkpoint and the expert containers; their errors pass unchanged.
    explicit CheckpointChatEngine(CheckpointChatEngineOptions options);
    // Cancels a run still going and waits for its thread.
    ~CheckpointChatEngine() override;

    std::string label() const override;
    std::int64_t vocabularySize() const override;
    // Throws RunError: promptNotSupported for an empty prompt or one that with the reply passes the
    // configuration's positions, tooManyTokens below 1. Waits for an earlier run's thread first.
    RunSession start(const std::vector<std::int64_t>& promptIDs, std::int64_t maximumNewTokens) override;
    std::string readPath() const override;
    std::optional<ChatStorageProbe> storageProbe() const override;

    struct Loaded;
    // Refuses (RunError promptNotSupported) a turn whose working reserve plus the floor passes the
    // budget, before the run starts, naming the longest reply that fits.
    void admit(std::size_t promptTokens, std::int64_t maximumNewTokens) const;

private:
    CheckpointChatEngineOptions options_;
    std::shared_ptr<Loaded> loaded_;
    NamedThread thread_;
};

}  // namespace corvane
