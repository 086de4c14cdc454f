// The reference logits a K3 run is compared with ("mac-reference-logits.bin": little-endian
// float32 values, nothing else), proved by their SHA-256, and the comparison of a run's logits with
// them: the largest difference relative to the largest reference magnitude against a tolerance that
// grows with the square root of the dot products' length, bit-identity, and both greedy ids and
// top-1/top-2 gaps. The reference's greedy id and gap are computed from the loaded vector.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::MacReferenceLogits {

inline constexpr const char* resourceName = "mac-reference-logits.bin";

// The resource's bytes and the digest they must have, as the library carries them.
struct Resource {
    std::string bytes;
    std::string expectedSHA256;  // 64 lowercase hex digits
};
using Lookup = std::function<std::optional<Resource>()>;

// The library's own reference: this build carries none, so the lookup finds nothing.
Lookup bundled();

struct Reference {
    std::vector<float> logits;
    std::string sha256;
    std::int64_t greedyTokenId = 0;  // the largest logit, the lowest index on ties
    double top1Top2Gap = 0;          // largest minus second largest, in float32, widened
};

struct Comparison {
    double relative = 0;
    double tolerance = 0;
    double margin = 0;  // tolerance / relative; +infinity when relative is 0
    bool withinTolerance = false;
    double maxAbsoluteDifference = 0;
    double maxReferenceMagnitude = 0;
    bool bitIdentical = false;
    std::int64_t differingElements = 0;
    std::int64_t elements = 0;
    std::string referenceSHA256;
    std::int64_t referenceGreedyTokenId = 0;
    std::int64_t deviceGreedyTokenId = 0;
    bool greedyTokensAgree = false;
    double referenceTop1Top2Gap = 0;
    double deviceTop1Top2Gap = 0;
    bool operator==(const Comparison&) const = default;
};

// max(4 * sqrt(L) * 2^-23, 1e-5).
double tolerance(std::int64_t reductionLength);

// The reference's greedy id (lowest index among equal largest values; NaN never wins) and its
// top-1/top-2 gap (0 with fewer than two values).
std::pair<std::int64_t, double> greedyAndGap(const std::vector<float>& logits);

// Throws ScenarioError failed: missing resource, a digest that is not the expected one (checked
// before the size), a size that is not a multiple of 4.
Reference load(const Lookup& lookup = bundled());

// Throws ScenarioError failed for differing counts, a reduction length below 1, a non-finite device
// gap, a non-finite reference or device value (reference first) and an all-zero reference.
Comparison compare(const std::vector<float>& device, const Reference& reference, std::int64_t deviceGreedyTokenId,
                   std::int64_t reductionLength, double deviceTop1Top2Gap);

void to_json(nlohmann::json& json, const Comparison& comparison);

}  // namespace corvane::MacReferenceLogits
