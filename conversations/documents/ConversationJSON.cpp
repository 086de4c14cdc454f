#include "conversations/documents/ConversationJSON.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "conversations/documents/DocumentTextWriter.hpp"
#include "platform/json/JSONText.hpp"
#include "platform/json/StrictDates.hpp"

namespace corvane {
namespace {

std::string dateText(SystemTime time) { return iso8601Text(time, DatePrecision::seconds); }

Uuid readUuid(const StrictReader& reader) {
    const auto uuid = Uuid::parse(reader.string());
    if (!uuid) reader.fail("a UUID in its canonical 8-4-4-4-12 form");
    return *uuid;
}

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
    if (!std::isfinite(summary.passSeconds)) return "/passSeconds";
    for (std::size_t i = 0; i < summary.terms.size(); ++i)
        if (!std::isfinite(summary.terms[i].seconds)) return "/terms/" + std::to_string(i) + "/seconds";
    if (!std::isfinite(summary.attributedSeconds())) return "/attributedSeconds";
    if (!std::isfinite(summary.unattributedSeconds())) return "/unattributedSeconds";
    return {};
}

nlohmann::json encodePhase(const RunPhaseSummary& summary, const std::string& pointer) {
    if (const std::string bad = nonFinitePhaseNumber(summary); !bad.empty()) throw JSONEncodingError(pointer + bad);
    return summary;
}

// Runs an encoder of a nested value, naming a refused number by its pointer from the outer value.
template <typename Encode>
nlohmann::json encodedBelow(const std::string& pointer, Encode&& encode) {
    try {
        return encode();
    } catch (const JSONEncodingError& error) {
        throw JSONEncodingError(pointer + error.pointer());
    }
}

std::optional<RunPhaseSummary> optionalPhase(const StrictReader& reader, std::string_view key) {
    const auto member = reader.optionalMember(key);
    if (!member) return std::nullopt;
    return decodeRunPhaseSummary(*member);
}

}  // namespace

void to_json(nlohmann::json& json, const MessageTelemetry& t) {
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
    json["settings"] = c.settings;
    nlohmann::json messages = nlohmann::json::array();
    for (std::size_t i = 0; i < c.messages.size(); ++i)
        messages.push_back(
            encodedBelow("/messages/" + std::to_string(i), [&] { return nlohmann::json(c.messages[i]); }));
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
        t.phases.emplace();
        for (const StrictReader& phase : phases->elements()) t.phases->push_back(decodeRunPhaseSummary(phase));
    }
    t.prefillPhase = optionalPhase(r, "prefillPhase");
    t.decodePhaseAggregate = optionalPhase(r, "decodePhaseAggregate");
    return t;
}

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
    const auto messages = r.member("messages").elements();
    c.messages.reserve(messages.size());
    for (const StrictReader& message : messages) c.messages.push_back(decodeMessage(message));
    return c;
}

void from_json(const nlohmann::json& json, MessageTelemetry& value) {
    value = decodeMessageTelemetry(StrictReader(json));
}
void from_json(const nlohmann::json& json, Message& value) { value = decodeMessage(StrictReader(json)); }
void from_json(const nlohmann::json& json, ConversationSettings& value) {
    value = decodeConversationSettings(StrictReader(json));
}
void from_json(const nlohmann::json& json, Conversation& value) { value = decodeConversation(StrictReader(json)); }

namespace {

// The writers below emit each object's keys in sorted (byte) order, as the tree's dump would.

void writeDate(DocumentTextWriter& w, std::string_view key, SystemTime time) {
    w.key(key);
    w.string(dateText(time));
}

// A phase summary in its own JSON form (RunPhaseSummary's to_json, which a test holds this to),
// written directly: a reply carries several, and building a tree for each dominated the encoding.
void writePhaseValue(DocumentTextWriter& w, const RunPhaseSummary& summary, const std::string& pointer) {
    if (const std::string bad = nonFinitePhaseNumber(summary); !bad.empty()) throw JSONEncodingError(pointer + bad);
    w.beginObject();
    w.key("attributedSeconds");
    w.number(summary.attributedSeconds());
    w.key("passCount");
    w.integer(summary.passCount);
    if (summary.passIndex) {
        w.key("passIndex");
        w.integer(*summary.passIndex);
    }
    w.key("passKind");
    w.string(summary.passKind == RunPassKind::prefill ? "prefill" : "decode");
    w.key("passSeconds");
    w.number(summary.passSeconds);
    w.key("terms");
    w.beginArray();
    for (const RunPhaseTerm& term : summary.terms) {
        w.beginObject();
        if (term.count) {
            w.key("count");
            w.integer(*term.count);
        }
        w.key("isInsidePass");
        w.boolean(term.isInsidePass);
        w.key("name");
        w.string(term.name);
        w.key("seconds");
        w.number(term.seconds);
        w.endObject();
    }
    w.endArray();
    w.key("unattributedSeconds");
    w.number(summary.unattributedSeconds());
    w.endObject();
}

void writePhase(DocumentTextWriter& w, std::string_view key, const RunPhaseSummary& summary,
                const std::string& pointer) {
    w.key(key);
    writePhaseValue(w, summary, pointer);
}

void writeTelemetry(DocumentTextWriter& w, const MessageTelemetry& t, const std::string& pointer) {
    if (!std::isfinite(t.wallSeconds)) throw JSONEncodingError(pointer + "/wallSeconds");
    if (t.tokensPerSecond && !std::isfinite(*t.tokensPerSecond)) throw JSONEncodingError(pointer + "/tokensPerSecond");
    w.beginObject();
    w.key("budgetRespected");
    w.boolean(t.budgetRespected);
    if (t.bytesPerToken) {
        w.key("bytesPerToken");
        w.unsignedInteger(*t.bytesPerToken);
    }
    w.key("declaredBudgetBytes");
    w.unsignedInteger(t.declaredBudgetBytes);
    if (t.decodePhaseAggregate)
        writePhase(w, "decodePhaseAggregate", *t.decodePhaseAggregate, pointer + "/decodePhaseAggregate");
    if (t.logitsDigest) {
        w.key("logitsDigest");
        w.string(*t.logitsDigest);
    }
    if (t.model) {
        w.key("model");
        w.string(t.model->rawValue);
    }
    w.key("peakFootprintBytes");
    w.unsignedInteger(t.peakFootprintBytes);
    if (t.phases) {
        w.key("phases");
        w.beginArray();
        for (std::size_t i = 0; i < t.phases->size(); ++i)
            writePhaseValue(w, (*t.phases)[i], pointer + "/phases/" + std::to_string(i));
        w.endArray();
    }
    if (t.prefillPhase) writePhase(w, "prefillPhase", *t.prefillPhase, pointer + "/prefillPhase");
    if (t.thermalState) {
        w.key("thermalState");
        w.string(*t.thermalState);
    }
    if (t.tokensPerSecond) {
        w.key("tokensPerSecond");
        w.number(*t.tokensPerSecond);
    }
    w.key("wallSeconds");
    w.number(t.wallSeconds);
    w.endObject();
}

void writeMessage(DocumentTextWriter& w, const Message& m, std::size_t index) {
    w.beginObject();
    writeDate(w, "createdAt", m.createdAt);
    if (m.failure) {
        w.key("failure");
        w.string(rawValue(*m.failure));
    }
    w.key("id");
    w.string(m.id.text());
    if (m.namedError) {
        w.key("namedError");
        w.string(*m.namedError);
    }
    w.key("role");
    w.string(rawValue(m.role));
    if (m.telemetry) {
        w.key("telemetry");
        writeTelemetry(w, *m.telemetry, "/messages/" + std::to_string(index) + "/telemetry");
    }
    w.key("text");
    w.string(m.text);
    w.key("tokenIDs");
    w.beginArray();
    for (const std::int64_t id : m.tokenIDs) w.integer(id);
    w.endArray();
    w.endObject();
}

void writeSettings(DocumentTextWriter& w, const ConversationSettings& s) {
    w.beginObject();
    const auto optionalInteger = [&](std::string_view key, const std::optional<std::int64_t>& value) {
        if (!value) return;
        w.key(key);
        w.integer(*value);
    };
    optionalInteger("deterministicReadAheadLayers", s.deterministicReadAheadLayers);
    optionalInteger("expertPoolSlots", s.expertPoolSlots);
    optionalInteger("expertReadAhead", s.expertReadAhead);
    w.key("maximumNewTokens");
    w.integer(s.maximumNewTokens);
    w.key("memoryBudgetBytes");
    w.unsignedInteger(s.memoryBudgetBytes);
    w.key("model");
    w.string(s.model.rawValue);
    if (s.reasoningEffort) {
        w.key("reasoningEffort");
        w.string(*s.reasoningEffort);
    }
    w.key("telemetryDensity");
    w.string(rawValue(s.telemetryDensity));
    w.endObject();
}

}  // namespace

std::string conversationDocumentText(const Conversation& c) {
    // Room for the whole text up front: a token id takes its indentation, up to 20 digits and ",\n".
    std::size_t estimate = 1024 + c.title.size();
    for (const Message& m : c.messages) {
        estimate += 512 + m.text.size() + 32 * m.tokenIDs.size() + (m.telemetry ? 2048 : 0);
    }
    DocumentTextWriter w(estimate);
    w.beginObject();
    writeDate(w, "createdAt", c.createdAt);
    w.key("id");
    w.string(c.id.text());
    w.key("messages");
    w.beginArray();
    for (std::size_t i = 0; i < c.messages.size(); ++i) writeMessage(w, c.messages[i], i);
    w.endArray();
    w.key("settings");
    writeSettings(w, c.settings);
    w.key("title");
    w.string(c.title);
    w.key("titleIsCustom");
    w.boolean(c.titleIsCustom);
    writeDate(w, "updatedAt", c.updatedAt);
    w.endObject();
    return w.take();
}

Conversation conversationFromDocumentText(std::string_view text) {
    return decodeConversation(StrictReader::parse(text));
}

std::string newChatDefaultsText(const NewChatDefaults& d) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["model"] = d.model.rawValue;
    nlohmann::ordered_json budgets = nlohmann::ordered_json::object();
    for (const auto& [model, bytes] : d.budgetBytes) budgets[model] = bytes;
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

NewChatDefaults newChatDefaultsFromText(std::string_view text) {
    return decodeNewChatDefaults(StrictReader::parse(text));
}

}  // namespace corvane
