/*
 * Prices a run from one list of byte terms, which feeds both the checked sum and the printed
 * breakdown. refusal() and line() embed text() but take the required figure from their caller;
 * they do not call total() again.
 */
#include "runners/admission/StatedMemoryPrice.hpp"

#include <stdexcept>

#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {

namespace {

std::string bytesWithCount(std::uint64_t bytes) {
    return formatByteCount(bytes) + " (" + std::to_string(bytes) + " bytes)";
}

}  // namespace

std::uint64_t StatedMemoryPrice::total(void (*refuse)(const std::string& text)) const {
    std::uint64_t sum = 0;
    for (const StatedMemoryTerm& term : terms) {
        // With the sum at 2^64 - 10, a term of 9 still fits and a term of 10 gives no value. An
        // empty list totals 0.
        const auto next = checkedAdd(sum, term.bytes);
        if (!next) {
            refuse(family + " " + term.name + " makes the stated memory requirement exceed UInt64.max");
            // Stops a `refuse` that returns against its contract; otherwise the empty `next` would
            // be dereferenced below.
            throw std::logic_error("the stated memory refusal returned");
        }
        sum = *next;
    }
    return sum;
}

std::string StatedMemoryPrice::text() const {
    std::string text;
    for (const StatedMemoryTerm& term : terms) {
        // The separator goes before each term but the first, so none trails.
        if (!text.empty()) text += ", ";
        text += std::string(term.label) + " " + (term.exact ? bytesWithCount(term.bytes) : formatByteCount(term.bytes));
    }
    return text;
}

std::string StatedMemoryPrice::refusal(std::uint64_t requiredBytes, std::uint64_t budgetBytes) const {
    return "the prompt of " + std::to_string(promptTokens) + " tokens with a reply of " + std::to_string(newTokens) +
           " tokens needs " + bytesWithCount(requiredBytes) + " at this scale" + passes + " (" + text() +
           ") against the budget of " + bytesWithCount(budgetBytes);
}

std::string StatedMemoryPrice::line(std::uint64_t requiredBytes) const {
    return family + " stated memory plan: " + text() + "; required " + bytesWithCount(requiredBytes) + " for " +
           std::to_string(promptTokens) + " prompt tokens and " + std::to_string(newTokens) + " new tokens" + passes;
}

}  // namespace corvane
