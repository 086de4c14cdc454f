#include "kimi-k3/chat/K3ChatDialogue.hpp"

#include <span>

#include "kimi-k3/runner/K3RunRecord.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "tokenizers/bpe/StreamingBytes.hpp"
#include "tokenizers/k3/K3SpecialToken.hpp"

namespace corvane {

namespace {

// A reply's text while its ids arrive: the bytes of consecutive mergeable ids are held back up to a
// whole character (StreamingBytes); a control id flushes them and shows its name. Over a whole reply
// the pieces equal the vocabulary's decode of its ids.
class K3ReplyText final : public ChatReplyText {
public:
    explicit K3ReplyText(const TikTokenVocabulary& vocabulary) : vocabulary_(vocabulary) {}

    std::string push(std::int64_t id) override {
        if (const auto bytes = vocabulary_.bytes(id)) return bytes_.push(*bytes);
        const std::int64_t one[] = {id};
        return bytes_.flush() + vocabulary_.decode(std::span<const std::int64_t>(one));
    }
    std::string finish() override { return bytes_.flush(); }

private:
    const TikTokenVocabulary& vocabulary_;
    StreamingBytes bytes_;
};

// The peak as every run record states it, and the read path, floor and working reserve that a K3
// run record states, where the run left a record.
void readK3RunRecord(const RunSummary& summary, ChatFigures& figures) {
    readRunRecordPeak(summary, figures);
    if (!summary.resultJSON) return;
    try {
        const auto record = parseBoundedJSON<nlohmann::json>(
            std::string_view(reinterpret_cast<const char*>(summary.resultJSON->data()), summary.resultJSON->size()));
        if (!record.is_object()) return;
        if (figures.readPath.empty() && record.contains("readPath")) {
            figures.readPath = record["readPath"].get<K3ReadPath>().text();
        }
        if (record.contains("statedFloorBytes"))
            figures.statedFloorBytes = record["statedFloorBytes"].get<std::uint64_t>();
        if (record.contains("workingReserveBytes")) {
            figures.workingReserveBytes = record["workingReserveBytes"].get<std::uint64_t>();
        }
    } catch (const std::exception&) {
        // A record that does not parse, or of another shape, says nothing more.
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

// The end-of-sequence, end-of-message and close controls end a reply, as the product tokenizer cuts
// it. The runner itself stops on framing only at the flagship vocabulary size, so a smaller
// vocabulary relies on this cut alone.
bool K3ChatDialogue::isReplyStop(std::int64_t id) const {
    const std::int64_t base = vocabulary_.baseTokenCount();
    if (id < base) return false;
    const std::int64_t slot = id - base;
    return slot == rawValue(K3SpecialToken::endOfSequence) || slot == rawValue(K3SpecialToken::endOfMessage) ||
           slot == rawValue(K3SpecialToken::close);
}

std::unique_ptr<ChatReplyText> K3ChatDialogue::replyText() const { return std::make_unique<K3ReplyText>(vocabulary_); }

}  // namespace corvane
