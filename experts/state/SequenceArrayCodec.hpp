// Codecs between a stream's component arrays (one array per component) and the record-major
// bytes its records hold, and the raw array codec that stores the elements as they are.
#pragma once

#include "storage/sequence_state/SequenceByteCodec.hpp"
#include "storage/sequence_state/SequenceBytes.hpp"
#include "storage/sequence_state/SequenceIdentity.hpp"
#include "storage/sequence_state/SequenceStreamGeometry.hpp"
#include "tensor/tensor.hpp"

#include <cstdint>
#include <vector>

namespace corvane {

class SequenceArrayCodec {
public:
    virtual ~SequenceArrayCodec() = default;
    virtual const SequenceCodecIdentity& definition() const = 0;
    virtual bool isLossless() const = 0;
    // The bytes of `records` records from one array of records x rowsPerRecord rows per component.
    virtual SequenceBytes encode(const std::vector<tensor::array>& arrays, std::int64_t records,
                                 const SequenceStreamGeometry& geometry) const = 0;
    // One array per component from the bytes of `records` records.
    virtual std::vector<tensor::array> decode(SequenceByteView bytes, std::int64_t records,
                                              const SequenceStreamGeometry& geometry) const = 0;
};

class RawSequenceArrayCodec final : public SequenceArrayCodec {
public:
    // The raw byte codec's identity: "raw" version 1, no parameters.
    const SequenceCodecIdentity& definition() const override { return bytes.identity(); }
    bool isLossless() const override { return true; }
    // Refuses a negative record count, arrays that do not fit the geometry, and (through the raw
    // byte codec) bytes that are not whole records.
    SequenceBytes encode(const std::vector<tensor::array>& arrays, std::int64_t records,
                         const SequenceStreamGeometry& geometry) const override;
    std::vector<tensor::array> decode(SequenceByteView stored, std::int64_t records,
                                      const SequenceStreamGeometry& geometry) const override;

    RawSequenceByteCodec bytes;
};

}  // namespace corvane
