/*
 * Turns an open descriptor into the facts the evidence checks compare: fstat gives the object's
 * identity, and a volume probe gives the facts of its volume. The free functions do the work; the
 * virtual methods of ArtifactFilesystemProbes forward to them with the default volume probe. Paths
 * passed along serve only to name the object in errors.
 */
#include "verification/filesystem/FilesystemProbes.hpp"

#include <cerrno>

#include <sys/stat.h>

#include "platform/text/Uuid.hpp"
#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"

namespace corvane {

namespace {

using E = ArtifactFilesystemEvidenceError;

// The volume facts of the descriptor's object, read through its /proc/self/fd link so that the
// object itself is examined, never a path that could lead elsewhere.
FileIdentity volumeFacts(int descriptor, const std::string& path, const VolumeIdentityProbe& volumes) {
    // Cleared first so that an error left by an earlier call is not reported; if the probe fails
    // without setting errno, EIO stands in.
    errno = 0;
    const auto facts = volumes.identify("/proc/self/fd/" + std::to_string(descriptor));
    if (!facts) throw E(E::CannotStat{path, errno != 0 ? errno : EIO});
    return *facts;
}

}  // namespace

ArtifactFilesystemIdentity filesystemIdentity(int descriptor, const std::string& path, bool expectDirectory) {
    struct stat facts {};
    if (::fstat(descriptor, &facts) != 0) throw E(E::CannotStat{path, errno});
    if (expectDirectory) {
        if (!S_ISDIR(facts.st_mode)) throw E(E::WrongKind{path, directoryKind});
    } else {
        if (!S_ISREG(facts.st_mode)) throw E(E::WrongKind{path, regularFileKind});
        // Only files are held to one link, as directories commonly have more. A file with a second
        // name gives 2 and is refused, and so is one deleted while open, which gives 0.
        if (facts.st_nlink != 1) throw E(E::MultipleLinks{path, static_cast<std::uint64_t>(facts.st_nlink)});
    }
    if (facts.st_size < 0) throw E(E::NegativeSize{path});
    return ArtifactFilesystemIdentity::ofStatus(facts);
}

std::optional<bool> descriptorSupportsPersistentIDs(int descriptor, const std::string& path,
                                                    const VolumeIdentityProbe& volumes) {
    return volumeFacts(descriptor, path, volumes).supportsPersistentIDs;
}

std::optional<std::string> descriptorPersistentVolumeIdentity(int descriptor, const std::string& path,
                                                              const VolumeIdentityProbe& volumes) {
    const auto facts = volumeFacts(descriptor, path, volumes);
    if (!facts.volumeUUID) return std::nullopt;
    // A UUID of sixteen zero bytes is treated as no UUID; a single non-zero byte is enough to keep
    // it.
    bool allZero = true;
    for (const auto byte : *facts.volumeUUID) allZero = allZero && byte == 0;
    if (allZero) return std::nullopt;
    return Uuid(*facts.volumeUUID).lowercaseText();
}

std::optional<bool> ArtifactFilesystemProbes::descriptorSupportsPersistentIDs(int descriptor,
                                                                              const std::string& path) const {
    // The namespace is needed: inside the class the plain name finds this method, which would call
    // itself without end.
    return corvane::descriptorSupportsPersistentIDs(descriptor, path);
}

std::optional<std::string> ArtifactFilesystemProbes::descriptorPersistentVolumeIdentity(int descriptor,
                                                                                        const std::string& path) const {
    return corvane::descriptorPersistentVolumeIdentity(descriptor, path);
}

ArtifactFilesystemIdentity ArtifactFilesystemProbes::identity(int descriptor, const std::string& path,
                                                              bool expectDirectory) const {
    return filesystemIdentity(descriptor, path, expectDirectory);
}

const ArtifactFilesystemProbes& productionFilesystemProbes() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const ArtifactFilesystemProbes probes;
    return probes;
}

}  // namespace corvane
