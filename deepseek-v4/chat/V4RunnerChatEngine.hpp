// The chat engine over the DeepSeek V4 decode runner (chat/runner-engine/DecodeRunnerChatEngine.hpp):
// a published V4 artifact, verified by the chat as it stands (its rooted runtime authority), run on
// one runner for every turn with the budget the user states and the chat's own limits: at the dial
// scale above its threshold (as the application runs it, so the same budget pins the same tier), at
// the stated scale at or below it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/DocumentPrice.hpp"
#include "chat/RunnerChatOptions.hpp"
#include "chat/runner-engine/DeepSeekRunnerChatEngine.hpp"
#include "deepseek-v4/runner/DeepSeekV4DecodeRunner.hpp"
#include "deepseek-v4/runner/DeepSeekV4MemoryDialInputs.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

struct V4RunnerChatEngineOptions : RunnerChatOptions {
    V4RunnerChatEngineOptions() : RunnerChatOptions(DeepSeekV4KnobDefaults::queueDepth) {}
    // The vocabulary size the artifact's configuration states.
    std::int64_t vocabularySize = 0;
};

class V4RunnerChatEngine final
    : public DeepSeekRunnerChatEngine<V4RunnerChatEngineOptions, DeepSeekV4DecodeRunnerOptions> {
public:
    // Asks the runner to validate a one-id request, so that a budget below the minimum, a knob out
    // of range, or an authority that does not bind the artifact is refused here with the runner's
    // error. `options.uncachedReads` overrides the runner options' own.
    explicit V4RunnerChatEngine(V4RunnerChatEngineOptions options, DeepSeekV4DecodeRunnerOptions runnerOptions = {});

    std::string label() const override;
    std::int64_t vocabularySize() const override { return options_.vocabularySize; }

    // The scale the options' budget runs at, and its name ("dial scale" or "stated scale").
    static DeepSeekV4RunnerScale scaleOf(const V4RunnerChatEngineOptions& options);
    static std::string scaleText(const V4RunnerChatEngineOptions& options);
    // The chat's runner: the V4 decode runner at the scale of the options' budget and reply limit,
    // with their read path and logits observer. The application's window runs a local V4 copy on
    // the same runner.
    static std::unique_ptr<DeepSeekV4DecodeRunner> makeRunner(const V4RunnerChatEngineOptions& options,
                                                              DeepSeekV4DecodeRunnerOptions runnerOptions = {});

    // Throws the runner's own refusal when a turn of `promptTokens` ids and a reply of up to
    // `maximumNewTokens` does not fit the options' budget, priced as the runner prices it at the
    // options' scale (the knobs it would take, the read arena, the memory dial's pinned tier, and at
    // the stated scale what the process holds now; at the dial scale the bounded product plan) from
    // the artifact's documents alone.
    // What the process holds at the runner's admission is what it holds now and what the
    // verification and the admission add to it (their code, the verified evidence, the opened
    // workload), bounded by admissionGrowthBytes; so a turn the runner would refuse is refused here
    // before the verification reads a weight byte, and the runner prices the turn again on the
    // verified documents. Returns the admitted price; none when the documents give none (the runner
    // then refuses the artifact in its own words).
    static constexpr std::uint64_t admissionGrowthBytes = 4ull << 20;
    static std::optional<DocumentPrice> refuseByPrice(const V4RunnerChatEngineOptions& options,
                                                      const DeepSeekV4MemoryDialInputs::DocumentFigures& figures,
                                                      std::int64_t promptTokens, std::int64_t maximumNewTokens);

    // The least budget the runner made from `options` admits a turn of `promptTokens` ids and a
    // reply of up to `maximumNewTokens` at, while the process is priced as holding `residentBytes`:
    // the least B at or above the scale's minimum where the run's price with B stated (its knobs,
    // cache limit and pinned tier all follow B) is at most B. The price rises with the budget by a
    // tenth at most, so every budget above it is admitted too. Prices at the options' own scale,
    // whatever B is. Throws the price's errors; RunError artifactNotReady when no budget below
    // 2^64 holds the turn or the documents give no read arena.
    static std::uint64_t leastAdmittedBudget(const V4RunnerChatEngineOptions& options,
                                             const DeepSeekV4MemoryDialInputs::DocumentFigures& figures,
                                             std::int64_t promptTokens, std::int64_t maximumNewTokens,
                                             std::uint64_t residentBytes);

private:
    std::unique_ptr<RunnerFacade> makeRunner(const std::vector<std::int64_t>*) override {
        return makeRunner(options_, runnerOptions_);
    }
};

}  // namespace corvane
