/*
 * Turns a unit's manifest bytes into plain structs in one pass from the root object down to its
 * files and their members. Required keys throw when absent, while optional ones stay empty so that
 * the unit can tell a missing value from a written zero. No value is compared with another here.
 */
#include "deepseek-v4/artifacts/UnitManifest.hpp"

#include "platform/json/StrictReader.hpp"

namespace corvane::deepseek_v4 {

namespace {

// An absent key gives nullopt, but a key that is present must hold an integer array. An empty
// array stays a present, empty shape.
std::optional<std::vector<std::int64_t>> optionalShape(const StrictReader& object, std::string_view key) {
    if (!object.optionalMember(key)) {
        return std::nullopt;
    }
    return object.int64Array(key);
}

// Braced initialisers run in order, so when several keys are bad the earliest one listed is
// reported.
UnitManifestMember decodeMember(const StrictReader& reader) {
    return UnitManifestMember{.sourceTensor = reader.string("source_tensor"),
                              .dtype = reader.string("dtype"),
                              .shape = reader.int64Array("shape"),
                              .offset = reader.uint64("offset"),
                              .bytes = reader.uint64("bytes")};
}

UnitManifestFile decodeEntry(const StrictReader& reader) {
    UnitManifestFile entry;
    entry.name = reader.string("name");
    entry.kind = reader.string("kind");
    entry.bytes = reader.uint64("bytes");
    entry.rows = reader.optionalInt64("rows");
    entry.cols = reader.optionalInt64("cols");
    entry.count = reader.optionalInt64("count");
    entry.elementBits = reader.optionalInt64("element_bits");
    entry.group = reader.optionalInt64("group");
    entry.blockRows = reader.optionalInt64("block_rows");
    entry.layout = reader.optionalString("layout");
    entry.sourceTensor = reader.optionalString("source_tensor");
    entry.dtype = reader.optionalString("dtype");
    entry.shape = optionalShape(reader, "shape");
    entry.sha256 = reader.optionalString("sha256");
    // An empty list is kept as present, distinct from an entry without members.
    if (const auto members = reader.optionalMember("members")) {
        std::vector<UnitManifestMember> decoded;
        for (const StrictReader& member : members->elements()) {
            decoded.push_back(decodeMember(member));
        }
        entry.members = std::move(decoded);
    }
    return entry;
}

}  // namespace

UnitManifest UnitManifest::decode(std::string_view bytes, bool withExpertOrder) {
    const StrictReader root = StrictReader::parse(bytes);
    UnitManifest manifest;
    manifest.unit = root.string("unit");
    manifest.sourceRepository = root.string("source_repo");
    manifest.sourceRevision = root.string("source_revision");
    for (const StrictReader& entry : root.member("files").elements()) {
        manifest.files.push_back(decodeEntry(entry));
    }
    // Unless asked for, expertOrder stays empty even if the manifest has the key; when asked for,
    // a missing key throws.
    if (withExpertOrder) manifest.expertOrder = root.int64Array("expert_order");
    return manifest;
}

}  // namespace corvane::deepseek_v4
