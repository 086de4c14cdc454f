// The vocabulary of a DeepSeek artifact's published tokenizer file, shared by the V4 and V4.1
// product tokenizers: read and checked against index.json, sized and controlled as the model's
// configuration says, with the root revalidated at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "run-control/runtimes/StoredReplyEncoding.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

// What the model's configuration says the vocabulary must be, and the family's refusals.
struct DeepSeekVocabularyExpectation {
    std::int64_t vocabularySize = 0;
    std::int64_t bosTokenID = 0;
    std::int64_t eosTokenID = 0;
    std::string_view beginningOfSentence;
    std::string_view endOfSentence;
    // Every chat control; their ids end decoding.
    std::vector<std::string_view> controls;
    std::string sizeMismatch;
    std::string controlMismatch;
};

struct DeepSeekPublishedVocabulary {
    DeepSeekV4Vocabulary vocabulary;
    std::set<std::int64_t> terminalTokenIDs;
};

// The published file read within `readLimit` (size and digest against index.json), its license
// proven unchanged, the size and bos/eos checks (RunError artifactNotReady with the expectation's
// sentences), then the root revalidated. The authority's and the vocabulary's errors pass through.
DeepSeekPublishedVocabulary readDeepSeekPublishedVocabulary(const ArtifactRuntimeAuthority& authority,
                                                            const ArtifactTokenizerIdentity& published,
                                                            std::uint64_t readLimit,
                                                            const DeepSeekVocabularyExpectation& expected);

// How a stored reply re-enters a DeepSeek prompt: ordinary ids are the base ids that are not
// declared controls, and the markers are the controls' contents.
StoredReplyVocabulary deepSeekStoredReplyVocabulary(
    const DeepSeekV4Vocabulary& vocabulary, std::set<std::int64_t> terminalTokenIDs,
    std::function<std::string(const std::vector<std::int64_t>&)> decode);

// A DeepSeek conversation as ids. The template sees every reply as empty, so a reply renders as its
// end-of-sentence alone and the reply's own ids (storedReplyTokenIDs) go right before it; user
// text passes the vocabulary's refusal of control text.
template <typename Template, typename Prompt, typename Control>
std::vector<std::int64_t> encodeDeepSeekTurns(const std::vector<PromptTurn>& turns,
                                              const DeepSeekV4Vocabulary& vocabulary,
                                              const StoredReplyVocabulary& replyVocabulary) {
    Prompt prompt;
    prompt.addAssistantGenerationPrefix = true;
    std::vector<std::vector<std::int64_t>> replies;
    for (const PromptTurn& turn : turns) {
        if (turn.role == Message::Role::user) {
            prompt.messages.push_back({DeepSeekV4ChatRole::user, turn.text});
        } else {
            prompt.messages.push_back({DeepSeekV4ChatRole::assistant, std::string()});
            replies.push_back(storedReplyTokenIDs(turn, replyVocabulary));
        }
    }
    std::vector<std::int64_t> ids;
    std::size_t reply = 0;
    for (const auto& segment : Template::segments(prompt)) {
        if (const auto* text = std::get_if<std::string>(&segment)) {
            const std::vector<std::int64_t> encoded = vocabulary.encode(*text);
            ids.insert(ids.end(), encoded.begin(), encoded.end());
            continue;
        }
        const Control control = std::get<Control>(segment);
        if (control == Control::endOfSentence && reply < replies.size()) {
            ids.insert(ids.end(), replies[reply].begin(), replies[reply].end());
            ++reply;
        }
        ids.push_back(vocabulary.structuralTokenID(tokenString(control)));
    }
    return ids;
}

}  // namespace corvane
