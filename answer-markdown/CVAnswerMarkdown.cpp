/*
 * Turns a reply into blocks, and blocks into plain text. Parsing repairs the bytes, cuts the text
 * at newlines and passes each line, with the growing block list, to a single MarkdownBlockReader,
 * which is finished after the last line. The list item and heading tests look at one line alone
 * and leave inline markup in the block's text. That markup is read only when a block is rendered,
 * and code blocks skip the step.
 */
#include "answer-markdown/CVAnswerMarkdown.hpp"

#include "answer-markdown/MarkdownBlockReader.hpp"
#include "answer-markdown/MarkdownCharacters.hpp"
#include "platform/text/Utf8Repair.hpp"

namespace corvane {

namespace {

using Block = CVAnswerMarkdown::Block;
using Kind = CVAnswerMarkdown::Block::Kind;

}  // namespace

std::vector<Block> CVAnswerMarkdown::parse(std::string_view reply) {
    if (reply.empty()) return {};
    const std::string text = repairedUtf8(reply);
    markdown::MarkdownBlockReader reader;
    std::vector<Block> blocks;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            // The piece after the last newline is passed on even when empty, so "a\n" gives the
            // reader "a" and then an empty line.
            reader.line(std::string_view(text).substr(start), blocks);
            break;
        }
        reader.line(std::string_view(text).substr(start, end - start), blocks);
        start = end + 1;
    }
    reader.finish(blocks);
    return blocks;
}

std::optional<Block> CVAnswerMarkdown::listItem(std::string_view line) {
    std::size_t leading = 0;
    while (leading < line.size() && (line[leading] == ' ' || line[leading] == '\t')) ++leading;
    // Two leading characters make one level, a tab counting as one character, and the level stops
    // at 3: 5 spaces give 2, 9 give 3.
    const int indent = static_cast<int>(std::min<std::size_t>(leading / 2, 3));
    const auto rest = line.substr(leading);
    if (rest.empty()) return std::nullopt;
    if (rest[0] == '-' || rest[0] == '*' || rest[0] == '+') {
        if (rest.size() < 2 || rest[1] != ' ') return std::nullopt;
        return Block{Kind::bullet(), std::string(markdown::trimmedHorizontalSpace(rest.substr(1))), indent};
    }
    std::size_t runEnd = 0;
    std::size_t characters = 0;
    bool asciiOnly = true;
    while (runEnd < rest.size()) {
        const auto point = markdown::codePointAt(rest, runEnd);
        if (!markdown::isNumeral(point.value)) break;
        if (point.value < U'0' || point.value > U'9') asciiOnly = false;
        runEnd += point.length;
        ++characters;
    }
    // Three digits at most keep number at 999 or below, so "2024. x" is no item. The scan takes in
    // other numerals too, so a run that mixes them with ASCII digits is rejected whole. Past this
    // check each of the runEnd bytes is one ASCII digit.
    if (characters == 0 || characters > 3 || !asciiOnly) return std::nullopt;
    int number = 0;
    for (std::size_t i = 0; i < runEnd; ++i) number = number * 10 + (rest[i] - '0');
    if (runEnd >= rest.size() || (rest[runEnd] != '.' && rest[runEnd] != ')')) return std::nullopt;
    if (runEnd + 1 >= rest.size() || rest[runEnd + 1] != ' ') return std::nullopt;
    return Block{Kind::ordered(number), std::string(markdown::trimmedHorizontalSpace(rest.substr(runEnd + 1))), indent};
}

std::optional<Block> CVAnswerMarkdown::heading(std::string_view trimmedLine) {
    std::size_t hashes = 0;
    while (hashes < trimmedLine.size() && trimmedLine[hashes] == '#') ++hashes;
    if (hashes < 1 || hashes > 6) return std::nullopt;
    const auto rest = trimmedLine.substr(hashes);
    if (rest.empty() || rest[0] != ' ') return std::nullopt;
    return Block{Kind::heading(static_cast<int>(hashes)), std::string(markdown::trimmedHorizontalSpace(rest)), 0};
}

std::vector<markdown::InlineRun> CVAnswerMarkdown::inlineText(std::string_view blockText) {
    return markdown::flattenedLinks(markdown::parseInline(repairedUtf8(blockText)));
}

std::string CVAnswerMarkdown::renderedBlock(const Block& block) {
    if (const auto* code = std::get_if<Kind::Code>(&block.kind.value)) {
        return (code->language ? *code->language + " code: " : std::string("code: ")) + block.text;
    }
    std::string out;
    if (const auto* ordered = std::get_if<Kind::Ordered>(&block.kind.value)) {
        out += std::to_string(ordered->number) + ". ";
    } else if (std::holds_alternative<Kind::Bullet>(block.kind.value)) {
        out += "\u2022 ";
    }
    out += markdown::plainText(inlineText(block.text));
    return out;
}

std::string CVAnswerMarkdown::render(std::string_view reply) {
    std::string out;
    // A flag, not a test for an empty out: a first block that renders to nothing must still be
    // followed by its newline.
    bool first = true;
    for (const auto& block : parse(reply)) {
        if (!first) out += '\n';
        first = false;
        out += renderedBlock(block);
    }
    return out;
}

}  // namespace corvane
