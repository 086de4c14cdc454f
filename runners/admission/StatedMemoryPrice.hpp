// The price of a run at a stated scale as one list of named byte terms: their total, checked term
// by term so that an overflow is refused naming the term, the terms as text, and the refusal and
// the log line a family's stated memory plan gives. A family lists its terms once, in the order
// they are added and shown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct StatedMemoryTerm {
    // In the overflow refusal: "<family> <name> makes the stated memory requirement exceed UInt64.max".
    const char* name = "";
    // In the text: "<label> <bytes>".
    const char* label = "";
    std::uint64_t bytes = 0;
    // The text adds the exact count: "<label> <bytes> (<n> bytes)".
    bool exact = false;
};

struct StatedMemoryPrice {
    // "V4", "V4.1": the start of the overflow refusal and of the line.
    std::string family;
    std::int64_t promptTokens = 0;
    std::int64_t newTokens = 0;
    // Said after "at this scale" in the refusal and at the end of the line ("" or " in prefill
    // passes of T ids").
    std::string passes;
    std::vector<StatedMemoryTerm> terms;

    // The terms added in order; the first that takes the sum past 64 bits is handed to `refuse`
    // (which throws the family's error) in the sentence above.
    [[nodiscard]] std::uint64_t total(void (*refuse)(const std::string& text)) const;
    // "resident at admission X (N bytes), generation state Y, …".
    std::string text() const;
    // "the prompt of P tokens with a reply of N tokens needs X (R bytes) at this scale<passes>
    // (<text>) against the budget of B (b bytes)".
    std::string refusal(std::uint64_t requiredBytes, std::uint64_t budgetBytes) const;
    // "<family> stated memory plan: <text>; required X (R bytes) for P prompt tokens and N new
    // tokens<passes>".
    std::string line(std::uint64_t requiredBytes) const;
};

}  // namespace corvane
