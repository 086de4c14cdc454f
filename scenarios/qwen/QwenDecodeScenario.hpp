// The scenario that measures greedy decoding of a plain Qwen mixture-of-experts checkpoint on the
// compact model while its routed experts stream from expert containers through a bounded slot
// pool. Every prompt of every repetition runs on a fresh expert backend and model; each pass is
// recorded, each prompt run summarised, and the run returns "qwen-decode.json". The warm-up of the
// first prompt runs on a model and backend of its own, so the measured decode starts from empty
// caches and counters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qwen4/experts/QwenStreamedExpertBackend.hpp"
#include "scenarios/harness/HarnessScenario.hpp"
#include "scenarios/qwen/QwenDecodeRecords.hpp"

namespace corvane {

class QwenDecodeScenario final : public HarnessScenario {
public:
    struct Prompt {
        std::string name;
        std::string kind;
        std::string text;
        std::vector<std::int64_t> ids;
        std::optional<std::int64_t> expectedFirstToken;
    };

    struct Settings {
        std::function<std::filesystem::path()> resolveModel;
        std::function<std::filesystem::path()> resolveContainers;
        std::vector<Prompt> prompts;
        std::int64_t tokens = 0;
        std::int64_t repetitions = 1;  // below 1 counts as 1
        std::int64_t cacheBudgetExperts = 0;
        std::int64_t expertsPerDispatch = 1;  // below 1 runs as 1
        QwenStreamedExpertBackend::PrefetchScope prefetchScope = QwenStreamedExpertBackend::PrefetchScope::none;
        std::uint64_t declaredBudgetBytes = 0;
        bool captureMargins = false;
        std::function<void()> accessBracket;
    };

    explicit QwenDecodeScenario(Settings settings) : settings_(std::move(settings)) {}

    // en-count, zh-everest (100088), mix-return (488) and free-why-sky.
    static const std::vector<Prompt>& builtInPrompts();

    std::string id() const override { return "qwen-decode"; }
    std::string title() const override { return "Qwen3-30B streamed decode"; }
    std::string summary() const override;
    ScenarioResult run(const ScenarioContext& context) override;

    // The backend configuration of every prompt run.
    QwenStreamedExpertBackend::Configuration backendConfiguration() const;

private:
    Settings settings_;
};

}  // namespace corvane
