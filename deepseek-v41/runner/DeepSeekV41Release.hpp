// The published DeepSeek V4.1 releases: each names its upstream source (repository and commit)
// and the repository that publishes the product's artifact. Lookups are linear, first match wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "verification/index/ArtifactIndexIdentity.hpp"

namespace corvane {

struct DeepSeekV41Release {
    std::string name;
    std::string sourceRepository;
    std::string sourceRevision;
    std::string publicationRepository;

    // "DeepSeek V4.1 Flash <name> (<source repository>@<first 8 characters of the revision>)".
    std::string description() const;

    static const std::vector<DeepSeekV41Release>& all();
    // Names compare exactly.
    static std::optional<DeepSeekV41Release> named(std::string_view name);
    // The repository compares ignoring ASCII case, the revision exactly.
    static std::optional<DeepSeekV41Release> matching(std::string_view sourceRepository,
                                                      std::string_view sourceRevision);
    // The same match among `releases` (a generated test artifact names its own release).
    static std::optional<DeepSeekV41Release> matching(const std::vector<DeepSeekV41Release>& releases,
                                                      std::string_view sourceRepository,
                                                      std::string_view sourceRevision);
    // An index of single-source units naming exactly one repository with a revision; none otherwise.
    static std::optional<DeepSeekV41Release> matching(const ArtifactIndexIdentity& identity);

    bool operator==(const DeepSeekV41Release&) const = default;
};

}  // namespace corvane
