// Which mounts count as volumes a person would choose: the mount table without pseudo filesystems,
// squashfs images, boot partitions and the system's own trees (/proc, /sys, /dev, /run except
// /run/media). The root is always a volume.
#pragma once

#include <vector>

#include "platform/volumes/MountTable.hpp"

namespace corvane {

bool isHiddenVolume(const MountEntry& entry);

// The visible mounts, one per mount point (the last mount over a point is the one in view), "/"
// always among them, ascending by mount point.
std::vector<MountEntry> visibleVolumes(const std::vector<MountEntry>& table);

}  // namespace corvane
