/*
 * Checks how chats and new-chat defaults are written to JSON and read back. One fully populated
 * conversation and its exact expected text anchor the chat tests: the writer must reproduce the
 * text, the reader must restore the conversation, and malformed documents are made by editing that
 * text in one place. Reading failures are matched by path and rule, and writing failures by the
 * pointer to the offending number. The defaults use a different, compact layout and have their own
 * tests, and the last test covers the enum names that the documents store.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "conversations/documents/ConversationJSON.hpp"
#include "conversations/testing/ConversationSamples.hpp"
#include "platform/json/JSONText.hpp"

namespace corvane {
namespace {

using namespace conversation_samples;

// A reply carrying every optional field, so every key is written.
Conversation documentFullConversation() {
    // The sample helpers take small numbers that show up in the golden text: the first argument
    // becomes the tail of the id, and a time argument counts seconds after 12:00:00. So
    // samplePrompt(2, "hi", 1) is the message whose id ends in 2, created at 12:00:01.
    Conversation c = sampleConversation(1);
    c.title = "Plans for a/b";
    c.titleIsCustom = true;
    c.updatedAt = sampleTime(5);
    c.settings.deterministicReadAheadLayers = 2;
    c.settings.expertReadAhead = 1;
    c.settings.expertPoolSlots = 64;
    c.settings.telemetryDensity = TelemetryDensity::strip;
    c.settings.reasoningEffort = "high";
    c.messages.push_back(samplePrompt(2, "hi", 1));
    Message reply = sampleReply(3, "", 5);
    MessageTelemetry t;
    t.model = ModelID{"deepseek/v4"};
    // The fractions used here (1.5, 0.25, 0.5) are exact in binary, so the golden text and the
    // round trip do not depend on rounding.
    t.wallSeconds = 1.5;
    t.tokensPerSecond = 0.25;
    t.bytesPerToken = 1024;
    t.peakFootprintBytes = 1'900'000'000;
    t.declaredBudgetBytes = 2'000'000'000;
    t.budgetRespected = true;
    t.logitsDigest = "ab12";
    t.thermalState = "nominal";
    // The pass lasts 1.0 second and its one term, counted inside the pass, takes 0.5, so the
    // document shows 0.5 attributed and 0.5 unattributed seconds. Both are derived values, not set
    // here.
    RunPhaseSummary phase(RunPassKind::decode, 0, 1, 1.0, {{"gpuWait", 0.5, 3, true}});
    t.phases = std::vector<RunPhaseSummary>{phase};
    // Without a pass index the passIndex key is left out, and without terms the attributed time is
    // 0.0, leaving the full 0.5 seconds unattributed.
    t.prefillPhase = RunPhaseSummary(RunPassKind::prefill, std::nullopt, 1, 0.5, {});
    t.decodePhaseAggregate = phase;
    reply.telemetry = t;
    reply.namedError = "cancelled \xE2\x80\x94 stopped at a layer boundary";
    reply.failure = MessageFailure::stopped;
    c.messages.push_back(reply);
    return c;
}

// The expected layout has sorted keys, two-space indents, slashes escaped as \/, whole doubles
// written as 1.0 and no final newline. The raw string is compared byte for byte, so reindenting it
// breaks the tests, including the edits that search it for multi-line text.
const char* const documentFullGolden = R"({
  "createdAt": "2025-03-01T12:00:00Z",
  "id": "00000000-0000-4000-8000-000000000001",
  "messages": [
    {
      "createdAt": "2025-03-01T12:00:01Z",
      "id": "00000000-0000-4000-8000-000000000002",
      "role": "user",
      "text": "hi",
      "tokenIDs": []
    },
    {
      "createdAt": "2025-03-01T12:00:05Z",
      "failure": "stopped",
      "id": "00000000-0000-4000-8000-000000000003",
      "namedError": "cancelled — stopped at a layer boundary",
      "role": "assistant",
      "telemetry": {
        "budgetRespected": true,
        "bytesPerToken": 1024,
        "declaredBudgetBytes": 2000000000,
        "decodePhaseAggregate": {
          "attributedSeconds": 0.5,
          "passCount": 1,
          "passIndex": 0,
          "passKind": "decode",
          "passSeconds": 1.0,
          "terms": [
            {
              "count": 3,
              "isInsidePass": true,
              "name": "gpuWait",
              "seconds": 0.5
            }
          ],
          "unattributedSeconds": 0.5
        },
        "logitsDigest": "ab12",
        "model": "deepseek\/v4",
        "peakFootprintBytes": 1900000000,
        "phases": [
          {
            "attributedSeconds": 0.5,
            "passCount": 1,
            "passIndex": 0,
            "passKind": "decode",
            "passSeconds": 1.0,
            "terms": [
              {
                "count": 3,
                "isInsidePass": true,
                "name": "gpuWait",
                "seconds": 0.5
              }
            ],
            "unattributedSeconds": 0.5
          }
        ],
        "prefillPhase": {
          "attributedSeconds": 0.0,
          "passCount": 1,
          "passKind": "prefill",
          "passSeconds": 0.5,
          "terms": [],
          "unattributedSeconds": 0.5
        },
        "thermalState": "nominal",
        "tokensPerSecond": 0.25,
        "wallSeconds": 1.5
      },
      "text": "",
      "tokenIDs": [
        17,
        4
      ]
    }
  ],
  "settings": {
    "deterministicReadAheadLayers": 2,
    "expertPoolSlots": 64,
    "expertReadAhead": 1,
    "maximumNewTokens": 256,
    "memoryBudgetBytes": 2000000000,
    "model": "deepseek\/v4",
    "reasoningEffort": "high",
    "telemetryDensity": "strip"
  },
  "title": "Plans for a\/b",
  "titleIsCustom": true,
  "updatedAt": "2025-03-01T12:00:05Z"
})";

TEST(ConversationDocument, FullDocumentHasGoldenBytes) {
    EXPECT_EQ(conversationDocumentText(documentFullConversation()), documentFullGolden);
}

TEST(ConversationDocument, EmptyChatWritesNoAbsentKeys) {
    // Unset optional settings are omitted rather than written as null, while an empty message list
    // still appears as [].
    EXPECT_EQ(conversationDocumentText(sampleConversation(9)), R"({
  "createdAt": "2025-03-01T12:00:00Z",
  "id": "00000000-0000-4000-8000-000000000009",
  "messages": [],
  "settings": {
    "maximumNewTokens": 256,
    "memoryBudgetBytes": 2000000000,
    "model": "deepseek\/v4",
    "telemetryDensity": "cockpit"
  },
  "title": "New chat",
  "titleIsCustom": false,
  "updatedAt": "2025-03-01T12:00:00Z"
})");
}

// The full conversation covers the optional fields when set, the empty one when absent. The sample
// times are whole seconds, which is needed for equality because the writer drops fractions.
TEST(ConversationDocument, RoundTripsEveryField) {
    const Conversation full = documentFullConversation();
    EXPECT_EQ(conversationFromDocumentText(conversationDocumentText(full)), full);
    const Conversation empty = sampleConversation(4);
    EXPECT_EQ(conversationFromDocumentText(conversationDocumentText(empty)), empty);
}

TEST(ConversationDocument, WritingCutsDatesToWholeSeconds) {
    Conversation c = sampleConversation(1);
    // At 3.999 seconds, rounding would give 4 and cutting gives 3, so this value tells the two
    // apart.
    c.updatedAt = sampleTime(3) + std::chrono::milliseconds(999);
    const Conversation read = conversationFromDocumentText(conversationDocumentText(c));
    EXPECT_EQ(read.updatedAt, sampleTime(3));
}

// The golden document with one piece of text replaced.
std::string documentEdited(const std::string& from, const std::string& to) {
    // Only the first occurrence is replaced, so the search text must be specific enough to hit the
    // intended place. If it is not found, the failure is recorded and the unedited document is
    // returned; a fatal ASSERT is not possible in a function that returns a value.
    std::string text = documentFullGolden;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

struct DocumentReadCase {
    const char* name;
    std::string text;
    std::string expectedError;  // empty: the document reads
};

TEST(ConversationDocument, UnreadableDocumentsNameThePathAndTheRule) {
    // The last three rows must be accepted: a lower-case id, null telemetry and unknown keys. In
    // the telemetry row the old object is moved under the unknown key x, which keeps the JSON well
    // formed. The token id 9223372036854775808 is one more than a signed 64-bit integer can hold.
    // Fractional seconds are refused on reading even though the writer cuts them silently.
    const DocumentReadCase cases[] = {
        {"a message without tokenIDs", documentEdited(R"("text": "hi",
      "tokenIDs": [])",
                                                      R"("text": "hi")"),
         "$.messages[0].tokenIDs: missing"},
        {"the role bot", documentEdited(R"("role": "user")", R"("role": "bot")"),
         "$.messages[0].role: expected \"user\" or \"assistant\""},
        {"an unknown failure", documentEdited(R"("failure": "stopped")", R"("failure": "crashed")"),
         "$.messages[1].failure: expected a message failure category"},
        {"a fractional date",
         documentEdited(R"("updatedAt": "2025-03-01T12:00:05Z")", R"("updatedAt": "2025-03-01T12:00:05.250Z")"),
         "$.updatedAt: expected an ISO-8601 date in whole seconds"},
        {"an id that is no UUID", documentEdited(R"("id": "00000000-0000-4000-8000-000000000001")", R"("id": "chat-1")"),
         "$.id: expected a UUID"},
        {"negative bytes", documentEdited(R"("memoryBudgetBytes": 2000000000)", R"("memoryBudgetBytes": -1)"),
         "$.settings.memoryBudgetBytes: expected"},
        {"a token id of 2^63", documentEdited("17,", "9223372036854775808,"), "$.messages[1].tokenIDs[0]: expected"},
        {"a density outside the list", documentEdited(R"("telemetryDensity": "strip")", R"("telemetryDensity": "full")"),
         "$.settings.telemetryDensity: expected \"strip\" or \"cockpit\""},
        {"a null title", documentEdited(R"("title": "Plans for a\/b")", R"("title": null)"), "$.title: expected"},
        {"a phase without its kind", documentEdited(R"("passKind": "prefill",)", ""),
         "$.messages[1].telemetry.prefillPhase.passKind"},
        {"not JSON", "{\"id\": ", "JSON"},
        {"invalid UTF-8", documentEdited("\"hi\"", "\"h\xFF\""), "JSON"},
        {"a lower-case id", documentEdited("00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-00000000000a"),
         ""},
        {"telemetry null", documentEdited(R"("telemetry": {)", R"("telemetry": null, "x": {)"), ""},
        {"unknown keys", documentEdited(R"("title": )", R"("pinned": [1, {"a": null}], "title": )"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)conversationFromDocumentText(c.text);
            // Reached only when the document was read, so a row that expects an error fails here.
            EXPECT_EQ(c.expectedError, "") << "the document read";
        } catch (const StrictReadError& error) {
            // Needed beside the next check, because searching for an empty string succeeds in any
            // message: without it, a row that should read would pass when it throws. The expected
            // text is matched as a substring, so rows may give just the path.
            EXPECT_FALSE(c.expectedError.empty()) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.expectedError), std::string::npos) << error.what();
        }
    }
}

TEST(ConversationDocument, NullTelemetryReadsAbsentAndIsNotWritten) {
    const Conversation read =
        conversationFromDocumentText(documentEdited(R"("telemetry": {)", R"("telemetry": null, "x": {)"));
    // The assertion guards the indexing of the second message on the next line.
    ASSERT_EQ(read.messages.size(), 2u);
    EXPECT_FALSE(read.messages[1].telemetry);
    // The quotes in the search text matter: without them it would also match the telemetryDensity
    // key in the settings.
    EXPECT_EQ(conversationDocumentText(read).find("\"telemetry\""), std::string::npos);
}

TEST(ConversationDocument, LowerCaseIdReadsAndIsWrittenUpperCase) {
    const Conversation read = conversationFromDocumentText(
        documentEdited("00000000-0000-4000-8000-000000000001", "abcdef00-0000-4000-8000-00000000000a"));
    // Ids are normalized to upper case on reading, so a document written back can differ from its
    // source in letter case alone.
    EXPECT_EQ(read.id.text(), "ABCDEF00-0000-4000-8000-00000000000A");
    EXPECT_NE(conversationDocumentText(read).find("\"ABCDEF00-0000-4000-8000-00000000000A\""), std::string::npos);
}

// The function damages one number in a fresh conversation. The expected pointer uses slashes, as
// in /messages/1/telemetry, unlike the $.messages[1] paths reported by the reader.
struct DocumentNonFiniteCase {
    const char* name;
    std::function<void(Conversation&)> spoil;
    std::string pointer;
};

// JSON has no notation for NaN or infinity, so the writer must refuse them instead of producing
// text that cannot be read back.
TEST(ConversationDocument, NonFiniteNumbersAreRefusedByPointer) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const DocumentNonFiniteCase cases[] = {
        {"wall seconds NaN", [&](Conversation& c) { c.messages[1].telemetry->wallSeconds = nan; },
         "/messages/1/telemetry/wallSeconds"},
        {"rate infinite", [&](Conversation& c) { c.messages[1].telemetry->tokensPerSecond = inf; },
         "/messages/1/telemetry/tokensPerSecond"},
        {"a phase term infinite", [&](Conversation& c) { (*c.messages[1].telemetry->phases)[0].terms[0].seconds = inf; },
         "/messages/1/telemetry/phases/0/terms/0/seconds"},
        {"the prefill pass NaN", [&](Conversation& c) { c.messages[1].telemetry->prefillPhase->passSeconds = nan; },
         "/messages/1/telemetry/prefillPhase/passSeconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that a number spoiled by one case cannot trigger the error
        // of the next.
        Conversation conversation = documentFullConversation();
        c.spoil(conversation);
        try {
            (void)conversationDocumentText(conversation);
            // Reached only if nothing was thrown, which means the writer accepted the number.
            ADD_FAILURE() << "written";
        } catch (const JSONEncodingError& error) {
            EXPECT_EQ(error.pointer(), c.pointer);
        }
    }
}

TEST(NewChatDefaultsDocument, CompactInDeclarationOrderWithSlashesEscaped) {
    NewChatDefaults d;
    d.model = ModelID{"deepseek/v4"};
    // The entries are given out of order on purpose: the text below must list deepseek before
    // qwen. The top-level keys, by contrast, follow a fixed order that is not alphabetical. A
    // budget of 0 is written like any other.
    d.budgetBytes = {{"qwen/4", 0}, {"deepseek/v4", 2'000'000'000}};
    d.telemetryDensity = TelemetryDensity::strip;
    d.deterministicReadAheadLayers = 1;
    d.budgetSchemaVersion = 7;
    d.instrumentPanelSchemaVersion = 1;
    const std::string text = newChatDefaultsText(d);
    EXPECT_EQ(text,
              R"({"model":"deepseek\/v4","budgetBytes":{"deepseek\/v4":2000000000,"qwen\/4":0},)"
              R"("telemetryDensity":"strip","deterministicReadAheadLayers":1,"budgetSchemaVersion":7,)"
              R"("instrumentPanelSchemaVersion":1})");
    EXPECT_EQ(newChatDefaultsFromText(text), d);

    NewChatDefaults bare;
    bare.model = ModelID{"m"};
    // The budget map and the density are written even when left at their defaults; the unset
    // optional numbers are omitted.
    EXPECT_EQ(newChatDefaultsText(bare), R"({"model":"m","budgetBytes":{},"telemetryDensity":"cockpit"})");
    // A null optional reads the same as a missing key, so the result equals the bare defaults.
    EXPECT_EQ(newChatDefaultsFromText(R"({"model":"m","budgetBytes":{},"telemetryDensity":"cockpit",)"
                                      R"("budgetSchemaVersion":null})"),
              bare);
    EXPECT_THROW(newChatDefaultsFromText(R"({"model":"m","budgetBytes":{"m":-5},"telemetryDensity":"cockpit"})"),
                 StrictReadError);
}

TEST(NewChatDefaultsDocument, SettingsUseTheStoredBudgetElseTheFallback) {
    NewChatDefaults d;
    d.model = ModelID{"a"};
    // A stored budget of zero counts as stored: the last check in this test expects 0 for this
    // model, not the fallback of 5,000. Only a model missing from the map gets the fallback.
    d.budgetBytes = {{"zero", 0}};
    d.telemetryDensity = TelemetryDensity::strip;
    d.deterministicReadAheadLayers = 3;
    const ConversationSettings withoutBudget = d.settings(ModelID{"other"}, 5'000, 128);
    EXPECT_EQ(withoutBudget.memoryBudgetBytes, 5'000u);
    EXPECT_EQ(withoutBudget.model.rawValue, "other");
    EXPECT_EQ(withoutBudget.maximumNewTokens, 128);
    EXPECT_EQ(withoutBudget.deterministicReadAheadLayers, 3);
    EXPECT_EQ(withoutBudget.telemetryDensity, TelemetryDensity::strip);
    // These settings have no value in the defaults, so a new chat starts with them unset.
    EXPECT_FALSE(withoutBudget.expertReadAhead || withoutBudget.expertPoolSlots || withoutBudget.reasoningEffort);
    EXPECT_EQ(d.settings(ModelID{"zero"}, 5'000, 128).memoryBudgetBytes, 0u);
}

TEST(MessageRawValues, EveryCaseRoundTripsAndOthersAreRefused) {
    // The values are listed by hand, so a new failure category is not covered until it is added
    // here. Each must survive the trip to its stored name and back.
    for (const auto failure :
         {MessageFailure::stopped, MessageFailure::interrupted, MessageFailure::retryAfterStorageReturns,
          MessageFailure::verifyModelFiles, MessageFailure::reviewModel, MessageFailure::adjustChatSettings,
          MessageFailure::informational, MessageFailure::unknown}) {
        EXPECT_EQ(messageFailureFromRawValue(rawValue(failure)), failure);
    }
    EXPECT_EQ(rawValue(MessageFailure::retryAfterStorageReturns), "retryAfterStorageReturns");
    // Names match by exact case, and an unknown name gives an empty result that the caller has to
    // handle.
    EXPECT_FALSE(messageFailureFromRawValue("Stopped"));
    EXPECT_EQ(telemetryDensityFromRawValue("strip"), TelemetryDensity::strip);
    EXPECT_FALSE(telemetryDensityFromRawValue("Cockpit"));
    EXPECT_EQ(messageRoleFromRawValue("assistant"), Message::Role::assistant);
    EXPECT_FALSE(messageRoleFromRawValue("system"));
}

}  // namespace
}  // namespace corvane
