// Where the time of one prefill or decode pass went: named terms inside the pass (added up) or
// beside it (overlapping work, never added), the unattributed remainder, ranking for display,
// merging of several passes, and the vocabulary of term names with display names and help texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"

namespace corvane {

enum class RunPassKind { prefill, decode };

struct RunPhaseTerm {
    std::string name;
    double seconds = 0;
    std::optional<std::int64_t> count;
    bool isInsidePass = true;
    bool operator==(const RunPhaseTerm&) const = default;
};

struct RunPhaseSummary {
    RunPassKind passKind = RunPassKind::decode;
    std::optional<std::int64_t> passIndex;
    std::int64_t passCount = 1;
    double passSeconds = 0;
    std::vector<RunPhaseTerm> terms;

    RunPhaseSummary() = default;
    // Stores max(0, passCount).
    RunPhaseSummary(RunPassKind passKind, std::optional<std::int64_t> passIndex, std::int64_t passCount,
                    double passSeconds, std::vector<RunPhaseTerm> terms);

    std::vector<RunPhaseTerm> insidePassTerms() const;
    std::vector<RunPhaseTerm> outsidePassTerms() const;
    double attributedSeconds() const;
    // Not clamped: negative when the inside terms exceed the pass.
    double unattributedSeconds() const { return passSeconds - attributedSeconds(); }
    bool isConsistent() const;
    std::optional<double> secondsPerPass() const;
    std::optional<double> termSeconds(std::string_view name) const;
    std::optional<double> fraction(double seconds) const;
    // Inside terms largest first (ties in term order), then "unattributed" when time is left.
    std::vector<RunPhaseTerm> rankedTerms() const;
    // One summary over several of one kind; none for an empty or mixed list.
    static std::optional<RunPhaseSummary> merged(const std::vector<RunPhaseSummary>& summaries);

    bool operator==(const RunPhaseSummary&) const = default;
};

namespace RunPhaseTermName {

inline constexpr std::string_view unattributed = "unattributed";
inline constexpr std::string_view deterministicRead = "deterministicRead";
inline constexpr std::string_view stagerWait = "stagerWait";
inline constexpr std::string_view stagedRead = "stagedRead";
inline constexpr std::string_view expertIOWait = "expertIOWait";
inline constexpr std::string_view expertGatherCompute = "expertGatherCompute";
inline constexpr std::string_view expertOther = "expertOther";
inline constexpr std::string_view attentionBarrier = "attentionBarrier";
inline constexpr std::string_view layerTotal = "layerTotal";
inline constexpr std::string_view codedDecode = "codedDecode";
inline constexpr std::string_view tileDigest = "tileDigest";
inline constexpr std::string_view outputHeadRead = "outputHeadRead";
inline constexpr std::string_view outputHeadCompute = "outputHeadCompute";
inline constexpr std::string_view expertBackendLifecycle = "expertBackendLifecycle";
inline constexpr std::string_view layerArtifactSetup = "layerArtifactSetup";
inline constexpr std::string_view tileAdoption = "tileAdoption";
inline constexpr std::string_view activationScaleSync = "activationScaleSync";
inline constexpr std::string_view finitenessSweep = "finitenessSweep";
inline constexpr std::string_view routingSelect = "routingSelect";
inline constexpr std::string_view sparseAttention = "sparseAttention";
inline constexpr std::string_view lightningIndexer = "lightningIndexer";
inline constexpr std::string_view gpuWait = "gpuWait";
inline constexpr std::string_view gpuSubmit = "gpuSubmit";
inline constexpr std::string_view engramPageRead = "engramPageRead";
inline constexpr std::string_view reclaim = "reclaim";

// The table's display name, or the camel-case name split into words, first letter capitalised.
std::string displayName(std::string_view name);
std::optional<std::string> explanation(std::string_view name);

}  // namespace RunPhaseTermName

void to_json(nlohmann::json& json, RunPassKind kind);
void to_json(nlohmann::json& json, const RunPhaseTerm& term);
void to_json(nlohmann::json& json, const RunPhaseSummary& summary);
RunPhaseTerm decodeRunPhaseTerm(const StrictReader& reader);
RunPhaseSummary decodeRunPhaseSummary(const StrictReader& reader);
void from_json(const nlohmann::json& json, RunPhaseSummary& summary);

}  // namespace corvane
