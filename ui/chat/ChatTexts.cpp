/*
 * Turns the chat model's answers, stored messages and run snapshots into the wording, symbols and
 * choices the chat screen shows. Nothing is stored here between calls; only a streaming reader
 * handed in by the caller carries earlier text forward. Notices are gathered from independent
 * conditions, so several can stand together, and they consult the same budget refusal as the
 * composer to avoid saying it twice. Stored failures go by category first and by error text
 * second, while a pending turn goes by its tokens first and its phase afterwards.
 */
#include "ui/chat/ChatTexts.hpp"

#include <QString>

#include "answer-markdown/CVAnswerMarkdown.hpp"
#include "display-text/CVFormat.hpp"
#include "platform/text/Graphemes.hpp"
#include "run-control/snapshot/PromptStageLabels.hpp"
#include "run-control/snapshot/RunFaultCategory.hpp"
#include "run-control/snapshot/RunFaultTexts.hpp"

namespace corvane {

namespace {

// Full Unicode lower-casing.
std::string chatLowercased(std::string_view text) {
    // The size is passed on because a string_view need not end in a null character. Text searched
    // after this step must be compared with lower-case words.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
}

bool chatContains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace

std::string chatModelName(const ChatModel& model, const ModelID& id) {
    if (const auto entry = model.catalogEntry(id)) return entry->descriptor.displayName;
    return id.rawValue;
}

std::optional<BudgetPlan::Refusal> composerBudgetRefusal(const ChatModel& model, const Uuid& conversationID,
                                                         const std::optional<BudgetPlan>& plan) {
    // Without a plan there is no refusal, even if the runner has left a target.
    if (!plan) return std::nullopt;
    if (auto refusal = plan->refusal()) return refusal;
    const std::optional<std::uint64_t> target = model.runPreparationBudgetTarget(conversationID);
    const Conversation* conversation = model.conversation(conversationID);
    // The runner's target counts only while it is above the chat's current budget, so raising the
    // setting clears the refusal: a target of 600 bytes refuses a budget of 400 but not one of
    // 600.
    if (!target || !conversation || *target <= conversation->settings.memoryBudgetBytes) return std::nullopt;
    return BudgetPlan::Refusal{*target, conversation->settings.memoryBudgetBytes,
                               BudgetPlan::Refusal::Reason::belowRequiredMinimum};
}

std::vector<ChatNotice> chatNotices(const ChatModel& model, const Uuid& conversationID) {
    std::vector<ChatNotice> notices;
    const Conversation* conversation = model.conversation(conversationID);
    if (conversation == nullptr) return notices;

    // Model readiness: loading hides unavailability.
    const ModelID& modelID = conversation->settings.model;
    if (model.isCatalogLoading()) {
        notices.push_back(
            {"Preparing your models\u2026", "View models", ChatNoticeAction::viewModels, ChatNoticeTint::inkTertiary});
    } else if (const auto availability = model.runAvailability(modelID);
               availability != ChatModel::RunAvailability::available) {
        notices.push_back(
            {chatModelName(model, modelID) + " is unavailable: " + runUnavailableText(availability).value_or("") + ".",
             "Manage models", ChatNoticeAction::manageModels,
             availability == ChatModel::RunAvailability::incompleteArtifact ? ChatNoticeTint::danger
                                                                            : ChatNoticeTint::warning});
    }

    if (const auto running = model.runningConversationNotice(conversationID)) {
        notices.push_back({*running, "Open running chat", ChatNoticeAction::openRunningChat, ChatNoticeTint::warning});
    }

    // The order of the branches decides the action. A length refusal leads to a new chat even if a
    // budget target exists, and an error without a target leads to storage. With a target, the
    // notice appears only when the composer shows no refusal, for instance after the budget was
    // raised to the target while the error still stands.
    if (const auto error = model.runPreparationError(conversationID)) {
        if (model.isConversationLengthRefusal(conversationID)) {
            notices.push_back({*error, "New chat", ChatNoticeAction::newChat, ChatNoticeTint::danger});
        } else if (!model.runPreparationBudgetTarget(conversationID)) {
            notices.push_back(
                {"This turn could not start: " + *error, "Storage", ChatNoticeAction::storage, ChatNoticeTint::danger});
        } else if (!composerBudgetRefusal(model, conversationID, model.budgetPlan(conversationID))) {
            // While the plan or the runner refuses the budget, the card beside the composer says so
            // with its one action; the same refusal is not repeated above the chat.
            notices.push_back({*error, "Chat settings", ChatNoticeAction::chatSettings, ChatNoticeTint::danger});
        }
    }

    // Asked only during a turn, because the offered action stops it. A snapshot without telemetry
    // gives no notice.
    if (model.isTurnRunning(conversationID)) {
        const RunSnapshot snapshot = model.runSnapshot(conversationID);
        if (snapshot.telemetry && (snapshot.telemetry->thermalState == ThermalStateName::serious ||
                                   snapshot.telemetry->thermalState == ThermalStateName::critical)) {
            notices.push_back({"Thermal state " + std::string(rawValue(snapshot.telemetry->thermalState)) +
                                   ". Corvane is not throttling the run \u2014 the device is.",
                               "Stop", ChatNoticeAction::stop, ChatNoticeTint::danger});
        }
    }

    if (const auto size = model.conversationSizeNotice(conversationID)) {
        notices.push_back({*size, "New chat", ChatNoticeAction::newChat, ChatNoticeTint::warning});
    }

    // Of these two errors only one is shown, and the general storage error hides the failed write.
    if (const auto storage = model.conversationStorageError()) {
        notices.push_back({*storage, "Storage", ChatNoticeAction::storage, ChatNoticeTint::danger});
    } else if (const auto write = model.conversationWriteError()) {
        notices.push_back({"This conversation could not be written to disk: " + *write, "Storage",
                           ChatNoticeAction::storage, ChatNoticeTint::danger});
    }
    return notices;
}

// Token ids alone are enough, so a reply with ids but no text still counts as started.
bool replyStreamed(const Message& message) { return !message.tokenIDs.empty() || !message.text.empty(); }

std::string replyFailureHeadline(std::string_view errorText, std::optional<MessageFailure> failure, bool streamed) {
    // Must come before the switch, whose wording for this category says the reply could not start.
    // An empty optional never equals the category, so a failure without one goes on to the text
    // search below.
    if (streamed && failure == MessageFailure::reviewModel) return "This model stopped partway through the reply.";
    if (failure) {
        switch (*failure) {
            case MessageFailure::stopped:
                return "Generation stopped.";
            case MessageFailure::interrupted:
                return "The previous reply was interrupted.";
            case MessageFailure::retryAfterStorageReturns:
                return "The model's storage became unavailable.";
            case MessageFailure::verifyModelFiles:
                return "The local model files need to be checked.";
            case MessageFailure::reviewModel:
                return "This model could not start the reply.";
            case MessageFailure::adjustChatSettings:
                return "This chat's settings could not be used.";
            case MessageFailure::informational:
                return "The run finished with a warning.";
            case MessageFailure::unknown:
                return "Corvane could not complete this reply.";
        }
    }
    // Used when there is no category. The first match wins: "Layer census differs, run cancelled"
    // is worded as changed model files, not as a stopped generation.
    const std::string lowered = chatLowercased(errorText);
    if (chatContains(lowered, "layer census")) {
        return streamed ? "The model files changed partway through this reply."
                        : "The model files changed and this reply could not start.";
    }
    if (chatContains(lowered, "cancelled") || chatContains(lowered, "stopped")) return "Generation stopped.";
    return "Corvane could not complete this reply.";
}

std::string replyFailureSymbol(std::string_view errorText) {
    // Narrower than the headline's search: without a category, "Run stopped" is headed "Generation
    // stopped." and still takes the triangle.
    return chatContains(chatLowercased(errorText), "cancelled") ? "stop.circle" : "exclamationmark.triangle";
}

std::optional<ReplyRecovery> replyRecovery(std::optional<MessageFailure> failure) {
    if (!failure) return std::nullopt;
    // The switch has no default, so a compiler that warns about unhandled enumerators points here
    // when a category is added. The return after it covers a value outside the enumeration.
    switch (*failure) {
        case MessageFailure::interrupted:
        case MessageFailure::retryAfterStorageReturns:
            return ReplyRecovery::retry;
        case MessageFailure::verifyModelFiles:
            return ReplyRecovery::verifyModelFiles;
        case MessageFailure::reviewModel:
            return ReplyRecovery::reviewModel;
        case MessageFailure::adjustChatSettings:
            return ReplyRecovery::adjustChatSettings;
        // With no recovery, transcriptBlockActions leaves all its callbacks unset for the message.
        case MessageFailure::stopped:
        case MessageFailure::informational:
        case MessageFailure::unknown:
            return std::nullopt;
    }
    return std::nullopt;
}

std::string replyRecoveryTitle(ReplyRecovery recovery) {
    switch (recovery) {
        case ReplyRecovery::retry:
            return "Try this turn again";
        case ReplyRecovery::verifyModelFiles:
            return "Verify all model files";
        case ReplyRecovery::reviewModel:
            return "Review model";
        case ReplyRecovery::adjustChatSettings:
            return "Chat settings";
    }
    return "";
}

std::string messageSpokenValue(const Message& message) {
    std::string spoken =
        message.role == Message::Role::assistant ? CVAnswerMarkdown::render(message.text) : message.text;
    // The headline is spoken in place of the raw error text: a reply "Hello" with an error and the
    // stopped category reads "Hello. Generation stopped."
    if (message.namedError)
        spoken += ". " + replyFailureHeadline(*message.namedError, message.failure, replyStreamed(message));
    if (message.telemetry) spoken += ". " + message.telemetry->summarySentence();
    return spoken;
}

std::string messageAccessibilityLabel(const Message& message, const std::string& modelName) {
    return message.role == Message::Role::assistant ? modelName + " reply" : "your message";
}

std::string pendingReplyText(const RunSnapshot& snapshot) {
    // The rebuilt text replaces the token pieces as soon as it is present, even when it is empty.
    if (snapshot.generatedText) return *snapshot.generatedText;
    std::string text;
    // Tokens are joined without separators, and one without text shows its id: "Hi" followed by a
    // textless token 42 gives "Hi‹42›".
    for (const auto& token : snapshot.tokens) {
        if (token.text) {
            text += *token.text;
        } else {
            text += "\u2039" + std::to_string(token.tokenID) + "\u203A";
        }
    }
    return text;
}

std::string pendingProgressLabel(const RunSnapshot& snapshot) {
    // Replay progress takes precedence over the phase. A snapshot without a phase still gets a
    // label, since the missing prompt pass is handed on as an empty optional.
    if (const auto replay = snapshot.replayProgress()) return replayProgressLabel(replay->token, replay->of);
    return promptPassLabel(snapshot.phase ? snapshot.phase->promptPass : std::nullopt);
}

std::optional<PendingStatusLine> pendingStatusLine(const RunSnapshot& snapshot) {
    // The first token ends the status line, whatever phase the snapshot still names.
    if (!snapshot.tokens.empty()) return std::nullopt;
    // Tested before the phase, so that progress is shown during prefilling even when the phase has
    // a name and detail of its own.
    if (snapshot.isPrefilling()) {
        return PendingStatusLine{pendingProgressLabel(snapshot),
                                 snapshot.replayProgress() ? "conversation.replay" : "conversation.reading"};
    }
    if (snapshot.phase) return PendingStatusLine{snapshot.phase->name + " \u2014 " + snapshot.phase->detail, ""};
    return std::nullopt;
}

std::string pendingSpokenValue(const RunSnapshot& snapshot) {
    // This reader lives for one call, so the whole reply is read from its start. A caller that
    // repeats the request as tokens arrive should keep a reader and use the other overload.
    StreamingMarkdown reader;
    return pendingSpokenValue(snapshot, reader);
}

std::string pendingSpokenValue(const RunSnapshot& snapshot, StreamingMarkdown& reader) {
    // Tokens are the gate here: rebuilt text in a snapshot without tokens is not spoken, although
    // pendingReplyText would return it.
    if (!snapshot.tokens.empty()) {
        if (snapshot.generatedText) {
            reader.read(*snapshot.generatedText);
            return reader.plainText();
        }
        std::string text;
        for (const auto& token : snapshot.tokens) {
            // A textless token is spoken in words: a lone token 42 reads "token 42", where the
            // screen shows "‹42›".
            text += token.text ? *token.text : "token " + std::to_string(token.tokenID);
        }
        reader.read(text);
        return reader.plainText();
    }
    if (snapshot.isPrefilling()) return pendingProgressLabel(snapshot);
    // A phase outside prefilling is not spoken, even though pendingStatusLine shows its name and
    // detail.
    return "no tokens yet";
}

OutcomeCardWording runRefusalCardWording(const RunError& error) {
    // The last member, the list of numbers, stays empty because the turn was refused before any
    // reading or generating.
    return {"Corvane refused this turn.",
            "Nothing was read. The configuration was refused before the run started, rather than adjusted until it "
            "fitted.",
            error.description(),
            StatusChipTone::refuse,
            {}};
}

OutcomeCardWording faultCardWording(const RunFault& fault) {
    // An exceeded budget or heat gets the caution tone, and every other kind of fault the refuse
    // tone.
    const bool caution = fault.kind.as<RunFault::Kind::BudgetExceeded>() != nullptr ||
                         fault.kind.as<RunFault::Kind::Thermal>() != nullptr;
    std::string bytesRead = "Not reported";
    // The sign is checked before the cast, because -1 would become 18446744073709551615 as an
    // unsigned count. A missing or negative count keeps "Not reported", while zero is a real count
    // and is formatted.
    if (fault.bytesReadSoFar && *fault.bytesReadSoFar >= 0) {
        bytesRead = CVFormat::bytes(static_cast<std::uint64_t>(*fault.bytesReadSoFar));
    }
    return {faultDescription(fault),
            faultExplanation(fault),
            faultMessage(fault.kind),
            caution ? StatusChipTone::caution : StatusChipTone::refuse,
            {{"bytes read", bytesRead}, {"tokens completed", std::to_string(fault.tokensCompleted)}}};
}

OutcomeCardWording readAheadCardWording(std::int64_t requestedDepth) {
    // The depth is not checked here, so call this only for a refused one; 0 or 1 would also be
    // worded as out of range. A depth of 3 gives "deterministicReadAheadLayers=3" at the start of
    // the error line.
    return {"Choose Auto or Off to continue.",
            ReadAheadRefusal{requestedDepth}.message(),
            "deterministicReadAheadLayers=" + std::to_string(requestedDepth) + " is outside the supported range 0...1",
            StatusChipTone::caution,
            {}};
}

ComposerButtonState composerButtonState(bool isRunning, bool isStopping, bool canSend) {
    // The flags are read in order: without a running turn isStopping is ignored, and during one
    // canSend is ignored. The last two values are enabled and showsProgress, so a stopping turn
    // shows progress on a disabled button and cannot be stopped a second time from it.
    if (!isRunning) return {ComposerButtonState::Kind::send, "Send", "send", canSend, false};
    if (isStopping) return {ComposerButtonState::Kind::stop, "Stopping\u2026", "stopping this turn", false, true};
    return {ComposerButtonState::Kind::stop, "Stop", "stop this turn", true, false};
}

bool composerCanSend(std::string_view draft, bool canStartTurn, bool canSend) {
    // A draft of only spaces and line breaks trims to nothing and cannot be sent. The trimmed text
    // serves this test alone; the draft itself is left as typed.
    return !trimmedUnicodeWhiteSpace(draft).empty() && canStartTurn && canSend;
}

}  // namespace corvane
