/*
 * Answers queries over finished scans: how complete an artifact is, and which artifacts exist for
 * a model or overall. The report-level lists all go through folded, which filters first and then
 * keeps one copy per canonical root path. A single LocationScan does no folding. Nothing is
 * cached, so each list query walks the locations again and returns copies.
 */
#include "storage-locations/discovery/DiscoveryReport.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <unordered_map>

#include "verification/paths/CanonicalRootPath.hpp"

namespace corvane {
namespace {

// Gives the verdicts an explicit rank, so the preference does not depend on the enumerators'
// numeric values. The return after the switch covers a value outside the enumeration.
int verificationLevel(ArtifactVerification verdict) {
    switch (verdict) {
        case ArtifactVerification::unverified:
            return 0;
        case ArtifactVerification::spotChecked:
            return 1;
        case ArtifactVerification::fullyVerified:
            return 2;
    }
    return 0;
}

// Smaller is preferred: mounted first, then more verified, then the shorter location path, then
// the location path first in text order.
using Preference = std::tuple<int, int, std::size_t, std::string>;

// Tuples compare from left to right, so a mounted unverified copy (0, 2, ...) beats an unmounted
// fully verified one (1, 0, ...). Subtracting the level from 2 makes the more verified copy the
// smaller.
Preference preferenceOf(const DiscoveredArtifact& artifact, bool mounted) {
    return {mounted ? 0 : 1, 2 - verificationLevel(artifact.verification), artifact.locationPath.size(),
            artifact.locationPath};
}

struct Filter {
    const ModelID* model = nullptr;  // null: every artifact
    bool mountedOnly = false;
};

std::vector<DiscoveredArtifact> folded(const std::vector<LocationScan>& locations, Filter filter) {
    struct Kept {
        std::size_t position;
        Preference preference;
    };
    std::vector<DiscoveredArtifact> result;
    std::unordered_map<std::string, Kept> byRoot;
    for (const auto& location : locations) {
        if (filter.mountedOnly && !location.isMounted) continue;
        for (const auto& artifact : location.artifacts) {
            // An artifact without a model compares unequal to any ModelID, so unrecognized folders
            // drop out whenever a model is given.
            if (filter.model && artifact.model != *filter.model) continue;
            auto preference = preferenceOf(artifact, location.isMounted);
            // The current result size is the index the artifact takes if it is pushed next, so it
            // must be read before the push_back. For a root already present, the existing entry
            // stays as it was.
            const auto [found, inserted] =
                byRoot.try_emplace(canonicalRootPath(artifact.rootPath), Kept{result.size(), preference});
            if (inserted) {
                result.push_back(artifact);
            } else if (preference < found->second.preference) {
                // Overwriting in place keeps the folder at the position where it was first met,
                // and the stored position stays valid because nothing is erased. On equal
                // preference the earlier copy stays.
                result[found->second.position] = artifact;
                found->second.preference = std::move(preference);
            }
        }
    }
    return result;
}

}  // namespace

std::optional<std::int64_t> DiscoveredArtifact::missingFileCount() const {
    if (!expectedFileCount) return std::nullopt;
    std::int64_t missing = 0;
    // Subtraction overflows only when the operands have opposite signs, so the sign of the
    // expected count tells which limit was passed. In the normal case, 10 expected and 7 found
    // give 3.
    if (__builtin_sub_overflow(*expectedFileCount, fileCount, &missing))
        return *expectedFileCount < 0 ? std::numeric_limits<std::int64_t>::min()
                                      : std::numeric_limits<std::int64_t>::max();
    return missing;
}

std::optional<bool> DiscoveredArtifact::isComplete() const {
    // Saturated totals cannot be compared meaningfully, so the answer is unknown instead of false.
    // Extra files still count as complete.
    if (metadataOverflowed || !expectedFileCount) return std::nullopt;
    return fileCount >= *expectedFileCount;
}

std::optional<double> DiscoveredArtifact::completionFraction() const {
    // The zero check also prevents a division by zero. 75 of 100 bytes gives 0.75, and 120 of 100
    // is capped at 1.
    if (metadataOverflowed || !expectedBytes || *expectedBytes == 0) return std::nullopt;
    return std::min(1.0, static_cast<double>(bytesOnDisk) / static_cast<double>(*expectedBytes));
}

std::vector<DiscoveredArtifact> LocationScan::artifactsFor(const ModelID& model) const {
    std::vector<DiscoveredArtifact> matching;
    for (const auto& artifact : artifacts)
        if (artifact.model == model) matching.push_back(artifact);
    return matching;
}

const DiscoveryReport& DiscoveryReport::empty() {
    // Built once on first use and kept until the program ends, so the returned reference stays
    // valid for callers.
    static const DiscoveryReport report{{}, SystemTime::min()};
    return report;
}

std::vector<DiscoveredArtifact> DiscoveryReport::artifactsFor(const ModelID& model) const {
    return folded(locations, Filter{&model, false});
}

std::vector<DiscoveredArtifact> DiscoveryReport::mountedArtifactsFor(const ModelID& model) const {
    return folded(locations, Filter{&model, true});
}

std::vector<DiscoveredArtifact> DiscoveryReport::allArtifacts() const { return folded(locations, Filter{}); }

std::vector<DiscoveredArtifact> DiscoveryReport::unrecognizedArtifacts() const {
    auto all = allArtifacts();
    // Folding happens first, so the preferred copy decides: a folder whose preferred copy is
    // recognized is left out even if another copy of it is not.
    std::erase_if(all, [](const DiscoveredArtifact& artifact) { return artifact.isRecognized(); });
    return all;
}

bool DiscoveryReport::hasArtifactsFor(const ModelID& model) const { return !artifactsFor(model).empty(); }

bool DiscoveryReport::hasMountedArtifactsFor(const ModelID& model) const {
    // Duplicates cannot change whether something exists, so this skips folding and stops at the
    // first mounted location with a match.
    return std::any_of(locations.begin(), locations.end(), [&](const LocationScan& location) {
        return location.isMounted && !location.artifactsFor(model).empty();
    });
}

}  // namespace corvane
