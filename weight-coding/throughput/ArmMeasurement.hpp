// The arrangements of decode threads a sample is measured on (the arms) and the record of one
// arm's run: totals, rate, mean and smallest decode times, processor share, each worker's
// class and chunks, and how many chunks failed to decode.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "weight-coding/throughput/DecodePlane.hpp"

namespace corvane::CodedDecodeThroughput {

// pool: the decode pool reading one shared sample; poolPrivateInput: the same pool with a copy
// of the sample per worker; threads: dedicated threads of ours; cThreads: plain platform
// threads run by the measuring shim.
enum class Arm { pool, poolPrivateInput, threads, cThreads };

inline constexpr std::array<Arm, 4> allArms{Arm::pool, Arm::poolPrivateInput, Arm::threads, Arm::cThreads};

// "pool", "pool-private-input", "threads", "c-pthreads".
std::string_view rawValue(Arm arm);
std::optional<Arm> armNamed(std::string_view text);

struct ArmMeasurement {
    Arm arm = Arm::pool;
    Plane plane = Plane::bf16HighPlane;
    std::int64_t workers = 0;
    std::int64_t chunksDecoded = 0;
    std::uint64_t decodedBytes = 0;
    double wallSeconds = 0;
    double decodedGBPerSecond = 0;
    double meanEntropyDecodeUs = 0;
    double minEntropyDecodeUs = 0;
    double meanCopyOutUs = 0;
    double cpuToWall = 0;
    std::vector<std::string> qualityOfService;
    std::vector<std::int64_t> chunksPerWorker;
    std::int64_t failures = 0;

    bool operator==(const ArmMeasurement&) const = default;
};

void to_json(nlohmann::json& json, Arm arm);
// Throws std::invalid_argument for a text that names no arm.
void from_json(const nlohmann::json& json, Arm& arm);
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ArmMeasurement, arm, plane, workers, chunksDecoded, decodedBytes, wallSeconds,
                                   decodedGBPerSecond, meanEntropyDecodeUs, minEntropyDecodeUs, meanCopyOutUs,
                                   cpuToWall, qualityOfService, chunksPerWorker, failures)

}  // namespace corvane::CodedDecodeThroughput
