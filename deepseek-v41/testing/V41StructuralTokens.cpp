/*
 * Rewrites a tokenizer's JSON in three dependent steps: filter the vocabulary by id, put the
 * controls into the freed ids, then keep the merges that the finished vocabulary can still
 * resolve. Other parts of the document pass through untouched.
 */
#include "deepseek-v41/testing/V41StructuralTokens.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/BoundedJSONParse.hpp"

namespace corvane::v41testing {

std::string withStructuralTokens(const std::string& tokenizerText, std::int64_t size,
                                 const StructuralTokenShape& shape) {
    nlohmann::json tokenizer = parseBoundedJSON<nlohmann::json>(tokenizerText);
    std::vector<std::string> controls{"<｜begin▁of▁sentence｜>",
                                      "<｜end▁of▁sentence｜>",
                                      "<｜System｜>",
                                      "<｜User｜>",
                                      "<｜Assistant｜>",
                                      "</think>"};
    if (shape.swapsBosAndEos) std::swap(controls[0], controls[1]);
    if (shape.lacksThinkingEnd) controls[5] = "<｜placeholder｜>";
    nlohmann::json vocab = nlohmann::json::object();
    for (const auto& [text, id] : tokenizer["model"]["vocab"].items()) {
        const auto number = id.get<std::int64_t>();
        // With a size of 100, ids 0 and 7 to 99 stay, while 1 to 6 and 100 upwards go.
        if (number < size && (number < 1 || number > 6)) vocab[text] = number;
    }
    nlohmann::json added = nlohmann::json::array();
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const auto id = static_cast<std::int64_t>(i) + 1;
        // Position 0 gets id 1. A control text that was kept under another id is overwritten here,
        // so it ends with one id.
        vocab[controls[i]] = id;
        added.push_back({{"id", id},
                         {"content", controls[i]},
                         {"single_word", false},
                         {"lstrip", false},
                         {"rstrip", false},
                         {"normalized", false},
                         {"special", true}});
    }
    nlohmann::json merges = nlohmann::json::array();
    for (const auto& merge : tokenizer["model"]["merges"]) {
        const std::string rule = merge.get<std::string>();
        const std::size_t space = rule.find(' ');
        if (space == std::string::npos) continue;
        const std::string left = rule.substr(0, space);
        const std::string right = rule.substr(space + 1);
        // The rule "a b" survives only if "a", "b" and "ab" all have ids.
        if (vocab.contains(left) && vocab.contains(right) && vocab.contains(left + right)) merges.push_back(rule);
    }
    tokenizer["model"]["vocab"] = vocab;
    tokenizer["model"]["merges"] = merges;
    tokenizer["added_tokens"] = added;
    // Non-ASCII text is written as UTF-8 rather than escaped, and invalid bytes are replaced
    // instead of throwing. Object keys are sorted, which keeps repeated rewrites identical.
    return tokenizer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace corvane::v41testing
