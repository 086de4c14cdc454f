// How often the DeepSeek V4 code forces array evaluation, per named site: the fixed list of sites,
// the optional run-wide counter (blocking and asynchronous counts per site, switched on by the
// environment) and the census value it snapshots to, with its pass difference and log line. Also
// the diagnostic switch set the runners pass to the model artifacts.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"

namespace corvane {

enum class DeepSeekV4EvalSite {
    layerBoundary,
    blockCache,
    compressedState,
    ffnResidual,
    hyperConnectionSplit,
    hyperConnectionHead,
    routingSelect,
    indexer,
    finitenessSweep,
    expertGather,
    weightMaterialisation,
    projection,
    outputHead,
    embedding,
    passBoundary,
};

inline constexpr std::size_t deepSeekV4EvalSiteCount = 15;

// Every site in declaration order.
const std::array<DeepSeekV4EvalSite, deepSeekV4EvalSiteCount>& allDeepSeekV4EvalSites();
std::string_view rawValue(DeepSeekV4EvalSite site);
std::optional<DeepSeekV4EvalSite> deepSeekV4EvalSite(std::string_view rawValue);
// The site's fixed position in the counter's arrays (not its declaration position).
std::size_t counterSlot(DeepSeekV4EvalSite site);

// A site name that is none of the fifteen.
class DeepSeekV4EvalSiteError : public std::runtime_error {
public:
    explicit DeepSeekV4EvalSiteError(std::string text);
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
};

void to_json(nlohmann::json& json, DeepSeekV4EvalSite site);
void from_json(const nlohmann::json& json, DeepSeekV4EvalSite& site);

// Evaluations per site of a run or of one pass. Both maps always hold all fifteen sites.
struct DeepSeekV4EvalCensus {
    using Counts = std::map<DeepSeekV4EvalSite, std::int64_t>;

    Counts counts;
    Counts asyncCounts;
    bool overflowed = false;

    DeepSeekV4EvalCensus();
    // Fills the sites missing from either map with 0.
    DeepSeekV4EvalCensus(Counts counts, Counts asyncCounts, bool overflowed);

    static Counts normalized(Counts counts);

    // The pass difference; absent when either side overflowed or a count fell.
    std::optional<DeepSeekV4EvalCensus> subtracting(const DeepSeekV4EvalCensus& earlier) const;
    std::string summaryLine() const;

    std::int64_t blockingCount(DeepSeekV4EvalSite site) const;
    std::int64_t asyncCount(DeepSeekV4EvalSite site) const;
    // Sums saturate at the largest signed 64-bit value.
    std::int64_t blockingTotal() const;
    std::int64_t asyncTotal() const;
    std::int64_t total() const;
    // Sites with a positive count, largest first, ties by site name.
    std::vector<std::pair<DeepSeekV4EvalSite, std::int64_t>> blockingEntries() const;
    std::vector<std::pair<DeepSeekV4EvalSite, std::int64_t>> asyncEntries() const;

    bool operator==(const DeepSeekV4EvalCensus&) const = default;
};

void to_json(nlohmann::json& json, const DeepSeekV4EvalCensus& census);
void to_json(nlohmann::ordered_json& json, const DeepSeekV4EvalCensus& census);
// Every key optional; an unknown site name throws DeepSeekV4EvalSiteError, a wrong type
// StrictReadError.
DeepSeekV4EvalCensus decodeDeepSeekV4EvalCensus(const StrictReader& reader);
void from_json(const nlohmann::json& json, DeepSeekV4EvalCensus& census);

// The run-wide counter. Callers check isEnabled() before recording; every operation is safe from
// any thread.
class DeepSeekV4EvalCensusCounter {
public:
    static constexpr std::string_view environmentKey = "CORVANE_V4_EVAL_CENSUS";

    explicit DeepSeekV4EvalCensusCounter(bool isEnabled);
    // Enabled exactly when the variable, trimmed of spaces and tabs and lower-cased, is "1",
    // "true" or "yes".
    explicit DeepSeekV4EvalCensusCounter(const std::map<std::string, std::string>& environment);
    // The process environment's answer, read once per process at first use.
    static bool processEnvironmentEnables();

    bool isEnabled() const noexcept { return isEnabled_; }
    // Counts one evaluation whatever isEnabled says; saturates and then flags the overflow.
    void record(DeepSeekV4EvalSite site, bool blocking);
    void recordEvaluation(DeepSeekV4EvalSite site);
    void recordAsyncEvaluation(DeepSeekV4EvalSite site);
    // Absent for a disabled counter.
    std::optional<DeepSeekV4EvalCensus> snapshot() const;

private:
    const bool isEnabled_;
    mutable std::mutex lock_;
    std::array<std::int64_t, deepSeekV4EvalSiteCount> counts_{};
    std::array<std::int64_t, deepSeekV4EvalSiteCount> asyncCounts_{};
    bool overflowed_ = false;
};

// Diagnostic switches the runners pass to the model artifacts.
struct DeepSeekV4Diagnostics {
    bool validateFiniteness = false;

    static DeepSeekV4Diagnostics standard() { return {}; }
    bool operator==(const DeepSeekV4Diagnostics&) const = default;
};

}  // namespace corvane
