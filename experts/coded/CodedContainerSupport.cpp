/*
 * Decides whether a coded weight container can be loaded and reads its layout. The coding block of
 * a manifest is parsed and compared with the one coding known here, and readTileLayout() decodes
 * just a container's header and passes it to the ordinary layout parser. The manifest checks need
 * no container file, so a caller can run them before opening one. refuseUnknownCodec() throws by
 * itself, while requireDecodeResources() and requireFormatVersion() only build an error that the
 * caller has to throw.
 */
#include "experts/coded/CodedContainerSupport.hpp"

#include "platform/json/StrictReader.hpp"
#include "storage/containers/TileContainerError.hpp"
#include "storage/sequence_state/SequenceStateFileIO.hpp"
#include "weight-coding/format/CodedRegionFormat.hpp"

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

namespace corvane::CodedContainerSupport {
namespace {

// "<codec>, <magic> version <v>, chunk_bytes <c>, alignment <a>"
std::string codingText(const ManifestCoding& coding) {
    return coding.codec + ", " + coding.magic + " version " + std::to_string(coding.version) + ", chunk_bytes " +
           std::to_string(coding.chunkBytes) + ", alignment " + std::to_string(coding.alignment);
}

}  // namespace

ManifestCoding ManifestCoding::read(const StrictReader& block) {
    ManifestCoding coding;
    coding.codec = block.string("codec");
    coding.magic = block.string("magic");
    coding.version = block.int64("version");
    coding.chunkBytes = block.int64("chunk_bytes");
    coding.alignment = block.int64("alignment");
    coding.libzstd = block.optionalString("libzstd");
    return coding;
}

ManifestCoding ManifestCoding::known() {
    // The values are given by position: codec and magic are both strings, so swapping them would
    // still compile.
    return {std::string(CodedRegionFormat::codecName),
            std::string(CodedRegionFormat::magic),
            CodedRegionFormat::version,
            CodedRegionFormat::chunkBytes,
            CodedRegionFormat::alignment,
            std::nullopt};
}

bool ManifestCoding::isKnown() const {
    // Five fields decide; libzstd is left out, so a manifest that names a library version, or
    // none, is known as long as the other five agree.
    const ManifestCoding reference = known();
    return codec == reference.codec && magic == reference.magic && version == reference.version &&
           chunkBytes == reference.chunkBytes && alignment == reference.alignment;
}

void from_json(const nlohmann::json& json, ManifestCoding& coding) {
    coding = ManifestCoding::read(StrictReader(json));
}

void refuseUnknownCodec(const ManifestCoding& coding, const std::string& manifestName) {
    // One differing field is enough to refuse, for example another chunk size under the same
    // codec, which is why the message prints both codings in full.
    if (coding.isKnown()) return;
    throw TinyK3Error::configuration(manifestName + " describes a coded container this reader does not know (codec " +
                                     codingText(coding) + "); it reads " + codingText(ManifestCoding::known()) +
                                     ". Refused before reading a weight byte.");
}

TinyK3Error requireDecodeResources(const std::string& manifestName) {
    return TinyK3Error::configuration(
        manifestName + " describes a coded container (ADR-0025), and this load states no " +
        "decode resources. A coded read needs its staging and decode workers stated " +
        "as a budget term before the run (CodedDecodeResources); refused rather than " + "allocating an unstated one.");
}

TinyK3Error requireFormatVersion(std::int64_t formatVersion, const std::string& manifestName) {
    return TinyK3Error::configuration(manifestName + " declares format_version " + std::to_string(formatVersion) +
                                      "; this reader knows 1 " + "(uncoded) and " + "2" + " (coded, ADR-0025). " +
                                      "Refused before reading a weight byte.");
}

QuantizedTileContainer::Layout readTileLayout(CodedRangeReader& reader, const std::string& path,
                                              const DescriptorOpener& opener) {
    constexpr auto headerBytes = static_cast<std::uint64_t>(QuantizedTileContainer::headerLength);
    const std::uint64_t decodedBytes = reader.decodedBytes();
    // Checked before the file is opened, because the read below asks for a full header and a
    // shorter decoded stream could not fill it.
    if (decodedBytes < headerBytes) throw TileContainerError::truncated(path, headerBytes, decodedBytes);
    std::vector<std::uint8_t> header(headerBytes, 0);
    {
        // The block limits the descriptor's lifetime to the header read; parsing needs only the
        // bytes in memory.
        const sequence_file_io::FileDescriptor descriptor(opener(path));
        reader.readDecodedRange(descriptor.get(), 0, QuantizedTileContainer::headerLength,
                                reinterpret_cast<std::byte*>(header.data()));
    }
    // The layout is parsed against the decoded length, not the size of the coded file on disk.
    return QuantizedTileContainer::readLayout(header, decodedBytes, path);
}

std::vector<std::uint8_t> sha256Digest(std::span<const std::uint8_t> bytes) {
    // Sized up front because SHA256() writes its 32 bytes through a raw pointer and cannot grow
    // the vector.
    std::vector<std::uint8_t> digest(SHA256_DIGEST_LENGTH);
    SHA256(bytes.data(), bytes.size(), digest.data());
    return digest;
}

}  // namespace corvane::CodedContainerSupport
