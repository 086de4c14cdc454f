/*
 * Builds an artifact's identity from three kinds of JSON and writes it back as one. parse reads an
 * artifact index leniently: a part that does not hold up is left out and the rest is kept.
 * readContainerManifest reads a container manifest strictly and gives a reason at the first
 * problem. decode reads the form that to_json writes, through a StrictReader. The lenient and
 * strict paths share the small member helpers, and the tokenizer and configuration parts of all
 * three go through `make`, which settles the digest's case.
 */
#include "verification/index/ArtifactIndexIdentity.hpp"

#include "platform/text/EscapedExcerpt.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "catalog/identity/HubReferenceRules.hpp"
#include "hub/digests/FileDigest.hpp"
#include "hub/plans/DownloadPlan.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "verification/index/IndexValueRules.hpp"

namespace corvane {

// These texts are the stored form of a shape, so changing one makes identities already written
// unreadable to decode. A value outside the enumerators gives an empty view.
std::string_view rawValue(ArtifactIndexShape shape) {
    switch (shape) {
        case ArtifactIndexShape::singleSourceTotals:
            return "singleSourceTotals";
        case ArtifactIndexShape::singleSourceUnits:
            return "singleSourceUnits";
        case ArtifactIndexShape::multiSourceUnits:
            return "multiSourceUnits";
        case ArtifactIndexShape::unrecognized:
            return "unrecognized";
    }
    return {};
}

// Searches by way of rawValue, so both directions share one spelling. The match is exact,
// including case, and a new shape has to be added to this list or it can be written but not read
// back.
std::optional<ArtifactIndexShape> artifactIndexShapeFromRaw(std::string_view text) {
    for (const auto shape : {ArtifactIndexShape::singleSourceTotals, ArtifactIndexShape::singleSourceUnits,
                             ArtifactIndexShape::multiSourceUnits, ArtifactIndexShape::unrecognized}) {
        if (rawValue(shape) == text) return shape;
    }
    return std::nullopt;
}

ArtifactSourceRepo ArtifactSourceRepo::decode(const StrictReader& reader) {
    return ArtifactSourceRepo{reader.string("repoID"), reader.optionalString("revision"),
                              reader.optionalString("role")};
}

// Lower-cases the digest whatever its source, so that two identities do not differ only in the
// case of their hex digits. The other fields are taken as given; checking them is up to the
// caller.
ArtifactTokenizerIdentity ArtifactTokenizerIdentity::make(std::string file, std::uint64_t bytes,
                                                          std::string_view sha256, std::string sourceRepo,
                                                          std::string sourceRevision, std::string license) {
    return ArtifactTokenizerIdentity{std::move(file),           bytes,
                                     asciiLowercased(sha256),   std::move(sourceRepo),
                                     std::move(sourceRevision), std::move(license)};
}

ArtifactTokenizerIdentity ArtifactTokenizerIdentity::decode(const StrictReader& reader) {
    return make(reader.string("file"), reader.uint64("bytes"), reader.string("sha256"), reader.string("sourceRepo"),
                reader.string("sourceRevision"), reader.string("license"));
}

ArtifactConfigurationIdentity ArtifactConfigurationIdentity::make(std::string file, std::uint64_t bytes,
                                                                  std::string_view sha256, std::string sourceRepo,
                                                                  std::string sourceRevision) {
    return ArtifactConfigurationIdentity{std::move(file), bytes, asciiLowercased(sha256), std::move(sourceRepo),
                                         std::move(sourceRevision)};
}

ArtifactConfigurationIdentity ArtifactConfigurationIdentity::decode(const StrictReader& reader) {
    return make(reader.string("file"), reader.uint64("bytes"), reader.string("sha256"), reader.string("sourceRepo"),
                reader.string("sourceRevision"));
}

// One shared object with the default field values; parse returns a copy of it for bytes that hold
// no JSON object.
const ArtifactIndexIdentity& ArtifactIndexIdentity::unreadable() {
    static const ArtifactIndexIdentity identity{};
    return identity;
}

ArtifactIndexIdentity ArtifactIndexIdentity::decode(const StrictReader& reader) {
    ArtifactIndexIdentity identity;
    const StrictReader shape = reader.member("shape");
    const auto parsedShape = artifactIndexShapeFromRaw(shape.string());
    if (!parsedShape)
        shape.fail("one of \"singleSourceTotals\", \"singleSourceUnits\", \"multiSourceUnits\", \"unrecognized\"");
    // Relies on `fail` above not returning, as the optional would be empty here.
    identity.shape = *parsedShape;
    for (const auto& element : reader.member("repositories").elements()) {
        identity.repositories.push_back(ArtifactSourceRepo::decode(element));
    }
    identity.format = reader.optionalString("format");
    identity.relationship = reader.optionalString("relationship");
    identity.declaredFileCount = reader.optionalInt64("declaredFileCount");
    identity.declaredBytes = reader.optionalUInt64("declaredBytes");
    if (const auto tokenizer = reader.optionalMember("tokenizer")) {
        identity.tokenizer = ArtifactTokenizerIdentity::decode(*tokenizer);
    }
    if (const auto configuration = reader.optionalMember("configuration")) {
        identity.configuration = ArtifactConfigurationIdentity::decode(*configuration);
    }
    identity.topLevelKeys = reader.stringArray("topLevelKeys");
    identity.codedFormatVersion = reader.optionalInt64("codedFormatVersion");
    return identity;
}

void to_json(nlohmann::json& json, const ArtifactSourceRepo& value) {
    json = nlohmann::json{{"repoID", value.repoID}};
    if (value.revision) json["revision"] = *value.revision;
    if (value.role) json["role"] = *value.role;
}

void to_json(nlohmann::json& json, const ArtifactTokenizerIdentity& value) {
    json = nlohmann::json{{"file", value.file},
                          {"bytes", value.bytes},
                          {"sha256", value.sha256},
                          {"sourceRepo", value.sourceRepo},
                          {"sourceRevision", value.sourceRevision},
                          {"license", value.license}};
}

void to_json(nlohmann::json& json, const ArtifactConfigurationIdentity& value) {
    json = nlohmann::json{{"file", value.file},
                          {"bytes", value.bytes},
                          {"sha256", value.sha256},
                          {"sourceRepo", value.sourceRepo},
                          {"sourceRevision", value.sourceRevision}};
}

// The three members written unconditionally are the ones decode requires. An absent optional is
// left out instead of being written as null.
void to_json(nlohmann::json& json, const ArtifactIndexIdentity& value) {
    json = nlohmann::json{{"shape", std::string(rawValue(value.shape))},
                          {"repositories", value.repositories},
                          {"topLevelKeys", value.topLevelKeys}};
    if (value.format) json["format"] = *value.format;
    if (value.relationship) json["relationship"] = *value.relationship;
    if (value.declaredFileCount) json["declaredFileCount"] = *value.declaredFileCount;
    if (value.declaredBytes) json["declaredBytes"] = *value.declaredBytes;
    if (value.tokenizer) json["tokenizer"] = *value.tokenizer;
    if (value.configuration) json["configuration"] = *value.configuration;
    // Tests presence, not value: a version of 0 is written too, and it still marks the index as
    // having had a \"coding\" object.
    if (value.codedFormatVersion) json["codedFormatVersion"] = *value.codedFormatVersion;
}

}  // namespace corvane

namespace corvane {

namespace {

using Json = nlohmann::json;

// The parsed document's top-level object, or nothing for bytes that are not JSON or not an object.
std::optional<StrictReader> topLevelObject(std::string_view bytes) {
    // Only the reader's own error means that the bytes are unreadable; any other exception, such
    // as a failed allocation, passes through to the caller.
    try {
        auto reader = StrictReader::parse(bytes);
        if (!reader.json().is_object()) return std::nullopt;
        return reader;
    } catch (const StrictReadError&) {
        return std::nullopt;
    }
}

// The pointer leads into `object` and lasts only as long as the parsed document. Null means the
// key is missing; a member holding JSON null gives a pointer to that null value.
const Json* memberArtifactIndexIdentity(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A missing member and one that is not a string look the same to the caller, while an empty string
// is returned as such. Callers that need text test for emptiness themselves.
std::optional<std::string> textMember(const Json& object, const char* key) {
    const Json* value = memberArtifactIndexIdentity(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Sorting makes the result independent of the order in the document, both for the recorded keys
// and for the order in which \"sources\" become repositories.
std::vector<std::string> sortedKeys(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Gives 0 for a version that cannot be used, so that the field stays present. Whole numbers
// written as floats count: 2.0 gives 2, while 2.5, \"2\" and null give 0.
std::optional<std::int64_t> codedVersion(const Json& value) {
    if (value.is_boolean() || !value.is_number()) return 0;
    // Tested before the signed case, because is_number_integer is true for unsigned values too and
    // reading a large one as signed would change it. 9223372036854775808, one past the signed
    // maximum, gives 0 here.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    const double number = value.get<double>();
    // The bounds are uneven on purpose of range: -2^63 fits in 64 signed bits, 2^63 does not. The
    // check has to come before the cast, which is undefined for a value out of range.
    constexpr double twoToThe63 = 9223372036854775808.0;
    if (!std::isfinite(number) || std::trunc(number) != number || number < -twoToThe63 || number >= twoToThe63) {
        return 0;
    }
    return static_cast<std::int64_t>(number);
}

// The fields that tokenizer and configuration entries have in common, filled only by pinnedFile;
// one that is returned has passed the checks on all five.
struct PinnedFile {
    std::string file;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::string sourceRepo;
    std::string sourceRevision;
};

// The checks shared by the tokenizer and configuration entries, in their order.
std::optional<PinnedFile> pinnedFile(const Json* entry) {
    // One failed check drops the whole entry, so no identity is built from part of one. A null
    // pointer, for a missing entry, is accepted and gives nothing.
    if (entry == nullptr || !entry->is_object()) return std::nullopt;
    PinnedFile pinned;
    const Json* file = memberArtifactIndexIdentity(*entry, "file");
    const auto name = file == nullptr ? std::nullopt : safeArtifactFileName(*file);
    if (!name) return std::nullopt;
    pinned.file = *name;
    const Json* bytes = memberArtifactIndexIdentity(*entry, "bytes");
    const auto size = bytes == nullptr ? std::nullopt : jsonUInt64(*bytes);
    // A size of 0 is refused along with a missing or unusable one.
    if (!size || *size == 0) return std::nullopt;
    pinned.bytes = *size;
    const auto sha256 = textMember(*entry, "sha256");
    // Either case is accepted because `make` lower-cases the digest afterwards; container
    // manifests are held to lower case instead.
    if (!sha256 || !isSHA256TextOfEitherCase(*sha256)) return std::nullopt;
    pinned.sha256 = *sha256;
    const auto sourceRepo = textMember(*entry, "source_repo");
    if (!sourceRepo || !isValidHubRepoID(*sourceRepo)) return std::nullopt;
    pinned.sourceRepo = *sourceRepo;
    const auto sourceRevision = textMember(*entry, "source_revision");
    if (!sourceRevision || !isFortyHexCommit(*sourceRevision)) return std::nullopt;
    pinned.sourceRevision = *sourceRevision;
    return pinned;
}

std::optional<ArtifactTokenizerIdentity> tokenizerEntry(const Json* entry) {
    auto pinned = pinnedFile(entry);
    if (!pinned) return std::nullopt;
    // `entry` can be dereferenced here, since pinnedFile returns nothing for a null pointer. The
    // license is held to the same rule as a file name, and without it the tokenizer is dropped
    // although its other fields passed.
    const Json* license = memberArtifactIndexIdentity(*entry, "license");
    const auto licenseName = license == nullptr ? std::nullopt : safeArtifactFileName(*license);
    if (!licenseName) return std::nullopt;
    return ArtifactTokenizerIdentity::make(std::move(pinned->file), pinned->bytes, pinned->sha256,
                                           std::move(pinned->sourceRepo), std::move(pinned->sourceRevision),
                                           *licenseName);
}

std::optional<ArtifactConfigurationIdentity> configurationEntry(const Json* entry) {
    auto pinned = pinnedFile(entry);
    if (!pinned) return std::nullopt;
    return ArtifactConfigurationIdentity::make(std::move(pinned->file), pinned->bytes, pinned->sha256,
                                               std::move(pinned->sourceRepo), std::move(pinned->sourceRevision));
}

// Returns nothing for a source without a non-empty \"repo\", and the caller skips it and keeps the
// others. Without a textual \"role\" the source's key takes its place: {\"base\": {\"repo\":
// \"a/b\"}} gives the role base.
std::optional<ArtifactSourceRepo> sourcesEntry(const std::string& key, const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto repo = textMember(value, "repo");
    if (!repo || repo->empty()) return std::nullopt;
    return ArtifactSourceRepo{*repo, textMember(value, "revision"), textMember(value, "role").value_or(key)};
}

// A container manifest's metadata entry: "bytes" a number other than 0, "sha256" lower-case hex.
std::optional<std::pair<std::uint64_t, std::string>> containerMetadataFile(const Json& files, const char* name) {
    // A missing entry, a wrong type and a bad value all give the same empty result;
    // readContainerManifest turns it into one message that states the full requirement.
    const Json* entry = memberArtifactIndexIdentity(files, name);
    if (entry == nullptr || !entry->is_object()) return std::nullopt;
    const Json* bytes = memberArtifactIndexIdentity(*entry, "bytes");
    const auto size = bytes == nullptr ? std::nullopt : jsonUInt64(*bytes);
    if (!size || *size == 0) return std::nullopt;
    const auto sha256 = textMember(*entry, "sha256");
    if (!sha256 || !isLowercaseSHA256Text(*sha256)) return std::nullopt;
    return std::pair{*size, *sha256};
}

}  // namespace

// Does not report what was wrong. Unreadable bytes give the shared unreadable identity, while an
// object of unknown layout still yields its sorted keys and whichever parts can be read.
ArtifactIndexIdentity ArtifactIndexIdentity::parse(std::string_view indexJSON) {
    const auto document = topLevelObject(indexJSON);
    if (!document) return unreadable();
    const Json& top = document->json();
    ArtifactIndexIdentity identity;
    identity.topLevelKeys = sortedKeys(top);

    const auto sourceRepo = textMember(top, "source_repo");
    const Json* sources = memberArtifactIndexIdentity(top, "sources");
    // A non-empty \"source_repo\" takes precedence and \"sources\" is then ignored; an empty one
    // falls through to \"sources\". The text is not checked for the owner/name form here.
    if (sourceRepo && !sourceRepo->empty()) {
        identity.repositories.push_back(ArtifactSourceRepo{*sourceRepo, textMember(top, "source_revision"), {}});
        const Json* units = memberArtifactIndexIdentity(top, "units");
        // Only an array counts as units: a missing \"units\" or one of another type gives the
        // totals shape.
        identity.shape = units != nullptr && units->is_array() ? ArtifactIndexShape::singleSourceUnits
                                                               : ArtifactIndexShape::singleSourceTotals;
    } else if (sources != nullptr && sources->is_object()) {
        for (const auto& key : sortedKeys(*sources)) {
            if (auto entry = sourcesEntry(key, sources->at(key))) identity.repositories.push_back(std::move(*entry));
        }
        // An object in which no source was usable is no multi-source index, so a multi-source
        // identity has at least one repository.
        identity.shape =
            identity.repositories.empty() ? ArtifactIndexShape::unrecognized : ArtifactIndexShape::multiSourceUnits;
    }

    // The claim is read from the raw bytes on its own, whatever shape was found above. Without
    // one, neither declared total is set.
    if (const auto claim = IndexClaim::fromIndexJSON(indexJSON)) {
        identity.declaredFileCount = claim->declaredFileCount;
        identity.declaredBytes = claim->declaredBytes;
    }
    // The \"coding\" object alone decides whether a version is recorded. With it, a missing
    // \"format_version\" gives 0; without it, a \"format_version\" in the index is ignored.
    if (const Json* coding = memberArtifactIndexIdentity(top, "coding"); coding != nullptr && coding->is_object()) {
        const Json* version = memberArtifactIndexIdentity(top, "format_version");
        identity.codedFormatVersion = version == nullptr ? 0 : codedVersion(*version);
    }
    identity.format = textMember(top, "format");
    identity.relationship = textMember(top, "relationship");
    // A dropped tokenizer or configuration entry affects neither the other one nor the shape and
    // repositories.
    identity.tokenizer = tokenizerEntry(memberArtifactIndexIdentity(top, "tokenizer"));
    identity.configuration = configurationEntry(memberArtifactIndexIdentity(top, "configuration"));
    return identity;
}

// For callers that need no reason: any failure becomes an empty result.
std::optional<ArtifactIndexIdentity> ArtifactIndexIdentity::containerManifest(std::string_view manifestJSON) {
    auto reading = readContainerManifest(manifestJSON);
    if (auto* identity = std::get_if<ArtifactIndexIdentity>(&reading)) return std::move(*identity);
    return std::nullopt;
}

// Returns the identity or the reason for refusing it. Reasons start with a verb (\"is not a JSON
// object\"), so the caller puts the manifest's name in front. The checks run in a fixed order and
// the first failure is the one reported.
std::variant<ArtifactIndexIdentity, std::string> ArtifactIndexIdentity::readContainerManifest(
    std::string_view manifestJSON) {
    const auto document = topLevelObject(manifestJSON);
    if (!document) return std::string("is not a JSON object");
    const Json& top = document->json();
    // An empty optional is unequal to any text, so a missing format or one that is not a string is
    // refused here too.
    if (textMember(top, "format") != "qwen4_moe_container")
        return std::string("has no \"format\" of qwen4_moe_container");
    const Json* source = memberArtifactIndexIdentity(top, "source");
    if (source == nullptr || !source->is_object()) return std::string("has no \"source\" object");
    const auto repo = textMember(*source, "repo");
    const auto revision = textMember(*source, "revision");
    // Checked before the value is used: from here on `repo` and `revision` are known to be
    // present, and they are copied into the repository, the tokenizer and the configuration below.
    if (!repo || !isValidHubRepoID(*repo)) {
        return std::string("has no source \"repo\" in the form 'owner/name'");
    }
    if (!revision || !isFortyHexCommit(*revision)) {
        return std::string("has no source \"revision\" that is a lowercase 40-hex commit");
    }

    const Json* files = memberArtifactIndexIdentity(top, "files");
    if (files == nullptr || !files->is_object() || files->empty()) {
        return std::string("has no \"files\" object listing at least one file");
    }
    std::uint64_t total = 0;
    for (const auto& [name, entry] : files->items()) {
        // An empty object is refused like a value that is no object. The name comes from the
        // manifest, so messages carry an escaped excerpt of it.
        if (!entry.is_object() || entry.empty()) {
            return "lists \"" + escapedExcerpt(name, 64) + "\" without an object describing it";
        }
        const Json* bytes = memberArtifactIndexIdentity(entry, "bytes");
        const auto size = bytes == nullptr ? std::nullopt : jsonUInt64(*bytes);
        // A listed file may have size 0, unlike the metadata files below.
        if (!size) return "lists \"" + escapedExcerpt(name, 64) + "\" without a whole non-negative \"bytes\"";
        // The addition is checked because a wrapped total would look like a small artifact: sizes
        // of 2^64-1 and 1 would add up to 0.
        const auto sum = checkedAdd(total, *size);
        if (!sum) return std::string("lists files whose sizes together leave 64 bits");
        total = *sum;
    }
    const Json* metadata = memberArtifactIndexIdentity(top, "metadata_files");
    if (metadata == nullptr || !metadata->is_object()) return std::string("has no \"metadata_files\" object");
    const auto configuration = containerMetadataFile(*metadata, "config.json");
    const auto tokenizer = containerMetadataFile(*metadata, "tiktoken.model");
    // Reports config.json before tiktoken.model when both fail. Past this loop both optionals hold
    // a value, which the dereferences below depend on.
    for (const auto& [name, found] :
         {std::pair{"config.json", configuration.has_value()}, std::pair{"tiktoken.model", tokenizer.has_value()}}) {
        if (!found) {
            return std::string("has no \"metadata_files\" entry for ") + name +
                   " with a non-zero \"bytes\" and a lowercase \"sha256\"";
        }
    }

    ArtifactIndexIdentity identity;
    // Set directly: a container manifest states its files under \"files\", and no \"units\" array
    // is looked for.
    identity.shape = ArtifactIndexShape::singleSourceUnits;
    identity.repositories = {ArtifactSourceRepo{*repo, *revision, {}}};
    identity.format = "qwen4_moe_container";
    identity.relationship = "byte-preserving repack";
    // Count and total cover \"files\" only; the sizes in \"metadata_files\" are not added. Two
    // files of 10 and 20 bytes give 2 and 30, whatever config.json takes.
    identity.declaredFileCount = static_cast<std::int64_t>(files->size());
    identity.declaredBytes = total;
    // The file names and the license name are fixed here and not read from the manifest, which
    // supplies only size and digest. Source and revision are those of the container itself.
    identity.tokenizer = ArtifactTokenizerIdentity::make("tiktoken.model", tokenizer->first, tokenizer->second, *repo,
                                                         *revision, "LICENSE");
    identity.configuration = ArtifactConfigurationIdentity::make("config.json", configuration->first,
                                                                 configuration->second, *repo, *revision);
    identity.topLevelKeys = sortedKeys(top);
    return identity;
}

}  // namespace corvane
