// How a download job touches files below its artifact root: admitting a planned path as a path
// (lexically inside, no symbolic-link redirection, nothing but an absent leaf or a regular file),
// and every later access through directory descriptors walked down from the root, which must still
// be the directory object registered for the job, with every folder on the way on the root's mount
// (device and mount id, so a bind mount is a crossing). Leaves are examined without following
// links before anything opens them; a FIFO or device is never opened.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "hub/verification-report/ArtifactVerifiedFile.hpp"

namespace corvane {

// The device and inode of a job's registered root directory.
struct ArtifactRootIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const ArtifactRootIdentity&) const = default;
};

// The device and inode of one file below the root.
struct ArtifactLeafIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const ArtifactLeafIdentity&) const = default;
};

// A leaf opened relative to its parent; the caller owns and closes `descriptor`.
struct OpenedArtifactLeaf {
    int descriptor = -1;
    ArtifactLeafIdentity identity;
    std::uint64_t sizeBytes = 0;
    // The seven-field identity read from the open descriptor.
    ArtifactFilesystemIdentity filesystem;
};

// An intermediate folder of the walked path is absent and creating it was not asked for.
class AnchoredPathError : public std::runtime_error {
public:
    AnchoredPathError() : std::runtime_error("an intermediate directory of the path is missing") {}
};

// The final and part path of one planned file, both below the lexical root.
struct ArtifactPaths {
    std::string final;
    std::string part;
    bool operator==(const ArtifactPaths&) const = default;
};

// The system's text for an error number.
std::string errorText(int errorNumber);

// Lexical standardisation of an absolute path ("." and ".." removed, no trailing "/").
std::string standardisedPath(const std::string& path);

// The standardised path with every symbolic link that exists resolved, standardised again.
// Throws DownloadError destinationNotWritable (path, the system's text) when resolution fails for
// another reason than absence (a link loop, a folder that cannot be searched).
std::string physicalPath(const std::string& path);

// Whether `candidate` lies strictly below `root` (both standardised), compared piece by piece.
bool isStrictlyInside(const std::string& candidate, const std::string& root);

// Admits `path` below the roots as a path: the standardised lexical leaf, or DownloadError
// invalidOption ("downloadPlan.path", the path as given, the rule) or destinationNotWritable.
// In part-file mode an existing regular file must have exactly one link. Opens nothing.
std::string containedLeafURL(const std::string& path, const std::string& lexicalRoot, const std::string& physicalRoot,
                             bool partFile);

// The open parent folder of a walked path and the leaf's name; valid only during the body.
struct AnchoredParent {
    int descriptor = -1;
    std::string leafName;
    // The mount the root was reached through; leaves must be on it too.
    std::uint64_t rootDevice = 0;
    std::optional<std::uint64_t> rootMountId;
    // The full path of the walk's target, for messages.
    std::string fullPath;
};

// A test seam run after the root is checked and before the first intermediate folder is opened.
using AnchoredWalkHook = std::function<void()>;

// Walks from `root` (opened without following links, compared with `identity`) to the parent of
// `path`, creating missing folders (0755) when `createParents`, and runs `body` with it. Throws
// DownloadError, AnchoredPathError, or what the body throws.
void withAnchoredParent(const std::string& path, const std::string& root, const ArtifactRootIdentity& identity,
                        bool createParents, const std::function<void(const AnchoredParent&)>& body,
                        const AnchoredWalkHook& afterRootCheck = {});

// The leaf, examined without following a link and opened only when it is a regular file on the
// root's mount (read-only, O_NONBLOCK, O_NOFOLLOW, O_NOCTTY, O_CLOEXEC), the open descriptor
// showing the same object; nothing when absent. Anything else is destinationNotWritable (full
// path, "the artifact leaf is not a permitted regular file").
std::optional<OpenedArtifactLeaf> openArtifactLeaf(const AnchoredParent& parent, bool singleLinkRequired);

// Opens or creates (0600, never truncated) the part file; it must be a single-link regular file.
OpenedArtifactLeaf openPartFile(const AnchoredParent& parent);

// Removes the leaf when it is a regular file (with one link when required) and, when an identity
// is expected, still that file; an absent leaf is no error.
void removeArtifactLeaf(const AnchoredParent& parent, bool singleLinkRequired,
                        const std::optional<ArtifactLeafIdentity>& expected);

// Renames "<leaf>.corvane-part" onto the leaf within the parent, checking the part file's
// identity before and the final file's identity after the rename.
void promotePartFile(const AnchoredParent& parent, const ArtifactLeafIdentity& expected);

}  // namespace corvane
