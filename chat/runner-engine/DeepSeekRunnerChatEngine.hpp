// The chat engine over a DeepSeek family's decode runner (DecodeRunnerChatEngine), alike for every
// DeepSeek family: the published artifact and the limits the chat's options name
// (RunnerChatOptions) and the runner options its runners start from, its storage probe looked for
// when first asked (the stride is in a weight file's header), each turn's request to the family's
// model, and the label's common words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/ExpertContainerProbe.hpp"
#include "chat/runner-engine/DecodeRunnerChatEngine.hpp"

namespace corvane {

// `Options` is a RunnerChatOptions; `RunnerOptions` the family's decode runner options.
template <typename Options, typename RunnerOptions>
class DeepSeekRunnerChatEngine : public DecodeRunnerChatEngine {
public:
    std::optional<ChatStorageProbe> storageProbe() const override { return probe_.get(); }
    RunRequest request(const std::vector<std::int64_t>& promptIDs, std::int64_t maximumNewTokens) const override {
        return options_.request(model_, promptIDs, maximumNewTokens);
    }

protected:
    DeepSeekRunnerChatEngine(TurnRunner turnRunner, ModelID model, Options options, RunnerOptions runnerOptions)
        : DecodeRunnerChatEngine(turnRunner),
          options_(std::move(options)),
          runnerOptions_(std::move(runnerOptions)),
          model_(model),
          probe_(options_.artifactRoot, options_.queueDepth) {}

    // "DeepSeek <family> decode runner, <scale>, unit bundle at <root><reads>, queue depth <n>".
    std::string runnerLabel(const std::string& family, const std::string& scale) const {
        return "DeepSeek " + family + " decode runner, " + scale + ", unit bundle at " + options_.artifactRoot +
               options_.readsLabel() + ", queue depth " + std::to_string(options_.queueDepth);
    }

    Options options_;
    RunnerOptions runnerOptions_;

private:
    ModelID model_;
    ExpertContainerProbeOnce probe_;
};

}  // namespace corvane
