/*
 * Turns one array per component into a single packed byte buffer and back. Encoding checks the
 * arrays against the geometry, copies out their elements, lets the geometry pack them by record
 * and hands the result to the byte codec; decoding runs the same steps in reverse. Both directions
 * first derive the row count from the record count, which refuses negative and overflowing counts.
 */
#include "experts/state/SequenceArrayCodec.hpp"
#include "experts/state/SequenceArrays.hpp"
#include "storage/sequence_state/SequenceOverflow.hpp"
#include "storage/sequence_state/SequenceStateError.hpp"

namespace corvane {
namespace {

std::int64_t rowsOfRecords(std::int64_t records, const SequenceStreamGeometry& geometry) {
    if (records < 0) throw SequenceStateError::invalidOperation(std::to_string(records) + " records");
    return sequence_math::checkedMultiply(records, geometry.rowsPerRecord(),
                                          [&] { return "rows of " + std::to_string(records) + " records"; });
}

}  // namespace

SequenceBytes RawSequenceArrayCodec::encode(const std::vector<tensor::array>& arrays, std::int64_t records,
                                            const SequenceStreamGeometry& geometry) const {
    const std::int64_t rows = rowsOfRecords(records, geometry);
    // Runs before the early return below, so arrays of the wrong count, shape or dtype are refused
    // even for 0 records.
    validateComponentArrays(arrays, rows, geometry, "encode", "*");
    if (records <= 0) return {};
    std::vector<SequenceBytes> buffers;
    buffers.reserve(arrays.size());
    for (const auto& array : arrays) buffers.push_back(arrayElementBytes(array));
    const SequenceBytes packed = geometry.packRecords(buffers, records);
    return bytes.encode(packed, records, geometry);
}

std::vector<tensor::array> RawSequenceArrayCodec::decode(SequenceByteView stored, std::int64_t records,
                                                         const SequenceStreamGeometry& geometry) const {
    const std::int64_t rows = rowsOfRecords(records, geometry);
    // Comes before the test for 0 records, so the byte codec sees the stored bytes in that case
    // too.
    const SequenceBytes raw = bytes.decode(stored, records, geometry);
    const auto& components = geometry.components();
    std::vector<tensor::array> arrays;
    arrays.reserve(components.size());
    // Without records the result still has one array per component, with 0 rows but the usual row
    // shape and dtype.
    if (records < 1) {
        for (const auto& component : components) {
            arrays.push_back(tensor::zeros(componentRowsShape(0, component), componentArrayDtype(component)));
        }
        return arrays;
    }
    const std::vector<SequenceBytes> buffers = geometry.unpackRecords(raw, records);
    for (std::size_t i = 0; i < components.size(); ++i) {
        arrays.push_back(arrayFromElementBytes(buffers[i], componentRowsShape(rows, components[i]),
                                               componentArrayDtype(components[i])));
    }
    return arrays;
}

}  // namespace corvane
