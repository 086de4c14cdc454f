/*
 * Rejects the empty and dot names, then any name holding a forbidden byte.
 */
#include "platform/paths/SafePathComponent.hpp"

namespace corvane {

bool isSafePathComponent(std::string_view text) {
    if (text.empty() || text == "." || text == "..") {
        return false;
    }
    // The explicit length keeps the NUL in the set; without it the literal would end before it.
    return text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace corvane
