/*
 * Builds model descriptors whose sizes come from a repository's file listing instead of from the
 * catalog. Two routes lead there: pinnedToListedTree carries an existing descriptor to a new
 * commit and returns nothing on a mismatch, while the recognisers check a listing with
 * checkListing and throw CatalogError. Both routes sum the files with totalsOf and end in
 * withListing, which puts the source and the totals on a copy of a base descriptor. Anything
 * withListing doesn't replace is inherited from that base.
 */
#include "hub/listed-trees/ListedTreeDescriptors.hpp"

#include <algorithm>

#include "catalog/identity/HubReferenceRules.hpp"
#include "catalog/publications/PreparedCatalogEntries.hpp"
#include "catalog/publications/RetainedPublications.hpp"
#include "catalog/snapshot/CatalogError.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

namespace {

// Payload and metadata are summed apart, but largestFileBytes spans both kinds, so a big metadata
// file can set it.
struct ListedTotals {
    SaturatingSum payloadBytes;
    SaturatingSum metadataBytes;
    std::int64_t payloadFileCount = 0;
    std::int64_t metadataFileCount = 0;
    std::uint64_t largestFileBytes = 0;
};

ListedTotals totalsOf(const std::vector<RepoFile>& files) {
    ListedTotals totals;
    for (const auto& file : files) {
        if (file.isPayload) {
            totals.payloadBytes.add(file.sizeBytes);
            ++totals.payloadFileCount;
        } else {
            totals.metadataBytes.add(file.sizeBytes);
            ++totals.metadataFileCount;
        }
        totals.largestFileBytes = std::max(totals.largestFileBytes, file.sizeBytes);
    }
    return totals;
}

// The repository, revision and totals must describe the same listing, as nothing here compares
// them. The base is left untouched.
ModelDescriptor withListing(const ModelDescriptor& base, std::string_view repository, std::string_view revision,
                            const ListedTotals& totals) {
    ModelDescriptor d = base.replacingSource(std::string(repository), std::string(revision));
    d.payloadBytes = totals.payloadBytes.effectiveValue();
    d.metadataBytes = totals.metadataBytes.effectiveValue();
    d.payloadFileCount = totals.payloadFileCount;
    d.metadataFileCount = totals.metadataFileCount;
    d.largestFileBytes = totals.largestFileBytes;
    return d;
}

[[noreturn]] void malformedListedTreeDescriptors(std::string reason) {
    throw CatalogError(CatalogError::MalformedResponse{std::move(reason)});
}

// Steps shared by the recognisers: accepted repository, pinned revision, at least one payload file,
// and (where a rule is given) every payload file allowed by it.
template <typename PayloadRule>
void checkListing(std::string_view repository, std::string_view revision, const std::vector<RepoFile>& files,
                  bool accepted, std::string_view refusal, PayloadRule&& allowed, std::string_view ruleRefusal) {
    // The repository is checked before the revision and the files, so a wrong repository is
    // reported as such whatever else is wrong. The refusal texts are appended directly to the name
    // or path, which is why they begin with a space or a comma.
    if (!accepted) malformedListedTreeDescriptors(std::string(repository) + std::string(refusal));
    // A branch or tag name can move to other files later, which would leave the recorded sizes
    // describing a different tree. A full commit hash can't.
    if (!isFortyHexCommit(revision)) {
        throw CatalogError(CatalogError::UnpinnedRevision{std::string(repository), std::string(revision)});
    }
    const bool anyPayload = std::any_of(files.begin(), files.end(), [](const RepoFile& f) { return f.isPayload; });
    if (!anyPayload)
        malformedListedTreeDescriptors(std::string(repository) + " at " + std::string(revision) +
                                       " lists no payload files");
    // Metadata files are exempt from the rule, so a readme beside the payload doesn't cause a
    // refusal. The first offending payload file ends the check.
    for (const auto& file : files) {
        if (file.isPayload && !allowed(file.path)) {
            malformedListedTreeDescriptors(std::string(repository) + " publishes " + file.path +
                                           std::string(ruleRefusal));
        }
    }
}

// Turns a missing catalog entry into an UnknownModel error, so callers always get a descriptor to
// build on.
ModelDescriptor bundledBase(const ModelCatalogSnapshot& bundled, const ModelID& model) {
    const auto base = bundled.descriptor(model);
    if (!base) throw CatalogError(CatalogError::UnknownModel{model});
    return *base;
}

}  // namespace

std::optional<ModelDescriptor> pinnedToListedTree(const ModelDescriptor& descriptor, const std::vector<RepoFile>& files,
                                                  std::string_view repository, std::string_view revision) {
    if (!equalIgnoringCase(repository, descriptor.sourceRepoID()) || !isFortyHexCommit(revision)) return std::nullopt;
    const ListedTotals totals = totalsOf(files);
    // File names are not compared, only the count and the sum. A descriptor with 3 payload files
    // of 300 bytes together accepts a listing with the same two figures, even if its metadata grew
    // from 2 files to 5; the new metadata totals are then taken over. An empty optional means the
    // payload changed.
    if (totals.payloadFileCount != descriptor.payloadFileCount ||
        totals.payloadBytes.effectiveValue() != descriptor.payloadBytes) {
        return std::nullopt;
    }
    return withListing(descriptor, repository, revision, totals);
}

ModelDescriptor recognizeCodedKimiK3(std::string_view repository, std::string_view revision,
                                     const std::vector<RepoFile>& files, const ModelCatalogSnapshot& bundled) {
    checkListing(
        repository, revision, files, PreparedCatalogEntries::isCodedKimiK3Repository(repository),
        " is not the coded Kimi K3 container", [](const std::string& path) { return path.ends_with(".coded"); },
        ", which is not a coded-region file");
    // Starts from the plain Kimi K3 entry, then overwrites what differs in the coded form: id,
    // display name, layout and notes. Other fields of the plain entry not set by withListing carry
    // over.
    ModelDescriptor d = withListing(bundledBase(bundled, ModelID::kimiK3), repository, revision, totalsOf(files));
    d.id = ModelID::kimiK3Coded;
    d.displayName = "Kimi K3 (lossless coded)";
    d.layout = ArtifactLayout::k3FlagshipLayerStreamsCoded;
    d.notes = PreparedCatalogEntries::codedKimiK3Notes();
    return d;
}

ModelDescriptor recognizeV41Flash1017(std::string_view repository, std::string_view revision,
                                      const std::vector<RepoFile>& files, const ModelCatalogSnapshot& bundled) {
    // Either of two repository names is accepted, and the one passed in, not the catalog's,
    // becomes the descriptor's source.
    const bool accepted = equalIgnoringCase(repository, PreparedCatalogEntries::v41Flash1017Repository) ||
                          equalIgnoringCase(repository, PreparedCatalogEntries::unpublishedV41Flash1017Repository);
    checkListing(
        repository, revision, files, accepted, " is not the DeepSeek V4.1 Flash 1017 container",
        [](const std::string&) { return true; }, "");
    const ModelDescriptor base = bundledBase(bundled, ModelID::deepseekV41Flash);
    const auto ref = base.source.repoRef();
    // The catalog entry must itself point at the 1017 repository. Without this test, the listing's
    // sizes would be laid over an entry that describes another publication of the model.
    if (!ref || !equalIgnoringCase(ref->repoID, PreparedCatalogEntries::v41Flash1017Repository)) {
        throw CatalogError(CatalogError::UnknownModel{ModelID::deepseekV41Flash});
    }
    return withListing(base, repository, revision, totalsOf(files));
}

ModelDescriptor recognizeQwen4Container(std::string_view repository, std::string_view revision,
                                        const std::vector<RepoFile>& files) {
    checkListing(
        repository, revision, files, Qwen4Publication::matchesRepository(repository),
        " is not the Qwen4-35B-A3B container",
        [](const std::string& path) {
            // One matching suffix is enough for a payload file to pass.
            return std::any_of(Qwen4Publication::containerFileSuffixes.begin(),
                               Qwen4Publication::containerFileSuffixes.end(),
                               [&](std::string_view suffix) { return path.ends_with(suffix); });
        },
        ", which is not a Qwen4 container file");
    // The base is a template held by Qwen4Publication, so this recogniser needs no catalog and
    // can't fail with UnknownModel.
    return withListing(Qwen4Publication::templateDescriptor(), repository, revision, totalsOf(files));
}

}  // namespace corvane
