// The memory rules of a K3 run at a stated scale (the terminal chat, the decode benchmark), in the
// product budget's way: before any weight is read, a turn's working reserve (the generation state at
// its cached position count, plus what the prefill pass holds over the prompt) is added to the run's
// floor (what the process already holds, the widest resident layer twice for the read-ahead, the
// expert pool, the tensor cache, the logit chunk, any coded staging, and a runtime allowance) and
// compared with the budget; a turn that would pass it is refused with the longest reply that fits.
// Pure arithmetic on caller figures and the library pool's thread count; reads no file.
#pragma once

#include <cstdint>
#include <string>

#include "kimi-k3/forward/K3GenerationStateMemory.hpp"
#include "model-config/k3/TinyK3Config.hpp"

namespace corvane::K3StatedRunBudget {

// What the prefill pass holds beyond the generation state, measured with the kernel's high-water
// mark on the chat preset (hidden 256, 8 layers, 4 MLA heads, 32 experts, 2 per token) over prompts
// of 64 to 2,048 ids, each in a fresh process (tools/k3-prefill-memory): the activations of the
// whole prompt grew by 144 to 169 KiB per prompt id; the constant is the largest with a margin.
// The float32 scores of every MLA head over every pair of prompt positions are added beside it.
inline constexpr std::uint64_t prefillBytesPerPromptToken = 172'032;
inline constexpr std::uint64_t prefillBytesPerHeadPromptPositionPair = 4;
// Threads' stacks and the allocators' slack of one run beside the figures it states.
inline constexpr std::uint64_t runtimeAllowanceBytes = 8u << 20;

struct Floor {
    std::uint64_t residentBytes = 0;       // what the process held when the run began
    std::uint64_t widestLayerBytes = 0;    // the widest resident layer (held, and one more staged)
    std::uint64_t expertPoolBytes = 0;     // the routed-expert slots
    std::uint64_t cacheAndLogitBytes = 0;  // the tensor cache limit and the logit chunk
    std::uint64_t codingStagingBytes = 0;  // a coded container's staging and decode workers
    // The sum with the runtime allowance; saturates at 2^64 - 1.
    std::uint64_t totalBytes() const;
};

// The tensor cache limit (negative as 0) and one logit chunk of float32 rows over the hidden width,
// never more rows than the vocabulary has, as a stated-scale run holds them; saturates at 2^64 - 1.
std::uint64_t cacheAndLogitBytes(const TinyK3Config& config, std::int64_t cacheLimitBytes, std::int64_t logitChunkRows);

// What a prefill's routed steps keep of their grouped products' task blocks (running sums, decoded
// weights, scales) from product to product and layer to layer, so that the products reuse pages
// already faulted in: up to prefillTaskBlockBytesPerPromptToken a prompt id for each thread of the
// pool, at most prefillTaskBlockBytesPerThread a thread (a task's blocks grow with the prompt rows
// it reads, up to a task's share of them). Held for the prefill pass, given back before the first
// decode token; beside the measured prefill bytes, which held each product's blocks only while it
// ran.
inline constexpr std::uint64_t prefillTaskBlockBytesPerPromptToken = 32u << 10;
inline constexpr std::uint64_t prefillTaskBlockBytesPerThread = 3u << 20;
// The bytes kept over P prompt ids (0 for a single id: a decode keeps none) with `threads` threads.
std::uint64_t prefillTaskBlockBytes(std::int64_t promptTokens, std::uint64_t threads);
// The same with the library pool's threads.
std::uint64_t prefillTaskBlockBytes(std::int64_t promptTokens);

// What a prefill's routed steps keep of their products' prepared input rows from layer to layer, so
// that each layer's products prepare theirs in pages the layer before faulted in: the rows of the
// widest product a step makes (P x k rows of the expert inner width for w2, or P rows of the routed
// input width for w1 and w3), each row its width rounded up to whole 64-byte lines with
// preparedRowSpacingFloats between rows and an affine group sum for every
// preparedRowValuesPerGroupSum values, and one line to align the block. 0 for a single id (a decode
// keeps none). A block that needed more is given back after its layer.
inline constexpr std::uint64_t preparedRowSpacingFloats = 128;
inline constexpr std::uint64_t preparedRowValuesPerGroupSum = 16;
std::uint64_t prefillPreparedRowBytes(const TinyK3Config& config, std::int64_t promptTokens);

// The prefill's bytes over P prompt ids for this configuration's MLA head count, with the task
// blocks and the prepared rows its routed steps keep.
std::uint64_t prefillBytes(const TinyK3Config& config, std::int64_t promptTokens);

// The arena the one-token step places a decode layer half's intermediate buffers in (held from
// the first decode token to the end of the run, after the prefill's buffers are gone): a bound on
// what its liveness layout can need, from the widest values a half makes alive at once: up to
// eight float32 arrays of the KDA state's size (H x D x D) beside up to 32 rows of the widest row
// width (hidden, KDA H x D, routed latent, expert inner and dense widths, experts, MLA widths).
std::uint64_t stepArenaBytes(const TinyK3Config& config);

// The generation state at max(P + N - 1, 1) cached positions plus the larger of the prefill's bytes
// over P and the one-token step's arena. Throws TinyK3Error (configuration) for P or N below 1 or
// an overflow.
std::uint64_t workingReserve(const K3GenerationStateMemory& state, const TinyK3Config& config,
                             std::int64_t promptTokens, std::int64_t maximumNewTokens);

// The longest reply, up to `cap`, whose reserve plus `floorBytes` fits `budgetBytes`; 0 when none.
std::int64_t affordableNewTokens(std::uint64_t budgetBytes, std::uint64_t floorBytes,
                                 const K3GenerationStateMemory& state, const TinyK3Config& config,
                                 std::int64_t promptTokens, std::int64_t cap);

// "this prompt of N tokens needs X (x bytes) with a reply of R tokens (floor F + working reserve W)
// against the budget of B (b bytes); the budget allows at most M new tokens", or "...; no reply
// fits: shorten the conversation" when M is 0. With `floorIsPartial` (a floor known only in part)
// the figures read "needs at least X" and "floor of at least F".
std::string refusal(std::int64_t promptTokens, std::int64_t requestedNewTokens, std::uint64_t floorBytes,
                    std::uint64_t reserveBytes, std::uint64_t budgetBytes, std::int64_t affordable,
                    bool floorIsPartial = false);

}  // namespace corvane::K3StatedRunBudget
