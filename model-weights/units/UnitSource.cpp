/*
 * Checks a manifest's stated origin against the artifact index, returning the first broken rule as
 * text, and checks the written form of a digest.
 */
#include "model-weights/units/UnitSource.hpp"

#include "platform/text/HexDigits.hpp"

namespace corvane {

std::optional<std::string> unitSourceRefusal(const std::string& repository, const std::string& revision,
                                             const std::optional<std::string>& indexRepository,
                                             const std::optional<std::string>& indexRevision) {
    if (repository.empty() || revision.empty()) return "manifest source repository and revision must be non-empty";
    // An index that lacks the value sets no condition. When repository and revision both differ,
    // only the repository is reported.
    if (indexRepository && *indexRepository != repository) {
        return "source repository '" + repository + "' does not match the artifact index";
    }
    if (indexRevision && *indexRevision != revision) {
        return "source revision '" + revision + "' does not match the artifact index";
    }
    return std::nullopt;
}

// Refusing uppercase leaves each digest a single spelling, so two of them can be compared as plain
// text.
bool isCanonicalSHA256(std::string_view text) { return text.size() == 64 && !containsNonLowercaseHexDigit(text); }

}  // namespace corvane
