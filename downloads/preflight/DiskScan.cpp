/*
 * Looks up each planned file below the root, first at its final path and then, if that is absent
 * or of the wrong size, at the same path with the part file suffix. The size and identity found
 * become either per-file states or running totals. Both public functions go through leafFacts, so
 * they agree on what counts as present. No state is kept between calls, and a result describes the
 * disk only at the time of the walk.
 */
#include "downloads/preflight/DiskScan.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <unistd.h>

#include "hub/plans/DownloadPlan.hpp"

namespace corvane {

namespace {

// Copied out of the opened leaf so that the facts outlast its descriptor.
struct LeafFacts {
    std::uint64_t sizeBytes = 0;
    ArtifactFilesystemIdentity identity;
};

// The regular file at `path` below the root, or nothing when it or a folder on its way is absent.
std::optional<LeafFacts> leafFacts(const std::string& path, const std::string& root,
                                   const ArtifactRootIdentity& identity, bool singleLinkRequired) {
    std::optional<LeafFacts> facts;
    try {
        withAnchoredParent(path, root, identity, false, [&](const AnchoredParent& parent) {
            // The descriptor is closed at once, since only the size and identity are needed; an
            // absent leaf leaves the result empty.
            if (const auto leaf = openArtifactLeaf(parent, singleLinkRequired)) {
                ::close(leaf->descriptor);
                facts = LeafFacts{leaf->sizeBytes, leaf->filesystem};
            }
        });
    } catch (const AnchoredPathError&) {
        // Only this exception type is turned into absence; any other leaves the function and ends
        // the whole scan.
        return std::nullopt;
    }
    return facts;
}

// A total that would wrap stays at the maximum: adding 10 to five below the maximum gives the
// maximum, not 4.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

std::map<std::string, FileState> fileStatesOnDisk(const DownloadPlan& plan, const std::string& root,
                                                  const ArtifactRootIdentity& identity,
                                                  const std::map<std::string, FileState>& previous) {
    std::map<std::string, FileState> states;
    for (const auto& file : plan.files) {
        const auto finalLeaf = leafFacts(file.path, root, identity, false);
        // The size must match exactly: for a planned 100 bytes, a final file of 99 or 101 is
        // passed over and the part file decides.
        if (finalLeaf && finalLeaf->sizeBytes == file.sizeBytes) {
            const auto earlier = previous.find(file.path);
            const auto* verified =
                earlier == previous.end() ? nullptr : std::get_if<FileState::Verified>(&earlier->second.value);
            // Equal size does not show that it is the same file, so a replacement of the same
            // length drops back to fetched. With an empty `previous`, no file can come out
            // verified.
            if (verified && verified->identity && *verified->identity == finalLeaf->identity) {
                states[file.path] = earlier->second;
            } else {
                states[file.path] = FileState{FileState::Fetched{file.sizeBytes}};
            }
            continue;
        }
        const auto part = leafFacts(file.path + std::string(partFileSuffix), root, identity, true);
        if (part && part->sizeBytes > 0) {
            // A 130-byte part file for a planned 100 is recorded as 100, and stays partial because
            // the final path does not hold the complete file.
            states[file.path] = FileState{FileState::Partial{std::min(file.sizeBytes, part->sizeBytes)}};
        } else {
            states[file.path] = FileState{FileState::Pending{}};
        }
    }
    return states;
}

KeptFiles keptFilesOnDisk(const DownloadPlan& plan, const std::string& root, const ArtifactRootIdentity& identity) {
    KeptFiles kept = KeptFiles::nothingKept(KeptFiles::Destination{KeptFiles::Destination::Present{}}, plan);
    for (const auto& file : plan.files) {
        const auto finalLeaf = leafFacts(file.path, root, identity, false);
        if (finalLeaf && finalLeaf->sizeBytes == file.sizeBytes) {
            ++kept.completeFileCount;
            kept.completeBytes = saturatingAdd(kept.completeBytes, finalLeaf->sizeBytes);
            continue;
        }
        const auto part = leafFacts(file.path + std::string(partFileSuffix), root, identity, true);
        if (part && part->sizeBytes > 0) {
            ++kept.partialFileCount;
            // Not clamped, unlike the partial state above: a 130-byte part file for a planned 100
            // adds 130 here.
            kept.partialBytes = saturatingAdd(kept.partialBytes, part->sizeBytes);
        }
    }
    return kept;
}

}  // namespace corvane
