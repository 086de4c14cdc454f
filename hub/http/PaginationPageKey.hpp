// The identity of one page of a paginated hub answer, so that a listing can tell a page it has
// already fetched from a new one however the hub spells its URL: scheme and host without regard
// to letter case, the port with its scheme's default, the path as encoded, and the query items
// in any order.
#pragma once

#include <string>
#include <vector>

#include "platform/net/URL.hpp"

namespace corvane {

// "<scheme>://<host>:<port><path>?" followed by the compact JSON list of [name, value] pairs
// (null for an item without a value), sorted by name and then value. The origin's scheme and
// host are taken as already lower-cased.
std::string paginationPageKey(const URLOrigin& origin, const std::string& encodedPath, std::vector<URLQueryItem> items);

// The key of `url`'s own origin, path and query items; absent when the URL has no http(s) origin.
std::optional<std::string> paginationPageKey(const URL& url);

}  // namespace corvane
