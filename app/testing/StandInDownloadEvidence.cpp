/*
 * Builds a real artifact verifier whose tree client is pointed at a hub address given by the test,
 * and wraps it as the operation that records a download's proof. A separate probe tells a test
 * beforehand whether a folder's volume offers persistent identities.
 */
#include "app/testing/StandInDownloadEvidence.hpp"

#include "hub/http/URLSessionTransport.hpp"
#include "hub/tree/HuggingFaceTreeClient.hpp"
#include "verification/filesystem/AnchoredOpen.hpp"
#include "verification/filesystem/FilesystemProbes.hpp"
#include "verification/verifier/ArtifactVerifier.hpp"

namespace corvane::testing {

InstalledModels::DownloadEvidenceOperation standInDownloadEvidence(std::shared_ptr<ArtifactVerificationLedger> ledger,
                                                                   ModelCatalogSnapshot catalog, const URL& hub) {
    auto verifier = std::make_shared<ArtifactVerifier>(
        std::make_shared<const HuggingFaceTreeClient>(std::make_shared<URLSessionTransport>(), hub), std::move(catalog),
        std::make_shared<VerifierLedgerAdapter>(std::move(ledger)), nullptr,
        std::make_shared<ArtifactVerificationPassCoordinator>());
    // The lambda shares ownership of the verifier, so the verifier lives as long as the operation
    // and serves each of its calls.
    return [verifier](const DownloadVerificationProof& proof, const ArtifactIndexIdentity& index,
                      const std::shared_ptr<const ArtifactVerificationRoot>& root) {
        return verifier->recordTransferEvidence(proof, index, root);
    };
}

bool volumeKeepsPersistentIdentities(const std::string& path) {
    const OwnedDescriptor opened = openDirectoryNoFollow(path);
    const auto& probes = productionFilesystemProbes();
    // Both probes ask about the one opened descriptor; the volume must support persistent ids and
    // also yield an identity of its own.
    return probes.descriptorSupportsPersistentIDs(opened.get(), path) == true &&
           probes.descriptorPersistentVolumeIdentity(opened.get(), path).has_value();
}

}  // namespace corvane::testing
