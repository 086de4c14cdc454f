// The sample models a launch takes on from the storage locations it scans, besides those it was
// given: each one's catalog entry, runtime, measured figures and verification record, one sample
// of each model, and the transport that serves their records to verification.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/sample/SampleModel.hpp"
#include "app/state/LocalSampleAdopting.hpp"
#include "hub/http/HTTPTransport.hpp"

namespace corvane {

class AdoptedSampleModels final : public LocalSampleAdopting {
public:
    // `launched`: the models the launch's own samples serve, never taken on again. K3 copies are
    // measured in `preparationFolder`.
    AdoptedSampleModels(std::vector<ModelID> launched, std::filesystem::path preparationFolder);

    std::vector<Adopted> adopt(const DiscoveryReport& report) override;
    ModelCatalogSnapshot applying(ModelCatalogSnapshot snapshot) const override;
    // Requests naming a taken-on sample's repository are answered from its record, the rest by
    // `others` (404 when none).
    std::shared_ptr<HTTPTransport> routingTrees(std::shared_ptr<HTTPTransport> others) const override;
    std::optional<std::string> localDigestRecord(const DiscoveredArtifact& copy) const override;

private:
    struct Taken {
        SampleModel sample;
        std::string repository;  // lowercased
        std::shared_ptr<HTTPTransport> trees;
    };
    // Shared with the transports handed out, which verification reads from its worker.
    struct Shared {
        mutable std::mutex lock;
        std::vector<Taken> taken;
    };

    std::vector<ModelID> launched_;
    std::filesystem::path preparationFolder_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace corvane
