// Hub URLs built from a base URL and path components: every "/"-separated piece becomes one
// percent-encoded path segment below the base URL's own path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "catalog/identity/ModelIdentity.hpp"
#include "platform/net/URL.hpp"

namespace corvane {

// Takes an absolute URL ("https://huggingface.co", "http://127.0.0.1:8080/root?x=1"); scheme,
// authority and query stay; the path is the base path's pieces followed by the components'
// pieces, empty pieces dropped, each segment percent-encoded (upper-case hex) outside RFC 3986's
// path characters. A fragment of the base is dropped.
std::string appendingHubPath(std::string_view baseURL, const std::vector<std::string>& components);

// <base>/api/models/<repo id>/tree/<revision>?recursive=1&expand=1
std::string treeURL(const HuggingFaceRepoRef& repo, std::string_view baseURL);

// <base>/<repo id>/resolve/<revision>/<path>
std::string resolveURL(const HuggingFaceRepoRef& repo, std::string_view path, std::string_view baseURL);

// The same over URL values; the base must be an absolute URL.
URL appendingHubPath(const URL& baseURL, const std::vector<std::string>& components);
URL treeURL(const HuggingFaceRepoRef& repo, const URL& baseURL);
URL resolveURL(const HuggingFaceRepoRef& repo, std::string_view path, const URL& baseURL);

// One path segment percent-encoded with the path-allowed characters.
std::string percentEncodedPathSegment(std::string_view segment);

}  // namespace corvane
