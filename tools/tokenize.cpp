// Encodes text into ids, or decodes ids into text, with a tokenizer file given on the command
// line, for checking a real file by hand. Ids are JSON arrays; refusals go to standard error with
// the tokenizer's own message.
//
//   tokenize --deepseek <tokenizer.json> encode <text>     -> {"count": n, "ids": [...]}
//   tokenize --k3 <tiktoken.model> encode <text>
//   tokenize --qwen4 <tiktoken.model> encode <text>        (special texts in the text stay text)
//   tokenize --deepseek|--k3|--qwen4 <file> decode '<ids as a JSON array>'   -> {"text": "..."}
//   Text "-" is read from standard input.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/BoundedJSONParse.hpp"
#include "platform/json/JSONText.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"
#include "tokenizers/k3/TikTokenVocabulary.hpp"
#include "tokenizers/qwen4/Qwen4Tokenizer.hpp"
#include "tools/support/HelpOption.hpp"

namespace {

using namespace corvane;

constexpr const char* usageText =
    "usage: tokenize --deepseek <tokenizer.json> | --k3 <tiktoken.model> | --qwen4 <tiktoken.model>  encode <text|->\n "
    "      tokenize --deepseek <tokenizer.json> | --k3 <tiktoken.model> | --qwen4 <tiktoken.model>  decode '<[ids]>'\n";

int usage() {
    std::cerr << usageText;
    return 64;
}

std::vector<std::int64_t> idsFromJson(const std::string& text) {
    const nlohmann::json parsed = parseBoundedJSON<nlohmann::json>(text);
    if (!parsed.is_array()) throw std::runtime_error("ids must be a JSON array of integers");
    std::vector<std::int64_t> ids;
    for (const auto& value : parsed) {
        if (!value.is_number_integer() ||
            (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
            throw std::runtime_error("ids must be a JSON array of signed 64-bit integers");
        }
        ids.push_back(value.get<std::int64_t>());
    }
    return ids;
}

int run(int argc, char** argv) {
    if (argc != 5) return usage();
    const std::string_view family = argv[1];
    const std::string path = argv[2];
    const std::string_view action = argv[3];
    std::string argument = argv[4];
    if ((family != "--deepseek" && family != "--k3" && family != "--qwen4") ||
        (action != "encode" && action != "decode"))
        return usage();
    if (argument == "-") argument.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());

    nlohmann::ordered_json out;
    if (family == "--deepseek") {
        const DeepSeekV4Vocabulary vocabulary = DeepSeekV4Vocabulary::fromFile(path);
        if (action == "encode") {
            const auto ids = vocabulary.encode(argument);
            out = {{"count", ids.size()}, {"ids", ids}};
        } else {
            out = {{"text", vocabulary.decode(idsFromJson(argument))}};
        }
        out["vocabulary_size"] = vocabulary.vocabularySize();
    } else if (family == "--qwen4") {
        const Qwen4Tokenizer tokenizer = Qwen4Tokenizer::fromFile(path);
        if (action == "encode") {
            const auto ids = tokenizer.encode(argument, false);
            out = {{"count", ids.size()}, {"ids", ids}};
        } else {
            out = {{"text", tokenizer.decode(idsFromJson(argument))}};
        }
        out["vocabulary_size"] = Qwen4Tokenizer::vocabularySize;
    } else {
        const TikTokenVocabulary vocabulary = TikTokenVocabulary::fromFile(path);
        if (action == "encode") {
            const auto ids = vocabulary.encodeOrdinary(argument);
            out = {{"count", ids.size()}, {"ids", ids}};
        } else {
            out = {{"text", vocabulary.decode(idsFromJson(argument))}};
        }
        out["base_token_count"] = vocabulary.baseTokenCount();
        out["splitter_available"] = vocabulary.isSplitterAvailable();
    }
    std::puts(jsonText(out, JSONTextStyle{true, false}).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << usageText;
        return 0;
    }
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tokenize: %s\n", e.what());
        return 1;
    }
}
