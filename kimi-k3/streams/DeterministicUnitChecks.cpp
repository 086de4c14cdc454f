// The checks of a layer's deterministic units, so that every later region read addresses
// aligned, disjoint, in-bounds ranges whose payloads match their tensors' shapes.
#include <algorithm>
#include <set>
#include <string>

#include "kimi-k3/streams/FlagshipLayerStreams.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {
namespace {

// Whether a sum of unit lengths is exactly the declared count (never after an overflow).
bool accountsFor(const SaturatingSum& sum, std::int64_t declared) {
    // The overflow flag must be clear because a saturated sum no longer holds the real total, and
    // declared is tested for a negative value before the cast, which would turn it into a huge
    // count.
    return !sum.didOverflow && declared >= 0 && sum.value == static_cast<std::uint64_t>(declared);
}

}  // namespace

// Throws at the first broken rule and returns normally only if all hold. The per-unit loop runs
// first because the later passes over offsets, roles and rows rely on its results, such as
// positive lengths and ends that do not overflow.
void FlagshipLayerStreams::validateUnits(std::int64_t layer, const std::vector<DeterministicUnit>& units,
                                         std::int64_t bytes, std::uint64_t streamBytes,
                                         const std::map<std::string, std::int64_t>& bytesByRole) {
    const std::string prefix = "layer " + std::to_string(layer) + " deterministic ";
    // This always throws, so code after a refused condition may dereference optionals such as end
    // and payload without a second test.
    auto refuse = [&](const std::string& sentence) { throw TinyK3Error::configuration(prefix + sentence); };
    if (units.empty()) refuse("stream has no units");
    for (const auto& [role, length] : bytesByRole)
        if (length < 0) refuse("bytes_by_role contains a negative length");

    std::set<std::int64_t> seen;
    SaturatingSum total;
    std::map<std::string, SaturatingSum> roleTotals;
    // A negative declared size is clamped to 0 here. Since lengths are positive, the bounds check
    // then refuses the first unit that reaches it, where a plain cast would have given an enormous
    // limit.
    const auto declared = static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0));
    for (const DeterministicUnit& unit : units) {
        const std::string unitName = "unit " + std::to_string(unit.index);
        if (unit.index < 0 || !seen.insert(unit.index).second)
            refuse("unit index " + std::to_string(unit.index) + " is negative or repeated");
        if (unit.tensor.empty() || unit.role.empty()) refuse(unitName + " has no tensor or role");
        if (unit.dtype != "F32" && unit.dtype != "BF16") refuse(unitName + " has unsupported dtype " + unit.dtype);
        if (unit.rowStart < 0 || unit.rows <= 0 || unit.cols <= 0)
            refuse(unitName + " carries a negative start or non-positive shape");
        if (unit.length <= 0 || unit.payloadLength < 1 || unit.payloadLength > unit.length)
            refuse(unitName + " has length " + std::to_string(unit.length) + " and payload_length " +
                   std::to_string(unit.payloadLength) + "; both must be positive and payload must fit the range");
        if (unit.offset % deterministicUnitAlignment != 0 || unit.length % deterministicUnitAlignment != 0)
            refuse(unitName + " range " + std::to_string(unit.offset) + " +" + std::to_string(unit.length) +
                   " is not 16384-byte aligned");
        // The end is exclusive, so a unit may finish exactly at the stream's last byte. It must
        // fit both the declared size and the size passed in as streamBytes.
        const auto end = checkedAdd(unit.offset, static_cast<std::uint64_t>(unit.length));
        if (!end) refuse(unitName + " offset + length exceeds UInt64.max");
        if (*end > declared || *end > streamBytes)
            refuse(unitName + " ends at " + std::to_string(*end) + ", outside the declared " + std::to_string(bytes) +
                   "-byte stream");
        // For example, 3 rows by 1000 columns of BF16 need 3 * 1000 * 2 = 6000 payload bytes, and
        // the same shape in F32 needs 12000. The rest of the unit's length is padding.
        const auto payload =
            checkedMultiply(checkedMultiply(unit.rows, unit.cols), std::int64_t{unit.dtype == "F32" ? 4 : 2});
        if (!payload || *payload != unit.payloadLength)
            refuse(unitName + " shape " + std::to_string(unit.rows) + "x" + std::to_string(unit.cols) + " " +
                   unit.dtype + " does not fit its " + std::to_string(unit.payloadLength) + "-byte payload");
        total.add(static_cast<std::uint64_t>(unit.length));
        roleTotals[unit.role].add(static_cast<std::uint64_t>(unit.length));
    }
    const auto count = static_cast<std::int64_t>(units.size());
    // The indexes are already known to be distinct and nonnegative, so comparing the largest is
    // enough: 0, 1, 3 has three entries but ends at 3 instead of 2. The set cannot be empty here,
    // which makes rbegin valid.
    if (*seen.rbegin() != count - 1) refuse("unit indexes must be exactly 0..<" + std::to_string(count));
    // Together with the bounds check above and the overlap check below, an exact total means the
    // units cover the declared bytes without a gap.
    if (!accountsFor(total, bytes))
        refuse("unit lengths do not account for the declared " + std::to_string(bytes) + " bytes");

    std::vector<const DeterministicUnit*> byOffset;
    for (const DeterministicUnit& unit : units) byOffset.push_back(&unit);
    std::stable_sort(byOffset.begin(), byOffset.end(),
                     [](const DeterministicUnit* a, const DeterministicUnit* b) { return a->offset < b->offset; });
    // In offset order, comparing neighbours finds every overlap, because each unit must start at
    // or after the end of the one before it. Touching ranges pass, and the addition cannot
    // overflow since the loop above checked the same sum.
    for (std::size_t i = 1; i < byOffset.size(); ++i) {
        const DeterministicUnit& earlier = *byOffset[i - 1];
        const DeterministicUnit& later = *byOffset[i];
        if (later.offset < earlier.offset + static_cast<std::uint64_t>(earlier.length))
            refuse("unit " + std::to_string(later.index) + " range overlaps unit " + std::to_string(earlier.index));
    }

    // Equal sizes plus a match for each role found in the units prove that both maps have the same
    // keys. A declared role without units is therefore refused, even with a length of 0.
    bool rolesMatch = roleTotals.size() == bytesByRole.size();
    for (const auto& [role, sum] : roleTotals) {
        const auto found = bytesByRole.find(role);
        if (found == bytesByRole.end() || !accountsFor(sum, found->second)) rolesMatch = false;
    }
    if (!rolesMatch) refuse("bytes_by_role does not match its unit ranges");

    std::map<std::string, std::vector<const DeterministicUnit*>> byTensor;
    for (const DeterministicUnit& unit : units) byTensor[unit.tensor].push_back(&unit);
    for (auto& [tensor, bands] : byTensor) {
        std::stable_sort(bands.begin(), bands.end(), [](const DeterministicUnit* a, const DeterministicUnit* b) {
            return a->rowStart < b->rowStart;
        });
        // The bands of a tensor must start at row 0 and follow each other without gap or overlap.
        // Bands of 4 and 2 rows must start at rows 0 and 4.
        std::int64_t expected = 0;
        for (const DeterministicUnit* band : bands) {
            if (band->rowStart != expected)
                throw TinyK3Error::configuration(
                    "layer " + std::to_string(layer) + " tensor " + tensor + " band " + std::to_string(band->index) +
                    " starts at row " + std::to_string(band->rowStart) + ", expected " + std::to_string(expected));
            const auto next = checkedAdd(expected, band->rows);
            if (!next)
                throw TinyK3Error::configuration("layer " + std::to_string(layer) + " tensor " + tensor +
                                                 " row ranges exceed Int.max");
            expected = *next;
        }
    }
}

}  // namespace corvane
