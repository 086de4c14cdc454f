/*
 * Reads what a run's result record says about saving its session state and words it for the chat.
 * v41SessionSave decodes the record, and both the status lines and the figures are built on its
 * answer, so they agree on whether a write succeeded. An unreadable record counts as no statement,
 * so reporting on a turn does not fail because of it.
 */
#include "deepseek-v41/chat/V41SessionSave.hpp"

#include <string_view>

#include "chat/DeepSeekRunReading.hpp"
#include "deepseek-v41/runner-session/DeepSeekV41SessionRecord.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

// An empty result means the record says nothing of a session; a result with attempted false means
// it has a session but counts no writes.
std::optional<V41SessionSave> v41SessionSave(const RunSummary& summary) {
    if (!summary.resultJSON) return std::nullopt;
    try {
        // The view borrows the summary's bytes, so everything is decoded here while the summary is
        // alive.
        const StrictReader record = StrictReader::parse(
            std::string_view(reinterpret_cast<const char*>(summary.resultJSON->data()), summary.resultJSON->size()));
        const std::optional<StrictReader> member = record.optionalMember("session");
        if (!member) return std::nullopt;
        const DeepSeekV41SessionRecord session = DeepSeekV41SessionRecord::decode(*member);
        V41SessionSave save;
        save.attempted = session.snapshotWrites.value_or(0) > 0;
        save.refusal = session.snapshotRefusal;
        // Needs an attempt, a destination and no refusal: one write with a path but also a refusal
        // counts as not written.
        save.written = save.attempted && session.snapshotWrittenTo.has_value() && !save.refusal;
        return save;
    } catch (const std::exception&) {
        return std::nullopt;  // a record that does not read states nothing
    }
}

// Scans the events in order and keeps the last match, so a later log line or final summary
// replaces an earlier one. With no matching log line the turn is described as the first.
std::vector<std::string> v41SessionLines(const std::vector<RunEvent>& events, const std::filesystem::path& file) {
    static constexpr std::string_view continuedPrefix = "V4.1 continued: ";
    static constexpr std::string_view replayPrefix = "V4.1 replay: ";
    std::string path = "first turn";
    std::optional<V41SessionSave> save;
    for (const RunEvent& event : events) {
        if (const auto* finished = event.as<RunEvent::Finished>()) save = v41SessionSave(finished->summary);
        if (const auto* cancelled = event.as<RunEvent::Cancelled>()) save = v41SessionSave(cancelled->summary);
        const auto* log = event.as<RunEvent::Log>();
        if (log == nullptr) continue;
        if (log->line.starts_with(continuedPrefix)) {
            // "V4.1 continued: <n> positions restored, then ..."
            const std::string rest = log->line.substr(continuedPrefix.size());
            // From "V4.1 continued: 120 positions restored, then ..." this makes "continued, 120
            // positions reused". If " positions" is missing, find returns npos and the whole rest
            // is kept.
            path = "continued, " + rest.substr(0, rest.find(" positions")) + " positions reused";
        } else if (log->line.starts_with(replayPrefix)) {
            path = "replayed (" + log->line.substr(replayPrefix.size()) + ")";
        }
    }
    std::string fileLine = "session file: " + file.string();
    if (!save || !save->written) {
        // Adds the reason when the record gives one; a run without any record is also shown as not
        // written.
        fileLine += save && save->refusal ? " (not written: " + *save->refusal + ")" : " (not written)";
    }
    return {"session: " + path, fileLine};
}

const ChatRunReading& v41ChatRunReading() {
    // Built once, on the first call, so the returned reference stays valid for later callers.
    static const ChatRunReading reading = [] {
        ChatRunReading deepSeek = deepSeekChatRunReading();
        // Copied out before the member is replaced and captured by value: the new function calls
        // the old one, and reading it through the member would make it call itself.
        const auto readDeepSeek = deepSeek.readRunRecord;
        deepSeek.readRunRecord = [readDeepSeek](const RunSummary& summary, ChatFigures& figures) {
            if (readDeepSeek) readDeepSeek(summary, figures);
            if (const std::optional<V41SessionSave> save = v41SessionSave(summary)) {
                // Reports only a write that was tried and refused; a run that attempted none adds
                // no failed save.
                if (save->attempted && !save->written && save->refusal) {
                    figures.failedSaves.push_back("the session state: " + *save->refusal);
                }
            }
        };
        return deepSeek;
    }();
    return reading;
}

}  // namespace corvane
