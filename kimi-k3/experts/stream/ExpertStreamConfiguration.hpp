// The settings of the expert stream engine: how the expert pool caches (cache arm), how routed
// products are issued (gather program), the reader and pool sizes, what of the deterministic
// stream is read and computed, and the model shape the synthetic layer runs at.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kimi-k3/streams/FetchGranularity.hpp"

namespace corvane {

enum class CacheArm { none, lru, pinnedHotSet };
inline constexpr std::array<CacheArm, 3> allCacheArms{CacheArm::none, CacheArm::lru, CacheArm::pinnedHotSet};
// "no-cache", "lru", "pinned-hot-set".
std::string_view rawText(CacheArm arm);
std::optional<CacheArm> cacheArmFromText(std::string_view text);
void to_json(nlohmann::json& json, CacheArm arm);
void from_json(const nlohmann::json& json, CacheArm& arm);

enum class GatherProgram { perExpertPerBand, batched };
inline constexpr std::array<GatherProgram, 2> allGatherPrograms{GatherProgram::perExpertPerBand,
                                                                GatherProgram::batched};
// "per-expert", "batched".
std::string_view rawText(GatherProgram program);
std::optional<GatherProgram> gatherProgramFromText(std::string_view text);
void to_json(nlohmann::json& json, GatherProgram program);
void from_json(const nlohmann::json& json, GatherProgram& program);

struct ExpertStreamConfiguration {
    FetchGranularity granularity = FetchGranularity::perExpert;
    CacheArm cacheArm = CacheArm::none;
    std::int64_t cacheBudgetExperts = 0;  // whole experts, turned into expert pool slots
    std::int64_t queueDepth = 1;          // reader threads per opened file
    std::int64_t readAhead = 1;           // at least 1; also sizes both pools
    bool noCache = false;
    std::int64_t deterministicSlotCount = 2;  // at least readAhead + 1
    bool streamDeterministic = true;
    bool computeDeterministic = true;
    std::optional<double> slotAcquireTimeout;
    std::int64_t mlxCacheLimitBytes = 0;
    std::int64_t windowTokens = 0;  // below 1: a third of the run's tokens, at least 1
    std::uint64_t hiddenStateSeed = 0;
    GatherProgram gatherProgram = GatherProgram::perExpertPerBand;
    std::int64_t expertsPerDispatch = 1;  // batched program; stored as 1 below 2
    std::int64_t maxLiveReaders = 6;
    // The memory the run is allowed: when stated, the report's budgetRespected compares the
    // process's peak footprint plus the array library's peak with it.
    std::optional<std::int64_t> memoryBudgetBytes;

    // "per-tile/lru/64e/qd4/ra2/cached/per-expert", "/batched/x4" for the batched program.
    std::string label() const;

    friend bool operator==(const ExpertStreamConfiguration&, const ExpertStreamConfiguration&) = default;
};

struct ExpertStreamModelShape {
    std::int64_t hiddenSize = 0;
    std::int64_t latentSize = 0;
    std::int64_t expertsPerToken = 0;
    float situBeta = 1;
    std::optional<float> situLinearBeta;
    float rmsNormEps = 1e-6F;
    bool renormalize = true;
    float routedScalingFactor = 1;

    friend bool operator==(const ExpertStreamModelShape&, const ExpertStreamModelShape&) = default;
};

}  // namespace corvane
