/*
 * Writes and reads the fixed-size header at the start of a records file: a binary prefix,
 * canonical JSON and zero padding. encodeHeaderBytes and parse mirror each other, so a change to
 * an offset, field or limit in one needs the same change in the other. parse works outward: first
 * the raw bytes, then the JSON text, then the decoded fields, and last their agreement with the
 * file name and the registry. Each stage relies on the bounds that the one before it has settled.
 */
#include "storage/sequence_state/SequenceStreamFileHeader.hpp"

#include "storage/sequence_state/SequenceCanonicalJSON.hpp"
#include "storage/sequence_state/SequenceConfigurationJSON.hpp"
#include "storage/sequence_state/SequenceStateFileFormat.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>

namespace corvane {

namespace format = SequenceStateFileFormat;

namespace {

nlohmann::json headerJSON(const SequenceStreamFileHeader& header) {
    nlohmann::json json = nlohmann::json::object();
    json["format"] = header.format;
    json["formatVersion"] = header.formatVersion;
    json["stream"] = header.stream;
    json["binding"] = header.binding;
    json["isLossless"] = header.isLossless;
    json["layout"] = header.layout;
    json["digestAlgorithm"] = header.digestAlgorithm;
    return json;
}

// Members are read into locals one after another, so the first bad one in this order is the one
// reported. The layout decoder runs the layout constructor's range checks, so a decoded header
// cannot hold an impossible layout.
SequenceStreamFileHeader decodeHeader(const StrictReader& json) {
    std::string formatText = json.string("format");
    const std::int64_t formatVersion = json.int64("formatVersion");
    auto stream = decodeSequenceStreamDescriptor(json.member("stream"));
    auto binding = decodeSequenceTextMap(json.member("binding"));
    const bool isLossless = json.boolean("isLossless");
    auto layout = decodeSequenceStreamFileLayout(json.member("layout"));
    std::string digestAlgorithm = json.string("digestAlgorithm");
    return SequenceStreamFileHeader{std::move(formatText),     formatVersion, std::move(stream),
                                    std::move(binding),        isLossless,    layout,
                                    std::move(digestAlgorithm)};
}

std::string boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string SequenceStreamFileHeader::canonicalJSON() const { return sequenceCanonicalText(headerJSON(*this)); }

SequenceBytes SequenceStreamFileHeader::encodeHeaderBytes() const {
    const std::string json = canonicalJSON();
    // The prefix fields end at byte 24 (16 plus an 8-byte length), which leaves 16,384 - 24 =
    // 16,360 bytes for the JSON.
    if (static_cast<std::int64_t>(json.size()) > format::maximumJSONBytes) {
        throw SequenceStateError::malformed(format::recordsFileName(stream.name()),
                                            "a " + std::to_string(json.size()) + "-byte header does not fit in " +
                                                std::to_string(format::headerBytes) + " bytes");
    }
    // Filling with zeros up front supplies the padding after the JSON, which parse insists on.
    SequenceBytes bytes(static_cast<std::size_t>(format::headerBytes), 0);
    std::copy(format::recordsMagic.begin(), format::recordsMagic.end(), bytes.begin());
    format::storeLittleEndian32(bytes.data() + 8, format::version);
    format::storeLittleEndian32(bytes.data() + 12, static_cast<std::uint32_t>(format::headerBytes));
    format::storeLittleEndian64(bytes.data() + 16, json.size());
    std::copy(json.begin(), json.end(), bytes.begin() + format::jsonOffset);
    return bytes;
}

SequenceStreamFileHeader SequenceStreamFileHeader::parse(SequenceByteView bytes, const std::string& path,
                                                         const SequenceStateRegistry& registry) {
    // Comes first because everything below reads at fixed offsets inside headerBytes. A longer
    // view is accepted and its extra bytes are ignored.
    if (static_cast<std::int64_t>(bytes.size()) < format::headerBytes) {
        throw SequenceStateError::shortFile(path, format::headerBytes, bytes.size());
    }
    if (!std::equal(format::recordsMagic.begin(), format::recordsMagic.end(), bytes.begin())) {
        throw SequenceStateError::malformed(path, "magic is not CVSEQ");
    }
    const std::uint32_t version = format::loadLittleEndian32(bytes.data() + 8);
    // Checked before the lengths, so a file in another format version is reported as such and not
    // as a damaged header.
    if (version != format::version) throw SequenceStateError::unknownFormatVersion(path, version, format::version);
    const std::uint32_t headerLength = format::loadLittleEndian32(bytes.data() + 12);
    if (headerLength != format::headerBytes) {
        throw SequenceStateError::malformed(
            path, "headerBytes " + std::to_string(headerLength) + " is not " + std::to_string(format::headerBytes));
    }
    const std::uint64_t jsonLength = format::loadLittleEndian64(bytes.data() + 16);
    // This bound keeps jsonEnd inside the header; a larger length would put it past the end of the
    // range scanned below.
    if (jsonLength == 0 || jsonLength > static_cast<std::uint64_t>(format::maximumJSONBytes)) {
        throw SequenceStateError::malformed(path, "a " + std::to_string(jsonLength) +
                                                      "-byte JSON header does not fit in " +
                                                      std::to_string(format::headerBytes) + " bytes");
    }
    const auto jsonEnd = bytes.begin() + format::jsonOffset + static_cast<std::ptrdiff_t>(jsonLength);
    // A 400-byte JSON leaves 15,960 bytes to check; one of 16,360 leaves none, and the empty range
    // passes.
    if (std::any_of(jsonEnd, bytes.begin() + format::headerBytes, [](std::uint8_t b) { return b != 0; })) {
        throw SequenceStateError::malformed(path, "reserved header bytes are not zero");
    }
    // The view borrows from bytes and copies nothing, so it must not outlive them.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()) + format::jsonOffset,
                                static_cast<std::size_t>(jsonLength));
    // The lambda encodes the decoded header again, which lets the stored text be held against its
    // canonical form.
    auto header = decodeCanonicalSequenceJSON(text, path, decodeHeader,
                                              [](const SequenceStreamFileHeader& h) { return h.canonicalJSON(); });
    if (header.format != format::recordsFormat) {
        throw SequenceStateError::malformed(
            path, "format '" + header.format + "' is not " + std::string(format::recordsFormat));
    }
    if (header.formatVersion != format::version) {
        // The error takes an unsigned version, so a negative one is reported as 0; a plain cast
        // would turn -1 into 18,446,744,073,709,551,615.
        throw SequenceStateError::unknownFormatVersion(
            path, header.formatVersion < 0 ? 0 : static_cast<std::uint64_t>(header.formatVersion), format::version);
    }
    if (header.digestAlgorithm != format::digestAlgorithm) {
        throw SequenceStateError::malformed(
            path, "digest algorithm '" + header.digestAlgorithm + "' is not known to this build");
    }
    // Ties the content to the file's name, so a records file renamed to another stream's name is
    // refused. Only the last part of the path is compared.
    if (format::recordsFileName(header.stream.name()) != std::filesystem::path(path).filename().string()) {
        throw SequenceStateError::malformed(path, "holds stream " + header.stream.name());
    }
    const auto& codec = registry.codecDefinition(header.stream);
    const std::int64_t storedRecordBytes = registry.encodedRecordBytes(header.stream);
    // The policy made here is dropped; the call can matter only through an error it raises for the
    // stream's policy.
    registry.makePolicy(header.stream);
    // The header repeats facts that the codec determines. A different record size would shift the
    // record offsets computed from the layout, so the two must agree exactly.
    if (header.layout.recordBytes() != storedRecordBytes || header.isLossless != codec.isLossless) {
        throw SequenceStateError::malformed(
            path, "states " + std::to_string(header.layout.recordBytes()) + " B a record, lossless " +
                      boolText(header.isLossless) + "; codec " + header.stream.codec().textForm() + " gives " +
                      std::to_string(storedRecordBytes) + " B, lossless " + boolText(codec.isLossless));
    }
    // The binding is returned as read: parse is given no expected binding, so comparing it is up
    // to the caller.
    return header;
}

}  // namespace corvane
