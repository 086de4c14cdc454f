/*
 * Loads a runner's two documents through the artifact's authority, compares their recorded source
 * with that of the opened units, and confirms the authority's binding once the license has opened.
 * The later steps take the documents the first one returns.
 */
#include "runners/admission/ExecutionDocuments.hpp"

#include "runners/documents/RecordedRuntimeDocument.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {

ExecutionDocuments readExecutionDocuments(const ArtifactRuntimeAuthority& authority, const std::string& family,
                                          const ExecutionDocumentLimits& limits, const std::function<void()>& check) {
    const ArtifactIndexIdentity& identities = authority.evidence().index;
    // Both identities are optional and are dereferenced below, so this test must come first.
    if (!identities.tokenizer || !identities.configuration) {
        throw RunError(
            RunError::ArtifactNotReady{"the " + family + " execution identities disappeared after validation"});
    }
    ExecutionDocuments documents{*identities.configuration, *identities.tokenizer, {}, {}};
    // Stop checks surround the reads, so a stop requested during the last read still prevents a
    // result.
    check();
    documents.configurationBytes =
        readRecordedRuntimeDocument(authority, documents.configuration.file, documents.configuration.bytes,
                                    documents.configuration.sha256, limits.configurationBytes);
    check();
    documents.tokenizerBytes =
        readRecordedRuntimeDocument(authority, documents.tokenizer.file, documents.tokenizer.bytes,
                                    documents.tokenizer.sha256, limits.tokenizerBytes);
    check();
    return documents;
}

void requireOneSource(const ExecutionDocuments& documents, const std::string& family, const std::string& repository,
                      const std::string& revision) {
    const ArtifactConfigurationIdentity& configuration = documents.configuration;
    const ArtifactTokenizerIdentity& tokenizer = documents.tokenizer;
    // Both documents are compared with the same repository and revision, so passing also means
    // that they agree with each other.
    if (repository != configuration.sourceRepo || revision != configuration.sourceRevision ||
        repository != tokenizer.sourceRepo || revision != tokenizer.sourceRevision) {
        throw RunError(RunError::ArtifactNotReady{"the opened " + family +
                                                  " units, config, and tokenizer do not share one source identity"});
    }
}

void openLicenseAndRebind(const ArtifactRuntimeAuthority& authority, const ExecutionDocuments& documents) {
    // Only the success of the open matters; the returned descriptor is not kept.
    authority.openFileDescriptor(documents.tokenizer.license);
    authority.validateCurrentBinding();
}

}  // namespace corvane
