/*
 * Words a refused removal for its two cases and keeps the case, which describe reads before it is
 * moved.
 */
#include "app/installed/InstalledArtifactRemovalError.hpp"

namespace corvane {

InstalledArtifactRemovalError::InstalledArtifactRemovalError(Case c)
    : std::runtime_error(describe(c)), case_(std::move(c)) {}

std::string InstalledArtifactRemovalError::describe(const Case& c) {
    if (const auto* verifying = std::get_if<VerificationInProgress>(&c)) {
        return "removal refused while '" + verifying->path + "' is being verified";
    }
    // std::get throws std::bad_variant_access for any other alternative, so a new case needs its
    // own branch above.
    return "removal refused because '" + std::get<RemovalInProgress>(c).path + "' is already being removed";
}

}  // namespace corvane
