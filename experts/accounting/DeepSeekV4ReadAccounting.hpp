// The weight bytes a DeepSeek V4 run really obtained: successful deterministic (dense) reads,
// successful routed-expert reads and bytes served from pinned weights without a read. Sums
// saturate with sticky flags; optional observers hear of each successful read outside the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/pipeline/UncachedReadRoutes.hpp"

namespace corvane {

struct DeepSeekV4ReadAccountingSnapshot {
    std::uint64_t deterministicBytesRead = 0;
    std::uint64_t expertBytesRead = 0;
    std::uint64_t totalBytesRead = 0;
    std::uint64_t pinnedServedBytes = 0;
    bool didOverflow = false;

    DeepSeekV4ReadAccountingSnapshot() = default;
    // The total is the saturating sum of the two read figures; its saturation sets didOverflow.
    DeepSeekV4ReadAccountingSnapshot(std::uint64_t deterministicBytes, std::uint64_t expertBytes,
                                     std::uint64_t pinnedServedBytes, bool didOverflow);

    // The total adds up its two parts without overflow. The snapshot builds the total from its
    // parts, so this only shows an overflow; balances() checks against independent counts.
    bool isBalanced() const;
    // isBalanced, and the two read figures equal counts kept elsewhere (a backend's bytesRead(),
    // a flow meter's totals).
    bool balances(std::uint64_t deterministicBytes, std::uint64_t expertBytes) const;
    // Dense bytes delivered, from storage or from pins (saturating).
    std::uint64_t deterministicBytesServed() const;

    bool operator==(const DeepSeekV4ReadAccountingSnapshot&) const = default;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DeepSeekV4ReadAccountingSnapshot, deterministicBytesRead, expertBytesRead,
                                   totalBytesRead, pinnedServedBytes, didOverflow)

// Which route the uncached reads of a run took, for the dense weights and the routed experts.
struct WeightReadRoutes {
    UncachedReadRoutes dense;
    UncachedReadRoutes expert;
    bool operator==(const WeightReadRoutes&) const = default;
};

class DeepSeekV4ReadAccounting {
public:
    using Observer = std::function<void(std::uint64_t byteCount)>;

    explicit DeepSeekV4ReadAccounting(Observer successfulDeterministicReadObserver = {},
                                      Observer successfulExpertReadObserver = {});

    // Called after a read completed successfully; never for a failed or short read.
    void recordDeterministicRead(std::uint64_t byteCount);
    // An empty read does not reach the expert observer.
    void recordExpertRead(std::uint64_t byteCount);
    void recordPinnedServed(std::uint64_t byteCount);
    // One successful uncached dense read of `byteCount` bytes and the route that served it.
    void recordDeterministicRoute(bool direct, std::uint64_t byteCount);
    // The routes of a retired expert reader (or backend); added, saturating.
    void recordExpertRoutes(const UncachedReadRoutes& routes);
    WeightReadRoutes routes() const;
    // Marks the expert byte count as overflowed (largest value): a backend whose own count
    // overflowed read more than any sum can say.
    void saturateExpertBytes();
    DeepSeekV4ReadAccountingSnapshot snapshot() const;

    // A successful-read observer for a tile reader or paged backend that feeds recordExpertRead;
    // it keeps this accounting alive through the pointer it holds.
    static std::function<void(std::uint64_t)> expertReadRecorder(std::shared_ptr<DeepSeekV4ReadAccounting> accounting);

private:
    const Observer successfulDeterministicReadObserver_;
    const Observer successfulExpertReadObserver_;
    mutable std::mutex lock_;
    SaturatingSum deterministic_;
    SaturatingSum expert_;
    SaturatingSum pinnedServed_;
    WeightReadRoutes routes_;
};

}  // namespace corvane
