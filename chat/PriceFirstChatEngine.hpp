// A chat engine over a model folder that is verified only once a turn needs it to run: until then
// every turn is first priced from the folder's documents, read without hashing, so a turn its
// price refuses is refused before any weight file is read. The first turn the price admits
// verifies the folder (every file's size and SHA-256) and makes the family's engine over that
// verification, whose runner admits the verified artifact and prices the turn again on the
// verified documents before it reads a weight; that engine runs the turn and every later one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/ChatEngine.hpp"

namespace corvane {

class PriceFirstChatEngine final : public ChatEngine {
public:
    struct Parts {
        // What runs the replies, before the folder is verified.
        std::string label;
        std::int64_t vocabularySize = 0;
        // Throws the turn's refusal (a RunError, in the runner's words) when its price from the
        // documents passes the budget.
        std::function<void(const std::vector<std::int64_t>& promptIDs, std::int64_t maximumNewTokens)> refuseByPrice;
        // Verifies the folder and makes the engine over the verification, once the documents the
        // price read are shown to be the verified ones. Throws what the verification throws
        // (CancellationError when it was cancelled; it runs again at the next turn).
        std::function<std::unique_ptr<ChatEngine>()> verify;
    };

    explicit PriceFirstChatEngine(Parts parts);

    std::string label() const override;
    std::int64_t vocabularySize() const override;
    // Before the verification: the price's refusal, or the verification and then the run.
    RunSession start(const std::vector<std::int64_t>& promptIDs, std::int64_t maximumNewTokens) override;
    std::string readPath() const override;
    // None before the verification (nothing of the model's volume is read before a run).
    std::optional<ChatStorageProbe> storageProbe() const override;

    // The engine over the verification; none before it.
    ChatEngine* verified() const noexcept { return engine_.get(); }

private:
    Parts parts_;
    std::unique_ptr<ChatEngine> engine_;
};

}  // namespace corvane
