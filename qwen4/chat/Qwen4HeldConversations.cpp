#include "qwen4/chat/Qwen4HeldConversations.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "tensor/memory/Allocator.hpp"

namespace corvane::Qwen4HeldConversations {

namespace {

// The documented process-wide registry of held conversation state: one slot and its lock.
struct Slot {
    std::mutex lock;
    std::unique_ptr<Held> held;
    std::atomic<std::uint64_t> cacheClears{0};
};

Slot& slot() {
    static Slot instance;
    return instance;
}

// Lets go of dropped state and clears the cache; called with the lock given up.
void drop(std::unique_ptr<Held> dropped) {
    if (!dropped) return;
    dropped.reset();
    tensor::clear_cache();
    slot().cacheClears.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::unique_ptr<Held> take(const std::string& conversationID, const std::string& artifactKey) {
    std::unique_ptr<Held> other;
    {
        std::lock_guard guard(slot().lock);
        if (!slot().held) return nullptr;
        if (slot().held->conversationID == conversationID && slot().held->artifactKey == artifactKey) {
            return std::move(slot().held);
        }
        other = std::move(slot().held);
    }
    drop(std::move(other));
    return nullptr;
}

void store(std::unique_ptr<Held> held) {
    std::unique_ptr<Held> replaced;
    {
        std::lock_guard guard(slot().lock);
        replaced = std::exchange(slot().held, std::move(held));
    }
    replaced.reset();
}

std::optional<std::string> heldConversationID() {
    std::lock_guard guard(slot().lock);
    if (!slot().held) return std::nullopt;
    return slot().held->conversationID;
}

void release(const std::optional<std::string>& keeping) {
    std::unique_ptr<Held> dropped;
    {
        std::lock_guard guard(slot().lock);
        if (!slot().held) return;
        if (keeping && slot().held->conversationID == *keeping) return;
        dropped = std::move(slot().held);
    }
    drop(std::move(dropped));
}

std::uint64_t cacheClearCount() { return slot().cacheClears.load(std::memory_order_relaxed); }

}  // namespace corvane::Qwen4HeldConversations
