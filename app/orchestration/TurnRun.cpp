// The back half of a chat turn: marking the chat as running, its trace and start line, the run
// controller's start, and what the run leaves in the chat and the run history when it ends.
#include <algorithm>

#include "app/orchestration/CalibrationLookup.hpp"
#include "app/orchestration/TurnRecording.hpp"
#include "app/orchestration/TurnRefusals.hpp"
#include "app/orchestration/TurnStartLine.hpp"
#include "app/state/AppModel.hpp"
#include "run-control/controller/PromptTurns.hpp"

namespace corvane {

namespace {

constexpr std::string_view turnRunTokenIDsFlag = "corvane.development.recordTokenIDsInRunRecords";

// The empty case is answered first, because max_element would return the end iterator, which must
// not be dereferenced. Sizes of 3, 7 and 5 give 7.
std::uint64_t turnRunLargest(const std::vector<std::uint64_t>& sizes) {
    return sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end());
}

// The number of cells of the progress ladder when the runtime states none.
std::int64_t turnRunLayerCount(const std::optional<ArtifactCensus>& census, const MemoryProfile& profile) {
    // The census of the copy being run comes before the catalog's figures, and the family ladders
    // come before the catalog's plain census.
    if (census) return static_cast<std::int64_t>(census->layerCount());
    if (profile.qwen4) return profile.qwen4->ladder.config.numberOfLayers;
    if (profile.deepSeekLadder)
        return static_cast<std::int64_t>(profile.deepSeekLadder->census.layerReadBytes().size());
    return static_cast<std::int64_t>(profile.census.layerCount());
}

}  // namespace

// None when the model has no preferred installed copy or when no calibration covers that copy's
// folder.
std::optional<VolumeCalibration> AppModel::volumeCalibration(const ModelID& model) const {
    const std::optional<DiscoveredArtifact> copy = installed()->preferredArtifact(model);
    if (!copy) return std::nullopt;
    return calibrationCovering(calibrations.get(), copy->rootPath);
}

// Publishes which chat is running, gathers the figures and the optional trace line, then hands the
// request to the run controller. `turn.runner` must not be null. `model` refers into
// `turn.request`, so it must not be used once the request has been moved into `start`.
void AppModel::startPreparedTurn(PreparedTurn turn, const Uuid& id) {
    const ModelID& model = turn.request.model;
    runtimes().releaseHeldStateBefore(model, id.text());
    const SystemTime startedAt = context().now();
    // Set before the run starts, because finishTurn learns its chat from this id and returns early
    // without it. A run refused at once reaches finishTurn inside this very call.
    runningConversationID.set(id);
    runSnapshotConversationID.set(id);
    runningTurnStartedAt.set(startedAt);

    std::shared_ptr<RunTraceRecorder> recorder;
    bool recordsTokenIDs = false;
    // A store that does not persist gets no recorder, and without a recorder the start line's
    // facts are not gathered at all. The token id flag counts as false when it was never set.
    if (conversationStore().isPersistent()) {
        recordsTokenIDs = userDefaults().boolean(turnRunTokenIDsFlag).value_or(false);
        recorder = RunTraceRecorder::make(runTracesFolder(), id, startedAt, recordsTokenIDs);
    }

    std::optional<double> linkRate;
    if (const auto calibration = volumeCalibration(model)) linkRate = calibration->bytesPerSecond;

    const MemoryProfile& catalogProfile = turn.entry.memory;
    const std::int64_t layerCount =
        turn.progressLayerCount ? *turn.progressLayerCount : turnRunLayerCount(turn.artifactCensus, catalogProfile);
    // A copy's census without stored layer sizes gives way to the catalog's for both size figures.
    // The layer count above is chosen on its own and may still come from the copy.
    const ArtifactCensus& sizes = turn.artifactCensus && !turn.artifactCensus->layerStoredBytes().empty()
                                      ? *turn.artifactCensus
                                      : catalogProfile.census;

    RunController::Start start;
    start.linkCeilingBytesPerSecond = linkRate;
    start.layerCount = layerCount;
    // The largest layer stands for all of them, so the figure is an upper bound for each single
    // layer rather than an average.
    start.layerStoredBytes = turnRunLargest(sizes.layerStoredBytes());
    start.layerWidenedBytes = turnRunLargest(sizes.layerResidentBytes());
    start.decodeTokens = turn.decodeTokens;
    start.previousDigest = turn.previousDigest;
    if (recorder) {
        TurnStartFacts facts;
        facts.at = startedAt;
        facts.conversation = id;
        // Looked up in place: a copy of a long chat's messages is not needed for its settings.
        const std::vector<Conversation>& chats = conversations.get();
        const auto found = std::find_if(chats.begin(), chats.end(), [&](const Conversation& c) { return c.id == id; });
        const Conversation* chat = found == chats.end() ? nullptr : &*found;
        const std::optional<BudgetPlan> plan = chat ? budgetPlan(*chat) : std::nullopt;
        facts.pinPlan = turn.request.pinPlan ? turn.request.pinPlan : (plan ? plan->pinPlan : std::nullopt);
        facts.memory = RunTraceRecorder::Readings::system().memory();
        facts.device = turnDeviceLine();
        if (chat) facts.statedBudgetBytes = chat->settings.memoryBudgetBytes;
        if (plan) facts.deviceCeilingBytes = plan->deviceCeilingBytes;
        facts.recordsTokenIDs = recordsTokenIDs;
        start.startLine = turnStartLine(turn.request, *turn.runner, facts);
        start.trace = recorder;
    }
    // Moved only after the start line has read the request. The token limit is then copied out of
    // `start`, which is itself moved into the controller.
    start.request = std::move(turn.request);

    // A state built without the launch's steps still records the end of its turns.
    if (!onTurnEnded_) onTurnEnded_ = finishTurnStep();
    const std::int64_t maximumNewTokens = start.request.maximumNewTokens;
    // Held in a member because `turn` ends with this call while the run may still be live and
    // using the runner.
    turnRunner_ = turn.runner;
    run().start(*turnRunner_, std::move(start));

    const RunSnapshot::State& state = run().snapshot().state;
    // A refusal at the start is finished here with the snapshot at hand. A live run keeps the
    // running ids set until finishTurn clears them.
    if (state.is<RunSnapshot::State::Refused>()) {
        finishTurn(run().snapshot());
    } else if (state.isLive()) {
        resetReplyContinuation(id, maximumNewTokens);
    }
}

// Cancels the progress task before letting go of it, so that a task from an earlier reply does not
// carry on into the turn just started.
void AppModel::resetReplyContinuation(const Uuid&, std::int64_t) {
    if (replyContinuationProgressTask) {
        replyContinuationProgressTask->cancel();
        replyContinuationProgressTask.reset();
    }
}

// Settles an ended turn in one of two ways: the chat is put back as it was, or the reply is
// appended, the run recorded and the next turn priced. A snapshot that yields no reply does
// neither, yet the running state is still cleared.
void AppModel::finishTurn(const RunSnapshot& snapshot) {
    if (replyContinuationProgressTask) {
        replyContinuationProgressTask->cancel();
        replyContinuationProgressTask.reset();
    }
    // Taken before the early return below, so a rollback never outlives the turn it was set for.
    // The reset is needed because a moved-from optional still holds a value.
    const std::optional<TurnRollback> rollback = std::move(turnRollback_);
    turnRollback_.reset();
    const std::optional<Uuid> id = runningConversationID.get();
    // A second call for the same turn stops here, since the first one cleared the id. Otherwise
    // the reply would be appended twice.
    if (!id) return;
    const std::optional<Conversation> chat = conversation(*id);
    // A chat deleted during its turn loses its session too. The missing chat also rules out the
    // rollback below, while a run with a summary can still reach the history.
    if (!chat) conversationSessions().remove(*id);

    // A turn the runner refused before it ran leaves the chat as it was before the turn.
    const std::optional<RunError> refusedEarly = refusalBeforeRunning(snapshot);
    // An early refusal without a matching rollback falls through to the next branch and is kept as
    // a reply with its error.
    if (refusedEarly && rollback && chat && rollback->conversation.id == *id) {
        rollBackRefusedTurn(*rollback, *refusedEarly);
    } else if (std::optional<Message> reply = turnReplyMessage(snapshot, context().now())) {
        updateConversation(*id, [&](Conversation& c) { c.append(std::move(*reply)); });
        if (snapshot.summary) recordRun(snapshot);
        // Priced after the append, because priceNextTurn reads the stored chat and must count the
        // new reply.
        priceNextTurn(*id);
    }
    // Cleared after recordRun, which finds the chat's read-ahead depth through this id.
    runningConversationID.set(std::nullopt);
    runningTurnStartedAt.set(std::nullopt);
}

void AppModel::priceNextTurn(const Uuid& id) {
    const std::optional<Conversation> chat = conversation(id);
    if (!chat) return;
    // The next prompt is the chat as it now stands, its reply read back as the next turn reads it,
    // with a new message: priced for a message of up to `nextMessageTokens`, so the Floor the dial
    // then offers runs a short next turn.
    constexpr std::int64_t nextMessageTokens = 64;
    Conversation next = *chat;
    Message message;
    message.role = Message::Role::user;
    message.text = ".";
    // The placeholder message goes into the copy only, so the stored chat never holds it. If the
    // prompt with it counts 1000 tokens, the turn is priced at 1064.
    next.append(std::move(message));
    if (!priceTurn(id, next, nextMessageTokens)) return;
    if (const auto reserve = preparedWorkingSetReserves.get().find(id);
        reserve != preparedWorkingSetReserves.get().end())
        nextTurnReserves_.insert_or_assign(id, reserve->second);
    followBudgetPreset(id);
}

// Stores the chat's prompt token count and, where the model has a reserve function, its working
// set reserve. On false neither map has been touched; true does not promise a reserve.
bool AppModel::priceTurn(const Uuid& id, const Conversation& turn, std::int64_t extraTokens) {
    const auto tokenizer = turnTokenizers_.find(turn.settings.model);
    if (tokenizer == turnTokenizers_.end() || !tokenizer->second) return false;
    std::int64_t promptTokens = 0;
    try {
        promptTokens = static_cast<std::int64_t>(makePrompt(turn, std::nullopt, *tokenizer->second).tokenIDs.size());
    } catch (const std::exception&) {
        return false;
    }
    // A turn past the model's positions has no memory price: sending it is refused for its length.
    if (const auto ceiling = promptTokenCeilings_.find(turn.settings.model);
        ceiling != promptTokenCeilings_.end() && promptTokens > ceiling->second) {
        return false;
    }
    // Added after the ceiling test, which judges the prompt alone: with a ceiling of 1000, a
    // prompt of 990 and 64 extra tokens is still priced, as 1054. A negative extra counts as zero.
    promptTokens += std::max<std::int64_t>(extraTokens, 0);
    preparedPromptTokenCounts.edit([&](auto& map) { map.insert_or_assign(id, promptTokens); });
    const auto reserve = turnReserves_.find(turn.settings.model);
    if (reserve != turnReserves_.end() && reserve->second) {
        const std::uint64_t bytes = reserve->second(promptTokens, turn.settings.maximumNewTokens);
        preparedWorkingSetReserves.edit([&](auto& map) { map.insert_or_assign(id, bytes); });
    }
    return true;
}

void AppModel::rollBackRefusedTurn(const TurnRollback& rollback, const RunError& refusal) {
    const Uuid& id = rollback.conversation.id;
    const auto& list = conversations.get();
    const auto found = std::find_if(list.begin(), list.end(), [&](const Conversation& c) { return c.id == id; });
    if (found == list.end()) return;
    // An index is kept because an iterator into the list might not survive the edit.
    const auto index = static_cast<std::size_t>(found - list.begin());
    conversations.edit([&](std::vector<Conversation>& all) { all[index] = rollback.conversation; });
    saveConversation(conversations.get()[index]);
    // Sorting waits until the chat is saved, since `index` is its place in the old order.
    sortConversations();
    // A retried turn carries no draft, so whatever is in the composer is left alone.
    if (rollback.draft) drafts.edit([&](auto& map) { map.insert_or_assign(id, *rollback.draft); });

    // A budget the runner found short is worded as the preparation words one, with its target.
    if (const auto* below = std::get_if<RunError::BudgetBelowMinimum>(&refusal.errorCase())) {
        runPreparationBudgetTargets.edit([&](auto& map) { map.insert_or_assign(id, below->minimum); });
    }
    recordPreparationRefusal(id, std::make_exception_ptr(refusal), rollback.conversation.settings.memoryBudgetBytes);
}

// The depth is the chat's setting at the end of the run, or 1 when the chat is gone or states
// none.
void AppModel::recordRun(const RunSnapshot& snapshot) {
    std::int64_t readAheadDepth = 1;
    if (const auto& running = runningConversationID.get()) {
        if (auto chat = conversation(*running))
            readAheadDepth = chat->settings.deterministicReadAheadLayers.value_or(1);
    }
    if (std::optional<RunRecord> record = turnRunRecord(snapshot, readAheadDepth, context().now()))
        history.edit([&](std::vector<RunRecord>& all) { all.insert(all.begin(), std::move(*record)); });
}

// None while the chat's turn is running, and none for a store that does not persist, as its turns
// leave no trace.
std::optional<RunRecordFile> AppModel::lastRunRecordFile(const Uuid& id) const {
    if (isTurnRunning(id) || !conversationStore().isPersistent()) return std::nullopt;
    return RunRecordFile::latestRecord(runTracesFolder(), id);
}

}  // namespace corvane
