// Test support: a stream read that the test steers. Each read records its item, may fail for set
// positions, and one chosen call may be held inside the read until the test releases it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "qwen4/stream/Qwen4StreamReader.hpp"

namespace corvane::qwen4streamtest {

// The position a test item stands for (the items are layers 0, 1, 2, ...).
inline std::int64_t positionOf(const Qwen4StreamItem& item) { return std::get<Qwen4StreamItems::Layer>(item).index; }

inline std::vector<Qwen4StreamItem> layerItems(std::size_t count) {
    std::vector<Qwen4StreamItem> items;
    for (std::size_t i = 0; i < count; ++i) items.emplace_back(Qwen4StreamItems::Layer{static_cast<std::int64_t>(i)});
    return items;
}

// The position a returned item was read for, and the read's call number.
inline std::pair<std::int64_t, std::int64_t> identity(const Qwen4ReadBytes& bytes) { return *bytes.headWindow(); }

class FakeStreamRead : public std::enable_shared_from_this<FakeStreamRead> {
public:
    std::set<std::int64_t> failing;        // positions whose reads throw
    std::optional<std::int64_t> holdCall;  // this call (0-based) waits in the read until released
    // Called inside each read after any hold, with the position (the owner test reads through it).
    std::function<void(std::int64_t)> during;

    Qwen4StreamReader::Read read() {
        return [self = shared_from_this()](const Qwen4StreamItem& item) { return self->readItem(positionOf(item)); };
    }

    void release() {
        const std::lock_guard guard(lock_);
        released_ = true;
        condition_.notify_all();
    }
    // Blocks until the held call is inside the read.
    void waitUntilHolding() {
        std::unique_lock lock(lock_);
        condition_.wait(lock, [&] { return holding_; });
    }
    std::vector<std::int64_t> calls() const {
        const std::lock_guard guard(lock_);
        return calls_;
    }

private:
    std::unique_ptr<Qwen4ReadBytes> readItem(std::int64_t position) {
        std::int64_t call = 0;
        {
            std::unique_lock lock(lock_);
            call = static_cast<std::int64_t>(calls_.size());
            calls_.push_back(position);
            if (holdCall && *holdCall == call) {
                holding_ = true;
                condition_.notify_all();
                condition_.wait(lock, [&] { return released_; });
            }
        }
        if (during) during(position);
        if (failing.contains(position))
            throw std::runtime_error("fake read of " + std::to_string(position) + " failed");
        // One real buffer per item, so a read that is dropped without being freed shows as a leak.
        std::vector<Qwen4ReadBytes::Allocation> allocations;
        allocations.push_back(Qwen4ReadBytes::Allocation{Qwen4HostBuffer::allocate(1), std::nullopt});
        return std::make_unique<Qwen4ReadBytes>(std::move(allocations), std::pair{position, call},
                                                Qwen4ReadCounter::Snapshot{}, 1);
    }

    mutable std::mutex lock_;
    std::condition_variable condition_;
    std::vector<std::int64_t> calls_;
    bool holding_ = false;
    bool released_ = false;
};

}  // namespace corvane::qwen4streamtest
