// The priced memory of a DeepSeek V4 run at a stated scale (the terminal chat, the decode
// benchmark), before it reads a weight. The budget there bounds the process's own peak, so the price
// is what the process holds when the run is admitted plus everything the run adds at the length it
// asks for: the generation state at full size (each layer's sliding window, compressed caches and
// key/value cache), the state of one layer being replaced, the largest pass transient (the prefill's
// activations and index arrays over the whole prompt, or one decode step over the longest
// context, whichever is larger) and the allocator's hold over it, the read pipeline's arena (where
// every weight read lands: the routed-expert slots, the widest dense layer's reads and a head
// window) and its read-ahead term, the array library's buffer cache, the pinned dense weights, the
// one-token step's arena and a runtime allowance. Pure arithmetic; every sum is checked and an overflow is refused naming the term.
#pragma once

#include <cstdint>
#include <string>

#include "model-config/deepseek/DeepSeekV4Config.hpp"

namespace corvane {

struct DeepSeekV4StatedMemoryPlan {
    // Threads' stacks and the allocators' slack of one run beside the figures it states.
    static constexpr std::uint64_t runtimeAllowanceBytes = 8u << 20;
    // The part of the allocator's slack that does not grow with the pass: what each worker thread of
    // the kernels' pool keeps between tasks (its allocator arena, its packing buffers), at least 8
    // MiB in all. A turn of 11 tokens on the chat preset peaked anywhere from 56.6 to 68.6 MiB
    // with 15 workers, a range of 0.8 MiB per worker.
    static constexpr std::uint64_t workerScratchBytesPerThread = 1u << 20;
    static constexpr std::uint64_t smallestWorkerScratchBytes = 8u << 20;

    // What the caller knows of the process and the artifact.
    struct Holdings {
        std::uint64_t residentBytes = 0;   // resident (with swap) when the run is priced
        std::uint64_t readArenaBytes = 0;  // the read arena but its read-ahead term
        std::uint64_t readAheadBytes = 0;  // the read arena's read-ahead term
        std::uint64_t cacheBytes = 0;      // the array library's buffer-cache limit
        std::uint64_t pinnedBytes = 0;     // dense weights the memory dial pins
        // One window of output-head rows as read and widened to float32, and the logits.
        std::uint64_t outputHeadWindowBytes = 0;
        std::int64_t workerThreads = 1;  // the kernels' pool, the calling thread included

        bool operator==(const Holdings&) const = default;
    };

    std::int64_t promptTokens = 0;
    std::int64_t newTokens = 0;
    Holdings holdings;
    std::uint64_t generationStateBytes = 0;
    std::uint64_t replacementLayerStateBytes = 0;
    std::uint64_t passTransientBytes = 0;
    // What the allocator holds beside a pass's arrays: blocks freed inside the layer and kept until
    // the boundary gives them back, and the scratch its worker threads keep. Sized from the kernel's
    // high-water marks with the boundaries reclaiming as passRoomBytes asks: on the unit preset
    // (hidden 256, expert width 2,048; prompts of 100 to 500 tokens) a run's peak passed the other
    // terms by up to 40 KiB per prompt token and by 7 MiB at 100 tokens, on the chat preset (hidden
    // 512, expert width 1,024; 3,395 tokens) by nothing; the excess followed the experts' width, so
    // the slack is half the routed and shared experts' per-token intermediates over the prompt (the
    // prefill's 4·K·I and 3·S·I float terms) and the workers' scratch.
    std::uint64_t allocatorSlackBytes = 0;
    // The arena the decode's recorded stages place their intermediates in (the session's bound).
    std::uint64_t stepArenaBytes = 0;
    std::uint64_t requiredBytes = 0;

    // The room a pass needs below the budget: its transient and the allocator's slack. A boundary
    // whose footprint leaves less gives the allocator's free memory back before the next layer.
    std::uint64_t passRoomBytes() const;

    bool operator==(const DeepSeekV4StatedMemoryPlan&) const = default;

    // Prices a request. Throws DeepSeekV4Error configuration when a term or the sum does not fit in 64
    // bits ("V4 <term> makes the stated memory requirement exceed UInt64.max") and for a request of
    // fewer than one prompt token or new token; the state estimates' errors pass through.
    static DeepSeekV4StatedMemoryPlan price(const DeepSeekV4Config& config, std::int64_t promptTokens,
                                            std::int64_t newTokens, const Holdings& holdings);
    // One output-head window of min(`chunkRows`, vocabulary) rows: each row's FP8 bytes as read
    // and its float32 values (5 bytes per element), and the vocabulary's float32 logits.
    static std::uint64_t outputHeadWindow(const DeepSeekV4Config& config, std::int64_t chunkRows);
    // The allocator's slack of a prompt of `promptTokens` (see allocatorSlackBytes).
    static std::uint64_t allocatorSlack(const DeepSeekV4Config& config, std::int64_t promptTokens,
                                        std::int64_t workerThreads);
    // The larger of the prefill's transient over `promptTokens` and one decode step's over the
    // longest context, plus 2,048 bytes per new token of bookkeeping.
    static std::uint64_t passTransient(const DeepSeekV4Config& config, std::int64_t promptTokens,
                                       std::int64_t newTokens);

    // "the prompt of P tokens with a reply of N tokens needs X at this scale (resident at admission
    // …, generation state …, …) against the budget of B"
    std::string refusal(std::uint64_t budgetBytes) const;
    // The figures as one log line: "V4 stated memory plan: …, required …".
    std::string line() const;
};

}  // namespace corvane
