// Codecs between a stream's raw records and its stored bytes, and the built-in raw codec that
// stores records as they are.
#pragma once

#include "storage/sequence_state/SequenceBytes.hpp"
#include "storage/sequence_state/SequenceIdentity.hpp"
#include "storage/sequence_state/SequenceStreamGeometry.hpp"

#include <cstdint>

namespace corvane {

class SequenceByteCodec {
public:
    virtual ~SequenceByteCodec() = default;
    virtual const SequenceCodecIdentity& identity() const = 0;
    // Whether decoding gives back exactly the raw bytes.
    virtual bool isLossless() const = 0;
    // Stored bytes of one record of the geometry.
    virtual std::int64_t encodedRecordBytes(const SequenceStreamGeometry& geometry) const = 0;
    virtual SequenceBytes encode(SequenceByteView raw, std::int64_t records,
                                 const SequenceStreamGeometry& geometry) const = 0;
    virtual SequenceBytes decode(SequenceByteView stored, std::int64_t records,
                                 const SequenceStreamGeometry& geometry) const = 0;
};

class RawSequenceByteCodec final : public SequenceByteCodec {
public:
    const SequenceCodecIdentity& identity() const override { return SequenceCodecIdentity::raw(); }
    bool isLossless() const override { return true; }
    std::int64_t encodedRecordBytes(const SequenceStreamGeometry& geometry) const override {
        return geometry.rawRecordBytes();
    }
    // Both check that the bytes are exactly `records` raw records and copy them.
    SequenceBytes encode(SequenceByteView raw, std::int64_t records,
                         const SequenceStreamGeometry& geometry) const override;
    SequenceBytes decode(SequenceByteView stored, std::int64_t records,
                         const SequenceStreamGeometry& geometry) const override;
};

}  // namespace corvane
