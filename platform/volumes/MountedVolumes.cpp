/*
 * Reduces a mount table to the volumes worth offering. The table is first collapsed to one entry
 * per mount point, then given a root entry if it has none, and only then filtered through
 * isHiddenVolume.
 */
#include "platform/volumes/MountedVolumes.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

namespace corvane {
namespace {

constexpr std::array<std::string_view, 28> pseudoFilesystems{
    "proc",       "sysfs",    "devtmpfs",        "devpts",     "tmpfs", "ramfs",      "cgroup",    "cgroup2",
    "securityfs", "debugfs",  "tracefs",         "pstore",     "bpf",   "mqueue",     "hugetlbfs", "configfs",
    "fusectl",    "autofs",   "binfmt_misc",     "efivarfs",   "nsfs",  "rpc_pipefs", "selinuxfs", "nfsd",
    "overlay",    "squashfs", "fuse.gvfsd-fuse", "fuse.portal"};

// Matches whole path components: "/dev/shm" is under "/dev", but "/devices" is not, since a slash
// must follow the prefix.
bool under(std::string_view path, std::string_view folder) {
    return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

}  // namespace

bool isHiddenVolume(const MountEntry& entry) {
    const std::string_view point = entry.mountPoint;
    // Has to precede the type check, or a root on overlay, as in a container, would be hidden.
    if (point == "/") return false;
    if (std::find(pseudoFilesystems.begin(), pseudoFilesystems.end(), entry.fsType) != pseudoFilesystems.end())
        return true;
    if (point.starts_with("/boot")) return true;
    if (under(point, "/proc") || under(point, "/sys") || under(point, "/dev")) return true;
    if (under(point, "/run") && !under(point, "/run/media")) return true;
    return false;
}

std::vector<MountEntry> visibleVolumes(const std::vector<MountEntry>& table) {
    std::map<std::string, MountEntry> inView;
    // Replacing before filtering matters: a tmpfs mounted over a disk hides that mount point
    // rather than bringing the covered disk back.
    for (const auto& entry : table) inView.insert_or_assign(entry.mountPoint, entry);
    if (!inView.contains("/")) {
        MountEntry root;
        root.mountPoint = "/";
        inView.emplace("/", root);
    }
    std::vector<MountEntry> visible;
    for (auto& [point, entry] : inView)
        if (!isHiddenVolume(entry)) visible.push_back(std::move(entry));
    return visible;
}

}  // namespace corvane
