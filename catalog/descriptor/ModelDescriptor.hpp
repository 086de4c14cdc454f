// The catalog's description of one model: identity, family, layout, source at a pinned revision,
// byte and file totals, the smallest budget it has run at, runner, licence and notes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/identity/ModelIdentity.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

struct ModelDescriptor {
    ModelID id;
    std::string displayName;
    ModelArchitecture architecture = ModelArchitecture::unrecognized;
    ArtifactLayout layout = ArtifactLayout::unrecognized;
    ModelSource source;
    std::uint64_t payloadBytes = 0;
    std::uint64_t metadataBytes = 0;
    std::int64_t payloadFileCount = 0;
    std::int64_t metadataFileCount = 0;
    std::uint64_t largestFileBytes = 0;
    std::optional<std::uint64_t> minimumBudgetBytes;
    RunnerAvailability runner = RunnerAvailability::none;
    std::string licenseName;
    bool licenseAcknowledgementRequired = false;
    std::vector<std::string> notes;

    // payloadBytes + metadataBytes, saturating at the largest unsigned 64-bit value.
    std::uint64_t totalBytes() const noexcept;
    // payloadFileCount + metadataFileCount, saturating at the largest signed 64-bit value.
    std::int64_t totalFileCount() const noexcept;

    // The same descriptor published at `repoID` and `revision`; every other field unchanged.
    ModelDescriptor replacingSource(std::string repoID, std::string revision) const;

    // The repository id of a hub source; the empty text for a locally built one.
    std::string sourceRepoID() const;

    bool operator==(const ModelDescriptor&) const = default;

    // All keys required except "minimumBudgetBytes" (missing or null is absent); extra keys ignored.
    static ModelDescriptor decode(const StrictReader& reader);
};

// The 15 keys; "minimumBudgetBytes" only when present.
void to_json(nlohmann::json& json, const ModelDescriptor& value);

}  // namespace corvane
