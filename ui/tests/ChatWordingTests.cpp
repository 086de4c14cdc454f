/*
 * Pins the wording, symbols, tones and actions the chat derives from its state, without building a
 * widget. The notice tests arrange a scripted model, the others fill in messages, snapshots,
 * faults or flags and pass them straight to the function under test. Most tests walk a table with
 * non-fatal checks that print the case name, so one wrong row does not hide the next. The last
 * test replays scroll events on a follower object and reads whether it still follows the bottom.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "run-control/snapshot/RunFaultCategory.hpp"
#include "ui/chat/ChatTexts.hpp"
#include "ui/chat/TranscriptFollower.hpp"
#include "ui/testing/ScriptedChatModel.hpp"

namespace corvane {
namespace {

// A chat of a model the catalog lacks, with nothing else going on.
struct ChatWordingScene {
    ScriptedChatModel model;
    Uuid id;
    ChatWordingScene() { id = model.addConversation("Plans", ModelID{"mystery-model"}).id; }
    // Makes this conversation the running one and replaces the run's telemetry with one that has
    // just the thermal state set. A case that wants another run state has to set it after this
    // call.
    void runHere(ThermalStateName thermal) {
        model.runningConversation = id;
        model.run.state = RunSnapshot::State::running();
        RunTelemetry telemetry;
        telemetry.thermalState = thermal;
        model.run.telemetry = telemetry;
    }
};

struct ChatNoticeCase {
    const char* name;
    // Runs on a newly built scene, so it needs to set just what differs from an idle chat and has
    // nothing to undo.
    std::function<void(ChatWordingScene&)> arrange;
    // Compared as a whole vector, so the order of the notices counts as well as their text,
    // button, action and tint. Empty means that no notice may appear.
    std::vector<ChatNotice> expected;
};

using Tint = ChatNoticeTint;
using Action = ChatNoticeAction;

TEST(ChatNotices, FollowTheApplicationStateInSlotOrder) {
    const std::string heat = "Thermal state critical. Corvane is not throttling the run \u2014 the device is.";
    const std::vector<ChatNoticeCase> cases = {
        {"nothing to say", [](ChatWordingScene&) {}, {}},
        {"loading hides the unavailable model",
         [](ChatWordingScene& s) {
             // The availability set next would give a notice of its own, as the following case
             // shows. Here the loading notice has to replace it, not join it.
             s.model.catalogLoading = true;
             s.model.availability[ModelID{"mystery-model"}] = ChatModel::RunAvailability::missingFromCatalog;
         },
         {{"Preparing your models\u2026", "View models", Action::viewModels, Tint::inkTertiary}}},
        {"a model without an entry is named by its identifier",
         [](ChatWordingScene& s) {
             // The catalog stays empty, so there is no display name and the notice falls back to
             // the raw identifier.
             s.model.availability[ModelID{"mystery-model"}] = ChatModel::RunAvailability::missingFromCatalog;
         },
         {{"mystery-model is unavailable: Not in the current catalog.", "Manage models", Action::manageModels,
           Tint::warning}}},
        {"incomplete files are a danger",
         [](ChatWordingScene& s) {
             // With an entry in the catalog the notice uses its display name. The entry must be
             // stored under the conversation's model identifier, or the text would fall back to
             // that identifier again.
             CatalogEntry entry;
             entry.descriptor.id = ModelID{"mystery-model"};
             entry.descriptor.displayName = "Mystery 1T";
             s.model.catalog[entry.descriptor.id] = entry;
             s.model.availability[ModelID{"mystery-model"}] = ChatModel::RunAvailability::incompleteArtifact;
         },
         {{"Mystery 1T is unavailable: The scanned files are incomplete.", "Manage models", Action::manageModels,
           Tint::danger}}},
        {"a length refusal offers a new chat",
         [](ChatWordingScene& s) {
             // The error text alone would get the prefix "This turn could not start: " and a
             // Storage button, as in the next case. Membership in lengthRefusals leaves the text
             // as it is and changes the button to New chat.
             s.model.preparationErrors[s.id] = "This conversation is too long.";
             s.model.lengthRefusals.insert(s.id);
         },
         {{"This conversation is too long.", "New chat", Action::newChat, Tint::danger}}},
        {"another preparation failure offers storage",
         [](ChatWordingScene& s) { s.model.preparationErrors[s.id] = "The folder is gone."; },
         {{"This turn could not start: The folder is gone.", "Storage", Action::storage, Tint::danger}}},
        {"a budget refusal offers the chat settings",
         [](ChatWordingScene& s) {
             // A budget target for the same conversation also keeps the text unprefixed, this time
             // with a Chat settings button. The amount itself does not show in the notice.
             s.model.preparationErrors[s.id] = "The budget is too small.";
             s.model.preparationBudgetTargets[s.id] = 9'000'000'000;
         },
         {{"The budget is too small.", "Chat settings", Action::chatSettings, Tint::danger}}},
        {"heat at critical while running",
         [](ChatWordingScene& s) { s.runHere(ThermalStateName::critical); },
         {{heat, "Stop", Action::stop, Tint::danger}}},
        {"heat at serious while running",
         [](ChatWordingScene& s) { s.runHere(ThermalStateName::serious); },
         {{"Thermal state serious. Corvane is not throttling the run \u2014 the device is.", "Stop", Action::stop,
           Tint::danger}}},
        {"fair heat says nothing", [](ChatWordingScene& s) { s.runHere(ThermalStateName::fair); }, {}},
        {"heat of an ended turn says nothing",
         [](ChatWordingScene& s) {
             // Runs first because it sets the state to running. The critical reading stays in the
             // telemetry afterwards, so the finished state alone has to silence the notice.
             s.runHere(ThermalStateName::critical);
             s.model.run.state = RunSnapshot::State::finished();
         },
         {}},
        {"a storage error hides the write error",
         [](ChatWordingScene& s) {
             // Both errors are set, and a single notice is expected: the storage error takes the
             // place of the write error.
             s.model.storageError = "Conversation storage could not be opened.";
             s.model.writeError = "disk full";
         },
         {{"Conversation storage could not be opened.", "Storage", Action::storage, Tint::danger}}},
        {"a write error alone",
         [](ChatWordingScene& s) { s.model.writeError = "disk full"; },
         {{"This conversation could not be written to disk: disk full", "Storage", Action::storage, Tint::danger}}},
        {"three at once",
         [](ChatWordingScene& s) {
             // Three independent causes, expected in the order model, running chat, write error.
             // The running notice is shown word for word, while the write error gets its prefix.
             s.model.availability[ModelID{"mystery-model"}] = ChatModel::RunAvailability::storageUnavailable;
             s.model.runningNotice = "A turn is already running in \u201COther\u201D.";
             s.model.writeError = "disk full";
         },
         {{"mystery-model is unavailable: Its storage location is unavailable.", "Manage models", Action::manageModels,
           Tint::warning},
          {"A turn is already running in \u201COther\u201D.", "Open running chat", Action::openRunningChat,
           Tint::warning},
          {"This conversation could not be written to disk: disk full", "Storage", Action::storage, Tint::danger}}},
    };
    for (const auto& c : cases) {
        // A new scene for each row keeps the errors and availability of one case out of the next.
        ChatWordingScene scene;
        c.arrange(scene);
        EXPECT_EQ(chatNotices(scene.model, scene.id), c.expected) << c.name;
    }
}

TEST(ChatNotices, AGoneConversationHasNone) {
    ChatWordingScene scene;
    // This error gives a notice in a chat that exists, so the empty result below comes from the
    // unknown identifier and not from a quiet model.
    scene.model.writeError = "disk full";
    EXPECT_TRUE(chatNotices(scene.model, Uuid::random()).empty());
}

struct ChatHeadlineCase {
    const char* name;
    std::string error;
    // Without a category the headline is judged from the error text. With one, the category
    // decides and the text is ignored.
    std::optional<MessageFailure> failure;
    std::string headline;
    std::string symbol;
};

TEST(ChatReplyFailure, HeadlineAndSymbol) {
    // The symbol used unless the error text contains "cancelled" in either case of its first
    // letter. The word "stopped" does not change it, so a stopped reply with an empty error keeps
    // the triangle.
    const std::string triangle = "exclamationmark.triangle";
    // Headline and symbol are decided separately and may point different ways: "layer census
    // changed; cancelled" gives the headline about changed model files, yet the symbol is
    // stop.circle because of its last word.
    const std::vector<ChatHeadlineCase> cases = {
        {"stopped by the user", "cancelled \u2014 stopped at a layer boundary", MessageFailure::stopped,
         "Generation stopped.", "stop.circle"},
        {"stopped with no text", "", MessageFailure::stopped, "Generation stopped.", triangle},
        {"interrupted", "x", MessageFailure::interrupted, "The previous reply was interrupted.", triangle},
        {"storage", "x", MessageFailure::retryAfterStorageReturns, "The model's storage became unavailable.", triangle},
        {"verify", "x", MessageFailure::verifyModelFiles, "The local model files need to be checked.", triangle},
        {"review", "x", MessageFailure::reviewModel, "This model could not start the reply.", triangle},
        {"settings", "x", MessageFailure::adjustChatSettings, "This chat's settings could not be used.", triangle},
        {"informational", "x", MessageFailure::informational, "The run finished with a warning.", triangle},
        {"unknown ignores its text", "cancelled", MessageFailure::unknown, "Corvane could not complete this reply.",
         "stop.circle"},
        {"no category, capital Cancelled", "Run Cancelled by user", std::nullopt, "Generation stopped.", "stop.circle"},
        {"no category, census wins over cancelled", "layer census changed; cancelled", std::nullopt,
         "The model files changed and this reply could not start.", "stop.circle"},
        {"no category, stopped alone", "the runner stopped", std::nullopt, "Generation stopped.", triangle},
        {"no category, anything else", "EIO", std::nullopt, "Corvane could not complete this reply.", triangle},
        {"no category, upper-case census", "LAYER CENSUS mismatch", std::nullopt,
         "The model files changed and this reply could not start.", triangle},
    };
    for (const auto& c : cases) {
        // Leaving out the third argument gives the wording for a reply that had produced nothing
        // yet.
        EXPECT_EQ(replyFailureHeadline(c.error, c.failure), c.headline) << c.name;
        EXPECT_EQ(replyFailureSymbol(c.error), c.symbol) << c.name;
    }
    // A reply that streamed its tokens before the failure did start: the could-not-start headlines
    // say it stopped partway instead; the others stay.
    struct StreamedCase {
        const char* name;
        const char* error;
        std::optional<MessageFailure> failure;
        const char* headline;
    };
    // The verify and stopped rows repeat headlines from the table above, to show that these do not
    // change once tokens have arrived.
    const StreamedCase streamed[] = {
        {"review", "x", MessageFailure::reviewModel, "This model stopped partway through the reply."},
        {"census", "layer census changed", std::nullopt, "The model files changed partway through this reply."},
        {"verify", "x", MessageFailure::verifyModelFiles, "The local model files need to be checked."},
        {"stopped", "", MessageFailure::stopped, "Generation stopped."},
    };
    for (const auto& c : streamed) EXPECT_EQ(replyFailureHeadline(c.error, c.failure, true), c.headline) << c.name;
    Message reply;
    reply.role = Message::Role::assistant;
    EXPECT_FALSE(replyStreamed(reply));
    reply.tokenIDs = {5};
    EXPECT_TRUE(replyStreamed(reply));
    // Clearing the tokens leaves the text as the sole evidence. Either one is enough to count as
    // streamed.
    reply.tokenIDs.clear();
    reply.text = "partial";
    EXPECT_TRUE(replyStreamed(reply));
}

TEST(ChatReplyFailure, OneRecoveryPerCategory) {
    // An empty recovery means that the reply offers no action. Two categories share retry, while a
    // stopped, informational, unknown or uncategorised failure must yield nothing rather than a
    // default.
    const std::vector<std::tuple<const char*, std::optional<MessageFailure>, std::optional<ReplyRecovery>>> cases = {
        {"interrupted retries", MessageFailure::interrupted, ReplyRecovery::retry},
        {"storage retries", MessageFailure::retryAfterStorageReturns, ReplyRecovery::retry},
        {"verify", MessageFailure::verifyModelFiles, ReplyRecovery::verifyModelFiles},
        {"review", MessageFailure::reviewModel, ReplyRecovery::reviewModel},
        {"settings", MessageFailure::adjustChatSettings, ReplyRecovery::adjustChatSettings},
        {"stopped offers none", MessageFailure::stopped, std::nullopt},
        {"informational offers none", MessageFailure::informational, std::nullopt},
        {"unknown offers none", MessageFailure::unknown, std::nullopt},
        {"no category offers none", std::nullopt, std::nullopt},
    };
    for (const auto& [name, failure, recovery] : cases) EXPECT_EQ(replyRecovery(failure), recovery) << name;
}

TEST(ChatSpokenValues, AFailedReplyWithTelemetryReadsTextHeadlineAndSummary) {
    Message reply;
    reply.role = Message::Role::assistant;
    // The Markdown marks are dropped from the spoken reply. The prompt further down keeps its
    // asterisks, because a user's text is read as typed.
    reply.text = "**Done** here";
    reply.namedError = "EIO";
    MessageTelemetry telemetry;
    // 65 seconds are read as 1:05, one minute and five seconds.
    telemetry.wallSeconds = 65;
    // Sizes use decimal units with two places: 5'000'000'000 bytes give 5.00 GB, where binary
    // units would give about 4.66.
    telemetry.peakFootprintBytes = 5'000'000'000;
    telemetry.declaredBudgetBytes = 8'000'000'000;
    telemetry.budgetRespected = true;
    reply.telemetry = telemetry;
    // Fixes the order of the parts: text, failure headline, then duration, peak against budget and
    // the verdict. The raw error "EIO" is not spoken, just the headline derived from it.
    EXPECT_EQ(messageSpokenValue(reply),
              "Done here. Corvane could not complete this reply.. took 1:05, peak footprint 5.00 GB against a stated "
              "8.00 GB, budget respected");
    EXPECT_EQ(messageAccessibilityLabel(reply, "Kimi K3"), "Kimi K3 reply");
    // No role is set, so this also relies on a default message counting as the user's. The model
    // name passed for the label is then left out.
    Message prompt;
    prompt.text = "**raw** stays";
    EXPECT_EQ(messageSpokenValue(prompt), "**raw** stays");
    EXPECT_EQ(messageAccessibilityLabel(prompt, "Kimi K3"), "your message");
}

// A running snapshot without tokens or generated text, the state in which a status line can be
// shown. Callers add tokens or change the state afterwards.
RunSnapshot chatLiveSnapshot(std::optional<RunPhase> phase) {
    RunSnapshot snapshot;
    snapshot.state = RunSnapshot::State::running();
    snapshot.phase = std::move(phase);
    return snapshot;
}

// Leaves prompt pass, replay and detail unset. Callers fill in the one progress value they need,
// which decides the wording of the status line.
RunPhase chatPrefillPhase() {
    RunPhase phase;
    phase.name = "prefill";
    phase.generationStage = RunGenerationStage::prefill;
    return phase;
}

TEST(ChatPendingTurn, TokensWithoutTextShowTheirIdentifiers) {
    RunSnapshot snapshot = chatLiveSnapshot(std::nullopt);
    // Neither token carries text, so the reply is built from the identifiers 17 and 942, in angle
    // quotes on screen and as "token 17" when spoken.
    snapshot.tokens = {TokenEvent{0, 17, std::nullopt, 0, false, std::nullopt},
                       TokenEvent{1, 942, std::nullopt, 0, false, std::nullopt}};
    EXPECT_EQ(pendingReplyText(snapshot), "\u203917\u203A\u2039942\u203A");
    EXPECT_EQ(pendingSpokenValue(snapshot), "token 17token 942");
    // Once there is generated text it replaces the identifiers completely, though the tokens are
    // still in the snapshot.
    snapshot.generatedText = "Hello";
    EXPECT_EQ(pendingReplyText(snapshot), "Hello");
    EXPECT_EQ(pendingSpokenValue(snapshot), "Hello");
}

struct ChatStatusCase {
    const char* name;
    RunSnapshot snapshot;
    // Empty when no status line may be shown. The spoken value is listed apart because it can
    // differ: in decode the line names the phase, while the spoken value is "no tokens yet".
    std::optional<PendingStatusLine> line;
    std::string spoken;
};

TEST(ChatPendingTurn, StatusLineUntilTheFirstToken) {
    RunPhase third = chatPrefillPhase();
    third.promptPass = RunPromptPassProgress{2, 3};
    RunPhase past = chatPrefillPhase();
    // The pass number is above the count, and the line must cap it: pass 5 of 3 reads "part 3 of
    // 3".
    past.promptPass = RunPromptPassProgress{5, 3};
    RunPhase single = chatPrefillPhase();
    // With a single pass the "part 1 of 1" is left out.
    single.promptPass = RunPromptPassProgress{1, 1};
    RunPhase replay = chatPrefillPhase();
    replay.replay = RunReplayProgress{40, 120};
    RunPhase decode;
    decode.name = "decode";
    decode.generationStage = RunGenerationStage::decode;
    // Outside prefill the line is the phase name, a dash and this detail.
    decode.detail = "layer 3 of 61";
    RunSnapshot withToken = chatLiveSnapshot(decode);
    // The phase is still decode, so it is the token that removes the line. Its text then becomes
    // the spoken value.
    withToken.tokens = {TokenEvent{0, 5, std::string("Hi"), 0, false, std::nullopt}};
    RunSnapshot ended = chatLiveSnapshot(chatPrefillPhase());
    // The phase still says prefill, but the run has ended. The reading message must give way to
    // the plain form of phase name and dash, here with no detail after it.
    ended.state = RunSnapshot::State::finished();

    const std::vector<ChatStatusCase> cases = {
        {"second of three passes", chatLiveSnapshot(third),
         PendingStatusLine{"Reading your message, part 2 of 3", "conversation.reading"},
         "Reading your message, part 2 of 3"},
        {"part 5 of 3 shows the count", chatLiveSnapshot(past),
         PendingStatusLine{"Reading your message, part 3 of 3", "conversation.reading"},
         "Reading your message, part 3 of 3"},
        {"one pass", chatLiveSnapshot(single), PendingStatusLine{"Reading your message", "conversation.reading"},
         "Reading your message"},
        {"replay", chatLiveSnapshot(replay),
         PendingStatusLine{"Restoring the conversation, token 40 of 120", "conversation.replay"},
         "Restoring the conversation, token 40 of 120"},
        {"outside prefill the phase", chatLiveSnapshot(decode), PendingStatusLine{"decode \u2014 layer 3 of 61", ""},
         "no tokens yet"},
        {"the first token removes it", withToken, std::nullopt, "Hi"},
        {"an ended prefill is not prefilling", ended, PendingStatusLine{"prefill \u2014 ", ""}, "no tokens yet"},
        {"nothing at all", RunSnapshot{}, std::nullopt, "no tokens yet"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pendingStatusLine(c.snapshot), c.line) << c.name;
        EXPECT_EQ(pendingSpokenValue(c.snapshot), c.spoken) << c.name;
    }
}

// Wraps one fault alternative with the two counts the card prints. The time is a default value, so
// no expectation here may depend on it.
RunFault chatFault(RunFault::Kind::Value kind, std::optional<std::int64_t> bytesRead, std::int64_t tokens) {
    return RunFault{RunFault::Kind{std::move(kind)}, SystemTime{}, bytesRead, tokens};
}

TEST(ChatOutcomeCards, FaultWording) {
    // Bytes read are left empty here, which the card must show as "Not reported" and not as zero.
    const RunFault thermal = chatFault(RunFault::Kind::Thermal{ThermalStateName::critical}, std::nullopt, 12);
    const auto thermalWording = faultCardWording(thermal);
    EXPECT_EQ(thermalWording.tone, StatusChipTone::caution);
    EXPECT_EQ(thermalWording.numbers, (std::vector<std::pair<std::string, std::string>>{{"bytes read", "Not reported"},
                                                                                        {"tokens completed", "12"}}));

    const RunFault budget = chatFault(RunFault::Kind::BudgetExceeded{9, 8}, 2'500'000'000, 0);
    EXPECT_EQ(faultCardWording(budget).tone, StatusChipTone::caution);
    // Reads the first pair by position, so it relies on bytes read staying ahead of tokens
    // completed. 2'500'000'000 bytes print as 2.50 GB.
    EXPECT_EQ(faultCardWording(budget).numbers[0].second, "2.50 GB");

    const RunFault shortRead = chatFault(RunFault::Kind::ShortRead{"pread", "/m/a", 0, 10, 4}, 4, 0);
    EXPECT_EQ(faultCardWording(shortRead).tone, StatusChipTone::refuse);
    // Follows the path from a fault to the offered action: the kind is mapped to a message
    // category, and that to a recovery. A short read has to end at checking the model files.
    EXPECT_EQ(replyRecovery(messageFailure(shortRead.kind)), ReplyRecovery::verifyModelFiles);
}

TEST(ChatOutcomeCards, RefusalAndReadAheadWording) {
    const RunError error(RunError::BudgetBelowMinimum{1, 2, ModelID{"m"}});
    const auto refusal = runRefusalCardWording(error);
    EXPECT_EQ(refusal.headline, "Corvane refused this turn.");
    // Compared with the error's own description, so rewording that description does not break this
    // test.
    EXPECT_EQ(refusal.namedError, error.description());
    EXPECT_EQ(refusal.tone, StatusChipTone::refuse);
    EXPECT_TRUE(refusal.numbers.empty());

    // 3 lies outside the supported range 0...1 and has to appear in both the named error and the
    // message.
    const auto readAhead = readAheadCardWording(3);
    EXPECT_EQ(readAhead.headline, "Choose Auto or Off to continue.");
    EXPECT_EQ(readAhead.namedError, "deterministicReadAheadLayers=3 is outside the supported range 0...1");
    EXPECT_EQ(readAhead.message,
              "Saved read-ahead depth 3 is unavailable. Corvane currently supports Auto (one layer) or Off. Choose "
              "Auto or Off before running.");
    EXPECT_EQ(readAhead.tone, StatusChipTone::caution);
}

TEST(ChatComposer, ButtonForEachRowOfFlags) {
    using Kind = ComposerButtonState::Kind;
    // The flags are running, stopping and canSend. Stopping matters only during a run: the second
    // row sets it while idle and still gets a send button. The last row has canSend set during a
    // stop and still gets the stopping button.
    const std::vector<std::tuple<const char*, bool, bool, bool, ComposerButtonState>> cases = {
        {"idle and sendable", false, false, true, {Kind::send, "Send", "send", true, false}},
        {"idle, nothing to send", false, true, false, {Kind::send, "Send", "send", false, false}},
        {"running", true, false, false, {Kind::stop, "Stop", "stop this turn", true, false}},
        {"stopping", true, true, true, {Kind::stop, "Stopping\u2026", "stopping this turn", false, true}},
    };
    for (const auto& [name, running, stopping, canSend, expected] : cases) {
        EXPECT_EQ(composerButtonState(running, stopping, canSend), expected) << name;
    }
}

TEST(ChatComposer, SendingNeedsAVisibleCharacter) {
    // The two flags are canStart and canSend, and a draft needs both besides a visible character.
    // The Unicode row holds spaces that take several bytes in UTF-8, so a byte-by-byte check for
    // ASCII white space would wrongly let it through.
    const std::vector<std::tuple<const char*, std::string, bool, bool, bool>> cases = {
        {"empty", "", true, true, false},
        {"spaces and newlines", "  \n\t \r\n", true, true, false},
        {"Unicode white space only", "\u3000\u00A0\u2028\u2003", true, true, false},
        {"one visible character", " \n x \u3000", true, true, true},
        {"a turn runs somewhere", "hello", false, true, false},
        {"the chat cannot send", "hello", true, false, false},
    };
    for (const auto& [name, draft, canStart, canSend, expected] : cases) {
        EXPECT_EQ(composerCanSend(draft, canStart, canSend), expected) << name;
    }
}

struct ChatFollowCase {
    const char* name;
    std::function<void(TranscriptFollower&)> events;
    bool following;
};

TEST(ChatTranscriptFollowing, UserScrollsStopAndTheBottomResumes) {
    // Both calls take the position and then the maximum, and what counts is the distance between
    // them. Growth alone, 1000 of 1400, leaves a gap of 400 and still follows, because no user
    // move came before it.
    const std::vector<ChatFollowCase> cases = {
        {"starts following", [](TranscriptFollower&) {}, true},
        {"a wheel up out of the zone stops",
         [](TranscriptFollower& f) {
             // 100 short of the end is outside the zone. The user move is reported before the
             // position change, as in the other scroll cases.
             f.userMoved(900, 1000);
             f.positionChanged(900, 1000);
         },
         false},
        {"a scroll within the zone keeps following",
         [](TranscriptFollower& f) {
             // 20 short of the end is still inside the zone, so even a user's scroll does not stop
             // the following.
             f.userMoved(980, 1000);
             f.positionChanged(980, 1000);
         },
         true},
        {"content growth alone keeps following", [](TranscriptFollower& f) { f.positionChanged(1000, 1400); }, true},
        {"coming back to the zone resumes",
         [](TranscriptFollower& f) {
             f.userMoved(500, 1000);
             f.positionChanged(500, 1000);
             // 24 short of the end resumes, and a position change without a user move is enough.
             // With the case at 900 this puts the zone's edge at 24 or more and below 100.
             f.positionChanged(976, 1000);
         },
         true},
        {"a drag in a short transcript does not stop",
         [](TranscriptFollower& f) {
             // With a maximum of 0 the top is also the bottom, so the distance is 0 and there is
             // nothing to leave.
             f.userMoved(0, 0);
             f.positionChanged(0, 0);
         },
         true},
        {"growth after stopping does not resume",
         [](TranscriptFollower& f) {
             f.userMoved(500, 1000);
             f.positionChanged(500, 1000);
             // The position stays at 500 while the maximum grows, so the gap widens from 500 to
             // 900 and the stop must hold.
             f.positionChanged(500, 1400);
         },
         false},
    };
    for (const auto& c : cases) {
        TranscriptFollower follower;
        c.events(follower);
        EXPECT_EQ(follower.following(), c.following) << c.name;
    }
}

}  // namespace
}  // namespace corvane
