// The inline part of the reply markdown: escapes, entities, code spans, emphasis (* and _),
// strikethrough (~ and ~~), inline links and autolinks. Line breaks and spaces are kept as written;
// block syntax inside the text stays literal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::markdown {

struct InlineStyle {
    bool emphasis = false;
    bool strong = false;
    bool code = false;
    bool strikethrough = false;
    bool operator==(const InlineStyle&) const = default;
};

// A maximal stretch of text with one style and one link address.
struct InlineRun {
    std::string text;
    InlineStyle style;
    std::optional<std::string> link;
    bool operator==(const InlineRun&) const = default;
};

// The runs of `text` as parsed (links still attached). Linear in the text's length for any input.
std::vector<InlineRun> parseInline(std::string_view text);

// Each linked run becomes plain text that shows its address: " (address)" is appended unless the
// run's text already holds it; styles are kept, the link attribute is dropped.
std::vector<InlineRun> flattenedLinks(std::vector<InlineRun> runs);

std::string plainText(const std::vector<InlineRun>& runs);

}  // namespace corvane::markdown
