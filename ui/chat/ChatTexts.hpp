// The chat screen's wording and choices as plain functions: the notices above the transcript, the
// headline of a failed reply, the action a failure offers, what a pending turn shows and says, the
// outcome cards' texts and the composer button's state. Tested without widgets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "answer-markdown/StreamingMarkdown.hpp"
#include "conversations/documents/Message.hpp"
#include "run-control/snapshot/RunSnapshot.hpp"
#include "ui/chat/ChatModel.hpp"
#include "ui/kit/StatusChip.hpp"

namespace corvane {

// A notice's tint: the colour token of its banner.
enum class ChatNoticeTint { inkTertiary, warning, danger };
enum class ChatNoticeAction { viewModels, manageModels, openRunningChat, newChat, storage, chatSettings, stop };

struct ChatNotice {
    std::string message;
    std::string actionTitle;
    ChatNoticeAction action = ChatNoticeAction::viewModels;
    ChatNoticeTint tint = ChatNoticeTint::danger;
    bool operator==(const ChatNotice&) const = default;
};

// The budget refusal shown beside the composer: the plan's, else the runner's when it refused a
// budget the plan admitted (its minimum above what the chat states), worded as the plan's.
std::optional<BudgetPlan::Refusal> composerBudgetRefusal(const ChatModel& model, const Uuid& conversationID,
                                                         const std::optional<BudgetPlan>& plan);

// The notice stack of a chat, in slot order: model readiness, a turn running elsewhere, a failed
// preparation, heat, conversation storage. Empty for a conversation that does not exist.
std::vector<ChatNotice> chatNotices(const ChatModel& model, const Uuid& conversationID);

// The model's display name from the catalog, else its raw identifier.
std::string chatModelName(const ChatModel& model, const ModelID& id);

// The headline of a failed reply: by the category when there is one, else by the lower-cased error
// text ("layer census", then "cancelled" or "stopped"). A reply that had already streamed tokens
// (`streamed`) did start, so a headline saying it could not start is worded as a stop partway.
std::string replyFailureHeadline(std::string_view errorText, std::optional<MessageFailure> failure,
                                 bool streamed = false);
// Whether a stored reply holds anything the model generated (ids or text).
bool replyStreamed(const Message& message);
// "stop.circle" when the lower-cased error text contains "cancelled", else "exclamationmark.triangle".
std::string replyFailureSymbol(std::string_view errorText);

// The one recovery a failed reply or a halted run offers for its category.
enum class ReplyRecovery { retry, verifyModelFiles, reviewModel, adjustChatSettings };
std::optional<ReplyRecovery> replyRecovery(std::optional<MessageFailure> failure);
// "Try this turn again", "Verify all model files", "Review model", "Chat settings".
std::string replyRecoveryTitle(ReplyRecovery recovery);

// What assistive technologies read for a message: its text (markdown markers removed for a reply),
// then ". " and the failure headline, then ". " and the telemetry sentence.
std::string messageSpokenValue(const Message& message);
// "your message", or the model name followed by " reply".
std::string messageAccessibilityLabel(const Message& message, const std::string& modelName);

// The reply text a pending turn shows: the rebuilt text, else each token's text or "‹id›".
std::string pendingReplyText(const RunSnapshot& snapshot);
// The replay label while restoring a conversation, else the prompt-pass label.
std::string pendingProgressLabel(const RunSnapshot& snapshot);

struct PendingStatusLine {
    std::string text;
    // "conversation.replay" or "conversation.reading" while the prompt is read; empty otherwise.
    std::string identifier;
    bool operator==(const PendingStatusLine&) const = default;
};
// Shown only until the first token: the progress label while prefilling, else "<phase> — <detail>".
std::optional<PendingStatusLine> pendingStatusLine(const RunSnapshot& snapshot);
std::string pendingSpokenValue(const RunSnapshot& snapshot);
// The same, reading the reply with `reader`, which keeps what it read of the reply's earlier text.
std::string pendingSpokenValue(const RunSnapshot& snapshot, StreamingMarkdown& reader);

// The card of a turn the runner refused before it ran.
struct OutcomeCardWording {
    std::string headline;
    std::string message;
    std::string namedError;
    StatusChipTone tone = StatusChipTone::refuse;
    std::vector<std::pair<std::string, std::string>> numbers;
    bool operator==(const OutcomeCardWording&) const = default;
};
OutcomeCardWording runRefusalCardWording(const RunError& error);
OutcomeCardWording faultCardWording(const RunFault& fault);
OutcomeCardWording readAheadCardWording(std::int64_t requestedDepth);

// The composer's action button for the turn's flags.
struct ComposerButtonState {
    enum class Kind { send, stop };
    Kind kind = Kind::send;
    std::string title;
    std::string accessibilityLabel;
    bool enabled = false;
    bool showsProgress = false;
    bool operator==(const ComposerButtonState&) const = default;
};
ComposerButtonState composerButtonState(bool isRunning, bool isStopping, bool canSend);
// Sending is offered when the draft, trimmed of Unicode white space, is not empty and the chat may
// start a turn and send.
bool composerCanSend(std::string_view draft, bool canStartTurn, bool canSend);

}  // namespace corvane
