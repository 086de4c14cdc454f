/*
 * Prints a published model reference on one line, in the form id (display name) repoID@revision.
 */
#include "catalog/service/ModelCatalogSource.hpp"

namespace corvane {

std::ostream& operator<<(std::ostream& stream, const PublishedModelReference& reference) {
    return stream << reference.id.rawValue << " (" << reference.displayName << ") " << reference.repository.repoID
                  << "@" << reference.repository.revision;
}

}  // namespace corvane
