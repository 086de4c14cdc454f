// The removable volume a halted run's storage failure points at: the drive that went away while
// the run read from it, named so the fault card can say "Archive became unavailable".
#pragma once

#include <optional>
#include <string>

#include "run-control/snapshot/RunSnapshotValues.hpp"

namespace corvane {

// For a POSIX storage fault whose errno is EIO, ENXIO, ENODEV or ESTALE (compared by name): the
// name of the removable-media volume its path lies on ("/Volumes/<name>", "/media/<name>",
// "/mnt/<name>", "/media/<user>/<name>", "/run/media/<user>/<name>" for `userName`). Absent for
// every other kind, errno or path.
std::optional<std::string> unavailableVolumeName(const RunFault::Kind& kind, const std::string& userName);
// The same for this process's user.
std::optional<std::string> unavailableVolumeName(const RunFault::Kind& kind);

}  // namespace corvane
