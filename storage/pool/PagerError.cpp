/*
 * Turns an error case into the text that what() returns. The constructor calls describe once, and
 * the exception then carries both the text and the case. describe is static, so it words a case
 * without an exception being built.
 */
#include "storage/pool/PagerError.hpp"

#include "platform/text/NumberText.hpp"

#include <type_traits>

namespace corvane {

// The base class is initialised before value_, so describe reads the case while it is still whole;
// the move comes after.
PagerError::PagerError(Case value) : std::runtime_error(describe(value)), value_(std::move(value)) {}

std::string PagerError::describe(const Case& value) {
    return std::visit(
        [](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            // if constexpr drops the branches for other types. A plain if would not compile,
            // because the branches name fields that the other cases lack.
            if constexpr (std::is_same_v<T, IllegalTransition>) {
                return "slot " + std::to_string(c.slotIndex) + ": illegal transition " +
                       std::string(slotStateText(c.from)) + " -> " + c.to;
            } else if constexpr (std::is_same_v<T, RefcountUnderflow>) {
                return "slot " + std::to_string(c.slotIndex) + ": release with refcount already 0 (state " +
                       std::string(slotStateText(c.state)) + ")";
            } else if constexpr (std::is_same_v<T, Cancelled>) {
                return "pager cancelled: " + c.reason;
            } else if constexpr (std::is_same_v<T, TimedOut>) {
                return c.operation + " timed out after " + fixedText(c.seconds, 3) + " s";
            } else if constexpr (std::is_same_v<T, Configuration>) {
                return "pager configuration rejected: " + c.message;
            } else if constexpr (std::is_same_v<T, RegionTooLarge>) {
                return "region " + c.identity.text() + " is " + std::to_string(c.length) + " bytes, slot size is " +
                       std::to_string(c.slotBytes);
            } else if constexpr (std::is_same_v<T, InvalidRegion>) {
                return "region " + c.identity.text() + " at " + std::to_string(c.offset) + " +" +
                       std::to_string(c.length) + " is invalid for a " + std::to_string(c.sourceBytes) +
                       "-byte source: " + c.reason;
            } else if constexpr (std::is_same_v<T, RegionNotScheduled>) {
                return "region " + c.identity.text() + " was never scheduled for reading";
            } else if constexpr (std::is_same_v<T, ReadFailed>) {
                return "read of region " + c.identity.text() + " failed: " + c.underlying;
            } else {
                // Stops the build when a case joins the variant without a branch of its own,
                // instead of giving it the text below.
                static_assert(std::is_same_v<T, Interrupted>);
                return "slot wait interrupted";
            }
        },
        value);
}

}  // namespace corvane
