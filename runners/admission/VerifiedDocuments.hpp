// Figures drawn from an artifact's small documents (its index, configuration and manifests), read
// through its runtime authority and followed by a check that the root still stands as verified, so
// that what the figures say is what the verified files say. No weight is read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "runs/contract/RunContract.hpp"
#include "runs/contract/RunError.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"
#include "verification/runtime/RecordedDocument.hpp"

namespace corvane {

// A document of the artifact by its repository path, read whole up to a limit.
using DocumentReader = std::function<std::string(const std::string& path, std::uint64_t limit)>;

// `figures(authority, read)` with `read` reading through the artifact's authority, then the root
// revalidated. Throws RunError artifactNotReady `noAuthority` without an authority; the reads',
// the figures' and the revalidation's errors pass through.
template <typename Figures>
auto figuresOfVerifiedDocuments(const ArtifactReference& artifact, const std::string& noAuthority, Figures&& figures) {
    const std::shared_ptr<const ArtifactRuntimeAuthority> authority = artifact.runtimeAuthority;
    if (!authority) throw RunError(RunError::ArtifactNotReady{noAuthority});
    const DocumentReader read = [&authority](const std::string& path, std::uint64_t limit) {
        return readVerifiedText(*authority, path, limit);
    };
    auto result = std::forward<Figures>(figures)(*authority, read);
    authority->validateCurrentBinding();
    return result;
}

}  // namespace corvane
