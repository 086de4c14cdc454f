/*
 * Measures how much of a planned download is already on disk. The constructor first classifies the
 * destination through validateDestinationDirectory, fills in the plan's totals, and looks at
 * single files only when the folder is present. Each planned file then counts as complete, as
 * partial or not at all, never as both. A path that doesn't exist is further checked against the
 * mount table, so that an absent volume can be told from a folder not yet created. Byte totals
 * saturate instead of wrapping.
 */
#include "hub/kept-files/KeptFiles.hpp"

#include <algorithm>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/numbers/CheckedMath.hpp"
#include "platform/paths/PathNormaliser.hpp"
#include "platform/paths/RepositoryPath.hpp"
#include "platform/types/Overloaded.hpp"
#include "platform/volumes/MountTable.hpp"
#include "storage/environment/StorageInfo.hpp"

namespace corvane {

namespace {

// The size of a regular file, not following a symbolic link in the last component.
std::optional<std::uint64_t> regularFileSizeKeptFiles(const std::string& path) {
    // Because lstat doesn't follow a final link, a symbolic link to a file of the right size gives
    // nothing and is not counted as kept. A failed lstat gives the same answer as a missing file.
    struct stat facts {};
    if (::lstat(path.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(facts.st_size);
}

std::string currentUserName() {
    // The entry belongs to the C library and later calls may overwrite it, so the name is copied
    // into the returned string. An unknown user gives an empty name, which unmountedVolumeName
    // takes as no user.
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "";
}

}  // namespace

bool KeptFiles::Destination::isAvailable() const noexcept {
    return std::holds_alternative<Present>(value) || std::holds_alternative<Missing>(value);
}

// The complete and partial counters keep their zero defaults, which makes this the starting point
// for the public constructor as well.
KeptFiles KeptFiles::nothingKept(Destination destination, const DownloadPlan& plan) {
    KeptFiles kept;
    kept.destination = std::move(destination);
    kept.plannedFileCount = static_cast<std::int64_t>(plan.files.size());
    SaturatingSum bytes;
    for (const auto& file : plan.files) bytes.add(file.sizeBytes);
    kept.plannedBytes = bytes.effectiveValue();
    return kept;
}

KeptFiles::KeptFiles(const DownloadPlan& plan, const std::string& destination, const FileFacts& files)
    : KeptFiles(nothingKept(validateDestinationDirectory(destination, files), plan)) {
    // For a missing, unreadable or unmounted destination the planned totals are already set and
    // nothing can be kept, so no file is looked up.
    if (!std::holds_alternative<Destination::Present>(this->destination.value)) return;
    const std::string folder = normalisePathLexically(destination);
    SaturatingSum complete;
    SaturatingSum partial;
    for (const auto& file : plan.files) {
        // A path from a damaged plan is never joined to the folder.
        if (!isCanonicalRepositoryPath(file.path)) continue;
        const std::string finalPath = normalisePathLexically(folder + "/" + file.path);
        // An empty optional never equals a size, so a planned file of 0 bytes counts only if it
        // really exists. A file with any other size than planned falls through to the part file
        // check.
        if (regularFileSizeKeptFiles(finalPath) == file.sizeBytes) {
            ++completeFileCount;
            complete.add(file.sizeBytes);
            continue;
        }
        const auto partBytes = regularFileSizeKeptFiles(finalPath + std::string(partFileSuffix));
        // An empty part file holds nothing to resume from. For example, a planned file of 100
        // bytes with no final file and a part file of 40 adds one partial file and 40 partial
        // bytes.
        if (partBytes && *partBytes > 0) {
            ++partialFileCount;
            partial.add(*partBytes);
        }
    }
    completeBytes = complete.effectiveValue();
    partialBytes = partial.effectiveValue();
}

// Adding through SaturatingSum matters because either total may already be at its upper limit,
// where a plain addition would wrap to a small number.
std::uint64_t KeptFiles::keptBytes() const noexcept {
    SaturatingSum sum;
    sum.add(completeBytes);
    sum.add(partialBytes);
    return sum.effectiveValue();
}

KeptFiles::Destination validateDestinationDirectory(const std::string& destination, const FileFacts& files) {
    const std::string path = normalisePathLexically(destination);
    const StorageInfo info = StorageInfo::capture(path, files);
    // Existence is settled first: a path that exists is never reported as lying on an unmounted
    // volume, even below "/Volumes" or "/mnt".
    if (info.pathExists) {
        if (!info.pathIsDirectory)
            return {KeptFiles::Destination::Unreadable{std::string(destinationNotADirectoryReason)}};
        if (!info.pathIsReadable)
            return {KeptFiles::Destination::Unreadable{std::string(destinationNotReadableReason)}};
        return {KeptFiles::Destination::Present{}};
    }
    if (auto volume = unmountedVolumeName(path)) return {KeptFiles::Destination::VolumeNotMounted{std::move(*volume)}};
    return {KeptFiles::Destination::Missing{}};
}

std::optional<std::string> unmountedVolumeName(const std::string& path, const std::vector<std::string>& mountedPaths,
                                               const std::string& userName) {
    const std::string standardised = normalisePathLexically(path);
    if (!standardised.starts_with("/")) return std::nullopt;
    const auto parts = nonEmptyPathPieces(standardised);
    // The number of leading pieces that name a volume's mount point.
    std::size_t depth = 0;
    if (parts.size() >= 2 && (parts[0] == "Volumes" || parts[0] == "mnt")) depth = 2;
    // With user "ann", "/media/ann/USB/models" has depth 3 and names "USB", while
    // "/media/USB/models" has depth 2 and also names "USB". The test for an empty user name keeps
    // an unknown user from selecting the per-user form.
    if (parts.size() >= 2 && parts[0] == "media") depth = parts[1] == userName && !userName.empty() ? 3 : 2;
    if (parts.size() >= 4 && parts[0] == "run" && parts[1] == "media" && parts[2] == userName && !userName.empty()) {
        depth = 4;
    }
    // A path that stops before the volume name yields nothing: "/media/ann" for user "ann" has two
    // pieces but needs three.
    if (depth == 0 || parts.size() < depth) return std::nullopt;
    std::string mountPath;
    for (std::size_t i = 0; i < depth; ++i) {
        mountPath += '/';
        mountPath += parts[i];
    }
    // The whole mount point has to match. A mount at "/media" or at a folder deeper inside the
    // volume doesn't make "/media/USB" count as mounted.
    const bool mounted = std::any_of(mountedPaths.begin(), mountedPaths.end(), [&](const std::string& mounted) {
        return normalisePathLexically(mounted) == mountPath;
    });
    if (mounted) return std::nullopt;
    return std::string(parts[depth - 1]);
}

std::optional<std::string> unmountedVolumeName(const std::string& path) {
    std::vector<std::string> mounted;
    for (const auto& entry : readMountTable()) mounted.push_back(entry.mountPoint);
    return unmountedVolumeName(path, mounted, currentUserName());
}

std::ostream& operator<<(std::ostream& stream, const KeptFiles::Destination& destination) {
    std::visit(Overloaded{
                   [&](const KeptFiles::Destination::VolumeNotMounted& c) {
                       stream << "volumeNotMounted(" << c.volume << ")";
                   },
                   [&](const KeptFiles::Destination::Unreadable& c) { stream << "unreadable(" << c.reason << ")"; },
                   [&](const KeptFiles::Destination::Present&) { stream << "present"; },
                   [&](const KeptFiles::Destination::Missing&) { stream << "missing"; },
               },
               destination.value);
    return stream;
}

void PrintTo(const KeptFiles& kept, std::ostream* stream) {
    *stream << kept.destination << ", planned " << kept.plannedFileCount << " files " << kept.plannedBytes
            << " bytes, complete " << kept.completeFileCount << " files " << kept.completeBytes << " bytes, partial "
            << kept.partialFileCount << " files " << kept.partialBytes << " bytes";
}

}  // namespace corvane
