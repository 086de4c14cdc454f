/*
 * Walks the POSIX environ array to its null end and copies names and values into strings the map
 * owns.
 */
#include "runners/diagnostics/ProcessEnvironment.hpp"

#include <string_view>

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared

namespace corvane {

std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // Only the first "=" splits, so "A=b=c" gives the name "A" and the value "b=c".
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        // emplace does not overwrite: of two entries with the same name, the first stays.
        entries.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return entries;
}

}  // namespace corvane
