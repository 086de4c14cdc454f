/*
 * Narrows a storage fault to four errno values and then derives a volume name from its path,
 * without consulting the mount table. The shorter overload looks up the effective user and
 * delegates, so both follow the same rule.
 */
#include "run-control/snapshot/RunFaultVolume.hpp"

#include <cerrno>

#include <pwd.h>
#include <unistd.h>

#include "hub/kept-files/KeptFiles.hpp"

namespace corvane {

std::optional<std::string> unavailableVolumeName(const RunFault::Kind& kind, const std::string& userName) {
    const auto* posix = kind.as<RunFault::Kind::StoragePOSIX>();
    if (posix == nullptr) return std::nullopt;
    const int code = posix->code;
    if (code != EIO && code != ENXIO && code != ENODEV && code != ESTALE) return std::nullopt;
    // The removable-media path rule alone: the volume's name whatever the mount table says now.
    return unmountedVolumeName(posix->path, {}, userName);
}

std::optional<std::string> unavailableVolumeName(const RunFault::Kind& kind) {
    const passwd* entry = ::getpwuid(::geteuid());
    // getpwuid returns null when the user has no entry, so the pointer is tested before pw_name is
    // read.
    return unavailableVolumeName(kind, entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "");
}

}  // namespace corvane
