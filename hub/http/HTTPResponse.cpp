/*
 * Derives typed values from the raw header text of a response. Lookups go through value, which
 * relies on names being stored in lower case, and the derived methods then trim, strip or parse
 * what it returns. Text that cannot be read mostly becomes an absent result instead of an
 * exception; nextPage alone reports a malformed link separately. The parsing helpers are shared
 * with the download sink.
 */
#include "hub/http/HTTPResponse.hpp"

#include "platform/numbers/CheckedMath.hpp"

#include <algorithm>

namespace corvane {

std::string lowercasedASCII(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        // Only A to Z change, so the result does not depend on the locale and other bytes pass
        // through untouched.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

namespace {

// The result is a view into the given text, which must outlive it. Text made up wholly of trimmed
// characters gives an empty view.
std::string_view trimming(std::string_view text, std::string_view characters) {
    auto first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(characters);
    return text.substr(first, last - first + 1);
}

// Splits at every `separator`, dropping empty pieces.
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // The start moves one past each separator, and past the end after the last piece, which stops
    // the loop. "a,,b" gives "a" and "b".
    while (start <= text.size()) {
        auto end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

}  // namespace

std::string_view trimmingSpacesAndTabs(std::string_view text) { return trimming(text, " \t"); }
std::string_view trimmingWhitespace(std::string_view text) { return trimming(text, " \t\r\n\v\f"); }

std::optional<std::uint64_t> parseDecimalUInt64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::optional<std::uint64_t> value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Both steps are checked, so 18446744073709551615 is accepted and 18446744073709551616 is
        // absent. Leading zeros are allowed.
        value = checkedAdd(checkedMultiply(value, std::uint64_t{10}), static_cast<std::uint64_t>(c - '0'));
        if (!value) return std::nullopt;
    }
    return value;
}

std::string normalisedEntityTag(std::string_view text) {
    std::string_view tag = trimmingSpacesAndTabs(text);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    // The size test keeps a lone quote from being stripped as both ends of a pair.
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
    return std::string(tag);
}

HTTPResponse::HTTPResponse(std::int64_t statusCode, const HTTPHeaders& headers, std::optional<HTTPBody> body)
    : statusCode(statusCode), body(std::move(body)) {
    // The parameter hides the member of the same name, hence the explicit this.
    for (const auto& [name, value] : headers) this->headers[lowercasedASCII(name)] = value;
}

// Only the requested name is lower-cased here, so code that fills the public headers map directly
// must use lower-case keys.
std::optional<std::string> HTTPResponse::value(std::string_view name) const {
    auto found = headers.find(lowercasedASCII(name));
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

std::optional<HTTPContentRange> HTTPResponse::contentRange() const {
    auto header = value("content-range");
    if (!header) return std::nullopt;
    std::string_view text = trimmingSpacesAndTabs(*header);
    if (!text.starts_with("bytes ")) return std::nullopt;
    text.remove_prefix(6);
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view span = text.substr(0, slash);
    auto dash = span.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto first = parseDecimalUInt64(span.substr(0, dash));
    auto last = parseDecimalUInt64(span.substr(dash + 1));
    auto total = parseDecimalUInt64(text.substr(slash + 1));
    if (!first || !last || !total) return std::nullopt;
    return HTTPContentRange{*first, *last, *total};
}

std::optional<std::uint64_t> HTTPResponse::linkedSize() const {
    auto header = value("x-linked-size");
    if (!header) return std::nullopt;
    std::string_view text = *header;
    // An explicit plus sign is part of a decimal number's text; nothing else is.
    if (text.starts_with("+")) text.remove_prefix(1);
    return parseDecimalUInt64(text);
}

std::optional<std::string> HTTPResponse::repoCommit() const {
    auto header = value("x-repo-commit");
    if (!header) return std::nullopt;
    return normalisedEntityTag(*header);
}

// Lower-cased so that tags differing only in letter case compare equal; repoCommit keeps the case
// as sent.
std::optional<std::string> HTTPResponse::linkedETag() const {
    auto header = value("x-linked-etag");
    if (!header) return std::nullopt;
    return lowercasedASCII(normalisedEntityTag(*header));
}

// The first link marked as next decides the result, and later ones are not looked at. A bad target
// yields Malformed and not Absent, so a caller can tell a broken listing from its last page.
HTTPResponse::NextPage HTTPResponse::nextPage() const {
    auto header = value("link");
    if (!header) return {NextPage::Absent{}};
    for (std::string_view segment : splitDroppingEmpty(*header, ',')) {
        auto pieces = splitDroppingEmpty(segment, ';');
        if (pieces.size() < 2) continue;
        // Quotes are erased first, so rel="next" and rel=next both match. The first piece is the
        // target and is skipped.
        bool isNext = std::any_of(pieces.begin() + 1, pieces.end(), [](std::string_view piece) {
            std::string parameter(trimmingSpacesAndTabs(piece));
            std::erase(parameter, '"');
            return parameter == "rel=next";
        });
        if (!isNext) continue;
        std::string_view target = trimmingSpacesAndTabs(pieces[0]);
        if (target.size() < 2 || target.front() != '<' || target.back() != '>') {
            return {NextPage::Malformed{std::string(segment)}};
        }
        std::string_view inner = target.substr(1, target.size() - 2);
        auto url = URL::parse(inner);
        // A relative link or one without a host is refused, since nothing here resolves it against
        // the request URL.
        if (!url || !url->isAbsolute() || url->host().empty()) return {NextPage::Malformed{std::string(inner)}};
        return {NextPage::Url{*url}};
    }
    return {NextPage::Absent{}};
}

// Malformed and absent links both give nullopt; callers that must tell them apart use nextPage.
std::optional<URL> HTTPResponse::nextPageURL() const {
    auto page = nextPage();
    if (auto* url = std::get_if<NextPage::Url>(&page.value)) return url->url;
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& stream, const HTTPResponse::NextPage& page) {
    if (auto* url = std::get_if<HTTPResponse::NextPage::Url>(&page.value)) return stream << "url(" << url->url << ")";
    if (auto* malformed = std::get_if<HTTPResponse::NextPage::Malformed>(&page.value)) {
        return stream << "malformed(" << malformed->text << ")";
    }
    return stream << "absent";
}

std::ostream& operator<<(std::ostream& stream, const HTTPResponse& response) {
    stream << "HTTP " << response.statusCode << " [";
    bool first = true;
    // Printing the names alone keeps header values out of any output.
    for (const auto& entry : response.headers) {
        stream << (first ? "" : ", ") << entry.first;
        first = false;
    }
    stream << "]";
    if (response.body) stream << " body " << response.body->size() << " bytes";
    return stream;
}

}  // namespace corvane
