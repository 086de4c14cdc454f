/*
 * Takes the first authorization header of a request and answers, hop by hop, whether its value may
 * still be sent; each redirect must be recorded before valueFor is asked about its target.
 */
#include "hub/http/RedirectAuthorizationPolicy.hpp"

#include "hub/http/HTTPResponse.hpp"

namespace corvane {

std::optional<RedirectAuthorizationPolicy> RedirectAuthorizationPolicy::of(const HTTPRequest& request) {
    for (const auto& [name, value] : request.headers) {
        if (lowercasedASCII(name) != "authorization") continue;
        if (trimmingWhitespace(value).empty()) return std::nullopt;
        return RedirectAuthorizationPolicy{URLOrigin::of(request.url), value};
    }
    return std::nullopt;
}

bool RedirectAuthorizationPolicy::isAtOrigin(const URL& url) const {
    if (!origin) return false;
    auto target = URLOrigin::of(url);
    return target && *target == *origin;
}

void RedirectAuthorization::redirect(const std::optional<URL>& target) {
    if (!policy_) return;
    // A target that could not be resolved counts as leaving. After a chain from A to B and back to
    // A, valueFor still returns nothing.
    if (!target || !policy_->isAtOrigin(*target)) chainStayedAtOrigin_ = false;
}

std::optional<std::string> RedirectAuthorization::valueFor(const URL& url) const {
    if (!policy_ || !chainStayedAtOrigin_ || !policy_->isAtOrigin(url)) return std::nullopt;
    return policy_->value;
}

}  // namespace corvane
