/*
 * Builds hub URLs as text: the base is split into prefix, path and query, the pieces of its path
 * and of the components go into one segment list, and the list is joined behind the prefix with
 * each segment encoded. The overloads over URL values run the text builders and parse what they
 * return.
 */
#include "catalog/identity/HubURL.hpp"

#include <stdexcept>

namespace corvane {

namespace {

// The path and query are views into the text given to split(), so the parts must not outlive it;
// the prefix is a copy.
struct URLParts {
    std::string prefix;  // scheme and authority: "https://host:port"
    std::string_view path;
    std::string_view query;  // without "?"
    bool hasQuery = false;
};

URLParts split(std::string_view url) {
    URLParts parts;
    const auto fragment = url.find('#');
    // The fragment goes first, so that a "/" or "?" inside it is not taken for the path or the
    // query.
    if (fragment != std::string_view::npos) url = url.substr(0, fragment);
    std::size_t authorityEnd = 0;
    const auto scheme = url.find("://");
    if (scheme != std::string_view::npos) {
        authorityEnd = url.find_first_of("/?", scheme + 3);
        if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
    }
    parts.prefix = std::string(url.substr(0, authorityEnd));
    std::string_view rest = url.substr(authorityEnd);
    const auto question = rest.find('?');
    if (question != std::string_view::npos) {
        parts.query = rest.substr(question + 1);
        // Kept apart from the query text, so that a base ending in a bare "?" keeps it.
        parts.hasQuery = true;
        rest = rest.substr(0, question);
    }
    parts.path = rest;
    return parts;
}

void appendPieces(std::vector<std::string>& into, std::string_view text) {
    std::size_t start = 0;
    // Runs once more when the start equals the size, as after a trailing slash; that piece is
    // empty and dropped. "/a//b/" yields "a" and "b".
    while (start <= text.size()) {
        auto end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) into.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// "%" is not in the set, so segments are taken as raw text: "a b" becomes "a%20b", while "a%20b"
// becomes "a%2520b".
bool isPathAllowed(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':  // unreserved
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':  // sub-delimiters
        case ':':
        case '@':
            return true;
        default:
            return false;
    }
}

std::string joined(const URLParts& parts, const std::vector<std::string>& segments, std::string_view query,
                   bool hasQuery) {
    std::string url = parts.prefix;
    if (segments.empty()) url += '/';
    for (const auto& segment : segments) {
        url += '/';
        url += percentEncodedPathSegment(segment);
    }
    if (hasQuery) {
        url += '?';
        url += query;
    }
    return url;
}

std::vector<std::string> segmentsBelow(std::string_view basePath, const std::vector<std::string>& components) {
    std::vector<std::string> segments;
    appendPieces(segments, basePath);
    for (const auto& component : components) appendPieces(segments, component);
    return segments;
}

}  // namespace

std::string percentEncodedPathSegment(std::string_view segment) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (char raw : segment) {
        // A plain char may be negative for bytes from 0x80 up, which would make the shift below
        // index outside the digits. As unsigned, 0xC3 gives 12 and 3, hence "%C3".
        const auto c = static_cast<unsigned char>(raw);
        if (isPathAllowed(c)) {
            out += raw;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    return out;
}

std::string appendingHubPath(std::string_view baseURL, const std::vector<std::string>& components) {
    const URLParts parts = split(baseURL);
    return joined(parts, segmentsBelow(parts.path, components), parts.query, parts.hasQuery);
}

std::string treeURL(const HuggingFaceRepoRef& repo, std::string_view baseURL) {
    const URLParts parts = split(baseURL);
    // The repository id is passed whole, but its slash makes it two segments, "owner" and "name".
    const auto segments = segmentsBelow(parts.path, {"api", "models", repo.repoID, "tree", repo.revision});
    return joined(parts, segments, "recursive=1&expand=1", true);
}

std::string resolveURL(const HuggingFaceRepoRef& repo, std::string_view path, std::string_view baseURL) {
    const URLParts parts = split(baseURL);
    const auto segments = segmentsBelow(parts.path, {repo.repoID, "resolve", repo.revision, std::string(path)});
    // Unlike appendingHubPath, this drops the base's query.
    return joined(parts, segments, {}, false);
}

namespace {

// Every piece the builders above add is within RFC 3986's characters, so the text parses.
URL parsedBuilt(const std::string& text) {
    auto url = URL::parse(text);
    if (!url) throw std::logic_error("hub URL builder produced an unparsable URL: " + text);
    return *url;
}

}  // namespace

URL appendingHubPath(const URL& baseURL, const std::vector<std::string>& components) {
    return parsedBuilt(appendingHubPath(baseURL.text(), components));
}

URL treeURL(const HuggingFaceRepoRef& repo, const URL& baseURL) { return parsedBuilt(treeURL(repo, baseURL.text())); }

URL resolveURL(const HuggingFaceRepoRef& repo, std::string_view path, const URL& baseURL) {
    return parsedBuilt(resolveURL(repo, path, baseURL.text()));
}

}  // namespace corvane
