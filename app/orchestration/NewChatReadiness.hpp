// Which model a new chat would use, or why none can yet.
#pragma once

#include <optional>

#include "catalog/ModelID.hpp"

namespace corvane {

struct NewChatReadiness {
    enum class Kind {
        // `model` can run a chat now.
        ready,
        // Nothing runs yet, but a complete copy of `model` lies in a mounted location and only lacks
        // a full verification.
        needsVerification,
        // The catalog is empty and loading.
        loading,
        // The catalog is empty and its load failed.
        catalogUnavailable,
        // No model can run and no location for models has been added.
        needsStorageLocation,
        // No model can run and the locations are being scanned.
        scanning,
        // A model has to be chosen, downloaded or located.
        needsModel,
    };

    Kind kind = Kind::needsModel;
    std::optional<ModelID> model;

    static NewChatReadiness ready(ModelID model) { return {Kind::ready, std::move(model)}; }
    static NewChatReadiness needsVerification(ModelID model) { return {Kind::needsVerification, std::move(model)}; }
    static NewChatReadiness of(Kind kind) { return {kind, std::nullopt}; }

    bool operator==(const NewChatReadiness&) const = default;
};

}  // namespace corvane
