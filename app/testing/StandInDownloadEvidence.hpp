// Recording a finished download's proof in tests: the real verifier reading the published tree
// from a hub stand-in, and whether a folder's volume can hold the evidence such a record needs.
#pragma once

#include <memory>
#include <string>

#include "app/installed/InstalledModels.hpp"
#include "catalog/snapshot/ModelCatalogSnapshot.hpp"
#include "platform/net/URL.hpp"
#include "storage-locations/verification-ledger/ArtifactVerificationLedger.hpp"

namespace corvane::testing {

// The installed models' proof recording done by an artifact verifier over `catalog` and `ledger`
// whose tree client asks the hub at `hub`.
InstalledModels::DownloadEvidenceOperation standInDownloadEvidence(std::shared_ptr<ArtifactVerificationLedger> ledger,
                                                                   ModelCatalogSnapshot catalog, const URL& hub);

// Whether the folder's volume gives the persistent identities a full verification records.
bool volumeKeepsPersistentIdentities(const std::string& path);

}  // namespace corvane::testing
