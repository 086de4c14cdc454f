#include "deepseek-v4/admission/AuxiliaryUnits.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>

#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "model-weights/units/UnitNumber.hpp"

namespace corvane {

namespace {

[[noreturn]] void refuse(std::string message) { throw DeepSeekV4Error(DeepSeekV4Error::Artifact{std::move(message)}); }

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : ", ") + items[i];
    return text;
}

// The DSpark index of an identifier: "mtp", at least two digits that fit a signed 64-bit integer,
// spelled exactly as mtpUnitName spells that index.
std::optional<std::int64_t> dsparkIndex(const std::string& id) {
    if (id.size() < 5) return std::nullopt;
    const auto n = unitNumber(id, "mtp");
    if (!n || mtpUnitName(*n) != id) return std::nullopt;
    return n;
}

// The names of the indices missing from the sorted, distinct `present` below its largest: at most
// `limit` of them, then ", … (N more)". Gaps are walked as ranges, so a huge index costs no more
// than the number of units.
std::string missingNames(const std::vector<std::int64_t>& present, std::int64_t limit) {
    std::vector<std::string> listed;
    std::uint64_t total = 0;
    std::int64_t expected = 0;
    for (const std::int64_t n : present) {
        for (std::int64_t m = expected; m < n && static_cast<std::int64_t>(listed.size()) < limit; ++m) {
            listed.push_back(mtpUnitName(m));
        }
        if (n > expected) total += static_cast<std::uint64_t>(n) - static_cast<std::uint64_t>(expected);
        if (n == std::numeric_limits<std::int64_t>::max()) break;
        expected = n + 1;
    }
    std::string text = joined(listed);
    if (const std::uint64_t more = total - listed.size(); more > 0) {
        text += ", \u2026 (" + std::to_string(more) + " more)";
    }
    return text;
}

}  // namespace

std::string mtpUnitName(std::int64_t n) {
    return std::string("mtp") + (n >= 0 && n <= 9 ? "0" : "") + std::to_string(n);
}

std::vector<DeepSeekV4ArtifactIndex::Unit> collectAuxiliaryUnits(const DeepSeekV4ArtifactIndex& index) {
    std::set<std::string> known{index.globalUnit.id};
    for (const auto& unit : index.mainLayerUnits) known.insert(unit.id);
    std::vector<DeepSeekV4ArtifactIndex::Unit> auxiliary;
    for (const auto& unit : index.units) {
        if (!known.contains(unit.id)) auxiliary.push_back(unit);
    }
    std::sort(auxiliary.begin(), auxiliary.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return auxiliary;
}

std::vector<DeepSeekV4ArtifactIndex::Unit> admitAuxiliaryUnits(const DeepSeekV4Config& config,
                                                               const DeepSeekV4ArtifactIndex& index) {
    std::vector<DeepSeekV4ArtifactIndex::Unit> auxiliary = collectAuxiliaryUnits(index);
    std::vector<std::string> unsupported;
    std::vector<std::int64_t> indices;
    for (const auto& unit : auxiliary) {
        if (const auto n = dsparkIndex(unit.id)) {
            indices.push_back(*n);
        } else {
            unsupported.push_back(unit.id);
        }
    }
    if (!unsupported.empty()) refuse("publication contains unsupported auxiliary units: " + joined(unsupported));
    // Identifiers are unique and spelled canonically, so the indices are distinct.
    std::sort(indices.begin(), indices.end());
    if (!indices.empty() && indices.back() != static_cast<std::int64_t>(indices.size()) - 1) {
        refuse("DSpark (mtp.*) publication units are not consecutive; missing: " +
               missingNames(indices, missingListLimit));
    }
    if (indices.empty() != (config.numberOfMTPPredictors <= 0)) {
        refuse("DSpark (mtp.*) publication presence disagrees with num_nextn_predict_layers");
    }
    return auxiliary;
}

}  // namespace corvane
