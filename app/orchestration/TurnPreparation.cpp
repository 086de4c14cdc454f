// The front half of a chat turn: the send gate, the preparation of a run request from the chat as
// it would stand with the new prompt, the worded refusals, and the per-chat queries of the composer.
#include <algorithm>

#include "app/orchestration/DocumentsFolder.hpp"
#include "app/orchestration/TurnRefusals.hpp"
#include "app/state/AppModel.hpp"
#include "platform/text/Graphemes.hpp"
#include "run-control/controller/PromptTurns.hpp"

namespace corvane {

// A removal in flight blocks just the model being removed. After that the model must be available
// and the chat must have a runnable plan; having no plan counts as not sendable.
bool AppModel::canSend(const Conversation& conversation) const {
    const ModelID& model = conversation.settings.model;
    if (const auto& removal = localCopyRemovalInFlight.get(); removal && removal->model == model) return false;
    if (runAvailability(model) != ModelRunAvailability::available) return false;
    const std::optional<BudgetPlan> plan = budgetPlan(conversation);
    return plan && plan->isRunnable();
}

bool AppModel::canSendNow(const Uuid& id) const {
    // A live run blocks sending in every chat, not just in the one that is running.
    if (run().snapshot().state.isLive()) return false;
    const std::optional<Conversation> chat = conversation(id);
    return chat && canSend(*chat);
}

// Keeps what a preparation learned about the model for later pricing and length checks. Both
// learnTurnPricing and prepareTurn come through here, so a figure learned while typing is there
// when the prompt is sent.
void AppModel::recordPreparedRuntime(const PreparedModelRuntime& prepared, const ModelID& model) {
    if (prepared.promptTokenCeiling) {
        promptTokenCeilings_.insert_or_assign(model, *prepared.promptTokenCeiling);
    } else {
        // A missing ceiling removes the earlier one; otherwise refuseKnownConversationLength would
        // go on refusing chats by a limit the latest preparation no longer states.
        promptTokenCeilings_.erase(model);
    }
    if (prepared.deepSeekLadder)
        preparedDeepSeekLadders.edit([&](auto& map) { map.insert_or_assign(model, *prepared.deepSeekLadder); });
    if (prepared.responseTokenCeiling)
        preparedResponseCeilings.edit([&](auto& map) { map.insert_or_assign(model, prepared.responseTokenCeiling); });
    if (prepared.qwen4Ladder)
        preparedQwen4Ladders.edit([&](auto& map) { map.insert_or_assign(model, *prepared.qwen4Ladder); });
}

// Runs a preparation while the user is still typing, to obtain the model's tokenizer and reserve
// function before the first send. It starts no run and reports no error.
void AppModel::learnTurnPricing(const Conversation& conversation) {
    const ModelID& model = conversation.settings.model;
    // A model with a known tokenizer, or one already tried, is skipped, so a preparation is not
    // repeated at each edit of the draft.
    if (turnTokenizers_.contains(model) || pricingPreparations_.contains(model)) return;
    const ModelRuntime* runtime = runtimes().runtime(model);
    if (!runtime) return;
    // A runtime whose compatibility check is unset accepts no copy: the lambda then returns false
    // without calling it.
    const std::optional<ArtifactReference> reference =
        installed()->resolveArtifactReference(model, [runtime](const DiscoveredArtifact& copy) {
            return runtime->artifactCompatibility && runtime->artifactCompatibility(copy.index);
        });
    // Without a ready copy there is nothing to prepare yet; a copy that arrives later is tried then.
    if (!reference) return;
    // Marked before the attempt, so a preparation that throws is not tried again on the next edit.
    // The early returns above leave no mark, which keeps the model open to a later try.
    pricingPreparations_.insert(model);
    try {
        std::optional<std::filesystem::path> sessionFile;
        if (auto file = conversationSessions().sessionFile(conversation.id)) sessionFile = *file;
        const PreparedModelRuntime prepared = runtime->preparation(*reference, conversation, sessionFile);
        recordPreparedRuntime(prepared, model);
        if (prepared.artifactCensus)
            preparedArtifactCensuses.edit([&](auto& map) { map.insert_or_assign(model, *prepared.artifactCensus); });
        // A null tokenizer is not stored, so the model does not count as having one.
        if (prepared.tokenizer) turnTokenizers_.insert_or_assign(model, prepared.tokenizer);
        if (prepared.workingSetReserveBytes) turnReserves_.insert_or_assign(model, prepared.workingSetReserveBytes);
    } catch (const std::exception&) {
        // A preparation that fails is the send's to word: the dial keeps its catalog figures.
    }
}

// Builds the run request for a chat that already holds the new prompt. Nothing is returned when
// the gate, catalog, runtime or copy is lacking, and an exception is thrown when the turn is
// refused with a reason; sendPrompt stays quiet on the first and records the second. The prepared
// figures are stored along the way, so they remain even if the turn is then refused.
std::optional<AppModel::PreparedTurn> AppModel::prepareTurn(const Conversation& conversation,
                                                            std::optional<std::string> previousDigest) {
    const ModelID model = conversation.settings.model;
    if (!canSend(conversation)) return std::nullopt;
    // What the dial showed for this turn before it was sent: the run keeps resident what that
    // plan pins when the turn's own price leaves more room, so the dial's figures are the run's.
    std::optional<std::uint64_t> shownReserve;
    // Must be read before the preparation below, which replaces the recorded figures this plan may
    // rest on.
    if (const std::optional<BudgetPlan> shown = budgetPlan(conversation))
        shownReserve = shown->profile.workingSetReserveBytes;
    const std::optional<CatalogEntry> entry = catalogEntry(model);
    const ModelRuntime* runtime = runtimes().runtime(model);
    if (!entry || !runtime) return std::nullopt;

    const std::optional<ArtifactReference> reference =
        installed()->resolveArtifactReference(model, [runtime](const DiscoveredArtifact& copy) {
            return runtime->artifactCompatibility && runtime->artifactCompatibility(copy.index);
        });
    if (!reference) return std::nullopt;

    std::optional<std::filesystem::path> sessionFile;
    if (auto file = conversationSessions().sessionFile(conversation.id)) sessionFile = *file;
    const PreparedModelRuntime prepared = runtime->preparation(*reference, conversation, sessionFile);
    recordPreparedRuntime(prepared, model);

    const RunnerCapabilities capabilities = prepared.runner->capabilities();
    if (prepared.artifactCensus)
        preparedArtifactCensuses.edit([&](auto& map) { map.insert_or_assign(model, *prepared.artifactCensus); });

    // The tokenizer is dereferenced on the next line, so a preparation used for a turn has to
    // supply one.
    turnTokenizers_.insert_or_assign(model, prepared.tokenizer);
    ConversationPrompt prompt = makePrompt(conversation, std::nullopt, *prepared.tokenizer);
    // Counted now because the token ids are moved into the request further down.
    const auto promptTokens = static_cast<std::int64_t>(prompt.tokenIDs.size());
    preparedPromptTokenCounts.edit([&](auto& map) { map.insert_or_assign(conversation.id, promptTokens); });

    std::optional<std::uint64_t> reserve;
    if (prepared.workingSetReserveBytes) {
        turnReserves_.insert_or_assign(model, prepared.workingSetReserveBytes);
        // The reserve is priced from this prompt's real token count and the chat's reply limit,
        // and is stored per chat, while the function that computes it is stored per model.
        reserve = prepared.workingSetReserveBytes(promptTokens, conversation.settings.maximumNewTokens);
        preparedWorkingSetReserves.edit([&](auto& map) { map.insert_or_assign(conversation.id, *reserve); });
    } else {
        // Without a reserve function the chat's earlier figure is dropped, so it is not taken for
        // this turn's price.
        preparedWorkingSetReserves.edit([&](auto& map) { map.erase(conversation.id); });
    }

    std::optional<PinPlan> pinPlan;
    if (capabilities.supportsPinPlan) {
        std::optional<std::uint64_t> planReserve = reserve;
        // The larger reserve is used for pinning. If the dial showed 3 GiB and the turn prices at
        // 2 GiB, the pin plan is made with 3 GiB; if the turn prices at 4 GiB, the 4 GiB stand.
        if (reserve && shownReserve && *shownReserve > *reserve) planReserve = shownReserve;
        if (auto plan = budgetPlan(conversation, prepared.artifactCensus, planReserve)) pinPlan = plan->pinPlan;
    }

    RunRequest request;
    request.model = entry->id();
    request.artifact = *reference;
    request.prompt = Prompt::tokenIDs(std::move(prompt.tokenIDs));
    request.memoryBudgetBytes = conversation.settings.memoryBudgetBytes;
    request.pinPlan = std::move(pinPlan);
    request.maximumNewTokens = conversation.settings.maximumNewTokens;
    request.knobs.expertReadAhead = conversation.settings.expertReadAhead;
    request.knobs.expertPoolSlots = conversation.settings.expertPoolSlots;
    request.knobs.deterministicReadAheadLayers = conversation.settings.deterministicReadAheadLayers;
    request.workingDirectory = documentsFolder();

    // The model's positions come before memory: a chat past them is refused for that, and a reply
    // longer than the positions left is cut to them rather than refused by the runner.
    if (prepared.promptTokenCeiling) {
        // A prompt exactly at the ceiling still passes; one token more is refused.
        if (*prepared.promptTokenCeiling < promptTokens)
            throw ConversationLengthRefusal(entry->descriptor.displayName, promptTokens, *prepared.promptTokenCeiling);
        // With a ceiling of 4096 and a prompt of 4000 tokens the room is 97, so a limit of 512
        // becomes 97. A prompt of 4096 leaves room for 1. The check above keeps the room at 1 or
        // more, so the outer maximum matters just when the chat's own limit is below 1.
        const std::int64_t room = *prepared.promptTokenCeiling + 1 - promptTokens;
        request.maximumNewTokens = std::max<std::int64_t>(1, std::min(request.maximumNewTokens, room));
    }

    // Asked again after the turn's figures have been recorded, and without the larger reserve used
    // for pinning.
    if (const std::optional<BudgetPlan> plan = budgetPlan(conversation)) {
        if (const auto refusal = plan->refusal()) {
            TurnBudgetRefusal refused = turnBudgetRefusal(*refusal, model);
            // The target has to be stored before the throw: recordPreparationRefusal looks it up
            // by chat id when it words the error.
            if (refused.budgetTarget)
                runPreparationBudgetTargets.edit(
                    [&](auto& map) { map.insert_or_assign(conversation.id, *refused.budgetTarget); });
            throw refused.error;
        }
    }

    // The decoder holds its own shared reference, so the tokenizer outlives the local preparation
    // for as long as the turn can decode.
    std::shared_ptr<const PromptTokenizing> tokenizer = prepared.tokenizer;
    PreparedTurn turn;
    turn.entry = *entry;
    turn.request = std::move(request);
    turn.runner = prepared.runner;
    turn.artifactCensus = prepared.artifactCensus;
    turn.progressLayerCount = prepared.progressLayerCount;
    turn.decodeTokens = [tokenizer](const std::vector<std::int64_t>& ids) { return tokenizer->decode(ids); };
    turn.previousDigest = std::move(previousDigest);
    return turn;
}

// Turns a caught exception into the text shown for the chat. The budget target, if prepareTurn
// left one, is read from the per-chat map rather than carried by the exception.
void AppModel::recordPreparationRefusal(const Uuid& id, std::exception_ptr error, std::uint64_t statedBytes) {
    std::optional<std::uint64_t> target;
    if (const auto found = runPreparationBudgetTargets.get().find(id); found != runPreparationBudgetTargets.get().end())
        target = found->second;
    PreparationRefusalText refusal = preparationRefusalText(error, target, statedBytes);
    // The text is copied here and moved below. The two copies must stay equal, since
    // isConversationLengthRefusal compares them.
    if (refusal.isLengthRefusal)
        conversationLengthRefusals.edit([&](auto& map) { map.insert_or_assign(id, refusal.text); });
    runPreparationErrors.edit([&](auto& map) { map.insert_or_assign(id, std::move(refusal.text)); });
}

// Repeats the length check of prepareTurn from remembered figures, without a new preparation. It
// returns quietly when the ceiling, tokenizer or catalog entry is unknown, so returning does not
// prove that the chat fits. Besides the length refusal, an encoding failure can escape from it.
void AppModel::refuseKnownConversationLength(const Conversation& conversation) const {
    const ModelID& model = conversation.settings.model;
    const auto ceiling = promptTokenCeilings_.find(model);
    const auto tokenizer = turnTokenizers_.find(model);
    if (ceiling == promptTokenCeilings_.end() || tokenizer == turnTokenizers_.end() || !tokenizer->second) return;
    const auto entry = catalogEntry(model);
    if (!entry) return;
    const auto promptTokens =
        static_cast<std::int64_t>(makePrompt(conversation, std::nullopt, *tokenizer->second).tokenIDs.size());
    if (promptTokens > ceiling->second)
        throw ConversationLengthRefusal(entry->descriptor.displayName, promptTokens, ceiling->second);
}

// Takes a prompt from the composer to a started turn. The stored chat gains the message and the
// draft is emptied just after preparation has succeeded; until then the work is done on copies, so
// a refused prompt stays in the composer.
void AppModel::sendPrompt(std::string_view text, const Uuid& id) {
    const std::string_view trimmed = trimmedUnicodeWhiteSpace(text);
    if (trimmed.empty()) return;
    if (run().snapshot().state.isLive()) return;
    if (std::optional<Conversation> before = conversation(id)) {
        // A chat that follows a preset is sent at the preset's figure for this prompt.
        Message next;
        next.role = Message::Role::user;
        next.text = std::string(trimmed);
        before->append(std::move(next));
        followBudgetPresetFor(id, *before);
    }
    // Read anew, so that the gate and the rollback copy see the settings as the preset step left
    // them.
    const std::optional<Conversation> stored = conversation(id);
    if (!stored) return;
    if (!canSend(*stored)) {
        // A chat the budget cannot run may still be past the model's positions: that is said first,
        // since no budget would run it.
        Conversation withPrompt = *stored;
        // This message serves the length check alone and is thrown away, so it gets no id or time.
        Message prompt;
        prompt.role = Message::Role::user;
        prompt.text = std::string(trimmed);
        withPrompt.append(prompt);
        try {
            refuseKnownConversationLength(withPrompt);
        } catch (const ConversationLengthRefusal&) {
            recordPreparationRefusal(id, std::current_exception(), stored->settings.memoryBudgetBytes);
        } catch (const std::exception&) {
            // An encoding failure is the preparation's to word, once the budget admits a turn.
        }
        return;
    }

    Message prompt;
    prompt.id = Uuid::random();
    prompt.role = Message::Role::user;
    prompt.text = std::string(trimmed);
    prompt.createdAt = context().now();
    Conversation withPrompt = *stored;
    withPrompt.append(prompt);

    // A target left by an earlier refusal must go first, or it would be worded into a refusal of
    // this turn that has none.
    runPreparationBudgetTargets.edit([&](auto& map) { map.erase(id); });
    std::optional<PreparedTurn> turn;
    try {
        // A chat past the model's positions is refused for that before memory is priced, with the
        // tokenizer and ceiling of the model's last preparation.
        refuseKnownConversationLength(withPrompt);
        turn = prepareTurn(withPrompt, std::nullopt);
    } catch (...) {
        recordPreparationRefusal(id, std::current_exception(), stored->settings.memoryBudgetBytes);
        return;
    }
    // No turn and no exception means a requirement was missing; the chat and its draft stay
    // unchanged.
    if (!turn) return;

    runPreparationErrors.edit([&](auto& map) { map.erase(id); });
    runPreparationBudgetTargets.edit([&](auto& map) { map.erase(id); });
    updateConversation(id, [&](Conversation& c) { c.append(prompt); });
    drafts.edit([&](auto& map) { map.insert_or_assign(id, std::string()); });
    // The rollback holds the chat without the new prompt, and the text as typed, before trimming.
    // It is set before the turn starts.
    turnRollback_ = TurnRollback{std::move(*stored), std::string(text)};
    startPreparedTurn(std::move(*turn), id);
}

std::optional<std::string> AppModel::runPreparationError(const Uuid& id) const {
    const auto found = runPreparationErrors.get().find(id);
    if (found == runPreparationErrors.get().end()) return std::nullopt;
    return found->second;
}

std::optional<std::uint64_t> AppModel::runPreparationBudgetTarget(const Uuid& id) const {
    const auto found = runPreparationBudgetTargets.get().find(id);
    if (found == runPreparationBudgetTargets.get().end()) return std::nullopt;
    return found->second;
}

// An entry in the length map is not proof on its own, as it can be older than the current error.
// It counts just when its text equals the error now recorded, and it stops counting once that
// error is cleared.
bool AppModel::isConversationLengthRefusal(const Uuid& id) const {
    const auto error = runPreparationError(id);
    const auto found = conversationLengthRefusals.get().find(id);
    return error && found != conversationLengthRefusals.get().end() && found->second == *error;
}

// Stores the draft, then brings the chat's price, preset and errors in line with it. The text is
// moved into the map at once, so later steps read it back from there.
void AppModel::setDraft(std::string text, const Uuid& id) {
    drafts.edit([&](auto& map) { map.insert_or_assign(id, std::move(text)); });
    // An edited draft is not the prompt the last preparation priced: the dial goes back to the
    // chat's next turn as its last turn left it, or to the entry's figures.
    preparedWorkingSetReserves.edit([&](auto& map) {
        if (const auto next = nextTurnReserves_.find(id); next != nextTurnReserves_.end())
            map.insert_or_assign(id, next->second);
        else
            map.erase(id);
    });
    // The dial prices what the composer holds: the chat with the draft as its next message.
    if (const std::optional<Conversation> chat = conversation(id); chat && !run().snapshot().state.isLive()) {
        const std::map<Uuid, std::string>& all = drafts.get();
        const auto draft = all.find(id);
        const std::string_view trimmed =
            draft == all.end() ? std::string_view() : trimmedUnicodeWhiteSpace(draft->second);
        if (!trimmed.empty()) {
            // Comes before pricing so that the tokenizer and reserve function are already known,
            // where the model can supply them.
            learnTurnPricing(*chat);
            Conversation next = *chat;
            Message message;
            message.role = Message::Role::user;
            message.text = std::string(trimmed);
            next.append(std::move(message));
            priceTurn(id, next, 0);
        }
        // Also reached with a blank draft, so clearing the composer lets the preset settle on the
        // chat without a pending message.
        followBudgetPreset(id);
    }
    // Any edit withdraws the last refusal, since its text and target spoke of the earlier prompt.
    runPreparationBudgetTargets.edit([&](auto& map) { map.erase(id); });
    runPreparationErrors.edit([&](auto& map) { map.erase(id); });
}

bool AppModel::isTurnRunning(const Uuid& id) const {
    return runningConversationID.get() == id && run().snapshot().state.isLive();
}

bool AppModel::isStopping(const Uuid& id) const { return runningConversationID.get() == id && run().isStopping(); }

// The snapshot follows its own chat id, not the running one. Another chat gets a default snapshot,
// so it does not display a foreign run.
RunSnapshot AppModel::runSnapshot(const Uuid& id) const {
    if (runSnapshotConversationID.get() == id) return run().snapshot();
    return RunSnapshot{};
}

std::optional<std::string> AppModel::runningConversationNotice(const Uuid& id) const {
    if (!run().snapshot().state.isLive()) return std::nullopt;
    const std::optional<Uuid>& running = runningConversationID.get();
    // A live run with no chat id is not equal to this chat, so a notice is still given, worded
    // without a title.
    if (running == id) return std::nullopt;
    std::optional<std::string> title;
    if (running) {
        if (auto chat = conversation(*running)) title = chat->title;
    }
    return runningConversationNoticeText(title);
}

void AppModel::openRunningConversation() {
    // The chat is looked up first, because the running id may name one that no longer exists.
    if (const auto& running = runningConversationID.get(); running && conversation(*running))
        openConversation(*running);
}

}  // namespace corvane
