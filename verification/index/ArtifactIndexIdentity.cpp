#include "verification/index/ArtifactIndexIdentity.hpp"

#include "hub/digests/FileDigest.hpp"

namespace corvane {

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
    if (value.codedFormatVersion) json["codedFormatVersion"] = *value.codedFormatVersion;
}

}  // namespace corvane
