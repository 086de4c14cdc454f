// The rules that admit a coded (zstd-framed) tile container before any of its weight bytes is
// read: the manifest's coding block must be the one coding this reader knows, the load must have
// stated its decode resources, and the manifest's format version must be known. Also reads the
// tile-container header of a coded container through the decoding path, and gives coded range
// readers their SHA-256 digest function.
#pragma once

#include "model-config/k3/TinyK3Error.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "weight-coding/reader/CodedRangeReader.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane {

class StrictReader;

namespace CodedContainerSupport {

// The "coding" block of a coded manifest.
struct ManifestCoding {
    std::string codec;                   // "codec"
    std::string magic;                   // "magic"
    std::int64_t version = 0;            // "version"
    std::int64_t chunkBytes = 0;         // "chunk_bytes"
    std::int64_t alignment = 0;          // "alignment"
    std::optional<std::string> libzstd;  // "libzstd": the encoder's zstd version, not checked

    // Every key but "libzstd" is required and must have its JSON type; unknown keys are
    // ignored. Throws StrictReadError.
    static ManifestCoding read(const StrictReader& block);

    // The one coding this reader serves: "zstd-frames", "CRVNCOD1", version 1, 131,072-byte
    // chunks, 16,384-byte alignment.
    static ManifestCoding known();
    bool isKnown() const;

    bool operator==(const ManifestCoding&) const = default;
};

void from_json(const nlohmann::json& json, ManifestCoding& coding);

// Opens a path read-only and returns the descriptor; the caller owns and closes it.
using DescriptorOpener = ModelFileAccess::Opener;

// Passes for the known coding; otherwise throws TinyK3Error configuration naming both codings.
// `manifestName` names the manifest in the message (its path as the caller gives it).
void refuseUnknownCodec(const ManifestCoding& coding, const std::string& manifestName);

// The refusal of a coded container in a load that stated no decode resources; the caller throws it.
TinyK3Error requireDecodeResources(const std::string& manifestName);

// The refusal of a manifest whose format_version is not known (-1 for a missing one); the caller
// throws it.
TinyK3Error requireFormatVersion(std::int64_t formatVersion, const std::string& manifestName);

// The header of the tile container inside a coded container: decoded bytes [0, 16,384) read
// through `reader` over a descriptor from `opener` (closed again whatever happens), parsed
// against the decoded size. A decoded size below one header is refused as truncated before the
// file is opened. Errors of the opener, the decoding and the header parser pass through.
QuantizedTileContainer::Layout readTileLayout(CodedRangeReader& reader, const std::string& path,
                                              const DescriptorOpener& opener);

// The 32-byte SHA-256 of `bytes` (OpenSSL), as coded range readers check group digests.
std::vector<std::uint8_t> sha256Digest(std::span<const std::uint8_t> bytes);

}  // namespace CodedContainerSupport
}  // namespace corvane
