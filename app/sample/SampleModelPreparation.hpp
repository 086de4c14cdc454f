// Readies the sample model's copy through the application's own paths: the folder is registered as
// a storage location (or found registered), scanned, and the copy of its model the scan lists is fully
// verified. Driven from the main executor: start, then advance whenever the state may have moved
// on, until it answers ready or the failure in words.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/sample/SampleModel.hpp"
#include "app/state/AppModel.hpp"

namespace corvane {

class SampleModelPreparation {
public:
    struct Outcome {
        // Absent when the copy is fully verified and a chat can send.
        std::optional<std::string> failure;
    };

    SampleModelPreparation(std::shared_ptr<AppModel> model, SampleModel sample);

    void start();
    // The outcome once known; nothing while the scan or the verification still runs.
    std::optional<Outcome> advance();

private:
    enum class Phase { notStarted, scanning, verifying, done };

    std::optional<DiscoveredArtifact> listedCopy() const;
    Outcome finish(std::optional<std::string> failure);

    std::shared_ptr<AppModel> model_;
    SampleModel sample_;
    Phase phase_ = Phase::notStarted;
    std::int64_t scansBefore_ = 0;
    std::optional<DiscoveredArtifact> copy_;
    std::optional<Outcome> outcome_;
};

}  // namespace corvane
