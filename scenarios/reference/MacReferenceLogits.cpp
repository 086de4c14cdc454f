/*
 * Measures how far a run's logits lie from a stored float32 reference vector. load() fetches the
 * bytes through a Lookup, verifies their hash, decodes them and ranks the top two; compare() sets
 * device output against that Reference, and to_json() writes the outcome. Unusable input raises a
 * ScenarioError, while a difference beyond the tolerance is an ordinary result that the caller
 * reads from withinTolerance.
 */
#include "scenarios/reference/MacReferenceLogits.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "runners/harness/ScenarioError.hpp"
#include "storage/hashing/SHA256.hpp"

namespace corvane::MacReferenceLogits {

// The lookup returned here yields no resource, so load() called with it throws the
// missing-resource error.
Lookup bundled() {
    return [] { return std::optional<Resource>(); };
}

// The allowance grows with the square root of the reduction length, in units of float32 epsilon
// (2^-23), and never falls below 1e-5. The floor applies up to a length of 439; length 2048 gives
// about 2.16e-5. compare() rejects lengths below 1 before calling this.
double tolerance(std::int64_t reductionLength) {
    const double epsilon = 1.1920928955078125e-7;
    return std::max(4.0 * std::sqrt(static_cast<double>(reductionLength)) * epsilon, 1e-5);
}

// A single pass tracks the indexes of the two largest values, with -1 for none yet. Strict
// comparisons let the earlier index win a tie: {1, 3, 3} gives token 1 with gap 0.
std::pair<std::int64_t, double> greedyAndGap(const std::vector<float>& logits) {
    std::int64_t best = -1;
    std::int64_t second = -1;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        const float value = logits[i];
        // A NaN accepted as best would stay there, because every later comparison with it is
        // false.
        if (std::isnan(value)) continue;
        const auto index = static_cast<std::int64_t>(i);
        if (best < 0 || value > logits[static_cast<std::size_t>(best)]) {
            // The dethroned best becomes the runner-up: {5, 2, 7} ends with index 2 best, index 0
            // second and a gap of 2.
            second = best;
            best = index;
        } else if (second < 0 || value > logits[static_cast<std::size_t>(second)]) {
            second = index;
        }
    }
    // An empty or all-NaN vector yields token 0 with gap 0; a lone usable value also has gap 0.
    if (best < 0) return {0, 0};
    if (second < 0) return {best, 0};
    const float gap = logits[static_cast<std::size_t>(best)] - logits[static_cast<std::size_t>(second)];
    return {best, static_cast<double>(gap)};
}

Reference load(const Lookup& lookup) {
    // An empty Lookup is treated like one that finds nothing.
    const std::optional<Resource> resource = lookup ? lookup() : std::nullopt;
    if (!resource) throw ScenarioError::failed(std::string(resourceName) + " is missing from the app bundle");
    const auto digest = SHA256::digest(std::string_view(resource->bytes));
    const std::string computed = hexString(std::span<const std::uint8_t>(digest));
    // This is a plain text comparison, so the expected hash must use the same letter case as
    // hexString().
    if (computed != resource->expectedSHA256) {
        throw ScenarioError::failed("the bundled Mac reference hashes to " + computed + ", expected " +
                                    resource->expectedSHA256);
    }
    // Zero bytes pass this test and give an empty vector, which compare() rejects later, by size
    // or by zero magnitude.
    if (resource->bytes.size() % 4 != 0) {
        throw ScenarioError::failed("the Mac reference is " + std::to_string(resource->bytes.size()) +
                                    " B, not a float32 vector");
    }
    Reference reference;
    reference.sha256 = computed;
    reference.logits.resize(resource->bytes.size() / 4);
    for (std::size_t i = 0; i < reference.logits.size(); ++i) {
        std::uint32_t bits = 0;
        // Bytes are assembled lowest first, whatever the host's byte order: 00 00 80 3F becomes
        // 0x3F800000, which is 1.0. The cast to unsigned char stops bytes from 0x80 upward being
        // sign-extended over the higher bits.
        for (int b = 0; b < 4; ++b) {
            bits |= static_cast<std::uint32_t>(
                        static_cast<unsigned char>(resource->bytes[i * 4 + static_cast<std::size_t>(b)]))
                    << (8 * b);
        }
        reference.logits[i] = std::bit_cast<float>(bits);
    }
    const auto [greedy, gap] = greedyAndGap(reference.logits);
    reference.greedyTokenId = greedy;
    reference.top1Top2Gap = gap;
    return reference;
}

// The error is the largest absolute difference divided by the largest reference magnitude, not a
// ratio per element. A difference of 0.0004 against a magnitude of 20 gives 2e-5, which passes at
// length 2048 with a margin of about 1.08. The device token and gap are taken from the caller as
// given.
Comparison compare(const std::vector<float>& device, const Reference& reference, std::int64_t deviceGreedyTokenId,
                   std::int64_t reductionLength, double deviceTop1Top2Gap) {
    const std::vector<float>& r = reference.logits;
    if (r.size() != device.size()) {
        throw ScenarioError::failed("the Mac reference has " + std::to_string(r.size()) +
                                    " logits, this run produced " + std::to_string(device.size()));
    }
    if (reductionLength < 1) {
        throw ScenarioError::failed("the logits comparison reduction length must be positive, got " +
                                    std::to_string(reductionLength));
    }
    if (!std::isfinite(deviceTop1Top2Gap)) throw ScenarioError::failed("the device top-1/top-2 gap is not finite");
    // Both vectors must be finite before the maxima are taken, since std::max as called below
    // would silently skip a NaN difference.
    for (std::size_t i = 0; i < r.size(); ++i) {
        if (!std::isfinite(r[i])) {
            throw ScenarioError::failed("the Mac reference contains a non-finite logit at index " + std::to_string(i));
        }
    }
    for (std::size_t i = 0; i < device.size(); ++i) {
        if (!std::isfinite(device[i])) {
            throw ScenarioError::failed("the device output contains a non-finite logit at index " + std::to_string(i));
        }
    }
    std::int64_t differing = 0;
    double largestDifference = 0;
    double largestMagnitude = 0;
    for (std::size_t i = 0; i < r.size(); ++i) {
        // Comparing bits counts 0.0 against -0.0 as differing although their difference is zero,
        // so bitIdentical can be false while relative is 0.
        if (std::bit_cast<std::uint32_t>(device[i]) != std::bit_cast<std::uint32_t>(r[i])) ++differing;
        largestDifference =
            std::max(largestDifference, std::fabs(static_cast<double>(device[i]) - static_cast<double>(r[i])));
        largestMagnitude = std::max(largestMagnitude, std::fabs(static_cast<double>(r[i])));
    }
    if (!(largestMagnitude > 0)) {
        throw ScenarioError::failed(
            "the Mac reference has zero magnitude, so output-scale relative error is undefined");
    }
    Comparison comparison;
    comparison.relative = largestDifference / largestMagnitude;
    comparison.tolerance = tolerance(reductionLength);
    // An exact match has an infinite margin instead of a division by zero; a margin of 1 or more
    // means within tolerance.
    comparison.margin =
        comparison.relative > 0 ? comparison.tolerance / comparison.relative : std::numeric_limits<double>::infinity();
    comparison.withinTolerance = comparison.relative <= comparison.tolerance;
    comparison.maxAbsoluteDifference = largestDifference;
    comparison.maxReferenceMagnitude = largestMagnitude;
    comparison.bitIdentical = differing == 0;
    comparison.differingElements = differing;
    comparison.elements = static_cast<std::int64_t>(r.size());
    comparison.referenceSHA256 = reference.sha256;
    comparison.referenceGreedyTokenId = reference.greedyTokenId;
    comparison.deviceGreedyTokenId = deviceGreedyTokenId;
    comparison.greedyTokensAgree = deviceGreedyTokenId == reference.greedyTokenId;
    comparison.referenceTop1Top2Gap = reference.top1Top2Gap;
    comparison.deviceTop1Top2Gap = deviceTop1Top2Gap;
    return comparison;
}

void to_json(nlohmann::json& json, const Comparison& c) {
    // The JSON library prints non-finite numbers as null, so the infinite margin of an exact match
    // appears as null in the text.
    json = nlohmann::json{{"relative", c.relative},
                          {"tolerance", c.tolerance},
                          {"margin", c.margin},
                          {"withinTolerance", c.withinTolerance},
                          {"maxAbsoluteDifference", c.maxAbsoluteDifference},
                          {"maxReferenceMagnitude", c.maxReferenceMagnitude},
                          {"bitIdentical", c.bitIdentical},
                          {"differingElements", c.differingElements},
                          {"elements", c.elements},
                          {"referenceSHA256", c.referenceSHA256},
                          {"referenceGreedyTokenId", c.referenceGreedyTokenId},
                          {"deviceGreedyTokenId", c.deviceGreedyTokenId},
                          {"greedyTokensAgree", c.greedyTokensAgree},
                          {"referenceTop1Top2Gap", c.referenceTop1Top2Gap},
                          {"deviceTop1Top2Gap", c.deviceTop1Top2Gap}};
}

}  // namespace corvane::MacReferenceLogits
