/*
 * Holds the table of known releases and finds an entry by name, by source repository and revision,
 * or by the identity read from an artifact index. The matching overloads narrow down to the one
 * that takes a list, so the comparison rule lives in one place. Lookups return copies, and an
 * empty optional means that nothing matched.
 */
#include "deepseek-v41/runner/DeepSeekV41Release.hpp"

#include <algorithm>

namespace corvane {

namespace {

// Maps only A to Z and leaves other bytes as they are, so the result does not depend on the
// locale.
char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes must be compared first, because std::equal reads as many characters from b as a
    // has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowered(x) == lowered(y); });
}

}  // namespace

std::string DeepSeekV41Release::description() const {
    // A revision shorter than eight characters is shown whole, since substr stops at the end of
    // the string.
    return "DeepSeek V4.1 Flash " + name + " (" + sourceRepository + "@" + sourceRevision.substr(0, 8) + ")";
}

const std::vector<DeepSeekV41Release>& DeepSeekV41Release::all() {
    static const std::vector<DeepSeekV41Release> releases{
        {"original", "deepseek-ai/DeepSeek-V4.1-Flash", "df42c109f1defefcbfcedbe7d905718a12266e40",
         "selvarek/DeepSeek-V4.1-Flash-corvane"},
        {"1017", "deepseek-ai/DeepSeek-V4.1-Flash-1017", "08c8657f02291e11b6f6b63e0e16014f8e748518",
         "selvarek/DeepSeek-V4.1-Flash-1017-corvane"},
    };
    return releases;
}

std::optional<DeepSeekV41Release> DeepSeekV41Release::named(std::string_view name) {
    for (const DeepSeekV41Release& release : all()) {
        if (release.name == name) return release;
    }
    return std::nullopt;
}

std::optional<DeepSeekV41Release> DeepSeekV41Release::matching(std::string_view sourceRepository,
                                                               std::string_view sourceRevision) {
    return matching(all(), sourceRepository, sourceRevision);
}

std::optional<DeepSeekV41Release> DeepSeekV41Release::matching(const std::vector<DeepSeekV41Release>& releases,
                                                               std::string_view sourceRepository,
                                                               std::string_view sourceRevision) {
    for (const DeepSeekV41Release& release : releases) {
        // The same commit written with upper-case hex digits does not match.
        if (equalIgnoringCase(release.sourceRepository, sourceRepository) && release.sourceRevision == sourceRevision) {
            return release;
        }
    }
    return std::nullopt;
}

std::optional<DeepSeekV41Release> DeepSeekV41Release::matching(const ArtifactIndexIdentity& identity) {
    // The count is checked before front() is called, which needs a non-empty list.
    if (identity.shape != ArtifactIndexShape::singleSourceUnits || identity.repositories.size() != 1) {
        return std::nullopt;
    }
    const ArtifactSourceRepo& repository = identity.repositories.front();
    // Without a revision the release cannot be told, so the repository name alone is not enough
    // for a match.
    if (!repository.revision) return std::nullopt;
    return matching(repository.repoID, *repository.revision);
}

}  // namespace corvane
