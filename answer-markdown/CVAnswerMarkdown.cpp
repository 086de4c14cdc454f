#include "answer-markdown/CVAnswerMarkdown.hpp"

#include "answer-markdown/MarkdownCharacters.hpp"
#include "platform/text/Utf8Repair.hpp"

namespace corvane {

namespace {

using Block = CVAnswerMarkdown::Block;
using Kind = CVAnswerMarkdown::Block::Kind;

struct BlockReader {
    std::vector<Block> blocks;
    std::vector<std::string_view> paragraph;
    bool inCode = false;
    std::optional<std::string> codeLanguage;
    std::vector<std::string_view> codeLines;

    static std::string joined(const std::vector<std::string_view>& lines) {
        std::string out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) out += '\n';
            out += lines[i];
        }
        return out;
    }

    void flushParagraph() {
        if (paragraph.empty()) return;
        blocks.push_back({Kind::paragraph(), joined(paragraph), 0});
        paragraph.clear();
    }

    void closeCode() {
        blocks.push_back({Kind::code(codeLanguage), joined(codeLines), 0});
        inCode = false;
        codeLanguage.reset();
        codeLines.clear();
    }

    void line(std::string_view line) {
        const auto trimmed = markdown::trimmedHorizontalSpace(line);
        const bool fence = trimmed.starts_with("```");
        if (inCode) {
            if (fence)
                closeCode();
            else
                codeLines.push_back(line);
            return;
        }
        if (fence) {
            flushParagraph();
            inCode = true;
            const auto language = markdown::trimmedHorizontalSpace(trimmed.substr(3));
            if (!language.empty()) codeLanguage = std::string(language);
            return;
        }
        if (trimmed.empty()) {
            flushParagraph();
            return;
        }
        std::optional<Block> block = CVAnswerMarkdown::listItem(line);
        if (!block) block = CVAnswerMarkdown::heading(trimmed);
        if (!block && (trimmed == ">" || trimmed.starts_with("> "))) {
            block = Block{Kind::quote(), std::string(markdown::trimmedHorizontalSpace(trimmed.substr(1))), 0};
        }
        if (block) {
            flushParagraph();
            blocks.push_back(std::move(*block));
        } else {
            paragraph.push_back(line);
        }
    }

    std::vector<Block> finish() {
        if (inCode) closeCode();
        flushParagraph();
        return std::move(blocks);
    }
};

}  // namespace

std::vector<Block> CVAnswerMarkdown::parse(std::string_view reply) {
    if (reply.empty()) return {};
    const std::string text = repairedUtf8(reply);
    BlockReader reader;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            reader.line(std::string_view(text).substr(start));
            break;
        }
        reader.line(std::string_view(text).substr(start, end - start));
        start = end + 1;
    }
    return reader.finish();
}

std::optional<Block> CVAnswerMarkdown::listItem(std::string_view line) {
    std::size_t leading = 0;
    while (leading < line.size() && (line[leading] == ' ' || line[leading] == '\t')) ++leading;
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

std::string CVAnswerMarkdown::render(std::string_view reply) {
    std::string out;
    bool first = true;
    for (const auto& block : parse(reply)) {
        if (!first) out += '\n';
        first = false;
        if (const auto* code = std::get_if<Kind::Code>(&block.kind.value)) {
            out += code->language ? *code->language + " code: " : std::string("code: ");
            out += block.text;
            continue;
        }
        const auto plain = markdown::plainText(inlineText(block.text));
        if (const auto* ordered = std::get_if<Kind::Ordered>(&block.kind.value)) {
            out += std::to_string(ordered->number) + ". ";
        } else if (std::holds_alternative<Kind::Bullet>(block.kind.value)) {
            out += "\u2022 ";
        }
        out += plain;
    }
    return out;
}

}  // namespace corvane
