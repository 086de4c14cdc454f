// The memory and threads a run states up front for coded reads: staging slots for
// deterministic and expert reads and the number of decode workers, with the bytes they
// declare. The per-context term is the linked libzstd's own static-context size, and
// every figure derived from it is computed from that value.
#pragma once

#include <cstdint>
#include <optional>

namespace corvane {

struct CodedStagingBudget {
    std::int64_t deterministicReads = 0;
    std::int64_t expertReads = 0;
    std::int64_t decodeWorkers = 0;

    static constexpr std::uint64_t deterministicSlotBytes = 4194304;
    static constexpr std::uint64_t expertSlotBytes = 344064;
    static constexpr std::uint64_t scratchBytes = 65536;

    // Stated bytes of one zstd decoding context: the linked library's ZSTD_estimateDCtxSize().
    static std::uint64_t decodingContextBytes();
    // Stated bytes per decode worker: its context plus its 64 KiB scratch.
    static std::uint64_t decodeWorkerBytes();

    // Performance cores of this machine, read once per process (at least 1).
    static std::int64_t performanceCores();
    static std::int64_t defaultDecodeWorkers(std::int64_t cores);

    static CodedStagingBudget standard();
    static CodedStagingBudget standard(std::int64_t cores);
    static CodedStagingBudget compact();
    static CodedStagingBudget compact(std::int64_t cores);

    // The bytes a run declares for coded reads; absent when a count is negative or the sum
    // overflows 64 bits.
    std::optional<std::uint64_t> statedBytes() const;

    bool operator==(const CodedStagingBudget&) const = default;
};

}  // namespace corvane
