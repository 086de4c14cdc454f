// Counters of coded reads shared by every reader and decode job of a run, guarded by one
// lock; snapshots are plain values that encode as JSON.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

class CodedDecodeStatistics {
public:
    struct Snapshot {
        std::uint64_t storedBytesRead = 0;  // stored bytes reads fetched from files
        std::uint64_t decodedBytes = 0;     // decoded bytes reads delivered
        std::uint64_t codedReads = 0;       // reads that succeeded
        std::uint64_t chunksDecoded = 0;    // chunk jobs run, failed ones included
        double decodeWorkerSeconds = 0;     // time those jobs ran
        double decodeWaitSeconds = 0;       // time readers waited for their batches
        // Group digests computed and found matching. A read that covers no group whole checks
        // none, so this tells how much of what was read was verified.
        std::uint64_t groupDigestsVerified = 0;

        // The difference since `earlier`, or absent when a counter went down or a seconds field
        // went down by more than 1e-9 (smaller drops count as 0).
        std::optional<Snapshot> delta(const Snapshot& earlier) const;
        bool operator==(const Snapshot&) const = default;
    };

    Snapshot snapshot() const;
    // Applies `change` to the counters under the lock.
    template <class F>
    void update(F&& change) {
        std::lock_guard lock(mutex_);
        change(current_);
    }

private:
    mutable std::mutex mutex_;
    Snapshot current_;
};

// JSON under the field names (snake_case when written through the storage core's encoder).
void to_json(nlohmann::json& json, const CodedDecodeStatistics::Snapshot& snapshot);
// Decoding is strict: a missing counter, a fraction or a sign is a StrictReadError naming the path.
void from_json(const nlohmann::json& json, CodedDecodeStatistics::Snapshot& snapshot);
class StrictReader;
CodedDecodeStatistics::Snapshot decodeCodedDecodeSnapshot(const StrictReader& json);

}  // namespace corvane
