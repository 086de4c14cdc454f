// The scenario that measures one token of the Kimi K3 flagship streamed from a published
// layer-stream artifact: it translates the artifact into a working folder, opens the dense weight
// source and the paged routed-expert backend within a declared budget, prefills a prompt of token
// ids, takes at most one decode step, writes the prefill logits ("k3-logits-<stamp>.bin") with
// their SHA-256, compares them with the library's reference logits when there are any, and returns
// the "k3-decode.json" report. The built-in flagship value holds the K3 defaults and cannot run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "model-config/k3/TinyK3Config.hpp"
#include "runs/contract/RunnerCapabilities.hpp"
#include "runs/memory/PinPlan.hpp"
#include "scenarios/harness/HarnessScenario.hpp"
#include "scenarios/reference/MacReferenceLogits.hpp"

namespace corvane {

struct K3DecodeSettings {
    std::function<std::filesystem::path()> resolveArtifact;
    std::function<void()> accessBracket;  // called once when a run ends, after resolveArtifact returned
    std::vector<std::int64_t> promptTokenIds;
    std::int64_t decodeSteps = 0;  // positive: one decode step after the prefill
    std::uint64_t declaredBudgetBytes = 0;
    ExpertFetchGranularity granularity = ExpertFetchGranularity::perExpert;
    std::int64_t readAhead = 2;
    bool prefetchExpertReads = true;
    std::int64_t expertsPerDispatch = 1;  // below 1 runs as 1
    std::int64_t queueDepth = 3;
    std::int64_t mlxCacheLimitBytes = 67108864;
    std::int64_t logitChunkRows = 8192;
    std::int64_t deterministicReadAhead = 1;
    std::uint64_t readAheadReserveBytes = 500000000;
    std::optional<PinPlan> pinPlan;
    std::optional<std::filesystem::path> translationDirectory;  // absent: "k3-translated" in the working folder
};

// Where a run takes its configuration and reference logits from; tests inject their own.
struct K3DecodeServices {
    std::function<TinyK3Config()> loadConfig;
    MacReferenceLogits::Lookup reference;
    static K3DecodeServices standard();
};

class K3DecodeScenario final : public HarnessScenario {
public:
    explicit K3DecodeScenario(K3DecodeSettings settings, K3DecodeServices services = K3DecodeServices::standard())
        : settings_(std::move(settings)), services_(std::move(services)) {}

    // The K3 defaults: prompt 8448, 1997, 1924, no decode step, 5,800,000,000 bytes declared,
    // per-expert reads; its artifact resolver refuses ("defaults only").
    static const K3DecodeScenario& flagship();

    std::string id() const override { return "k3-decode"; }
    std::string title() const override { return "K3 flagship token from external NVMe"; }
    std::string summary() const override;
    ScenarioResult run(const ScenarioContext& context) override;

    const K3DecodeSettings& settings() const { return settings_; }

private:
    K3DecodeSettings settings_;
    K3DecodeServices services_;
};

// The "layerNN-manifest.json" files left in `folder` by an earlier translation, removed so that a
// translation of fewer layers leaves none behind. Only regular files and links of that name go.
void removeStaleLayerManifests(const std::filesystem::path& folder);

}  // namespace corvane
