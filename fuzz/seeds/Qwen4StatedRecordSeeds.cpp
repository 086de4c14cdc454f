// Seeds of the stated Qwen4 records target: a conversation turn and a run record as the stated run
// writes them, and the same turn with a negative count and a fractional id.
#include "fuzz/seeds/SeedCorpus.hpp"
#include "qwen4/chat/Qwen4Conversation.hpp"
#include "qwen4/stated/Qwen4StatedRunRecord.hpp"

namespace corvane::fuzzseeds {

void writeQwen4StatedRecordSeeds(const SeedCorpus& corpus) {
    constexpr std::string_view target = "qwen4-stated-records";
    Qwen4Conversation::Turn turn;
    turn.index = 1;
    turn.startPosition = 12;
    turn.inputTokenIDs = {5, 6, 7};
    turn.carriedTokenIDs = {4};
    turn.passTokens = 2;
    turn.passes = {2, 2};
    turn.finishReason = "length";
    turn.generatedTokenIDs = {8, 9};
    turn.prefillSeconds = 0.25;
    turn.decodeSeconds = {0.5, 0.5};
    turn.prefillReads = Qwen4StatedRun::Reads{1, 2, 3, 4, 5, 6};
    turn.endPosition = 18;
    const nlohmann::json written = turn;
    corpus.add(target, "turn.json", written.dump(1));
    nlohmann::json negative = written;
    negative["endPosition"] = -1;
    corpus.add(target, "turn-negative.json", negative.dump());
    nlohmann::json fractional = written;
    fractional["generatedTokenIDs"] = {8, 9.5};
    corpus.add(target, "turn-fractional.json", fractional.dump());

    Qwen4StatedRun::Record record;
    record.layout = "mlx-lm";
    record.device = "cpu";
    record.promptTokenIDs = {1, 2, 3};
    record.generatedTokenIDs = {8, 9};
    record.turns = {turn};
    record.conversationPositions = 18;
    record.expertTilesRead = {{"decode", 4}, {"prefill", 2}};
    corpus.add(target, "record.json", Qwen4StatedRun::recordText(record));
}

}  // namespace corvane::fuzzseeds
