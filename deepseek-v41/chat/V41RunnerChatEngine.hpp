// The chat engine over the DeepSeek V4.1 decode runner (chat/runner-engine/DecodeRunnerChatEngine.hpp):
// a published V4.1 artifact, verified by the chat as it stands (its rooted runtime authority), run
// at the stated scale with the budget the user states and the chat's own limits, each turn on a
// runner of its own. The conversation keeps one session-state file in a private folder
// (owner-only, locked while the chat lives, removed with the engine, and by the next chat when a
// killed one left it): every turn restores from it and writes it when the run lets go of its
// state, its first block is the conversation's first prompt and each later user turn is fed as one
// block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/DocumentPrice.hpp"
#include "chat/RunnerChatOptions.hpp"
#include "chat/runner-engine/DeepSeekRunnerChatEngine.hpp"
#include "deepseek-v41/chat/V41ChatDialogue.hpp"
#include "deepseek-v41/chat/V41SessionSave.hpp"
#include "deepseek-v41/engram/DeepSeekV41EngramConstants.hpp"
#include "deepseek-v41/runner/DeepSeekV41Admission.hpp"
#include "deepseek-v41/runner/DeepSeekV41DecodeRunner.hpp"
#include "deepseek-v41/runner/DeepSeekV41MemoryDialInputs.hpp"
#include "deepseek-v41/runner/DeepSeekV41Release.hpp"
#include "platform/files/LockedScratchFolder.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

struct V41RunnerChatEngineOptions : RunnerChatOptions {
    V41RunnerChatEngineOptions() : RunnerChatOptions(3) {}
    // The releases a run may serve and the Engram hash constants: the built-in ones, or a generated
    // artifact's own.
    std::vector<DeepSeekV41Release> knownReleases = DeepSeekV41Release::all();
    DeepSeekV41EngramConstants engramConstants = DeepSeekV41EngramConstants::published();
    // The folder in which the conversation's private session folder is made.
    std::filesystem::path sessionParent = std::filesystem::temp_directory_path();
};

class V41RunnerChatEngine final
    : public DeepSeekRunnerChatEngine<V41RunnerChatEngineOptions, DeepSeekV41DecodeRunnerOptions> {
public:
    // The session file's name inside the session folder.
    static constexpr const char* sessionFileName = "conversation.v41session";
    // The session folder's name before its UUID.
    static constexpr std::string_view sessionFolderPrefix = "v41-session-";

    // Asks the runner to validate a one-id request, so that a budget below the minimum, a knob out of
    // range, or an authority that does not bind the artifact is refused here with the runner's
    // error; then removes the session folders of `options.sessionParent` that chats now gone left
    // behind and makes this chat's locked private session folder ("v41-session-<UUID>", mode 0700)
    // there. `dialogue` gives each turn's session options and must outlive this.
    V41RunnerChatEngine(V41RunnerChatEngineOptions options, const V41ChatDialogue& dialogue,
                        DeepSeekV41DecodeRunnerOptions runnerOptions = {});
    // Removes the session folder and its file, once the last run's thread has ended.
    ~V41RunnerChatEngine() override;

    std::string label() const override;
    std::int64_t vocabularySize() const override { return dialogue_.model().configuration.vocabularySize; }

    const std::filesystem::path& sessionFile() const noexcept { return sessionFile_; }
    // The options the last turn was started with.
    const std::optional<DeepSeekV41SessionOptions>& lastSessionOptions() const noexcept { return lastSession_; }

    // Throws the runner's own refusal (promptNotSupported with the stated plan's words) when the
    // dialogue's next turn of `promptIDs` with a reply of up to `maximumNewTokens` does not fit the
    // options' budget even in one-id prefill passes, priced as the runner prices a turn at the
    // stated scale that follows no restored state, from the artifact's documents alone: the
    // configuration, the widest dense block with its read-ahead, the expert pool and the routed
    // operands at the manifests' expert slot, the knobs' cache limit and what the process holds
    // now. What only the opened artifact states (its retained host buffers, the pinned tier) stands
    // in admissionGrowthBytes, with what the verification and the admission add to what the process
    // holds (their code, the verified evidence, the opened workload); so a turn the runner would
    // refuse is refused here before the verification reads a weight byte, and the runner prices the
    // turn again on the verified artifact.
    static constexpr std::uint64_t admissionGrowthBytes = 5ull << 20;
    // Returns the admitted price.
    static DocumentPrice refuseByPrice(const V41RunnerChatEngineOptions& options, const V41ChatDialogue& dialogue,
                                       const DeepSeekV41MemoryDialInputs::ArtifactFigures& figures,
                                       const std::vector<std::int64_t>& promptIDs, std::int64_t maximumNewTokens);

    // The least budget the runner made from `options` admits a turn of `promptTokens` ids and a
    // reply of up to `maximumNewTokens` at, while the process is priced as holding `residentBytes`:
    // the least B at or above the scale's minimum that holds the run's reservation with B stated
    // (the read arena, the cache limit that follows B and the retained host buffers) and its stated
    // memory plan in passes of one id, the smallest the plan shrinks its passes to, whatever the
    // blocks the turn's session splits its prompt in. Priced from what the opened artifact holds with
    // nothing pinned (DeepSeekV41Admission::openedHoldings), as the runner prices it. Throws RunError
    // artifactNotReady when no budget below 2^64 holds the turn; the plan's errors pass through.
    static std::uint64_t leastAdmittedBudget(const V41RunnerChatEngineOptions& options,
                                             const DeepSeekV41Config& configuration,
                                             const DeepSeekV41Admission::OpenedHoldings& opened,
                                             std::int64_t promptTokens, std::int64_t maximumNewTokens,
                                             std::uint64_t residentBytes);
    // The knobs the runner made from `options` runs with at its least budget.
    static DeepSeekV41EffectiveKnobs effectiveKnobs(const V41RunnerChatEngineOptions& options,
                                                    std::uint64_t budgetBytes);

private:
    // A turn's runner carries its session options (the conversation so far plus the new prompt);
    // the check's runner has none.
    std::unique_ptr<RunnerFacade> makeRunner(const std::vector<std::int64_t>* promptIDs) override;

public:
    // The chat's runner for a turn of `session`: the V4.1 decode runner at the stated scale of the
    // options' minimum budget and reply limit, over a workload that requires the runtime authority,
    // with the options' releases, Engram constants, read path and logits observer. The
    // application's window runs a local V4.1 copy on the same runner.
    static std::unique_ptr<DeepSeekV41DecodeRunner> makeRunner(const V41RunnerChatEngineOptions& options,
                                                               DeepSeekV41DecodeRunnerOptions runnerOptions,
                                                               std::optional<DeepSeekV41SessionOptions> session);

private:
    const V41ChatDialogue& dialogue_;
    std::optional<LockedScratchFolder> sessionFolder_;
    std::filesystem::path sessionFile_;
    std::optional<DeepSeekV41SessionOptions> lastSession_;
};

}  // namespace corvane
