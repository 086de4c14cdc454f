// The configuration and tokenizer documents a runner executes a verified artifact with: the files
// the evidence's index binds, read through the artifact's runtime authority and held to the size
// and SHA-256 the index recorded for each.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "verification/index/ArtifactIndexIdentity.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

struct ExecutionDocuments {
    ArtifactConfigurationIdentity configuration;
    ArtifactTokenizerIdentity tokenizer;
    std::string configurationBytes;
    std::string tokenizerBytes;
};

// The most bytes each document may hold.
struct ExecutionDocumentLimits {
    std::uint64_t configurationBytes = 0;
    std::uint64_t tokenizerBytes = 0;
};

// Throws RunError artifactNotReady "the <family> execution identities disappeared after validation"
// when the index binds no configuration or no tokenizer. `check` (the run's stop check) runs before
// each read and after the last; its errors, the authority's and the reads' pass through.
ExecutionDocuments readExecutionDocuments(const ArtifactRuntimeAuthority& authority, const std::string& family,
                                          const ExecutionDocumentLimits& limits, const std::function<void()>& check);

// Throws RunError artifactNotReady "the opened <family> units, config, and tokenizer do not share
// one source identity" when either document names a source other than the opened units'
// (repository, revision).
void requireOneSource(const ExecutionDocuments& documents, const std::string& family, const std::string& repository,
                      const std::string& revision);
// Opens the tokenizer's license through the authority and checks the authority's binding again;
// their errors pass through.
void openLicenseAndRebind(const ArtifactRuntimeAuthority& authority, const ExecutionDocuments& documents);

}  // namespace corvane
