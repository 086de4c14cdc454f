/*
 * Each call goes to the engine once there is one, and until then is answered from the parts given
 * at construction. Only start sets engine_, and nothing clears it, so a turn after that skips both
 * the price and the verification.
 */
#include "chat/PriceFirstChatEngine.hpp"

#include <stdexcept>

namespace corvane {

PriceFirstChatEngine::PriceFirstChatEngine(Parts parts) : parts_(std::move(parts)) {
    if (!parts_.refuseByPrice || !parts_.verify) {
        throw std::invalid_argument("a price-first chat engine needs its price and its verification");
    }
}

std::string PriceFirstChatEngine::label() const { return engine_ ? engine_->label() : parts_.label; }

std::int64_t PriceFirstChatEngine::vocabularySize() const {
    return engine_ ? engine_->vocabularySize() : parts_.vocabularySize;
}

RunSession PriceFirstChatEngine::start(const std::vector<std::int64_t>& promptIDs, std::int64_t maximumNewTokens) {
    if (!engine_) {
        parts_.refuseByPrice(promptIDs, maximumNewTokens);
        // Comes after the price so that a refusal leaves the folder unhashed. A throw here leaves
        // engine_ null.
        engine_ = parts_.verify();
        if (!engine_) throw std::logic_error("the verification made no chat engine");
    }
    return engine_->start(promptIDs, maximumNewTokens);
}

std::string PriceFirstChatEngine::readPath() const { return engine_ ? engine_->readPath() : std::string(); }

std::optional<ChatStorageProbe> PriceFirstChatEngine::storageProbe() const {
    return engine_ ? engine_->storageProbe() : std::nullopt;
}

}  // namespace corvane
