/*
 * Splits the path at slashes in one pass, keeping the surviving pieces on a stack of views into
 * the caller's text, then joins them.
 */
#include "platform/paths/PathNormaliser.hpp"

#include <vector>

namespace corvane {

std::string normalisePathLexically(std::string_view path) {
    const bool absolute = path.starts_with('/');
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // With "<=" a path ending in a slash, or an empty one, yields a last empty piece, which is
    // skipped.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view piece = path.substr(start, end - start);
        start = end + 1;
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            // A ".." already kept must not be popped, or "../.." would shrink to ".".
            if (!pieces.empty() && pieces.back() != "..") {
                pieces.pop_back();
            } else if (!absolute) {
                pieces.push_back(piece);
            }
            continue;
        }
        pieces.push_back(piece);
    }
    if (pieces.empty()) return absolute ? std::string("/") : std::string(".");
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out.push_back('/');
        out.append(pieces[i]);
    }
    return out;
}

}  // namespace corvane
