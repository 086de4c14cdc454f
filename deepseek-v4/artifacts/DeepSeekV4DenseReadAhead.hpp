// Reads a layer unit's block-FP8 tiles ahead of the projections that use them: a thread of its own
// reads the listed matrices in order into the unit's read buffers, holding at most a stated number
// of bytes read and not yet taken. A projection takes its tile (waiting while it is being read);
// a tile that is not here (never listed, not started yet, or its read failed) the projection reads
// itself, so its errors are reported where they would be without the read-ahead.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "deepseek-v4/artifacts/UnitRangeReads.hpp"

namespace corvane {

class DeepSeekV4LayerArtifact;

class DeepSeekV4DenseReadAhead {
public:
    // What read-aheads did, summed over their lives.
    struct Totals {
        std::uint64_t bytesRead = 0;
        // Time the read-ahead thread spent in reads.
        std::uint64_t readNanoseconds = 0;
        // Time the projections spent waiting for a tile being read.
        std::uint64_t waitNanoseconds = 0;
        std::uint64_t peakHeldBytes = 0;
        std::int64_t tilesRead = 0;
        std::int64_t tilesTaken = 0;
        // Read but never taken (freed when the read-ahead stopped).
        std::int64_t tilesUnused = 0;
        std::int64_t readFailures = 0;
        friend bool operator==(const Totals&, const Totals&) = default;
    };
    // Totals of the read-aheads of one unit; safe from any thread.
    class Ledger {
    public:
        void add(const Totals& totals);
        Totals totals() const;

    private:
        mutable std::mutex lock_;
        Totals totals_;
    };

    struct Taken {
        deepseek_v4::ReadBuffer buffer;
        std::uint64_t waitedNanoseconds = 0;
    };

    // Starts reading `tensors` (block-FP8 matrices of `unit`; other names are skipped) in order.
    // At least one tile is always allowed in hand, whatever `bytesAhead`. The unit must outlive the
    // read-ahead.
    DeepSeekV4DenseReadAhead(const DeepSeekV4LayerArtifact& unit, const std::vector<std::string>& tensors,
                             std::uint64_t bytesAhead, std::shared_ptr<Ledger> ledger);
    // Stops.
    ~DeepSeekV4DenseReadAhead();
    DeepSeekV4DenseReadAhead(const DeepSeekV4DenseReadAhead&) = delete;
    DeepSeekV4DenseReadAhead& operator=(const DeepSeekV4DenseReadAhead&) = delete;

    // The tile of `tensor` when this read-ahead has read it, is reading it or reads it next (then
    // waits for it). Absent when the tensor is not listed, was taken already, its read failed, or
    // tiles before it are still to be read (it is then dropped from the plan: the caller reads it).
    // Called on one thread, the one that stops the read-ahead.
    std::optional<Taken> take(const std::string& tensor);
    // Ends the thread: a read in progress stops before its next chunk and tiles not taken are
    // freed; the totals go to the ledger. Later calls do nothing.
    void stop();
    // Bytes read and not taken.
    std::uint64_t heldBytes() const;

private:
    enum class Status { planned, reading, ready, taken, failed, dropped };
    struct Item {
        std::string tensor;
        std::string reference;
        std::uint64_t fileBytes = 0;
        std::int64_t offset = 0;
        std::int64_t stride = 0;
        Status status = Status::planned;
        deepseek_v4::ReadBuffer buffer;
    };

    void run();
    // The item's tile; throws on a changed file or a failed read, and when stopped.
    deepseek_v4::ReadBuffer read(const Item& item);

    const DeepSeekV4LayerArtifact& unit_;
    const std::uint64_t bytesAhead_;
    const std::shared_ptr<Ledger> ledger_;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Item> items_;
    std::atomic<bool> stopping_ = false;
    bool stopped_ = false;
    std::uint64_t held_ = 0;
    // The index of the tile a projection waits for before its read began.
    std::optional<std::size_t> wanted_;
    Totals totals_;
    std::thread thread_;
};

}  // namespace corvane
