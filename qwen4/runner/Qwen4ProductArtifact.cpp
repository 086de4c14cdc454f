/*
 * Decides whether a verified artifact may run as the published Qwen4 container, and opens its
 * container or its tokenizer. Both ways in start with checkEvidence, which judges the recorded
 * evidence before any contents are read. They then read files through the authority, under byte
 * limits, and finish by validating the authority's binding again, so nothing is returned if that
 * last check throws. An index that is not the expected repack is refused as a layout mismatch; the
 * other refusals made here are "not ready" errors with a worded reason.
 */
#include "qwen4/runner/Qwen4ProductArtifact.hpp"

#include <algorithm>
#include <filesystem>

#include "catalog/identity/HubReferenceRules.hpp"
#include "catalog/identity/ModelIdentity.hpp"
#include "catalog/publications/PreparedCatalogEntries.hpp"
#include "catalog/publications/RetainedPublications.hpp"
#include "hub/digests/FileDigest.hpp"
#include "hub/digests/FileDigestComputer.hpp"
#include "runners/admission/AuthorityFileAccess.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {

// The static lives until the process ends, so callers may keep the reference.
const Qwen4ContainerSource& Qwen4ContainerSource::published() {
    static const Qwen4ContainerSource source{std::string(Qwen4Publication::sourceRepository),
                                             std::string(Qwen4Publication::sourceRevision)};
    return source;
}

}  // namespace corvane

namespace corvane::Qwen4ProductArtifact {
namespace {

// Never returns, which is why callers can dereference an optional straight after the check that
// calls this.
[[noreturn]] void notReady(const std::string& reason) { throw RunError(RunError::ArtifactNotReady{reason}); }

[[noreturn]] void layoutMismatch(const ArtifactRuntimeAuthority& authority) {
    throw RunError(RunError::ArtifactLayoutMismatch{ArtifactLayout::qwen4Container, authority.rootURL()});
}

// The view borrows the vector's bytes without copying. In admitContainer and
// verifyTokenizerIdentity that vector is a local, so whatever is built from the view must copy
// what it keeps.
std::string_view asText(const std::vector<std::uint8_t>& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Opens `path` through the authority, compares its recorded size with the stated one, reads it
// whole under `limit` and compares its size and SHA-256 with the stated ones.
std::vector<std::uint8_t> readStated(const ArtifactRuntimeAuthority& authority, const std::string& path,
                                     std::uint64_t bytes, const std::string& sha256, std::uint64_t limit) {
    const std::unique_ptr<ArtifactRootedFile> file = authority.openFile(path);
    // Comparing the recorded size first refuses a wrong file before any of it is read.
    if (file->expectedSizeBytes() != bytes)
        notReady(path + " has a different size from the identity its manifest states");
    std::vector<std::uint8_t> contents = file->readAll(limit);
    // The size is compared again because these bytes, not the record, are what gets parsed; a
    // wrong length also skips the hashing. The stated digest is lowercased, so the same digest
    // written in upper-case hex still matches.
    if (contents.size() != bytes || sha256Hex(asText(contents)) != asciiLowercased(sha256))
        notReady(path + " does not match the size and SHA-256 its manifest states");
    return contents;
}

}  // namespace

const std::string& containerFormat() {
    static const std::string format(Qwen4Manifest::format);
    return format;
}

// An entry without a revision never matches, and testing for it first keeps the dereference valid.
bool namesSource(const ArtifactSourceRepo& repository, const Qwen4ContainerSource& source) {
    return equalIgnoringCase(repository.repoID, source.repository) && repository.revision &&
           *repository.revision == source.revision;
}

// Each optional field the match depends on must be present as well as right, so an index that
// leaves one out is refused, not given a default.
bool isBytePreservingRepack(const ArtifactIndexIdentity& index, const Qwen4ContainerSource& source,
                            const Qwen4TokenizerFileIdentity& rankFile) {
    if (index.shape != ArtifactIndexShape::singleSourceUnits) return false;
    if (!index.format || *index.format != containerFormat()) return false;
    if (!index.relationship || *index.relationship != relationship) return false;
    // The one field that must be absent: stating any coded format version rules the container out.
    if (index.codedFormatVersion) return false;
    if (!index.declaredFileCount || *index.declaredFileCount < 1) return false;
    if (!index.declaredBytes || *index.declaredBytes == 0) return false;
    // The count is tested first, so front() is never called on an empty list.
    if (index.repositories.size() != 1 || !namesSource(index.repositories.front(), source)) return false;
    const auto& configuration = index.configuration;
    if (!configuration || configuration->file != configFile ||
        !equalIgnoringCase(configuration->sourceRepo, source.repository) ||
        configuration->sourceRevision != source.revision)
        return false;
    const auto& tokenizer = index.tokenizer;
    // refusal() returns a value when the rank file's name, size or digest is not accepted, so
    // having a value here means no match.
    if (!tokenizer || tokenizer->file != tokenizerFile ||
        rankFile.refusal(tokenizer->file, tokenizer->bytes, tokenizer->sha256).has_value())
        return false;
    return equalIgnoringCase(tokenizer->sourceRepo, source.repository) && tokenizer->sourceRevision == source.revision;
}

void checkEvidence(const ArtifactRuntimeAuthority& authority, const Qwen4ContainerSource& source,
                   std::string_view publicationRepository, std::string_view publicationRevision,
                   const Qwen4TokenizerFileIdentity& rankFile) {
    // Runs from the broadest question to the narrowest: model, publication commit, index layout,
    // then the files a run opens. The first failure decides which error the caller sees.
    const ArtifactVerificationEvidence& evidence = authority.evidence();
    if (evidence.model != ModelID::qwen4_35bA3b)
        notReady("verification evidence belongs to " + evidence.model.rawValue + ", not Qwen4-35B-A3B");
    // The evidence records the verified commit as its repository's revision.
    const HuggingFaceRepoRef& repository = evidence.repository;
    // Equality with the expected revision is not enough: it must also be a full forty-digit
    // commit. If both sides said "main", the tree would still be refused, because a branch name
    // can move.
    if (!equalIgnoringCase(repository.repoID, publicationRepository) || repository.revision != publicationRevision ||
        !isFortyHexCommit(repository.revision)) {
        notReady(repository.repoID + "@" + repository.revision + " is not " + std::string(publicationRepository) + "@" +
                 std::string(publicationRevision) + ", the Qwen4 publication this build runs");
    }
    const ArtifactIndexIdentity& index = evidence.index;
    if (!isBytePreservingRepack(index, source, rankFile)) layoutMismatch(authority);
    // Guards the dereferences of the tokenizer entry in the path list below.
    if (!index.tokenizer) layoutMismatch(authority);
    const std::vector<std::string> verified = authority.verifiedRepositoryPaths();
    // The configuration's path can come from the constant because the repack check has already
    // required the index to name that same file. The licence path comes from the index, so a tree
    // verified without its licence is refused too.
    for (const std::string& path :
         {std::string(manifestFile), std::string(configFile), index.tokenizer->file, index.tokenizer->license}) {
        if (std::find(verified.begin(), verified.end(), path) == verified.end())
            notReady("the fully verified tree omits " + path + ", which a Qwen4 run opens");
    }
}

std::shared_ptr<Qwen4Container> admitContainer(const std::shared_ptr<const ArtifactRuntimeAuthority>& authority,
                                               const Qwen4ContainerSource& source,
                                               std::string_view publicationRepository,
                                               std::string_view publicationRevision,
                                               const Qwen4TokenizerFileIdentity& rankFile) {
    checkEvidence(*authority, source, publicationRepository, publicationRevision, rankFile);
    const auto& configuration = authority->evidence().index.configuration;
    if (!configuration) notReady("the container states no Qwen4 configuration");
    const std::vector<std::uint8_t> configBytes =
        readStated(*authority, configuration->file, configuration->bytes, configuration->sha256, configByteLimit);
    // The manifest is read under its own limit of 67,108,864 bytes, and the source it names is
    // compared once the container has parsed it.
    const std::vector<std::uint8_t> manifestBytes =
        authority->openFile(std::string(manifestFile))->readAll(manifestByteLimit);

    std::shared_ptr<Qwen4Container> container =
        Qwen4Container::open(asText(configBytes), asText(manifestBytes), authorityFileAccess(authority), "");

    // The earlier check covered the source named by the index; this one covers the source named by
    // the manifest itself, so the two cannot disagree in an admitted container.
    const Qwen4Manifest& manifest = container->manifest();
    if (!equalIgnoringCase(manifest.sourceRepository, source.repository) ||
        manifest.sourceRevision != source.revision) {
        notReady("manifest.json names " + manifest.sourceRepository + "@" + manifest.sourceRevision +
                 ", not the source its evidence states");
    }
    // Must stay after the reads and the open, so that it covers a change of the root while they
    // ran.
    authority->validateCurrentBinding();
    return container;
}

Qwen4Tokenizer verifyTokenizerIdentity(const ArtifactRuntimeAuthority& authority,
                                       std::string_view publicationRepository, std::string_view publicationRevision,
                                       const Qwen4TokenizerFileIdentity& rankFile, const Qwen4ContainerSource& source) {
    checkEvidence(authority, source, publicationRepository, publicationRevision, rankFile);
    const auto& tokenizer = authority.evidence().index.tokenizer;
    if (!tokenizer) notReady("the container states no Qwen4 tokenizer");
    // The rank file is checked against its stated size and digest before the tokenizer parses any
    // of it.
    const std::vector<std::uint8_t> rankBytes =
        readStated(authority, tokenizer->file, tokenizer->bytes, tokenizer->sha256, tokenizerByteLimit);
    // The licence is opened only for its identity check; its text is not used.
    authority.openFile(tokenizer->license)->validateCurrentIdentity();
    Qwen4Tokenizer result(asText(rankBytes));
    authority.validateCurrentBinding();
    return result;
}

std::string artifactKey(const ArtifactRuntimeAuthority& authority) {
    // Normalising works on the text alone, without following links on disk. "/a/./b/../c/" becomes
    // "/a/c/", and the loop then drops the last slash, so both spellings give one key. The length
    // test keeps a root of "/" from becoming empty.
    std::string root = std::filesystem::path(authority.rootURL()).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const ArtifactVerificationEvidence& evidence = authority.evidence();
    // NUL cannot occur in a POSIX path, so the root cannot run into the next field. The key
    // therefore holds embedded NULs and must be handled with its length, not as a C string.
    std::string key = root;
    key += '\0';
    key += evidence.repository.repoID + "@" + evidence.treeIdentity;
    key += '\0';
    key += evidence.completenessAuthorityIdentity;
    return key;
}

}  // namespace corvane::Qwen4ProductArtifact
