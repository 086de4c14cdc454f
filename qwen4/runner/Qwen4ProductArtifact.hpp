// Whether a verified artifact is the published Qwen4 container, and opening it for a run. Every
// file is read through the artifact's runtime authority, so what is admitted is what verification
// recorded. The rank file's size and SHA-256 that a tree must state come from the build
// configuration (unset by default, so every tree is refused) or from the caller.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "qwen4/containers/Qwen4Container.hpp"
#include "tokenizers/qwen4/Qwen4Tokenizer.hpp"
#include "tokenizers/qwen4/Qwen4TokenizerFile.hpp"
#include "verification/index/ArtifactIndexIdentity.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

// The checkpoint a container repacks: a hub repository and its commit.
struct Qwen4ContainerSource {
    std::string repository;
    std::string revision;

    // The Qwen4 publication's source, made once.
    static const Qwen4ContainerSource& published();

    friend bool operator==(const Qwen4ContainerSource&, const Qwen4ContainerSource&) = default;
};

namespace Qwen4ProductArtifact {

inline constexpr std::string_view manifestFile = "manifest.json";
inline constexpr std::string_view configFile = "config.json";
inline constexpr std::string_view tokenizerFile = "tiktoken.model";
inline constexpr std::string_view relationship = "byte-preserving repack";
inline constexpr std::uint64_t configByteLimit = 4'194'304;
inline constexpr std::uint64_t manifestByteLimit = 67'108'864;
inline constexpr std::uint64_t tokenizerByteLimit = 16'777'216;

const std::string& containerFormat();

// The entry's repository equals the source's ignoring case and its revision the source's exactly.
bool namesSource(const ArtifactSourceRepo& repository, const Qwen4ContainerSource& source);

// From the index identity alone: a single-source, uncoded container repack of `source` whose
// configuration and rank file name that source and whose rank file is `rankFile`.
bool isBytePreservingRepack(const ArtifactIndexIdentity& index, const Qwen4ContainerSource& source,
                            const Qwen4TokenizerFileIdentity& rankFile = Qwen4TokenizerFileIdentity::configured());

// The runner's check before any run. Throws RunError (artifactNotReady or artifactLayoutMismatch).
void checkEvidence(const ArtifactRuntimeAuthority& authority, const Qwen4ContainerSource& source,
                   std::string_view publicationRepository, std::string_view publicationRevision,
                   const Qwen4TokenizerFileIdentity& rankFile = Qwen4TokenizerFileIdentity::configured());

// checkEvidence, then the configuration and manifest read through the authority, the container
// opened in rooted mode and its source checked, then the root revalidated. Throws RunError of its
// own checks; the authority's and the container's errors pass on unchanged.
std::shared_ptr<Qwen4Container> admitContainer(
    const std::shared_ptr<const ArtifactRuntimeAuthority>& authority, const Qwen4ContainerSource& source,
    std::string_view publicationRepository, std::string_view publicationRevision,
    const Qwen4TokenizerFileIdentity& rankFile = Qwen4TokenizerFileIdentity::configured());

// The tokenizer of the admitted tree, checked against its stated size and SHA-256, with its licence
// file checked unchanged. Always against the published source unless one is given.
Qwen4Tokenizer verifyTokenizerIdentity(
    const ArtifactRuntimeAuthority& authority, std::string_view publicationRepository,
    std::string_view publicationRevision,
    const Qwen4TokenizerFileIdentity& rankFile = Qwen4TokenizerFileIdentity::configured(),
    const Qwen4ContainerSource& source = Qwen4ContainerSource::published());

// The root's normal path, NUL, repository "@" tree identity, NUL, completeness authority.
std::string artifactKey(const ArtifactRuntimeAuthority& authority);

}  // namespace Qwen4ProductArtifact

}  // namespace corvane
