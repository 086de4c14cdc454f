/*
 * Turns a ratio of positions to rows, plus a list of components with a byte width per row, into
 * row counts and a raw record layout. The constructor refuses unusable configurations and derives
 * the row and record sizes once; the other methods are const and rely on those values, so they can
 * be called in any order. Packing and unpacking share one layout: record after record, each
 * holding one slice per component in list order. Both check the buffer sizes against the record
 * count before they copy anything.
 */
#include "storage/sequence_state/SequenceStreamGeometry.hpp"

#include "storage/sequence_state/SequenceOverflow.hpp"
#include "storage/sequence_state/SequenceStateError.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

namespace corvane {

using sequence_math::checkedAdd;
using sequence_math::checkedMultiply;

// The components are moved into the member first, so every check below must read components_ and
// not the emptied parameter.
SequenceStreamGeometry::SequenceStreamGeometry(std::int64_t positionsPerRecord, std::int64_t rowsPerRecord,
                                               std::vector<SequenceComponent> components)
    : positionsPerRecord_(positionsPerRecord), rowsPerRecord_(rowsPerRecord), components_(std::move(components)) {
    const auto inRange = [](std::int64_t v) { return v >= 1 && v <= maximumCount; };
    if (!inRange(positionsPerRecord_) || !inRange(rowsPerRecord_)) {
        throw SequenceStateError::malformed("configuration", std::to_string(positionsPerRecord_) + " positions and " +
                                                                 std::to_string(rowsPerRecord_) +
                                                                 " rows a record are not both 1 to 65,536");
    }
    // With divisibility, either a position covers a whole number of rows or a row covers a whole
    // number of positions. 4 positions with 8 rows and 8 with 4 both pass; 4 with 6 is refused.
    if (rowsPerRecord_ % positionsPerRecord_ != 0 && positionsPerRecord_ % rowsPerRecord_ != 0) {
        throw SequenceStateError::malformed("configuration", std::to_string(rowsPerRecord_) + " rows for " +
                                                                 std::to_string(positionsPerRecord_) +
                                                                 " positions: one must divide the other");
    }
    // The set drops repeated names, so a size different from the component count reveals a
    // duplicate.
    std::set<std::string> names;
    for (const auto& component : components_) names.insert(component.name());
    if (components_.empty() || components_.size() > 16 || names.size() != components_.size()) {
        throw SequenceStateError::malformed("configuration", "a record needs 1 to 16 components with distinct names");
    }
    std::int64_t rowBytes = 0;
    for (const auto& component : components_) rowBytes = checkedAdd(rowBytes, component.rowBytes(), "one row's bytes");
    rowBytes_ = rowBytes;
    rawRecordBytes_ = checkedMultiply(rowBytes_, rowsPerRecord_, "one record's bytes");
    // The multiplication above is already checked, so this compares a true size with the limit and
    // not a wrapped one.
    if (rawRecordBytes_ > maximumRecordBytes) {
        throw SequenceStateError::malformed("configuration", "a record of " + std::to_string(rawRecordBytes_) +
                                                                 " B is larger than " +
                                                                 std::to_string(maximumRecordBytes) + " B");
    }
}

// Rounds down: a row counts only once all its positions are there. With 8 positions and 2 rows a
// record, 13 positions give 1 whole record (2 rows) plus 5 * 2 / 8 = 1 row, 3 in all.
std::int64_t SequenceStreamGeometry::rowCount(std::int64_t positions) const {
    const auto what = [&] { return "rows at " + std::to_string(positions) + " positions"; };
    const std::int64_t p = positionsPerRecord_;
    const std::int64_t r = rowsPerRecord_;
    const std::int64_t wholeRecords = positions / p;
    if (wholeRecords < 0) throw SequenceStateError::arithmeticOverflow(what());
    // Dividing into records before multiplying avoids forming positions * r, which could overflow
    // although the row count itself fits.
    const std::int64_t wholeRows = checkedMultiply(wholeRecords, r, what);
    // The remainder is below p, so this product stays under 65,536 * 65,536 and the division drops
    // an unfinished row.
    const std::int64_t partRows = checkedMultiply(positions % p, r, what) / p;
    return checkedAdd(wholeRows, partRows, what);
}

// Rounds up where rowCount rounds down: with 8 positions and 2 rows a record, 13 positions give 26
// / 8, so 4 rows instead of 3.
std::int64_t SequenceStreamGeometry::rowsSpanned(std::int64_t positions) const {
    const auto what = [&] { return "rows of " + std::to_string(positions) + " positions"; };
    if (positions < 0) throw SequenceStateError::arithmeticOverflow(what());
    const std::int64_t product = checkedMultiply(positions, rowsPerRecord_, what);
    return ceilingDivide(product, positionsPerRecord_);
}

SequenceBytes SequenceStreamGeometry::packRecords(const std::vector<SequenceBytes>& buffers,
                                                  std::int64_t records) const {
    // The vector of views selects the other overload, which does all the checking and copying.
    std::vector<SequenceByteView> views(buffers.begin(), buffers.end());
    return packRecords(views, records);
}

// Interleaves the buffers by record. With 2 rows a record and components of 4 and 1 bytes a row,
// the slices are 8 and 2 bytes; 3 records need buffers of exactly 24 and 6 bytes and give 30
// bytes, laid out 8, 2, 8, 2, 8, 2.
SequenceBytes SequenceStreamGeometry::packRecords(const std::vector<SequenceByteView>& buffers,
                                                  std::int64_t records) const {
    if (buffers.size() != components_.size() || records < 0) {
        throw SequenceStateError::invalidOperation(std::to_string(buffers.size()) + " component buffers for " +
                                                   std::to_string(components_.size()) + " components");
    }
    const std::int64_t total =
        checkedMultiply(records, rawRecordBytes_, [&] { return std::to_string(records) + " records"; });
    std::vector<std::int64_t> sliceBytes;
    sliceBytes.reserve(components_.size());
    // Every buffer is measured before the output is allocated, so the copy loop can index without
    // further bounds checks.
    for (std::size_t j = 0; j < components_.size(); ++j) {
        const auto& component = components_[j];
        const auto what = [&] { return "component " + component.name(); };
        const std::int64_t slice = checkedMultiply(rowsPerRecord_, component.rowBytes(), what);
        const std::int64_t expected = checkedMultiply(records, slice, what);
        const auto actual = static_cast<std::int64_t>(buffers[j].size());
        if (actual != expected) {
            throw SequenceStateError::invalidOperation("component " + component.name() + ": " + std::to_string(actual) +
                                                       " B for " + std::to_string(records) + " records, expected " +
                                                       std::to_string(expected));
        }
        sliceBytes.push_back(slice);
    }
    SequenceBytes output(static_cast<std::size_t>(total));
    std::size_t offset = 0;
    for (std::int64_t i = 0; i < records; ++i) {
        for (std::size_t j = 0; j < components_.size(); ++j) {
            const auto slice = static_cast<std::size_t>(sliceBytes[j]);
            // A component without bytes has an empty buffer whose data pointer may be null, which
            // memcpy must not be given even for zero bytes.
            if (slice == 0) continue;
            // The source position restarts for each component at i * slice, while offset runs on
            // through the output; the slices of one record add up to rawRecordBytes_, so it ends
            // exactly at total.
            std::memcpy(output.data() + offset, buffers[j].data() + static_cast<std::size_t>(i) * slice, slice);
            offset += slice;
        }
    }
    return output;
}

// Zero records require an empty input and still return one empty buffer per component.
std::vector<SequenceBytes> SequenceStreamGeometry::unpackRecords(SequenceByteView raw, std::int64_t records) const {
    const auto what = [&] { return std::to_string(records) + " records"; };
    if (records < 0 || rawRecordBytes_ < 0) throw SequenceStateError::arithmeticOverflow(what());
    const std::int64_t expected = checkedMultiply(records, rawRecordBytes_, what);
    if (static_cast<std::int64_t>(raw.size()) != expected) {
        throw SequenceStateError::invalidOperation(std::to_string(raw.size()) + " B are not " +
                                                   std::to_string(records) + " records of " +
                                                   std::to_string(rawRecordBytes_) + " B");
    }
    // Each slice is at most one record and each buffer at most the whole input, so nothing
    // below overflows once the total fits.
    std::vector<SequenceBytes> buffers;
    std::vector<std::size_t> sliceBytes;
    buffers.reserve(components_.size());
    for (const auto& component : components_) {
        const auto slice = static_cast<std::size_t>(rowsPerRecord_ * component.rowBytes());
        sliceBytes.push_back(slice);
        buffers.emplace_back(slice * static_cast<std::size_t>(records));
    }
    // The loops must visit records and components in the same order as packRecords, since the raw
    // bytes carry no markers between slices.
    std::size_t offset = 0;
    for (std::int64_t i = 0; i < records; ++i) {
        for (std::size_t j = 0; j < components_.size(); ++j) {
            const std::size_t slice = sliceBytes[j];
            if (slice == 0) continue;
            std::memcpy(buffers[j].data() + static_cast<std::size_t>(i) * slice, raw.data() + offset, slice);
            offset += slice;
        }
    }
    return buffers;
}

}  // namespace corvane
