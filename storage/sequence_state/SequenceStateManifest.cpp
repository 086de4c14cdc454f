#include "storage/sequence_state/SequenceStateManifest.hpp"

#include "storage/sequence_state/SequenceCanonicalJSON.hpp"
#include "storage/sequence_state/SequenceConfigurationJSON.hpp"
#include "storage/sequence_state/SequenceNames.hpp"
#include "storage/sequence_state/SequenceStateFileFormat.hpp"

#include <set>
#include <string_view>

namespace corvane {

namespace format = SequenceStateFileFormat;

namespace {

nlohmann::json manifestJSON(const SequenceStateManifest& manifest) {
    nlohmann::json json = nlohmann::json::object();
    json["format"] = manifest.format;
    json["formatVersion"] = manifest.formatVersion;
    json["generation"] = manifest.generation;
    json["committedPositions"] = manifest.committedPositions;
    json["binding"] = manifest.binding;
    json["streams"] = nlohmann::json::array();
    for (const auto& stream : manifest.streams) {
        nlohmann::json entry = nlohmann::json::object();
        entry["name"] = stream.name;
        entry["records"] = stream.records;
        entry["headerSHA256"] = stream.headerSHA256;
        entry["chainSHA256"] = stream.chainSHA256;
        if (stream.tailSHA256) entry["tailSHA256"] = *stream.tailSHA256;
        json["streams"].push_back(std::move(entry));
    }
    return json;
}

SequenceStateManifest decodeManifest(const StrictReader& json) {
    SequenceStateManifest manifest;
    manifest.format = json.string("format");
    manifest.formatVersion = json.int64("formatVersion");
    manifest.generation = json.int64("generation");
    manifest.committedPositions = json.int64("committedPositions");
    manifest.binding = decodeSequenceTextMap(json.member("binding"));
    for (const auto& entry : json.member("streams").elements()) {
        SequenceStateManifest::Stream stream;
        stream.name = entry.string("name");
        stream.records = entry.int64("records");
        stream.headerSHA256 = entry.string("headerSHA256");
        stream.chainSHA256 = entry.string("chainSHA256");
        stream.tailSHA256 = entry.optionalString("tailSHA256");
        manifest.streams.push_back(std::move(stream));
    }
    return manifest;
}

}  // namespace

const SequenceStateManifest::Stream* SequenceStateManifest::stream(const std::string& name) const {
    for (const auto& entry : streams) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

std::vector<std::string> SequenceStateManifest::streamNames() const {
    std::vector<std::string> names;
    names.reserve(streams.size());
    for (const auto& entry : streams) names.push_back(entry.name);
    return names;
}

std::string SequenceStateManifest::canonicalJSON() const { return sequenceCanonicalText(manifestJSON(*this)); }

SequenceStateManifest SequenceStateManifest::parse(SequenceByteView bytes, const std::string& path) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto manifest = decodeCanonicalSequenceJSON(text, path, decodeManifest,
                                                [](const SequenceStateManifest& m) { return m.canonicalJSON(); });
    if (manifest.format != format::manifestFormat) {
        throw SequenceStateError::malformed(
            path, "format '" + manifest.format + "' is not " + std::string(format::manifestFormat));
    }
    if (manifest.formatVersion != format::version) {
        throw SequenceStateError::unknownFormatVersion(
            path, manifest.formatVersion < 0 ? 0 : static_cast<std::uint64_t>(manifest.formatVersion), format::version);
    }
    std::set<std::string> names;
    for (const auto& stream : manifest.streams) names.insert(stream.name);
    if (manifest.generation < 0 || manifest.committedPositions < 0 || manifest.streams.empty() ||
        names.size() != manifest.streams.size()) {
        throw SequenceStateError::malformed(path, "generation, committed positions or stream names are not valid");
    }
    for (const auto& stream : manifest.streams) {
        checkSequenceName(stream.name, "stream name", path);
        if (stream.records < 0) {
            throw SequenceStateError::malformed(
                path, "stream " + stream.name + " has " + std::to_string(stream.records) + " records");
        }
        format::parseHexDigest(stream.headerSHA256, path, stream.name + ".headerSHA256");
        format::parseHexDigest(stream.chainSHA256, path, stream.name + ".chainSHA256");
        if (stream.tailSHA256) format::parseHexDigest(*stream.tailSHA256, path, stream.name + ".tailSHA256");
    }
    return manifest;
}

}  // namespace corvane
