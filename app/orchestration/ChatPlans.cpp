// A chat's memory plan and reply ceiling, computed on demand from its settings and what the last
// preparation of the chat and of its model measured.
#include "app/families/ProductFamilies.hpp"
#include "app/orchestration/ChatPlanRules.hpp"
#include "app/state/AppModel.hpp"

namespace corvane {

namespace {

// Returns a copy of the mapped value, so the result stays valid when the map is edited later.
template <class Map, class Key>
std::optional<typename Map::mapped_type> chatPlansLookup(const Map& map, const Key& key) {
    const auto found = map.find(key);
    if (found == map.end()) return std::nullopt;
    return found->second;
}

}  // namespace

// Fills in what preparation measured, the census by model and the working-set reserve by chat, and
// leaves the planning to the overload below. Either may be absent.
std::optional<BudgetPlan> AppModel::budgetPlan(const Conversation& conversation) const {
    return budgetPlan(conversation, chatPlansLookup(preparedArtifactCensuses.get(), conversation.settings.model),
                      chatPlansLookup(preparedWorkingSetReserves.get(), conversation.id));
}

// Takes the census and reserve as arguments, so a plan can be made from figures other than the
// stored ones. Models planned on the ladder use neither; the rest need both a catalog entry and a
// memory profile, and yield no plan when one is missing.
std::optional<BudgetPlan> AppModel::budgetPlan(const Conversation& conversation,
                                               const std::optional<ArtifactCensus>& census,
                                               std::optional<std::uint64_t> workingSetReserveBytes) const {
    const ConversationSettings& settings = conversation.settings;
    if (productFamilies().plansOnLadder(settings.model)) {
        const std::int64_t promptTokens = chatPlansLookup(preparedPromptTokenCounts.get(), conversation.id).value_or(0);
        return qwen4BudgetPlan(settings.memoryBudgetBytes, settings.maximumNewTokens, promptTokens);
    }
    const std::optional<CatalogEntry> entry = catalogEntry(settings.model);
    if (!entry) return std::nullopt;
    std::optional<MemoryProfile> profile = memoryProfile(settings.model, census);
    if (!profile) return std::nullopt;
    // A reserve measured for this chat replaces the profile's own figure; without one the
    // profile's figure stands.
    if (workingSetReserveBytes) profile->workingSetReserveBytes = *workingSetReserveBytes;
    return BudgetPlan(entry->id(), entry->descriptor.displayName, std::move(*profile), settings.memoryBudgetBytes,
                      settings.maximumNewTokens, device().processMemoryBudgetBytes, gpuResidencyCeilingBytes(),
                      settings.deterministicReadAheadLayers.value_or(1));
}

// Tries the sources in order: the ladder's floor rung for a ladder model that has no prepared
// entry, then the prepared ceiling of the model, then the runner maximum alone. Without a runtime
// the maximum is 1, so the answer is 1 as well.
std::int64_t AppModel::responseTokenCeiling(const Conversation& conversation) const {
    const ModelID& model = conversation.settings.model;
    const std::optional<RunnerCapabilities> runtime = modelRuntime(model);
    const std::int64_t runnerMaximum = std::max<std::int64_t>(1, runtime ? runtime->maximumNewTokens : 1);
    const bool onLadder = productFamilies().plansOnLadder(model);
    const std::int64_t promptTokens =
        onLadder ? chatPlansLookup(preparedPromptTokenCounts.get(), conversation.id).value_or(1) : 1;
    const auto prepared = preparedResponseCeilings.get().find(model);
    // This applies until a preparation has stored an entry for the model. If no ladder is
    // available either, control falls through to the runner maximum at the end.
    if (onLadder && prepared == preparedResponseCeilings.get().end()) {
        if (const std::optional<Qwen4DialLadder> ladder = qwen4DialLadder()) {
            std::optional<std::int64_t> positions;
            try {
                positions =
                    ladder->largestFittingPositions(Qwen4MemoryRung::floor, conversation.settings.memoryBudgetBytes);
            } catch (const std::exception&) {
                // A ladder that throws counts as having no position count, which
                // qwen4ResponseTokenCeiling turns into 1.
                positions.reset();
            }
            return qwen4ResponseTokenCeiling(positions, promptTokens, runnerMaximum);
        }
    }
    // An entry can exist without a usable ceiling, so the value is tested as well as the key
    // before it is called.
    if (prepared != preparedResponseCeilings.get().end() && prepared->second) {
        try {
            return boundedResponseTokenCeiling(prepared->second(conversation.settings.memoryBudgetBytes, promptTokens),
                                               runnerMaximum);
        } catch (const std::exception&) {
            // A prepared ceiling that throws leaves the runner maximum as the limit, unlike a
            // failed ladder count, which gives 1.
            return runnerMaximum;
        }
    }
    return runnerMaximum;
}

}  // namespace corvane
