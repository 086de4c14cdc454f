/*
 * Builds admission inputs over a folder on disk whose callbacks report to shared spies, and a
 * schedule made from the configuration alone. A test passes the spies in, runs admission, then
 * reads what was opened, read and checked. The callbacks own their spy and folder, so the inputs
 * stay usable after the function that made them returns.
 */
#include "deepseek-v4/admission/testing/AdmissionFixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"
#include "deepseek-v4/artifacts/testing/RepackedArtifact.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/errors/CancellationError.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane::testing_v4 {

namespace {

class ConfigurationSchedule final : public DeepSeekV4LayerSchedule {
public:
    ConfigurationSchedule(const DeepSeekV4Config& config, std::int64_t layer, std::shared_ptr<ScheduleSpy> spy)
        : layer_(layer),
          hash_(config.isHashLayer(layer)),
          ratio_(config.compressionRatio(layer)),
          expertsPerToken_(config.expertsPerToken),
          experts_(config.routedExpertCount),
          spy_(std::move(spy)) {}

    std::int64_t layer() const override { return layer_; }
    bool usesTokenHashRouting() const override { return hash_; }
    std::int64_t compressionRatio() const override { return ratio_; }
    std::int64_t expertsPerToken() const override { return expertsPerToken_; }
    std::int64_t routedExpertCount() const override { return experts_; }

    DeepSeekV4LayerContract contract(const std::shared_ptr<const DeepSeekV4LayerArtifact>& layerUnit,
                                     const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit,
                                     std::int64_t vocabularySize) const override {
        (void)layerUnit;
        DeepSeekV4LayerContract contract;
        // The key holds the expert unit's address, so two units of the same layer get different
        // keys. Keeping the unit alive with the contract stops that address from being reused
        // meanwhile.
        contract.key = "configuration schedule " + std::to_string(layer_) + " " + std::to_string(ratio_) + " " +
                       std::to_string(vocabularySize) + " " +
                       std::to_string(reinterpret_cast<std::uintptr_t>(expertUnit.get()));
        contract.keepAlive = {expertUnit};
        // Captures copies of the spy and the layer number, not the schedule, so the test can run
        // after the schedule is gone.
        contract.weightTest = [spy = spy_, layer = layer_] {
            // Counted before the refusal, so the failing test is included: with layer 2 failing
            // and layers tested in order, the count ends at 3. An unset failingLayer equals no
            // layer.
            ++spy->contractTests;
            if (spy->failingLayer == layer) {
                throw DeepSeekV4Error(DeepSeekV4Error::Experts{"contract refused for layer " + std::to_string(layer)});
            }
        };
        return contract;
    }

private:
    std::int64_t layer_;
    bool hash_;
    std::int64_t ratio_;
    std::int64_t expertsPerToken_;
    std::int64_t experts_;
    std::shared_ptr<ScheduleSpy> spy_;
};

}  // namespace

DeepSeekV4SchedulePlanner configurationSchedule(std::shared_ptr<ScheduleSpy> spy) {
    // All layers of a schedule share one spy, so its count is the total over the model.
    return [spy](const DeepSeekV4Config& config) {
        std::vector<std::shared_ptr<const DeepSeekV4LayerSchedule>> layers;
        for (std::int64_t layer = 0; layer < config.numberOfLayers; ++layer) {
            layers.push_back(std::make_shared<ConfigurationSchedule>(config, layer, spy));
        }
        return layers;
    };
}

DeepSeekV4ModelArtifact::Inputs admissionInputs(const std::shared_ptr<AdmissionSpy>& spy,
                                                DeepSeekV4SchedulePlanner planner, std::optional<std::string> root) {
    // The argument of value_or is evaluated even when a root is given, so the shared artifact is
    // asked for in either case.
    const std::string folder = root.value_or(repackedArtifact().string());
    DeepSeekV4ModelArtifact::Inputs inputs;
    inputs.fileAccess.identityAssurance = ModelFileAccess::IdentityAssurance::pathReopen;
    inputs.fileAccess.opener = [spy, folder](const std::string& path) {
        {
            // The path is recorded before the open, so a failed attempt is listed too. The lock
            // ends with this block and is not held during the system call.
            std::lock_guard guard(spy->lock);
            spy->opens.push_back(path);
        }
        const std::string full = folder + "/" + path;
        const int descriptor = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) throw StorageCoreError::posix("open", full, errno);
        return descriptor;
    };
    inputs.tileDigestPolicy = TileDigestPolicy::verifyEveryLoad();
    inputs.maximumHeadRowsPerRead = 64;
    // An empty map stands in for the environment, so variables of the test process have no
    // influence.
    inputs.phaseAccounting = DeepSeekV4PhaseAccounting::fromEnvironment(std::map<std::string, std::string>{});
    inputs.checkCancellation = [spy] {
        bool cancel = false;
        {
            std::lock_guard guard(spy->lock);
            ++spy->cancellationChecks;
        }
        // Called after the lock is released because the predicates lock the spy themselves, and
        // std::mutex cannot be locked twice by one thread. The count is already raised, so the
        // predicate sees 1 at the first check.
        if (spy->cancelWhen) cancel = spy->cancelWhen(*spy);
        if (cancel) throw CancellationError();
    };
    inputs.readManifest = [spy, folder](const std::string& unitID) {
        std::lock_guard guard(spy->lock);
        // Recorded before the override lookup, so units served from memory count as read as well.
        spy->manifestReads.push_back(unitID);
        if (const auto found = spy->manifestOverrides.find(unitID); found != spy->manifestOverrides.end()) {
            return found->second;
        }
        return readWholeFile(folder + "/" + unitID + "/manifest.json", testFileCap);
    };
    inputs.planner = std::move(planner);
    return inputs;
}

// The configuration comes from the checkpoint folder, while the index comes from the folder
// repacked from it.
std::string artifactConfigBytes() {
    return readWholeFile((repackedCheckpoint() / "config.json").string(), testFileCap);
}
std::string artifactIndexBytes() { return readWholeFile((repackedArtifact() / "index.json").string(), testFileCap); }

}  // namespace corvane::testing_v4
