/*
 * Hands one held conversation back and forth between the slot and its user by moving a unique_ptr,
 * so the state has one owner at a time. Methods that empty the slot move the state out under the
 * lock and destroy it after the lock's scope ends, so a slow teardown does not block other
 * callers.
 */
#include "qwen4/chat/Qwen4HeldConversations.hpp"

#include <utility>

#include "tensor/memory/Allocator.hpp"

namespace corvane {

// The state is destroyed before the cache is cleared, so that buffers it gives back to the cache
// are cleared too. A null pointer clears and counts nothing.
void Qwen4HeldConversations::drop(std::unique_ptr<Held> dropped) {
    if (!dropped) return;
    dropped.reset();
    tensor::clear_cache();
    cacheClears_.fetch_add(1, std::memory_order_relaxed);
}

std::unique_ptr<Qwen4HeldConversations::Held> Qwen4HeldConversations::take(const std::string& conversationID,
                                                                           const std::string& artifactKey) {
    std::unique_ptr<Held> other;
    {
        std::lock_guard guard(lock_);
        if (!held_) return nullptr;
        // Moving out leaves held_ null, so the caller must store the state again to keep it for a
        // later turn.
        if (held_->conversationID == conversationID && held_->artifactKey == artifactKey) return std::move(held_);
        other = std::move(held_);
    }
    drop(std::move(other));
    return nullptr;
}

void Qwen4HeldConversations::store(std::unique_ptr<Held> held) {
    std::unique_ptr<Held> replaced;
    {
        std::lock_guard guard(lock_);
        replaced = std::exchange(held_, std::move(held));
    }
    replaced.reset();
}

std::optional<std::string> Qwen4HeldConversations::heldConversationID() const {
    std::lock_guard guard(lock_);
    if (!held_) return std::nullopt;
    return held_->conversationID;
}

void Qwen4HeldConversations::release(const std::optional<std::string>& keeping) {
    std::unique_ptr<Held> dropped;
    {
        std::lock_guard guard(lock_);
        if (!held_) return;
        if (keeping && held_->conversationID == *keeping) return;
        dropped = std::move(held_);
    }
    drop(std::move(dropped));
}

void Qwen4HeldConversations::forget(const std::string& conversationID) {
    std::unique_ptr<Held> dropped;
    {
        std::lock_guard guard(lock_);
        if (!held_ || held_->conversationID != conversationID) return;
        dropped = std::move(held_);
    }
    drop(std::move(dropped));
}

}  // namespace corvane
