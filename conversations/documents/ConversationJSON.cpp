/*
 * Turns conversations, messages, settings and telemetry into nlohmann JSON trees and back, and
 * does the same for the new-chat defaults. Encoding runs from the outer value inwards through the
 * to_json overloads, and a refused number travels back out as an exception whose pointer grows at
 * each level. Decoding runs through StrictReader in the decode functions, which the from_json
 * overloads merely wrap. The two directions mirror each other: a member written unconditionally is
 * read as required, and one written only when present is read as optional, so a change to one side
 * needs the same change on the other.
 */
#include "conversations/documents/ConversationJSON.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "platform/json/JSONText.hpp"
#include "platform/json/StrictDates.hpp"

namespace corvane {
namespace {

// Written dates stop at whole seconds, the only precision readWholeSecondDate takes back, so a
// fraction of a second in the time does not survive a round trip.
std::string dateText(SystemTime time) { return iso8601Text(time, DatePrecision::seconds); }

// Relies on fail() leaving by exception, since the line after it dereferences the optional.
Uuid readUuid(const StrictReader& reader) {
    const auto uuid = Uuid::parse(reader.string());
    if (!uuid) reader.fail("a UUID in its canonical 8-4-4-4-12 form");
    return *uuid;
}

// Reads an enum through the type's own name lookup, so the accepted names are decided there. The
// `expected` text only words the error and has to be kept in step by hand when a name is added.
template <typename Value>
Value readRawValue(const StrictReader& reader, std::optional<Value> (*fromRaw)(std::string_view),
                   const char* expected) {
    const auto value = fromRaw(reader.string());
    if (!value) reader.fail(expected);
    return *value;
}

// The JSON pointer (below the summary) of the first number of a phase summary that JSON cannot
// hold, the derived sums included; empty when every one is finite.
std::string nonFinitePhaseNumber(const RunPhaseSummary& summary) {
    // Stored numbers are checked before the sums, so the pointer names the source and not a sum it
    // spoiled: an infinite third term gives "/terms/2/seconds", not "/attributedSeconds".
    if (!std::isfinite(summary.passSeconds)) return "/passSeconds";
    for (std::size_t i = 0; i < summary.terms.size(); ++i)
        if (!std::isfinite(summary.terms[i].seconds)) return "/terms/" + std::to_string(i) + "/seconds";
    // The sums need their own check because finite terms can still overflow: 1e308 + 1e308 is
    // infinite.
    if (!std::isfinite(summary.attributedSeconds())) return "/attributedSeconds";
    if (!std::isfinite(summary.unattributedSeconds())) return "/unattributedSeconds";
    return {};
}

nlohmann::json encodePhase(const RunPhaseSummary& summary, const std::string& pointer) {
    // The check comes before the conversion because a JSON tree accepts NaN and infinity without
    // complaint, and the library's dump would print them as null.
    if (const std::string bad = nonFinitePhaseNumber(summary); !bad.empty()) throw JSONEncodingError(pointer + bad);
    return summary;
}

// Runs an encoder of a nested value, naming a refused number by its pointer from the outer value.
template <typename Encode>
nlohmann::json encodedBelow(const std::string& pointer, Encode&& encode) {
    // Each level puts its own pointer in front and throws again. A bad pass time in the first
    // phase of the fourth message starts as "/phases/0/passSeconds", becomes
    // "/telemetry/phases/0/passSeconds" and leaves as
    // "/messages/3/telemetry/phases/0/passSeconds".
    try {
        return encode();
    } catch (const JSONEncodingError& error) {
        throw JSONEncodingError(pointer + error.pointer());
    }
}

// Only a missing member gives nullopt. An error while decoding one that is there passes through to
// the caller and is not taken for absence.
std::optional<RunPhaseSummary> optionalPhase(const StrictReader& reader, std::string_view key) {
    const auto member = reader.optionalMember(key);
    if (!member) return std::nullopt;
    return decodeRunPhaseSummary(*member);
}

}  // namespace

void to_json(nlohmann::json& json, const MessageTelemetry& t) {
    // Starts from a fresh object, so anything the target held before is dropped.
    json = nlohmann::json::object();
    if (t.model) json["model"] = t.model->rawValue;
    json["wallSeconds"] = t.wallSeconds;
    if (t.tokensPerSecond) json["tokensPerSecond"] = *t.tokensPerSecond;
    if (t.bytesPerToken) json["bytesPerToken"] = *t.bytesPerToken;
    json["peakFootprintBytes"] = t.peakFootprintBytes;
    json["declaredBudgetBytes"] = t.declaredBudgetBytes;
    json["budgetRespected"] = t.budgetRespected;
    if (t.logitsDigest) json["logitsDigest"] = *t.logitsDigest;
    if (t.thermalState) json["thermalState"] = *t.thermalState;
    // A present but empty list is written as [], which stays distinct from a list that was never
    // recorded and gets no key.
    if (t.phases) {
        nlohmann::json phases = nlohmann::json::array();
        for (std::size_t i = 0; i < t.phases->size(); ++i)
            phases.push_back(encodePhase((*t.phases)[i], "/phases/" + std::to_string(i)));
        json["phases"] = std::move(phases);
    }
    if (t.prefillPhase) json["prefillPhase"] = encodePhase(*t.prefillPhase, "/prefillPhase");
    if (t.decodePhaseAggregate)
        json["decodePhaseAggregate"] = encodePhase(*t.decodePhaseAggregate, "/decodePhaseAggregate");
}

void to_json(nlohmann::json& json, const Message& m) {
    json = nlohmann::json::object();
    json["id"] = m.id.text();
    json["role"] = rawValue(m.role);
    json["text"] = m.text;
    json["createdAt"] = dateText(m.createdAt);
    // The conversion to JSON is spelled out inside the lambda so that it runs within
    // encodedBelow's try block; done outside, its error would miss the "/telemetry" prefix.
    if (m.telemetry) json["telemetry"] = encodedBelow("/telemetry", [&] { return nlohmann::json(*m.telemetry); });
    if (m.namedError) json["namedError"] = *m.namedError;
    if (m.failure) json["failure"] = rawValue(*m.failure);
    json["tokenIDs"] = m.tokenIDs;
}

void to_json(nlohmann::json& json, const ConversationSettings& s) {
    json = nlohmann::json::object();
    json["model"] = s.model.rawValue;
    json["memoryBudgetBytes"] = s.memoryBudgetBytes;
    json["maximumNewTokens"] = s.maximumNewTokens;
    if (s.deterministicReadAheadLayers) json["deterministicReadAheadLayers"] = *s.deterministicReadAheadLayers;
    if (s.expertReadAhead) json["expertReadAhead"] = *s.expertReadAhead;
    if (s.expertPoolSlots) json["expertPoolSlots"] = *s.expertPoolSlots;
    json["telemetryDensity"] = rawValue(s.telemetryDensity);
    if (s.reasoningEffort) json["reasoningEffort"] = *s.reasoningEffort;
}

void to_json(nlohmann::json& json, const Conversation& c) {
    json = nlohmann::json::object();
    json["id"] = c.id.text();
    json["title"] = c.title;
    json["titleIsCustom"] = c.titleIsCustom;
    json["createdAt"] = dateText(c.createdAt);
    json["updatedAt"] = dateText(c.updatedAt);
    // Needs no encodedBelow: the settings hold integers, strings and an enum name, so their
    // encoder has no number to refuse.
    json["settings"] = c.settings;
    // Array order is the conversation's message order, and the index also serves as the pointer
    // step for errors.
    nlohmann::json messages = nlohmann::json::array();
    for (std::size_t i = 0; i < c.messages.size(); ++i)
        messages.push_back(encodedBelow("/messages/" + std::to_string(i), [&] { return nlohmann::json(c.messages[i]); }));
    json["messages"] = std::move(messages);
}

MessageTelemetry decodeMessageTelemetry(const StrictReader& r) {
    MessageTelemetry t;
    if (const auto model = r.optionalMember("model")) t.model = ModelID::decode(*model);
    t.wallSeconds = r.number("wallSeconds");
    t.tokensPerSecond = r.optionalNumber("tokensPerSecond");
    t.bytesPerToken = r.optionalUInt64("bytesPerToken");
    t.peakFootprintBytes = r.uint64("peakFootprintBytes");
    t.declaredBudgetBytes = r.uint64("declaredBudgetBytes");
    t.budgetRespected = r.boolean("budgetRespected");
    t.logitsDigest = r.optionalString("logitsDigest");
    t.thermalState = r.optionalString("thermalState");
    if (const auto phases = r.optionalMember("phases")) {
        // Engaged before the loop so that [] reads back as an empty list and not as an absent one.
        t.phases.emplace();
        for (const StrictReader& phase : phases->elements()) t.phases->push_back(decodeRunPhaseSummary(phase));
    }
    t.prefillPhase = optionalPhase(r, "prefillPhase");
    t.decodePhaseAggregate = optionalPhase(r, "decodePhaseAggregate");
    return t;
}

// Fills a local message and returns it only when every member was read; the first one that fails
// throws, so no caller sees a half-read message.
Message decodeMessage(const StrictReader& r) {
    Message m;
    m.id = readUuid(r.member("id"));
    m.role = readRawValue(r.member("role"), messageRoleFromRawValue, "\"user\" or \"assistant\"");
    m.text = r.string("text");
    m.createdAt = readWholeSecondDate(r.member("createdAt"));
    if (const auto telemetry = r.optionalMember("telemetry")) m.telemetry = decodeMessageTelemetry(*telemetry);
    m.namedError = r.optionalString("namedError");
    if (const auto failure = r.optionalMember("failure"))
        m.failure = readRawValue(*failure, messageFailureFromRawValue, "a message failure category");
    m.tokenIDs = r.int64Array("tokenIDs");
    return m;
}

ConversationSettings decodeConversationSettings(const StrictReader& r) {
    ConversationSettings s;
    s.model = ModelID::decode(r.member("model"));
    s.memoryBudgetBytes = r.uint64("memoryBudgetBytes");
    s.maximumNewTokens = r.int64("maximumNewTokens");
    s.deterministicReadAheadLayers = r.optionalInt64("deterministicReadAheadLayers");
    s.expertReadAhead = r.optionalInt64("expertReadAhead");
    s.expertPoolSlots = r.optionalInt64("expertPoolSlots");
    s.telemetryDensity =
        readRawValue(r.member("telemetryDensity"), telemetryDensityFromRawValue, "\"strip\" or \"cockpit\"");
    s.reasoningEffort = r.optionalString("reasoningEffort");
    return s;
}

Conversation decodeConversation(const StrictReader& r) {
    Conversation c;
    c.id = readUuid(r.member("id"));
    c.title = r.string("title");
    c.titleIsCustom = r.boolean("titleIsCustom");
    c.createdAt = readWholeSecondDate(r.member("createdAt"));
    c.updatedAt = readWholeSecondDate(r.member("updatedAt"));
    c.settings = decodeConversationSettings(r.member("settings"));
    // The elements are taken first so that their count can size the vector before any message is
    // decoded.
    const auto messages = r.member("messages").elements();
    c.messages.reserve(messages.size());
    for (const StrictReader& message : messages) c.messages.push_back(decodeMessage(message));
    return c;
}

// The target is assigned only after the decode has returned, so a failed read leaves its old value
// in place. The same holds for the three overloads below.
void from_json(const nlohmann::json& json, MessageTelemetry& value) { value = decodeMessageTelemetry(StrictReader(json)); }
void from_json(const nlohmann::json& json, Message& value) { value = decodeMessage(StrictReader(json)); }
void from_json(const nlohmann::json& json, ConversationSettings& value) {
    value = decodeConversationSettings(StrictReader(json));
}
void from_json(const nlohmann::json& json, Conversation& value) { value = decodeConversation(StrictReader(json)); }

// The tree type keeps its keys sorted, so the order of assignments in the to_json overloads has no
// effect on this text.
std::string conversationDocumentText(const Conversation& conversation) {
    return jsonText(nlohmann::json(conversation), JSONTextStyle{.pretty = true, .escapeSlashes = true});
}

Conversation conversationFromDocumentText(std::string_view text) {
    return decodeConversation(StrictReader::parse(text));
}

std::string newChatDefaultsText(const NewChatDefaults& d) {
    // With ordered_json the order of insertion is the order in the text, unlike in the
    // conversation encoders, so moving these assignments changes the bytes written.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["model"] = d.model.rawValue;
    nlohmann::ordered_json budgets = nlohmann::ordered_json::object();
    for (const auto& [model, bytes] : d.budgetBytes) budgets[model] = bytes;
    // Written even with no budgets, as {}, because decodeNewChatDefaults reads this member as
    // required.
    json["budgetBytes"] = std::move(budgets);
    json["telemetryDensity"] = rawValue(d.telemetryDensity);
    if (d.deterministicReadAheadLayers) json["deterministicReadAheadLayers"] = *d.deterministicReadAheadLayers;
    if (d.budgetSchemaVersion) json["budgetSchemaVersion"] = *d.budgetSchemaVersion;
    if (d.instrumentPanelSchemaVersion) json["instrumentPanelSchemaVersion"] = *d.instrumentPanelSchemaVersion;
    return jsonText(json, JSONTextStyle{.pretty = false, .escapeSlashes = true});
}

NewChatDefaults decodeNewChatDefaults(const StrictReader& r) {
    NewChatDefaults d;
    d.model = ModelID::decode(r.member("model"));
    for (const auto& [model, bytes] : r.member("budgetBytes").members()) d.budgetBytes[model] = bytes.uint64();
    d.telemetryDensity =
        readRawValue(r.member("telemetryDensity"), telemetryDensityFromRawValue, "\"strip\" or \"cockpit\"");
    d.deterministicReadAheadLayers = r.optionalInt64("deterministicReadAheadLayers");
    d.budgetSchemaVersion = r.optionalInt64("budgetSchemaVersion");
    d.instrumentPanelSchemaVersion = r.optionalInt64("instrumentPanelSchemaVersion");
    return d;
}

NewChatDefaults newChatDefaultsFromText(std::string_view text) { return decodeNewChatDefaults(StrictReader::parse(text)); }

}  // namespace corvane
