// A URL value: scheme, user info, host, port, percent-encoded path, query and fragment, parsed
// strictly from text (RFC 3986 characters only), with relative-reference resolution, path and
// query building, and the origin (scheme, host, port with defaults) used to compare where
// requests go.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// One query item: "name=value", or "name" alone when the value is absent. Texts are decoded.
struct URLQueryItem {
    std::string name;
    std::optional<std::string> value;
    bool operator==(const URLQueryItem&) const = default;
};

class URL {
public:
    // Absent when `text` is not a URL: a character outside RFC 3986's set, a bad percent
    // escape, a bad scheme, a port that is not a number up to 65535, or an empty text.
    // Relative references (no scheme) parse too; `isAbsolute` tells them apart.
    static std::optional<URL> parse(std::string_view text);

    // The scheme lowercased; empty for a relative reference.
    const std::string& scheme() const noexcept { return scheme_; }
    bool isAbsolute() const noexcept { return !scheme_.empty(); }
    // True when the text had an authority ("//" after the scheme), even an empty one.
    bool hasAuthority() const noexcept { return hasAuthority_; }
    const std::optional<std::string>& user() const noexcept { return user_; }
    const std::optional<std::string>& password() const noexcept { return password_; }
    // The host as written (IPv6 literals keep their brackets); empty when there is none.
    const std::string& host() const noexcept { return host_; }
    const std::optional<std::uint16_t>& port() const noexcept { return port_; }
    // The path as written, percent escapes kept.
    const std::string& path() const noexcept { return path_; }
    // The query without its "?", as written; absent when the text had no "?".
    const std::optional<std::string>& query() const noexcept { return query_; }
    const std::optional<std::string>& fragment() const noexcept { return fragment_; }

    // The port, else 443 for "https" and 80 for "http"; absent for other schemes.
    std::optional<std::uint16_t> portOrDefault() const noexcept;

    // The whole text.
    std::string text() const;
    // The text without user name and password: what may be sent to a server or shown.
    std::string textWithoutUserInfo() const;

    // This URL (the base) applied to `reference` as RFC 3986 section 5.2 resolves it. Absent
    // when the reference does not parse or this URL is not absolute.
    std::optional<URL> resolving(std::string_view reference) const;

    // The URL with `pieces` appended to its path, each piece percent-encoded (upper-case hex)
    // so that "/" inside a piece stays data; the query and fragment are kept.
    URL appendingPathPieces(const std::vector<std::string>& pieces) const;

    // The query split into items, each name and value percent-decoded ("+" stays "+"); empty
    // when there is no query.
    std::vector<URLQueryItem> queryItems() const;
    // The URL with its query replaced by `items`, percent-encoded; an empty list removes it.
    URL withQueryItems(const std::vector<URLQueryItem>& items) const;
    URL withoutFragment() const;

    bool operator==(const URL&) const = default;

private:
    std::string scheme_;
    bool hasAuthority_ = false;
    std::optional<std::string> user_;
    std::optional<std::string> password_;
    std::string host_;
    std::optional<std::uint16_t> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;

    std::string compose(bool withUserInfo) const;
};

std::ostream& operator<<(std::ostream& stream, const URL& url);

// Where a request goes, for same-origin decisions: the scheme ("http" or "https"), the host
// lowercased and non-empty, and the port with the scheme's default.
struct URLOrigin {
    std::string scheme;
    std::string host;
    std::int64_t port = 0;

    // Absent unless the URL is http or https with a non-empty host.
    static std::optional<URLOrigin> of(const URL& url);
    bool operator==(const URLOrigin&) const = default;
};

// Percent-encodes every byte outside RFC 3986's unreserved set, with upper-case hex.
std::string percentEncode(std::string_view text);
// Decodes "%XX" escapes; absent when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace corvane
