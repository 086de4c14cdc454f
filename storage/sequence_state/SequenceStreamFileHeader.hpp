// The JSON record inside a records-file header, the 16,384-byte header built from it, and the
// parser that checks a header read from disk before the store trusts it.
#pragma once

#include "storage/sequence_state/SequenceBytes.hpp"
#include "storage/sequence_state/SequenceStateRegistry.hpp"
#include "storage/sequence_state/SequenceStoreConfiguration.hpp"
#include "storage/sequence_state/SequenceStreamDescriptor.hpp"
#include "storage/sequence_state/SequenceStreamFileLayout.hpp"

#include <cstdint>
#include <string>

namespace corvane {

struct SequenceStreamFileHeader {
    std::string format;
    std::int64_t formatVersion = 0;
    SequenceStreamDescriptor stream;
    SequenceBinding binding;
    bool isLossless = false;
    SequenceStreamFileLayout layout;
    std::string digestAlgorithm;

    std::string canonicalJSON() const;
    // The header bytes: magic, version, header length, JSON length, canonical JSON, zeros.
    // Fails with malformed(stream name + ".records", ...) when the JSON exceeds 16,360 bytes.
    SequenceBytes encodeHeaderBytes() const;
    // Checks the bytes read from the start of a records file at `path` against the format, the
    // canonical encoding, the file's name and the registry.
    static SequenceStreamFileHeader parse(SequenceByteView bytes, const std::string& path,
                                          const SequenceStateRegistry& registry);

    bool operator==(const SequenceStreamFileHeader&) const = default;
};

}  // namespace corvane
