// The record geometry of a stream: how many positions and rows one record covers, its
// components in record order, and the operations that size streams and pack component arrays
// into raw records and back.
#pragma once

#include "storage/sequence_state/SequenceBytes.hpp"
#include "storage/sequence_state/SequenceComponent.hpp"

#include <cstdint>
#include <vector>

namespace corvane {

class SequenceStreamGeometry {
public:
    static constexpr std::int64_t maximumCount = 65536;
    static constexpr std::int64_t maximumRecordBytes = 67108864;

    // Checks the counts, their divisibility and the components, and derives the row and record
    // bytes; fails with malformed or arithmeticOverflow.
    SequenceStreamGeometry(std::int64_t positionsPerRecord, std::int64_t rowsPerRecord,
                           std::vector<SequenceComponent> components);

    std::int64_t positionsPerRecord() const noexcept { return positionsPerRecord_; }
    std::int64_t rowsPerRecord() const noexcept { return rowsPerRecord_; }
    const std::vector<SequenceComponent>& components() const noexcept { return components_; }
    std::int64_t rowBytes() const noexcept { return rowBytes_; }
    std::int64_t rawRecordBytes() const noexcept { return rawRecordBytes_; }

    // Rows a stream holds after `positions` positions (0 or more).
    std::int64_t rowCount(std::int64_t positions) const;
    // Rows that `positions` consecutive positions can touch, rounded up.
    std::int64_t rowsSpanned(std::int64_t positions) const;

    // One raw byte array of `records` records from one buffer per component, in component order.
    SequenceBytes packRecords(const std::vector<SequenceByteView>& buffers, std::int64_t records) const;
    SequenceBytes packRecords(const std::vector<SequenceBytes>& buffers, std::int64_t records) const;
    // The inverse: one byte array per component.
    std::vector<SequenceBytes> unpackRecords(SequenceByteView raw, std::int64_t records) const;

    bool operator==(const SequenceStreamGeometry&) const = default;

private:
    std::int64_t positionsPerRecord_ = 0;
    std::int64_t rowsPerRecord_ = 0;
    std::vector<SequenceComponent> components_;
    std::int64_t rowBytes_ = 0;
    std::int64_t rawRecordBytes_ = 0;
};

}  // namespace corvane
