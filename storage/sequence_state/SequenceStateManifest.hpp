// The manifest of a sequence-state store ("manifest.json"): generation, committed positions,
// binding and, per stream, its committed records with the digests of header, chain and tail.
// It is also the file store's snapshot.
#pragma once

#include "storage/sequence_state/SequenceBytes.hpp"
#include "storage/sequence_state/SequenceStoreConfiguration.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct SequenceStateManifest {
    struct Stream {
        std::string name;
        std::int64_t records = 0;
        std::string headerSHA256;
        std::string chainSHA256;
        std::optional<std::string> tailSHA256;  // absent when the stream has no tail

        bool operator==(const Stream&) const = default;
    };

    std::string format;
    std::int64_t formatVersion = 0;
    std::int64_t generation = 0;
    std::int64_t committedPositions = 0;
    SequenceBinding binding;
    std::vector<Stream> streams;

    // The first stream entry with that name, or nullptr.
    const Stream* stream(const std::string& name) const;
    std::vector<std::string> streamNames() const;

    std::string canonicalJSON() const;
    // Checks the bytes of the manifest file at `path`: canonical encoding, format, version,
    // counts, stream names and digest texts.
    static SequenceStateManifest parse(SequenceByteView bytes, const std::string& path);

    bool operator==(const SequenceStateManifest&) const = default;
};

}  // namespace corvane
