// The model families the application knows, in their fixed order, looked up by the model they
// serve or by the family a checkpoint names; an unknown model is refused with UnknownModelFamilyError.
#pragma once

#include <stdexcept>
#include <vector>

#include "app/families/FamilyEntry.hpp"

namespace corvane {

// No registered family serves the model: "no model family serves <id>".
class UnknownModelFamilyError : public std::runtime_error {
public:
    explicit UnknownModelFamilyError(const ModelID& model);
    const ModelID& model() const noexcept { return model_; }

private:
    ModelID model_;
};

class FamilyRegistry {
public:
    // A model or a family named by two entries, or an entry whose plan kind is not the one its
    // models are planned by, is a programming error (std::logic_error).
    explicit FamilyRegistry(std::vector<FamilyEntry> entries);

    const std::vector<FamilyEntry>& entries() const noexcept { return entries_; }
    // The entry serving the model (its published model or its development variant); none otherwise.
    const FamilyEntry* find(const ModelID& model) const noexcept;
    // The entry whose published model is `model`; none for a development variant or an unknown model.
    const FamilyEntry* findPublished(const ModelID& model) const noexcept;
    // As find; throws UnknownModelFamilyError.
    const FamilyEntry& entry(const ModelID& model) const;
    // The entry of a checkpoint's family; none when no entry is registered for it.
    const FamilyEntry* find(ChatModelFamily family) const noexcept;
    // Every entry's product runtime in order, then the development variants when `includeDevelopment`.
    std::vector<ProductModelRuntimeProvider> runtimeProviders(bool includeDevelopment) const;
    // Whether the model's plan comes from its own memory dial (its family reads dial inputs or a
    // dial ladder): a new chat starts at the balanced preset when it fits, and the catalog's figures
    // state no default budget for it. False for a model no family serves and for a development
    // variant.
    bool plannedOnDial(const ModelID& model) const noexcept;
    // Whether the model's chats are planned on its family's dial ladder; false for a model no family
    // serves and for a development variant.
    bool plansOnLadder(const ModelID& model) const noexcept;

private:
    std::vector<FamilyEntry> entries_;
};

}  // namespace corvane
