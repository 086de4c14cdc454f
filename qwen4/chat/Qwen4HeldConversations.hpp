// The slot that keeps one Qwen4 conversation's open container, model and chat session between
// turns, matched by conversation id and artifact key, behind one lock. Its owner (the runtime or
// chat that runs the turns) hands it to every run. Dropping held state clears the tensor library's
// buffer cache after the lock is given up (not when a store replaces it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qwen4/chat/Qwen4ChatSession.hpp"
#include "qwen4/containers/Qwen4Container.hpp"
#include "qwen4/model/Qwen4Model.hpp"
#include "qwen4/runner/Qwen4MemoryPlan.hpp"

namespace corvane {

class Qwen4HeldConversations {
public:
    struct Held {
        std::string conversationID;
        std::string artifactKey;
        std::shared_ptr<const Qwen4Container> container;
        std::shared_ptr<Qwen4Model> model;
        Qwen4MemoryRung rung = Qwen4MemoryRung::floor;
        std::unique_ptr<Qwen4ChatSession> session;
        // The key of the history the session's state has consumed, the last answer included.
        std::string historyKey;
        // The process footprint before the container was first opened, reported with later turns.
        std::uint64_t entryFootprintBytes = 0;
        // What the process held resident when the first turn was priced, before its model opened: later
        // turns start their price from it, since the held model and state are priced by their plans.
        std::uint64_t entryResidentBytes = 0;
    };

    Qwen4HeldConversations() = default;
    Qwen4HeldConversations(const Qwen4HeldConversations&) = delete;
    Qwen4HeldConversations& operator=(const Qwen4HeldConversations&) = delete;

    // Empties the slot and returns what it held when both ids match; another conversation's or
    // artifact's state is let go (and the cache cleared) and nothing is returned.
    std::unique_ptr<Held> take(const std::string& conversationID, const std::string& artifactKey);
    // Puts `held` into the slot, letting go of whatever was there.
    void store(std::unique_ptr<Held> held);
    std::optional<std::string> heldConversationID() const;
    // Empties the slot unless it holds the conversation `keeping` names.
    void release(const std::optional<std::string>& keeping);
    void releaseAll() { release(std::nullopt); }
    // Empties the slot when it holds `conversationID`.
    void forget(const std::string& conversationID);

    // How many times dropping held state cleared the buffer cache (tests read it).
    std::uint64_t cacheClearCount() const { return cacheClears_.load(std::memory_order_relaxed); }

private:
    // Lets go of dropped state and clears the cache; called with the lock given up.
    void drop(std::unique_ptr<Held> dropped);

    mutable std::mutex lock_;
    std::unique_ptr<Held> held_;
    std::atomic<std::uint64_t> cacheClears_{0};
};

}  // namespace corvane
