// What of a validated plan already lies below a job's root, read only through walks anchored at
// the root with its validated identity (never a joined path, never following a link, never
// opening a FIFO or device): the per-file states a job starts from, and the kept-files counts.
// Nothing is changed on disk. An absent file or folder is simply not there; any other failure of
// the walk is thrown as the walk's DownloadError.
#pragma once

#include <map>
#include <string>

#include "downloads/anchored/ArtifactAnchoring.hpp"
#include "hub/jobs/DownloadJobState.hpp"
#include "hub/kept-files/KeptFiles.hpp"

namespace corvane {

// Per planned file: fetched (digest not proven) when the final file is a regular file of exactly
// the planned size, kept verified instead when `previous` holds it verified with the identity the
// file still has; else partial (clamped to the planned size) for a non-empty single-link part
// file; else pending.
std::map<std::string, FileState> fileStatesOnDisk(const DownloadPlan& plan, const std::string& root,
                                                  const ArtifactRootIdentity& identity,
                                                  const std::map<std::string, FileState>& previous = {});

// The kept files of the plan at the root (destination present): complete final files of the
// planned size, and non-empty part files with their whole size. Sums saturate.
KeptFiles keptFilesOnDisk(const DownloadPlan& plan, const std::string& root, const ArtifactRootIdentity& identity);

}  // namespace corvane
