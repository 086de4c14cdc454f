// The state object's part in taking on a sample model found by a storage scan: the model's runtime
// and entry become the sample's, what the former runtime prepared is let go, and the copy the next
// scan lists is fully verified.
#include "app/state/AppModel.hpp"

namespace corvane {

void AppModel::adoptLocalSamples(const DiscoveryReport& report) {
    if (sampleAdoption_) {
        std::vector<LocalSampleAdopting::Adopted> adopted = sampleAdoption_->adopt(report);
        std::vector<std::pair<ModelID, std::uint64_t>> budgets;
        for (LocalSampleAdopting::Adopted& sample : adopted) {
            const ModelID& model = sample.model;
            runtimes_->replace(sample.runtime);
            // What the model's former runtime prepared prices nothing of the sample's copy.
            turnTokenizers_.erase(model);
            turnReserves_.erase(model);
            promptTokenCeilings_.erase(model);
            pricingPreparations_.erase(model);
            preparedArtifactCensuses.edit([&](auto& map) { map.erase(model); });
            preparedDeepSeekLadders.edit([&](auto& map) { map.erase(model); });
            preparedQwen4Ladders.edit([&](auto& map) { map.erase(model); });
            preparedResponseCeilings.edit([&](auto& map) { map.erase(model); });
            std::erase_if(measuredEntries_, [&](const CatalogEntry& entry) { return entry.descriptor.id == model; });
            for (CatalogEntry& entry : sample.measuredEntries) measuredEntries_.push_back(std::move(entry));
            adoptedSamplesToVerify_.insert_or_assign(sample.artifactFolder, model);
            // New chats start at the sample's budget unless this home chose another, as at a launch
            // over the sample.
            if (!defaults().budgetBytes.contains(model.rawValue))
                budgets.emplace_back(model, sample.defaultBudgetBytes);
        }
        if (!adopted.empty()) {
            // Put in force after this report's handlers: the snapshot's rescan lists the copies.
            std::weak_ptr<AppModel> weak = weak_from_this();
            context().executors.main->async([weak, budgets] {
                const auto self = weak.lock();
                if (!self) return;
                self->applyCatalogSnapshot(self->snapshot.get());
                for (const auto& [model, bytes] : budgets) self->setDefaultBudget(bytes, model);
            });
        }
    }
    verifyAdoptedSamples();
}

void AppModel::verifyAdoptedSamples() {
    for (auto waiting = adoptedSamplesToVerify_.begin(); waiting != adoptedSamplesToVerify_.end();) {
        const auto& [folder, model] = *waiting;
        std::optional<DiscoveredArtifact> listed;
        for (const DiscoveredArtifact& copy : installed()->report().artifactsFor(model)) {
            if (copy.rootPath == folder) listed = copy;
        }
        // Not listed yet: the rescan of the sample's entry is still to come.
        if (!listed) {
            ++waiting;
            continue;
        }
        if (listed->verification == ArtifactVerification::fullyVerified || listed->isComplete() != true) {
            // Verified at an earlier launch, or incomplete (Models shows the missing files).
            waiting = adoptedSamplesToVerify_.erase(waiting);
            continue;
        }
        // One verification runs at a time: this one is tried again shortly.
        if (installed()->verificationInFlight() || installed()->isScanning()) {
            std::weak_ptr<AppModel> weak = weak_from_this();
            context().executors.main->asyncAfter(std::chrono::milliseconds(100), [weak] {
                if (auto self = weak.lock()) self->verifyAdoptedSamples();
            });
            return;
        }
        installed()->startVerification(*listed, ArtifactVerificationRequest::full(),
                                       ArtifactVerificationResumption::fromScratch);
        waiting = adoptedSamplesToVerify_.erase(waiting);
        return;
    }
}

}  // namespace corvane
