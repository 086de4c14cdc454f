// A prefill's figure beside its bound, as the decode benches print it: the prefill time over the
// larger of the disk-bound time (its bytes read at the storage anchor's rate) and the GEMM-bound
// time (its weight multiply-adds at OpenBLAS sgemm's rate at the bench's own shape, measured in
// the same run); the target is at most 1.3.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/core/ByteSize.hpp"
#include "tools/support/PositiveInteger.hpp"
#include "tools/support/SgemmAnchor.hpp"

namespace corvane::tools {

constexpr double prefillOverBoundTarget = 1.3;

// `count` ids in [first, end) in a spread order; by default ids of single bytes, which every
// bench vocabulary ranks.
inline std::vector<std::int64_t> spreadPromptIds(std::int64_t count, std::int64_t first = 0, std::int64_t end = 256) {
    const std::int64_t span = std::max<std::int64_t>(1, end - first);
    std::vector<std::int64_t> ids;
    ids.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, count)));
    for (std::int64_t i = 0; i < count; ++i) ids.push_back(first + (i * 37 + 11) % span);
    return ids;
}

// --prefill-ids: 0 (no prefill run) or a positive count. `refuse` must not return.
template <typename Refuse>
std::int64_t parsePrefillIds(const std::string& text, Refuse&& refuse) {
    return text == "0" ? 0 : parsePositive(text, "--prefill-ids", refuse);
}

// --prefill-budget: a byte size ("4GiB", "512MB", ...). `refuse` must not return.
template <typename Refuse>
std::uint64_t parsePrefillBudget(const std::string& text, Refuse&& refuse) {
    try {
        return ByteSize::parse(text);
    } catch (const std::exception& error) {
        refuse("--prefill-budget: " + std::string(error.what()));
    }
    return 0;
}

// The rows a prompt of `positions` ids sends to one routed expert on average (at least one): the
// sgemm anchor's m at a routed expert's shape.
inline std::int64_t rowsPerRoutedExpert(std::int64_t positions, std::int64_t expertsPerToken, std::int64_t experts) {
    return std::max<std::int64_t>(1, positions * expertsPerToken / std::max<std::int64_t>(1, experts));
}

inline nlohmann::ordered_json prefillBoundReport(std::int64_t promptTokens, double seconds, std::uint64_t bytesRead,
                                                 double storageBytesPerSecond, double multiplyAdds,
                                                 const SgemmRate& sgemm) {
    const double diskBound = storageBytesPerSecond > 0 ? static_cast<double>(bytesRead) / storageBytesPerSecond : 0.0;
    const double gemmBound = sgemm.multiplyAddsPerSecond > 0 ? multiplyAdds / sgemm.multiplyAddsPerSecond : 0.0;
    const double bound = std::max(diskBound, gemmBound);
    const double overBound = bound > 0 ? seconds / bound : 0.0;
    return {{"promptTokens", promptTokens},
            {"seconds", seconds},
            {"bytesRead", bytesRead},
            {"multiplyAdds", multiplyAdds},
            {"multiplyAddsPerSecond", seconds > 0 ? multiplyAdds / seconds : 0.0},
            {"sgemm",
             {{"shape", {sgemm.m, sgemm.n, sgemm.k}},
              {"multiplyAddsPerSecond", sgemm.multiplyAddsPerSecond},
              {"openBLASThreadsPerSecond", sgemm.openBLASThreadsPerSecond},
              {"poolBlocksPerSecond", sgemm.poolBlocksPerSecond}}},
            {"storageBytesPerSecond", storageBytesPerSecond},
            {"diskBoundSeconds", diskBound},
            {"gemmBoundSeconds", gemmBound},
            {"overBound", overBound},
            {"overBoundTarget", prefillOverBoundTarget},
            {"overBoundTargetMet", overBound > 0 && overBound <= prefillOverBoundTarget}};
}

}  // namespace corvane::tools
