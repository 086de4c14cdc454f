/*
 * Copies raw records unchanged in both directions after checking that the view's size matches the
 * stated record count. Encoding and decoding share one helper, so they accept and refuse the same
 * sizes.
 */
#include "storage/sequence_state/SequenceByteCodec.hpp"

#include "storage/sequence_state/SequenceStateError.hpp"

#include <string>

namespace corvane {
namespace {

SequenceBytes copyRawRecords(SequenceByteView bytes, std::int64_t records, const SequenceStreamGeometry& geometry) {
    const std::int64_t recordBytes = geometry.rawRecordBytes();
    std::int64_t expected = 0;
    // Signs are tested before multiplying because two negatives would give a plausible size: -2
    // records of -8 B make 16.
    if (records < 0 || recordBytes < 0 || __builtin_mul_overflow(records, recordBytes, &expected)) {
        throw SequenceStateError::arithmeticOverflow(std::to_string(records) + " raw records");
    }
    // The match is exact: 3 records of 16 B need 48 bytes, and 47 or 49 throw. Zero records accept
    // only an empty view.
    if (static_cast<std::int64_t>(bytes.size()) != expected) {
        throw SequenceStateError::invalidOperation("raw codec: " + std::to_string(bytes.size()) + " B are not " +
                                                   std::to_string(records) + " records of " +
                                                   std::to_string(recordBytes) + " B");
    }
    return SequenceBytes(bytes.begin(), bytes.end());
}

}  // namespace

SequenceBytes RawSequenceByteCodec::encode(SequenceByteView raw, std::int64_t records,
                                           const SequenceStreamGeometry& geometry) const {
    return copyRawRecords(raw, records, geometry);
}

SequenceBytes RawSequenceByteCodec::decode(SequenceByteView stored, std::int64_t records,
                                           const SequenceStreamGeometry& geometry) const {
    return copyRawRecords(stored, records, geometry);
}

}  // namespace corvane
