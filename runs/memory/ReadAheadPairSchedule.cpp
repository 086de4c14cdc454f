/*
 * Works out whether two neighbouring layers and a reserve fit a byte budget together, and by how
 * much. One checked sum underlies the three answers a decision gives, and they differ only in how
 * they report overflow. The JSON form carries just the inputs, so the answers are computed afresh
 * after decoding.
 */
#include "runs/memory/ReadAheadPairSchedule.hpp"

#include <limits>
#include <optional>

#include "platform/json/StrictReader.hpp"
#include "runs/common/JSONCounts.hpp"
#include "runs/memory/ByteArithmetic.hpp"

namespace corvane::ReadAheadPairSchedule {

namespace {

// Absent on overflow at either addition. fits turns that into false, requiredBytes into the
// unsigned maximum and headroomBytes into the signed minimum.
std::optional<std::uint64_t> requiredSum(const Decision& d) {
    auto pair = bytes::checkedAdd(d.residentBytes, d.stagedBytes);
    if (!pair) return std::nullopt;
    return bytes::checkedAdd(*pair, d.reserveBytes);
}

}  // namespace

bool Decision::fits() const {
    const auto sum = requiredSum(*this);
    return sum && *sum <= budgetBytes;
}

// The saturated value cannot be told from a real sum of that size, so ask fits, not a comparison
// with this, whether a pair fits.
std::uint64_t Decision::requiredBytes() const { return requiredSum(*this).value_or(bytes::maxU64); }

// With a budget of 100, a required sum of 70 gives 30 and one of 130 gives -30.
std::int64_t Decision::headroomBytes() const {
    constexpr auto signedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto sum = requiredSum(*this);
    if (!sum) return std::numeric_limits<std::int64_t>::min();
    // The smaller value is taken from the larger in both branches, because an unsigned difference
    // would wrap instead of going negative.
    if (budgetBytes >= *sum) {
        const std::uint64_t spare = budgetBytes - *sum;
        return spare > signedMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(spare);
    }
    const std::uint64_t deficit = *sum - budgetBytes;
    // Past this test the deficit is at most the signed maximum, so the cast and the negation below
    // cannot overflow.
    if (deficit > signedMax) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(deficit);
}

std::vector<Decision> decisions(const std::vector<LayerBytes>& layers, std::uint64_t budgetBytes,
                                std::uint64_t reserveBytes) {
    std::vector<Decision> result;
    // Also guards the reserve call: for an empty list, size() - 1 would wrap to a huge count.
    if (layers.size() < 2) return result;
    result.reserve(layers.size() - 1);
    for (std::size_t i = 0; i + 1 < layers.size(); ++i) {
        // Layer i counts with its resident bytes and layer i + 1 with its stored bytes. This
        // constructor takes budget before reserve, the other one reserve before budget; both are
        // plain integers, so the compiler would not catch a swap.
        result.emplace_back(static_cast<std::int64_t>(i), layers[i], static_cast<std::int64_t>(i + 1), layers[i + 1],
                            budgetBytes, reserveBytes);
    }
    return result;
}

void to_json(nlohmann::json& json, const LayerBytes& value) {
    json = {{"storedBytes", value.storedBytes}, {"residentBytes", value.residentBytes}};
}

void from_json(const nlohmann::json& json, LayerBytes& value) {
    const StrictReader reader(json);
    value.storedBytes = jsoncount::uint64(reader, "storedBytes");
    value.residentBytes = jsoncount::uint64(reader, "residentBytes");
}

void to_json(nlohmann::json& json, const Decision& value) {
    json = {{"residentLayer", value.residentLayer}, {"stagedLayer", value.stagedLayer},
            {"residentBytes", value.residentBytes}, {"stagedBytes", value.stagedBytes},
            {"reserveBytes", value.reserveBytes},   {"budgetBytes", value.budgetBytes}};
}

Decision decodeDecision(const StrictReader& reader) {
    Decision value;
    value.residentLayer = jsoncount::int64(reader, "residentLayer");
    value.stagedLayer = jsoncount::int64(reader, "stagedLayer");
    value.residentBytes = jsoncount::uint64(reader, "residentBytes");
    value.stagedBytes = jsoncount::uint64(reader, "stagedBytes");
    value.reserveBytes = jsoncount::uint64(reader, "reserveBytes");
    value.budgetBytes = jsoncount::uint64(reader, "budgetBytes");
    return value;
}

void from_json(const nlohmann::json& json, Decision& value) { value = decodeDecision(StrictReader(json)); }

}  // namespace corvane::ReadAheadPairSchedule
