/*
 * Builds a page's key by sorting its query items and writing them as JSON after the origin and
 * path.
 */
#include "hub/http/PaginationPageKey.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace corvane {

std::string paginationPageKey(const URLOrigin& origin, const std::string& encodedPath,
                              std::vector<URLQueryItem> items) {
    // An item without a value sorts before one with an empty value.
    std::sort(items.begin(), items.end(), [](const URLQueryItem& a, const URLQueryItem& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.value < b.value;
    });
    nlohmann::json pairs = nlohmann::json::array();
    for (const auto& item : items) {
        // The items b=2 and a valueless a become [["a",null],["b","2"]].
        pairs.push_back({item.name, item.value ? nlohmann::json(*item.value) : nlohmann::json(nullptr)});
    }
    // Invalid UTF-8 is replaced, because dump's default handler would throw on it.
    return origin.scheme + "://" + origin.host + ":" + std::to_string(origin.port) + encodedPath + "?" +
           pairs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> paginationPageKey(const URL& url) {
    const auto origin = URLOrigin::of(url);
    if (!origin) return std::nullopt;
    return paginationPageKey(*origin, url.path(), url.queryItems());
}

}  // namespace corvane
