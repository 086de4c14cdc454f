// The identity an artifact folder claims in its index document: the source repositories and the
// shape in which it names them, its format and relationship words, declared totals, the pinned
// tokenizer and configuration files, its top-level keys and a coded format version. A summary,
// stored inside verification evidence through its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"

namespace corvane {

struct ArtifactSourceRepo {
    std::string repoID;
    std::optional<std::string> revision;
    std::optional<std::string> role;

    bool operator==(const ArtifactSourceRepo&) const = default;

    static ArtifactSourceRepo decode(const StrictReader& reader);
};

struct ArtifactTokenizerIdentity {
    std::string file;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::string sourceRepo;
    std::string sourceRevision;
    std::string license;

    // Lower-cases the digest.
    static ArtifactTokenizerIdentity make(std::string file, std::uint64_t bytes, std::string_view sha256,
                                          std::string sourceRepo, std::string sourceRevision, std::string license);

    bool operator==(const ArtifactTokenizerIdentity&) const = default;

    static ArtifactTokenizerIdentity decode(const StrictReader& reader);
};

struct ArtifactConfigurationIdentity {
    std::string file;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::string sourceRepo;
    std::string sourceRevision;

    // Lower-cases the digest.
    static ArtifactConfigurationIdentity make(std::string file, std::uint64_t bytes, std::string_view sha256,
                                              std::string sourceRepo, std::string sourceRevision);

    bool operator==(const ArtifactConfigurationIdentity&) const = default;

    static ArtifactConfigurationIdentity decode(const StrictReader& reader);
};

enum class ArtifactIndexShape { singleSourceTotals, singleSourceUnits, multiSourceUnits, unrecognized };

std::string_view rawValue(ArtifactIndexShape shape);
std::optional<ArtifactIndexShape> artifactIndexShapeFromRaw(std::string_view text);

struct ArtifactIndexIdentity {
    ArtifactIndexShape shape = ArtifactIndexShape::unrecognized;
    std::vector<ArtifactSourceRepo> repositories;
    std::optional<std::string> format;
    std::optional<std::string> relationship;
    std::optional<std::int64_t> declaredFileCount;
    std::optional<std::uint64_t> declaredBytes;
    std::optional<ArtifactTokenizerIdentity> tokenizer;
    std::optional<ArtifactConfigurationIdentity> configuration;
    std::vector<std::string> topLevelKeys;
    std::optional<std::int64_t> codedFormatVersion;

    // Shape unrecognized, nothing else.
    static const ArtifactIndexIdentity& unreadable();

    // The identity an "index.json" claims. Never fails: bytes that are not a JSON object give
    // `unreadable()`, and a malformed part only leaves its field empty.
    static ArtifactIndexIdentity parse(std::string_view indexJSON);

    // The identity of a complete Qwen4 container manifest; nothing when any part of it is
    // missing or malformed.
    static std::optional<ArtifactIndexIdentity> containerManifest(std::string_view manifestJSON);
    // The same reading, or the first rule the manifest breaks in words ("has no \"source\"
    // object", ...), to follow the manifest's name in a refusal.
    static std::variant<ArtifactIndexIdentity, std::string> readContainerManifest(std::string_view manifestJSON);

    bool isCodedContainer() const noexcept { return codedFormatVersion.has_value(); }

    bool operator==(const ArtifactIndexIdentity&) const = default;

    // "shape", "repositories" and "topLevelKeys" required; the optional fields may be missing.
    static ArtifactIndexIdentity decode(const StrictReader& reader);
};

// The name of the Qwen4 container manifest.
inline constexpr std::string_view containerManifestFileName = "manifest.json";

void to_json(nlohmann::json& json, const ArtifactSourceRepo& value);
void to_json(nlohmann::json& json, const ArtifactTokenizerIdentity& value);
void to_json(nlohmann::json& json, const ArtifactConfigurationIdentity& value);
// Absent optional fields are left out.
void to_json(nlohmann::json& json, const ArtifactIndexIdentity& value);

}  // namespace corvane
