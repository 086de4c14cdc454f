#include "kimi-k3/chat/K3ChatDialogue.hpp"

#include "kimi-k3/chat/ReplyCut.hpp"
#include "kimi-k3/chat/StreamingTokenText.hpp"
#include "kimi-k3/runner/K3RunRecord.hpp"
#include "platform/json/BoundedJSONParse.hpp"

namespace corvane {

namespace {

// The read path and the peak's source that a K3 run record states, where the run left a record.
void readK3RunRecord(const RunSummary& summary, ChatFigures& figures) {
    if (!summary.resultJSON) return;
    nlohmann::json record;
    try {
        record = parseBoundedJSON<nlohmann::json>(
            std::string_view(reinterpret_cast<const char*>(summary.resultJSON->data()), summary.resultJSON->size()));
    } catch (const std::exception&) {
        return;
    }
    if (!record.is_object()) return;
    try {
        if (figures.readPath.empty() && record.contains("readPath")) {
            figures.readPath = record["readPath"].get<K3ReadPath>().text();
        }
        if (record.contains("peakFootprintSource")) {
            figures.peakSource = record["peakFootprintSource"].get<std::string>();
        }
        if (record.contains("sampledPeakFootprintBytes")) {
            figures.sampledPeakFootprintBytes = record["sampledPeakFootprintBytes"].get<std::uint64_t>();
        }
        if (record.contains("peakFootprintNote")) figures.peakNote = record["peakFootprintNote"].get<std::string>();
        if (record.contains("statedFloorBytes"))
            figures.statedFloorBytes = record["statedFloorBytes"].get<std::uint64_t>();
        if (record.contains("workingReserveBytes")) {
            figures.workingReserveBytes = record["workingReserveBytes"].get<std::uint64_t>();
        }
    } catch (const nlohmann::json::exception&) {
        // A record of another shape says nothing more.
    }
}

}  // namespace

const ChatRunReading& k3ChatRunReading() {
    static const ChatRunReading reading{
        {std::string(RunPhaseTermName::deterministicRead), std::string(RunPhaseTermName::stagerWait),
         std::string(RunPhaseTermName::expertIOWait)},
        std::string(ChatPeakSource::sampled),
        readK3RunRecord};
    return reading;
}

std::vector<std::int64_t> K3ChatDialogue::promptIDsWith(const std::string& userText) const {
    return conversation_.promptIDsWith(userText, vocabulary_);
}

void K3ChatDialogue::appendTurn(const std::string& userText, const std::vector<std::int64_t>& replyIDs) {
    conversation_.appendTurn(userText, replyIDs, vocabulary_);
}

bool K3ChatDialogue::isReplyStop(std::int64_t id) const { return isK3ReplyStop(id, vocabulary_.baseTokenCount()); }

std::unique_ptr<ChatReplyText> K3ChatDialogue::replyText() const {
    return std::make_unique<StreamingTokenText>(vocabulary_);
}

}  // namespace corvane
