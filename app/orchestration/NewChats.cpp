// Which model a new chat uses (or why none can), starting a new chat or reusing an untouched one,
// and the first chat a launch opens.
#include "app/orchestration/ChatSettingsRules.hpp"
#include "app/orchestration/RunAvailability.hpp"
#include "app/state/AppModel.hpp"

namespace corvane {

// The first matching condition wins, so the order matters: the user's default model, then the
// first runnable catalog entry, then the reason none can run. Installed copies are looked at only
// once the catalog has entries and no scan is running.
NewChatReadiness AppModel::defaultModelForNewChat() const {
    if (isModelRunnable(defaults().model)) return NewChatReadiness::ready(defaults().model);
    for (const CatalogEntry& entry : entries.get())
        if (isModelRunnable(entry.id())) return NewChatReadiness::ready(entry.id());
    using Kind = NewChatReadiness::Kind;
    if (entries.get().empty()) {
        if (isRefreshing.get() || isRefreshingPublishedModels.get() || isCatalogLoading())
            return NewChatReadiness::of(Kind::loading);
        if (catalogError.get()) return NewChatReadiness::of(Kind::catalogUnavailable);
        return NewChatReadiness::of(Kind::needsModel);
    }
    if (installed()->isScanning()) return NewChatReadiness::of(Kind::scanning);
    for (const LocationScan& scan : installed()->report().locations) {
        if (!scan.isMounted) continue;
        for (const DiscoveredArtifact& copy : scan.artifacts) {
            if (!isCompleteCopy(copy)) continue;
            // A fully verified copy is passed over, because another verification is not what keeps
            // its model from running.
            if (copy.verification == ArtifactVerification::fullyVerified || !copy.model) continue;
            const ModelRuntime* runtime = runtimes().runtime(*copy.model);
            // Only a copy whose index the runtime accepts is offered, so the user is not asked to
            // verify files that could not be run afterwards.
            if (!runtime || !runtime->artifactCompatibility || !runtime->artifactCompatibility(copy.index)) continue;
            if (!catalogEntry(*copy.model)) continue;
            return NewChatReadiness::needsVerification(*copy.model);
        }
    }
    return NewChatReadiness::of(installed()->registeredLocations().empty() ? Kind::needsStorageLocation
                                                                           : Kind::needsModel);
}

// Returns the id of the chat that is now shown, reused or new, or nothing when the model cannot
// run; in that case no state has been changed.
std::optional<Uuid> AppModel::startNewChat(const ModelID& model) {
    if (!isModelRunnable(model)) return std::nullopt;
    const std::optional<CatalogEntry> entry = catalogEntry(model);
    const std::optional<RunnerCapabilities> runtime = modelRuntime(model);
    if (!entry || !runtime) return std::nullopt;

    // The budget comes from the first source that has one: the plan, the required minimum, the
    // minimum on record, then the profile's floor.
    std::uint64_t fallbackBudget = 0;
    if (const auto plan = makeBudgetPlan(model)) {
        fallbackBudget = plan->budgetBytes;
    } else {
        const MemoryProfile& profile = entry->memory;
        fallbackBudget = profile.requiredMinimumBudgetBytes
                             ? *profile.requiredMinimumBudgetBytes
                             : profile.onRecordMinimumBudgetBytes.value_or(profile.floorTotalBytes());
    }
    ConversationSettings settings = newChatSettings(defaults(), model, fallbackBudget, *runtime);

    // A reused chat gets the new settings, so it follows the requested model instead of the one it
    // was made for.
    if (const std::optional<Uuid> reusable = reusableNewChatID()) {
        updateConversation(*reusable, [&](Conversation& c) { c.settings = settings; });
        destination.set(Destination::conversation(*reusable));
        return reusable;
    }
    Conversation chat;
    chat.id = Uuid::random();
    chat.title = std::string(Conversation::newChatTitle);
    chat.titleIsCustom = false;
    chat.createdAt = context().now();
    chat.updatedAt = chat.createdAt;
    chat.settings = std::move(settings);
    // Inserted at the front, which suits the newest-first order because its `updatedAt` is the
    // present time.
    conversations.edit([&](std::vector<Conversation>& all) { all.insert(all.begin(), chat); });
    saveConversation(chat);
    destination.set(Destination::conversation(chat.id));
    return chat.id;
}

// When the readiness is not ready, the default model is still passed on; startNewChat then refuses
// a model that cannot run, and no chat is opened.
std::optional<Uuid> AppModel::openFirstChatIfNone() {
    if (!conversations.get().empty()) return std::nullopt;
    const NewChatReadiness readiness = defaultModelForNewChat();
    const ModelID model =
        readiness.kind == NewChatReadiness::Kind::ready && readiness.model ? *readiness.model : defaults().model;
    return startNewChat(model);
}

}  // namespace corvane
