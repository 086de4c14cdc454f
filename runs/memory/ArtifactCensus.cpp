/*
 * Holds a byte census that is checked once, in the constructor, and has no setters, so the derived
 * figures can rely on those checks. The built-in flagship table, the JSON decoder and the copy
 * without a globals bundle all pass through that same constructor. Per-token totals are worked out
 * on demand from the stored fields. The digest at the end turns the two layer tables into a fixed
 * byte sequence and hashes it, which makes the result depend on the tables alone.
 */
#include "runs/memory/ArtifactCensus.hpp"

#include <limits>
#include <optional>
#include <utility>

#include <openssl/sha.h>

#include "platform/json/StrictReader.hpp"
#include "runs/common/JSONCounts.hpp"
#include "runs/memory/ByteArithmetic.hpp"
#include "runs/memory/MemoryDialError.hpp"

namespace corvane {

namespace {

// An overflow gives an absent result instead of a wrapped sum. An empty list gives `start`.
std::optional<std::uint64_t> checkedLayerSum(const std::vector<std::uint64_t>& values, std::uint64_t start) {
    std::uint64_t sum = start;
    for (const auto value : values) {
        const auto next = bytes::checkedAdd(sum, value);
        if (!next) return std::nullopt;
        sum = *next;
    }
    return sum;
}

// Shared by the constructor and the unattributed figure, so the amount checked and the amount
// later subtracted are the same sum.
std::optional<std::uint64_t> deterministicCensusBytes(const std::vector<std::uint64_t>& stored,
                                                      std::uint64_t globalsRead) {
    const auto layers = checkedLayerSum(stored, 0);
    if (!layers) return std::nullopt;
    return bytes::checkedAdd(*layers, globalsRead);
}

}  // namespace

// The order of the checks matters: equal table lengths come before the indexed comparison, and the
// sign checks come before the casts to unsigned. The first failure throws, so no object exists
// with a broken rule.
ArtifactCensus::ArtifactCensus(std::vector<std::uint64_t> layerStoredBytes,
                               std::vector<std::uint64_t> layerResidentBytes, std::uint64_t globalsStoredBytes,
                               std::uint64_t globalsBytesReadPerToken, std::uint64_t expertStrideBytes,
                               std::int64_t expertsPerLayer, std::int64_t routedExpertsPerToken,
                               std::int64_t moeLayerCount, std::uint64_t measuredDeterministicBytesPerToken)
    : layerStoredBytes_(std::move(layerStoredBytes)),
      layerResidentBytes_(std::move(layerResidentBytes)),
      globalsStoredBytes_(globalsStoredBytes),
      globalsBytesReadPerToken_(globalsBytesReadPerToken),
      expertStrideBytes_(expertStrideBytes),
      expertsPerLayer_(expertsPerLayer),
      routedExpertsPerToken_(routedExpertsPerToken),
      moeLayerCount_(moeLayerCount),
      measuredDeterministicBytesPerToken_(measuredDeterministicBytesPerToken) {
    using E = MemoryDialError;
    if (layerStoredBytes_.empty()) throw E(E::LayerTableEmpty{});
    if (layerStoredBytes_.size() != layerResidentBytes_.size()) {
        throw E(E::LayerTableRagged{static_cast<std::int64_t>(layerStoredBytes_.size()),
                                    static_cast<std::int64_t>(layerResidentBytes_.size())});
    }
    // Equal sizes pass; only a layer that would take fewer bytes in memory than it has stored is
    // refused, with its index.
    for (std::size_t i = 0; i < layerStoredBytes_.size(); ++i) {
        if (layerResidentBytes_[i] < layerStoredBytes_[i]) {
            throw E(E::ResidentSmallerThanStored{static_cast<std::int64_t>(i), layerStoredBytes_[i],
                                                 layerResidentBytes_[i]});
        }
    }
    if (expertsPerLayer_ < 0 || routedExpertsPerToken_ < 0 || moeLayerCount_ < 0 ||
        routedExpertsPerToken_ > expertsPerLayer_) {
        throw E(E::InvalidExpertGeometry{expertsPerLayer_, routedExpertsPerToken_, moeLayerCount_});
    }
    const auto census = deterministicCensusBytes(layerStoredBytes_, globalsBytesReadPerToken_);
    if (!census) throwUnrepresentable("deterministic census bytes per token");
    // The measured total may exceed the census, and the rest is then reported as unattributed, but
    // it may not fall below it. A census of 1000 against 900 measured is refused with a difference
    // of -100.
    if (*census > measuredDeterministicBytesPerToken_) {
        const std::uint64_t magnitude = *census - measuredDeterministicBytesPerToken_;
        // Measured minus census is negative here; a magnitude beyond the signed range reads as the minimum.
        const std::int64_t difference = magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                            ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
        throw E(E::CensusDisagreesWithMeasuredTotal{*census, measuredDeterministicBytesPerToken_, difference});
    }
    // Both casts keep their values because negatives were refused above. Once the two products and
    // the final sum have passed, the saturating accessors below return exact figures for this
    // census.
    const auto perLayer = bytes::checkedMul(static_cast<std::uint64_t>(routedExpertsPerToken_), expertStrideBytes_);
    const auto routed =
        perLayer ? bytes::checkedMul(*perLayer, static_cast<std::uint64_t>(moeLayerCount_)) : std::nullopt;
    if (!routed) throwUnrepresentable("routed expert bytes per token");
    if (!bytes::checkedAdd(*routed, measuredDeterministicBytesPerToken_)) {
        throwUnrepresentable("total measured bytes per token");
    }
}

// Layer 0 has its own size; layer 92 and the 23 layers 3, 7, ... 91 share the smaller one, and the
// other 68 keep the fill value. These add up to 108817924096, and with 2342806528 of globals reads
// to 111160730624, exactly the measured total passed below. Raising any layer size alone would
// make the constructor throw.
ArtifactCensus ArtifactCensus::k3Flagship() {
    constexpr std::size_t layers = 93;
    std::vector<std::uint64_t> stored(layers, 1267810304);
    stored[0] = 2341257216;
    stored[92] = 844398592;
    for (std::size_t i = 3; i <= 91; i += 4) stored[i] = 844398592;
    std::vector<std::uint64_t> resident(layers);
    for (std::size_t i = 0; i < layers; ++i) resident[i] = bytes::saturatingMul(stored[i], 2);
    return ArtifactCensus(std::move(stored), std::move(resident), 4697669632, 2342806528, 17547264, 896, 16, 92,
                          111160730624);
}

// For the flagship, 16 x 17547264 x 92 gives 25829572608. An overflow in the first product returns
// the maximum at once, before the layer count is looked at.
std::uint64_t ArtifactCensus::routedExpertBytesPerToken() const {
    const auto perLayer = bytes::checkedMul(bytes::nonNegative(routedExpertsPerToken_), expertStrideBytes_);
    if (!perLayer) return bytes::maxU64;
    return bytes::saturatingMul(*perLayer, bytes::nonNegative(moeLayerCount_));
}

std::uint64_t ArtifactCensus::unattributedDeterministicBytesPerToken() const {
    const auto census = deterministicCensusBytes(layerStoredBytes_, globalsBytesReadPerToken_);
    // Returning 0 when measured is not above the census also keeps the unsigned subtraction from
    // wrapping.
    if (!census || measuredDeterministicBytesPerToken_ <= *census) return 0;
    return measuredDeterministicBytesPerToken_ - *census;
}

std::int64_t ArtifactCensus::unattributedDeterministicBytesPerTokenSigned() const {
    const std::uint64_t value = unattributedDeterministicBytesPerToken();
    constexpr auto signedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Capped before the cast, because a larger value would turn negative as a signed number.
    return static_cast<std::int64_t>(value > signedMax ? signedMax : value);
}

std::uint64_t ArtifactCensus::totalMeasuredBytesPerToken() const {
    return bytes::saturatingAdd(measuredDeterministicBytesPerToken_, routedExpertBytesPerToken());
}

ArtifactCensus ArtifactCensus::withoutGlobalsBundle() const {
    // Runs the constructor's checks again. They pass for any existing census, since none of them
    // looks at the stored globals bytes.
    return ArtifactCensus(layerStoredBytes_, layerResidentBytes_, 0, globalsBytesReadPerToken_, expertStrideBytes_,
                          expertsPerLayer_, routedExpertsPerToken_, moeLayerCount_,
                          measuredDeterministicBytesPerToken_);
}

std::string ArtifactCensus::layerTableSHA256() const {
    return MemoryDialPlanner::layerCensusDigest(layerStoredBytes_, layerResidentBytes_);
}

void to_json(nlohmann::json& json, const ArtifactCensus& census) {
    // Writes the stored fields only; derived totals are left out because they can be recomputed.
    // The keys must match those in decodeArtifactCensus.
    json = {{"layerStoredBytes", census.layerStoredBytes()},
            {"layerResidentBytes", census.layerResidentBytes()},
            {"globalsStoredBytes", census.globalsStoredBytes()},
            {"globalsBytesReadPerToken", census.globalsBytesReadPerToken()},
            {"expertStrideBytes", census.expertStrideBytes()},
            {"expertsPerLayer", census.expertsPerLayer()},
            {"routedExpertsPerToken", census.routedExpertsPerToken()},
            {"moeLayerCount", census.moeLayerCount()},
            {"measuredDeterministicBytesPerToken", census.measuredDeterministicBytesPerToken()}};
}

ArtifactCensus decodeArtifactCensus(const nlohmann::json& json) {
    const StrictReader reader(json);
    const auto table = [&](std::string_view key) {
        std::vector<std::uint64_t> values;
        for (const auto& element : reader.member(key).elements()) values.push_back(jsoncount::uint64(element));
        return values;
    };
    // The tables are read in separate statements, stored first, so their errors come in a fixed
    // order. The scalar keys are read as call arguments, whose order C++ leaves open, so with
    // several bad ones the first reported may differ.
    auto stored = table("layerStoredBytes");
    auto resident = table("layerResidentBytes");
    return ArtifactCensus(std::move(stored), std::move(resident), jsoncount::uint64(reader, "globalsStoredBytes"),
                          jsoncount::uint64(reader, "globalsBytesReadPerToken"),
                          jsoncount::uint64(reader, "expertStrideBytes"), jsoncount::int64(reader, "expertsPerLayer"),
                          jsoncount::int64(reader, "routedExpertsPerToken"), jsoncount::int64(reader, "moeLayerCount"),
                          jsoncount::uint64(reader, "measuredDeterministicBytesPerToken"));
}

namespace MemoryDialPlanner {

namespace {

// Shifting instead of copying memory gives the same bytes on any host: 0x0102 becomes 02 01
// followed by six zero bytes.
void appendLittleEndian(std::vector<unsigned char>& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

}  // namespace

std::string layerCensusDigest(const std::vector<std::uint64_t>& storedBytes,
                              const std::vector<std::uint64_t>& residentBytes) {
    static constexpr char tag[] = "corvane.layer-census.v1";  // hashed with its terminating zero byte
    std::vector<unsigned char> input(tag, tag + sizeof(tag));
    // The 16 covers the two 8-byte counts.
    input.reserve(sizeof(tag) + 16 + 8 * (storedBytes.size() + residentBytes.size()));
    // The counts keep the split between the lists visible: stored {1, 2} with no resident entries
    // hashes differently from stored {1} with resident {2}. Changing the tag, the order or the
    // width would change the digest of every table, so earlier digests would no longer match.
    appendLittleEndian(input, storedBytes.size());
    for (const auto value : storedBytes) appendLittleEndian(input, value);
    appendLittleEndian(input, residentBytes.size());
    for (const auto value : residentBytes) appendLittleEndian(input, value);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(input.data(), input.size(), digest);
    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (const unsigned char byte : digest) {
        // High half first, and a leading zero is kept, so 0x0a gives "0a" and the text has two
        // digits for each byte.
        text += hexDigits[byte >> 4];
        text += hexDigits[byte & 0x0f];
    }
    return text;
}

}  // namespace MemoryDialPlanner

}  // namespace corvane
