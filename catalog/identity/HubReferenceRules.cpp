/*
 * Both checks are plain ASCII byte tests that neither allocate nor consult a locale, and the
 * repository check splits the text at its first slash and puts each half through the same piece
 * test.
 */
#include "catalog/identity/HubReferenceRules.hpp"

namespace corvane {

namespace {

bool isRepoIDByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool isValidPiece(std::string_view piece) {
    // Dot names are refused because a URL path reads them as relative steps; "a..b" still passes.
    if (piece.empty() || piece == "." || piece == "..") return false;
    for (char c : piece) {
        if (!isRepoIDByte(c)) return false;
    }
    return true;
}

}  // namespace

bool isFortyHexCommit(std::string_view text) {
    if (text.size() != 40) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool isValidHubRepoID(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view owner = text.substr(0, slash);
    const std::string_view name = text.substr(slash + 1);
    if (name.find('/') != std::string_view::npos) return false;
    return isValidPiece(owner) && isValidPiece(name);
}

}  // namespace corvane
