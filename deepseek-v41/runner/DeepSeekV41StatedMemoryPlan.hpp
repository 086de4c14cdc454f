// The priced memory of a DeepSeek V4.1 run at a stated scale (the terminal chat, the benchmarks),
// before its first pass. The budget holds the whole process and the sentry judges the process's
// peak as it stands, so the price is what the process holds when the run is priced (its code and
// libraries included) and everything the run adds at the length it asks for: the generation
// state at full size, one block's state being replaced, the largest pass transient (a prefill pass
// over the first block or a later block, or one decode step over the longest context), the
// indexer's rows over that context, the widest dense block held while it runs with its read-ahead,
// the routed-expert pool and the live gather operands, the array library's buffer cache, the
// retained host buffers, the pinned tier, the read pipeline's arena and a runtime allowance. The prefill pass is the largest
// that keeps the price within the budget unless it is fixed. Pure arithmetic; every sum is checked
// and an overflow is refused naming the term.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "deepseek-v41/runner-session/DeepSeekV41SessionOptions.hpp"
#include "deepseek-v41/runner/DeepSeekV41ProductMemoryBudget.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"

namespace corvane {

struct DeepSeekV41StatedMemoryPlan {
    // Threads' stacks and the allocators' slack of one run beside the figures it states.
    static constexpr std::uint64_t runtimeAllowanceBytes = 8u << 20;
    // What a running process comes to hold beside the run's own terms once the model runs (its code
    // paged in on first use, the allocators' retained blocks), priced with the process's resident
    // size: on the chat preset a 3,481-id turn at its least budget held 2.4 MiB more than the plan's
    // other terms without this allowance and 0.2 MiB more with 8 MiB of it (part of what the turn
    // holds grows with the budget, as the knobs do).
    static constexpr std::uint64_t processAllowanceBytes = 16u << 20;

    // What the caller knows of the artifact and the run's reservations.
    struct Holdings {
        std::uint64_t residentBytes = 0;      // resident (with swap) when the run is priced
        std::uint64_t widestBlockBytes = 0;   // the widest unpinned dense block, read for its pass
        std::uint64_t readAheadBytes = 0;     // the dense read-ahead beside it
        std::uint64_t expertPoolBytes = 0;    // the routed-expert slots
        std::uint64_t liveGatherBytes = 0;    // routed operands live while a pass gathers them
        std::uint64_t cacheBytes = 0;         // the array library's buffer-cache limit
        std::uint64_t retainedHostBytes = 0;  // host buffers the artifact keeps
        std::uint64_t pinnedBytes = 0;        // dense weights and routed experts the memory dial pins
        std::uint64_t readArenaBytes = 0;     // the read pipeline's arena less its read-ahead term
        bool operator==(const Holdings&) const = default;
    };

    // The request's shape: the first block's ids (all of them when there is no session), the largest
    // later block, and whether the first block follows restored positions.
    struct Request {
        std::int64_t promptTokens = 0;
        std::int64_t newTokens = 0;
        std::int64_t firstBlockTokens = 0;
        std::int64_t laterBlockTokens = 0;
        bool operator==(const Request&) const = default;

        // The shape of a turn of `promptTokens` ids fed as `session` says: its first block (the
        // whole prompt without a first-turn count) and the largest later block it plans.
        static Request ofTurn(std::int64_t promptTokens, std::int64_t newTokens,
                              const DeepSeekV41SessionOptions& session);
    };

    Request request;
    Holdings holdings;
    std::int64_t prefillPassTokens = 0;
    std::uint64_t generationStateBytes = 0;
    std::uint64_t replacementBlockStateBytes = 0;
    std::uint64_t contextTransientBytes = 0;
    std::uint64_t passTransientBytes = 0;
    // The one-token step's arena (deepSeekV41StepArenaBytes), held from the first planned pass on.
    std::uint64_t stepArenaBytes = 0;
    // processAllowanceBytes where the plan holds the process's resident size, else 0.
    std::uint64_t processBytes = 0;
    std::uint64_t requiredBytes = 0;

    bool operator==(const DeepSeekV41StatedMemoryPlan&) const = default;

    // Prices the request in prefill passes of `passTokens` (at most the larger block). Throws
    // DeepSeekV41Error configuration when a term or the sum does not fit in 64 bits ("V4.1 <term>
    // makes the stated memory requirement exceed UInt64.max"), for fewer than one prompt or new
    // token or a pass of fewer than one id; the state and pass estimates' errors pass through.
    static DeepSeekV41StatedMemoryPlan price(const DeepSeekV41Config& config, const Request& request,
                                             std::int64_t passTokens, const Holdings& holdings,
                                             const DeepSeekV41ProductMemoryBudget::PassTransientTotal& passTransient);
    // The plan at the largest prefill pass whose price is within `budgetBytes` (`fixedPassTokens`:
    // that pass only); absent `budgetBytes` or when even one-id passes do not fit: the plan at the
    // smallest pass allowed, for its refusal.
    static DeepSeekV41StatedMemoryPlan choose(const DeepSeekV41Config& config, const Request& request,
                                              std::optional<std::int64_t> fixedPassTokens, std::uint64_t budgetBytes,
                                              const Holdings& holdings,
                                              const DeepSeekV41ProductMemoryBudget::PassTransientTotal& passTransient);

    bool fits(std::uint64_t budgetBytes) const { return requiredBytes <= budgetBytes; }
    // "the prompt of P tokens with a reply of N tokens needs X (… bytes) at this scale in prefill
    // passes of T ids (generation state …, …) against the budget of B (… bytes)"
    std::string refusal(std::uint64_t budgetBytes) const;
    // The figures as one log line: "V4.1 stated memory plan: …; required X (N bytes) for …".
    std::string line() const;
};

}  // namespace corvane
