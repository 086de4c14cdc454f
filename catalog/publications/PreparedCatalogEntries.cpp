/*
 * Supplies the fixed texts, the template descriptor and the repository tests for containers
 * recognised by their listing. Repository names are compared ignoring case, whereas revisions must
 * match byte for byte.
 */
#include "catalog/publications/PreparedCatalogEntries.hpp"

#include "catalog/identity/HubReferenceRules.hpp"
#include "catalog/publications/RetainedPublications.hpp"

namespace corvane {

const std::vector<std::string>& PreparedCatalogEntries::codedKimiK3Notes() {
    // Built on the first call and shared afterwards, so the returned reference stays valid; C++
    // makes this initialisation safe between threads.
    static const std::vector<std::string> notes{
        "The Kimi K3 container with its BF16 high bytes and MXFP4 scale planes losslessly coded: every file "
        "decodes to the raw container's file byte for byte, and full verification checks that it does.",
        "This build decodes it with the K3 runner. Its floor carries the fixed staging and decoder term on top of "
        "the raw container's."};
    return notes;
}

bool PreparedCatalogEntries::isCodedKimiK3Repository(std::string_view repository) {
    return equalIgnoringCase(repository, codedKimiK3Repository) ||
           equalIgnoringCase(repository, unpublishedCodedKimiK3Repository);
}

const ModelDescriptor& Qwen4Publication::templateDescriptor() {
    // One shared constant instance: code filling in a recognised container's totals and revision
    // must work on a copy. Fields not assigned below keep the descriptor's defaults.
    static const ModelDescriptor descriptor = [] {
        ModelDescriptor d;
        d.id = ModelID::qwen4_35bA3b;
        d.displayName = std::string(displayName);
        d.architecture = ModelArchitecture::qwen4MoE;
        d.layout = ArtifactLayout::qwen4Container;
        d.source = ModelSource::huggingFaceRepo({std::string(repository), std::string(40, '0')});
        d.runner = RunnerAvailability::decodeRunner;
        d.licenseName = "Apache 2.0";
        d.licenseAcknowledgementRequired = true;
        return d;
    }();
    return descriptor;
}

std::optional<HuggingFaceRepoRef> Qwen4Publication::repoRef() {
    const std::string_view prefix = "selvarek/";
    const std::string_view suffix = "-corvane";
    // The inputs are compile-time constants, so the result is the same on each call; the tests
    // matter when those constants are edited. The owner prefix may differ in case, but the suffix
    // may not: "Selvarek/X-corvane" would pass and "selvarek/X-Corvane" would not.
    if (!isValidHubRepoID(repository)) return std::nullopt;
    if (repository.size() < prefix.size() || !equalIgnoringCase(repository.substr(0, prefix.size()), prefix)) {
        return std::nullopt;
    }
    if (!repository.ends_with(suffix) || !isFortyHexCommit(revision)) return std::nullopt;
    return HuggingFaceRepoRef{std::string(repository), std::string(revision)};
}

bool Qwen4Publication::matchesRepository(std::string_view repositoryID) {
    return equalIgnoringCase(repositoryID, repository);
}

bool Qwen4Publication::matches(std::string_view repositoryID, std::string_view revisionText) {
    // Another commit of the same repository fails here while matchesRepository() still accepts it.
    return matchesRepository(repositoryID) && revisionText == revision;
}

}  // namespace corvane
