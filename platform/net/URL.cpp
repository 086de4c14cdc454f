/*
 * Splits URL text into components, puts it back together, resolves references against a base and
 * edits paths and queries. Components are stored as they were written, still percent-encoded,
 * apart from the lower-cased scheme and the numeric port; decoding happens only when query items
 * are read. The editing methods return changed copies, and compose turns the stored parts back
 * into text. URLOrigin reduces an http or https URL to scheme, host and effective port.
 */
#include "platform/net/URL.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace corvane {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Characters RFC 3986 allows anywhere in a URI (unreserved, reserved and "%").
bool isURICharacter(char c) {
    if (isUnreserved(c)) return true;
    // Spaces, control bytes, double quotes, backslashes and non-ASCII bytes are in neither set, so
    // they have to arrive percent-encoded.
    static constexpr std::string_view other = ":/?#[]@!$&'()*+,;=%";
    return other.find(c) != std::string_view::npos;
}

std::string lowercased(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// The caller must have checked isHex; any other character gives a meaningless number.
int urlHexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view input) {
    // Segments move from the front of in to the end of output, and ".." takes the last one off
    // again. For "/a/b/../c", output grows to "/a/b", shrinks to "/a" and ends as "/a/c".
    std::string output;
    std::string in(input);
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.erase(0, 3);
        } else if (in.starts_with("./")) {
            in.erase(0, 2);
        } else if (in.starts_with("/./")) {
            // Drops "/." and keeps the second slash, which starts the next segment.
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in == "/.." ? "/" : in.substr(3);
            auto last = output.rfind('/');
            // With no slash left the output is emptied, so ".." cannot climb above the root:
            // "/../a" gives "/a".
            output.erase(last == std::string::npos ? 0 : last);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            // A leading slash belongs to the segment, so the search starts behind it. Starting at
            // 0 would find that same slash, move nothing and loop forever.
            auto next = in.find('/', in[0] == '/' ? 1 : 0);
            output += in.substr(0, next);
            in.erase(0, next == std::string::npos ? in.size() : next);
        }
    }
    return output;
}

// Replaces everything after the base's last slash: "/a/b" with "c" gives "/a/c". A host with an
// empty path gets the slash it lacks.
std::string mergePaths(const URL& base, const std::string& referencePath) {
    if (base.hasAuthority() && base.path().empty()) return "/" + referencePath;
    auto last = base.path().rfind('/');
    if (last == std::string::npos) return referencePath;
    return base.path().substr(0, last + 1) + referencePath;
}

}  // namespace

// Works byte by byte and keeps only unreserved characters, so "/" and "&" are encoded as well:
// "a/b c" becomes "a%2Fb%20c".
std::string percentEncode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (isUnreserved(c)) {
            result += c;
        } else {
            // Unsigned first: a negative char shifted right would index before the digits.
            auto byte = static_cast<unsigned char>(c);
            result += '%';
            result += digits[byte >> 4];
            result += digits[byte & 0xF];
        }
    }
    return result;
}

// One malformed escape refuses the whole text. "+" stays a plus, and the result may hold any byte,
// including zero.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
        // "%41" gives 4 * 16 + 1 = 65, the letter A.
        result += static_cast<char>(urlHexValue(text[i + 1]) * 16 + urlHexValue(text[i + 2]));
        i += 2;
    }
    return result;
}

std::optional<URL> URL::parse(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // After this loop every "%" is known to have two hex digits behind it, so the splitting below
    // need not look at escapes.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!isURICharacter(text[i])) return std::nullopt;
        if (text[i] == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) {
            return std::nullopt;
        }
    }

    URL url;
    std::string_view rest = text;

    // Scheme: a letter, then letters, digits, "+", "-", "."; only before the first of "/?#".
    auto colon = rest.find(':');
    auto firstDelimiter = rest.find_first_of("/?#");
    // With no delimiter firstDelimiter is npos, the largest value, so the comparison still holds.
    // "a/b:c" has no scheme, while "localhost:8080" is read as scheme "localhost" with path
    // "8080".
    if (colon != std::string_view::npos && colon > 0 && colon < firstDelimiter) {
        std::string_view scheme = rest.substr(0, colon);
        bool valid = isAlpha(scheme[0]) && std::all_of(scheme.begin(), scheme.end(), [](char c) {
                         return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
                     });
        if (!valid) return std::nullopt;
        url.scheme_ = lowercased(scheme);
        rest.remove_prefix(colon + 1);
    }

    // The fragment must go first because it may contain "?": cutting "/p#a?b" at the question mark
    // first would invent a query "b".
    auto fragmentStart = rest.find('#');
    if (fragmentStart != std::string_view::npos) {
        url.fragment_ = std::string(rest.substr(fragmentStart + 1));
        rest = rest.substr(0, fragmentStart);
    }
    auto queryStart = rest.find('?');
    if (queryStart != std::string_view::npos) {
        // "/p?" stores an empty query, which differs from none: compose writes the "?" back.
        url.query_ = std::string(rest.substr(queryStart + 1));
        rest = rest.substr(0, queryStart);
    }
    // "#" and "?" may appear again in a fragment, "?" in a query; "#" never in a query.
    if (url.query_ && url.query_->find('#') != std::string::npos) return std::nullopt;

    if (rest.starts_with("//")) {
        url.hasAuthority_ = true;
        rest.remove_prefix(2);
        // Query and fragment are already gone, so only a slash can end the authority. The slash
        // stays in rest as the start of the path.
        auto authorityEnd = rest.find('/');
        std::string_view authority = rest.substr(0, authorityEnd);
        rest = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);

        auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
            std::string_view userInfo = authority.substr(0, at);
            authority.remove_prefix(at + 1);
            // The split is at the last "@", and an earlier one is refused: "a@b@h" does not parse.
            if (userInfo.find('@') != std::string_view::npos) return std::nullopt;
            // The first colon separates, so "u:p:q" has the password "p:q". "u:" has an empty
            // password and "u" has none.
            auto separator = userInfo.find(':');
            url.user_ = std::string(userInfo.substr(0, separator));
            if (separator != std::string_view::npos) url.password_ = std::string(userInfo.substr(separator + 1));
        }

        std::string_view portText;
        bool hasPort = false;
        // A bracketed address contains colons itself, so the port is looked for only behind "]".
        // "[::1]:8080" gives host "[::1]", brackets kept, and port 8080.
        if (authority.starts_with("[")) {
            auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            url.host_ = std::string(authority.substr(0, close + 1));
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                hasPort = true;
                portText = after.substr(1);
            }
        } else {
            auto portColon = authority.find(':');
            url.host_ = std::string(authority.substr(0, portColon));
            if (portColon != std::string_view::npos) {
                hasPort = true;
                portText = authority.substr(portColon + 1);
            }
        }
        static constexpr std::string_view hostForbidden = "[]@:";
        if (!url.host_.starts_with("[") && url.host_.find_first_of(hostForbidden) != std::string::npos) {
            return std::nullopt;
        }
        // A colon with nothing behind it is accepted as no port, so compose drops it.
        if (hasPort && !portText.empty()) {
            // Five digits reach 99999 at most, which fits the unsigned value, so from_chars cannot
            // fail and its result is not checked.
            if (!std::all_of(portText.begin(), portText.end(), isDigit) || portText.size() > 5) return std::nullopt;
            unsigned value = 0;
            std::from_chars(portText.data(), portText.data() + portText.size(), value);
            if (value > 65535) return std::nullopt;
            url.port_ = static_cast<std::uint16_t>(value);
        }
    }
    url.path_ = std::string(rest);
    // The character check lets brackets through for the sake of the host; in a path they are
    // refused.
    if (url.path_.find_first_of("[]") != std::string::npos) return std::nullopt;
    return url;
}

std::optional<std::uint16_t> URL::portOrDefault() const noexcept {
    if (port_) return port_;
    // An exact comparison is enough, since parse lower-cased the scheme.
    if (scheme_ == "https") return std::uint16_t{443};
    if (scheme_ == "http") return std::uint16_t{80};
    return std::nullopt;
}

std::string URL::compose(bool withUserInfo) const {
    std::string result;
    if (!scheme_.empty()) result += scheme_ + ":";
    if (hasAuthority_) {
        result += "//";
        if (withUserInfo && user_) {
            result += *user_;
            if (password_) result += ":" + *password_;
            result += "@";
        }
        result += host_;
        if (port_) result += ":" + std::to_string(*port_);
    }
    result += path_;
    if (query_) result += "?" + *query_;
    if (fragment_) result += "#" + *fragment_;
    return result;
}

std::string URL::text() const { return compose(true); }
std::string URL::textWithoutUserInfo() const { return compose(false); }

std::optional<URL> URL::resolving(std::string_view referenceText) const {
    if (!isAbsolute()) return std::nullopt;
    // The empty reference is this URL without its fragment.
    auto parsed = referenceText.empty() ? std::optional<URL>(URL{}) : URL::parse(referenceText);
    if (!parsed) return std::nullopt;
    const URL& reference = *parsed;
    URL target;
    if (reference.isAbsolute()) {
        target = reference;
        target.path_ = removeDotSegments(reference.path_);
        return target;
    }
    target.scheme_ = scheme_;
    if (reference.hasAuthority_) {
        target.hasAuthority_ = true;
        target.user_ = reference.user_;
        target.password_ = reference.password_;
        target.host_ = reference.host_;
        target.port_ = reference.port_;
        target.path_ = removeDotSegments(reference.path_);
        target.query_ = reference.query_;
    } else {
        target.hasAuthority_ = hasAuthority_;
        target.user_ = user_;
        target.password_ = password_;
        target.host_ = host_;
        target.port_ = port_;
        if (reference.path_.empty()) {
            target.path_ = path_;
            // Tests presence, not content: the reference "?" replaces the base query with an empty
            // one.
            target.query_ = reference.query_ ? reference.query_ : query_;
        } else {
            target.path_ = reference.path_.starts_with("/") ? removeDotSegments(reference.path_)
                                                            : removeDotSegments(mergePaths(*this, reference.path_));
            target.query_ = reference.query_;
        }
    }
    // The base's fragment is never inherited, even when the reference has none.
    target.fragment_ = reference.fragment_;
    return target;
}

URL URL::appendingPathPieces(const std::vector<std::string>& pieces) const {
    URL result = *this;
    for (const auto& piece : pieces) {
        // Avoids a doubled slash when the path already ends in one.
        if (!result.path_.ends_with("/")) result.path_ += "/";
        result.path_ += percentEncode(piece);
    }
    return result;
}

// Splits before decoding, so an encoded "&" or "=" stays inside its item. "a=1&b&c=" gives a with
// "1", b with no value and c with an empty one; "a&&b" has a nameless item in the middle.
std::vector<URLQueryItem> URL::queryItems() const {
    std::vector<URLQueryItem> items;
    if (!query_ || query_->empty()) return items;
    std::string_view rest = *query_;
    while (true) {
        auto end = rest.find('&');
        std::string_view item = rest.substr(0, end);
        // Only the first "=" separates, so "a=b=c" has the value "b=c". A part that does not
        // decode is kept as written.
        auto equals = item.find('=');
        URLQueryItem decoded;
        decoded.name = percentDecode(item.substr(0, equals)).value_or(std::string(item.substr(0, equals)));
        if (equals != std::string_view::npos) {
            std::string_view value = item.substr(equals + 1);
            decoded.value = percentDecode(value).value_or(std::string(value));
        }
        items.push_back(std::move(decoded));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return items;
}

URL URL::withQueryItems(const std::vector<URLQueryItem>& items) const {
    URL result = *this;
    if (items.empty()) {
        // Removes the query itself, so no bare "?" is left behind.
        result.query_.reset();
        return result;
    }
    std::string query;
    for (const auto& item : items) {
        if (!query.empty()) query += "&";
        query += percentEncode(item.name);
        // An absent value writes no "=", an empty one does, which keeps the distinction queryItems
        // makes.
        if (item.value) query += "=" + percentEncode(*item.value);
    }
    result.query_ = std::move(query);
    return result;
}

URL URL::withoutFragment() const {
    URL result = *this;
    result.fragment_.reset();
    return result;
}

// Leaves out user and password, so streamed URLs do not show credentials; text() includes them.
std::ostream& operator<<(std::ostream& stream, const URL& url) { return stream << url.textWithoutUserInfo(); }

std::optional<URLOrigin> URLOrigin::of(const URL& url) {
    if (url.scheme() != "http" && url.scheme() != "https") return std::nullopt;
    if (url.host().empty()) return std::nullopt;
    auto port = url.portOrDefault();
    if (!port) return std::nullopt;
    return URLOrigin{url.scheme(), lowercased(url.host()), *port};
}

}  // namespace corvane
