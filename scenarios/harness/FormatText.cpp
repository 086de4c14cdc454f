/*
 * Formats in two vsnprintf passes, one to measure and one to write.
 */
#include "scenarios/harness/FormatText.hpp"

#include <cstdarg>
#include <cstdio>

namespace corvane {

std::string formatText(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // Measuring uses up its va_list, so it gets a copy and arguments stays fresh for writing.
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, arguments);
        text.resize(static_cast<std::size_t>(length));
    }
    va_end(arguments);
    return text;
}

}  // namespace corvane
