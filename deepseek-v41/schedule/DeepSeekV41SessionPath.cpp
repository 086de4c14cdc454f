/*
 * Decides whether a session state can be continued, which takes consumed ids that are a non-empty,
 * strictly shorter prefix of the prompt; otherwise it asks for a full prefill and says why.
 */
#include "deepseek-v41/schedule/DeepSeekV41SessionPath.hpp"

namespace corvane {

DeepSeekV41SessionPath DeepSeekV41SessionPath::decide(const std::optional<std::vector<std::int64_t>>& consumed,
                                                      const std::vector<std::int64_t>& prompt) {
    const auto prefill = [](std::string reason) { return DeepSeekV41SessionPath{FullPrefill{std::move(reason)}}; };
    if (!consumed) return prefill("no session state was offered");
    if (consumed->empty()) return prefill("the session state consumed no tokens");
    // Equal lengths are refused too, as no id would be left to feed. This also keeps prompt[i] in
    // range below.
    if (consumed->size() >= prompt.size()) {
        return prefill("the prompt has " + std::to_string(prompt.size()) + " tokens and the session state consumed " +
                       std::to_string(consumed->size()) + "; a continuation needs at least one new token");
    }
    for (std::size_t i = 0; i < consumed->size(); ++i) {
        if (prompt[i] != (*consumed)[i]) {
            return prefill("the prompt departs from the session state's tokens at position " + std::to_string(i) +
                           " (" + std::to_string(prompt[i]) + " against " + std::to_string((*consumed)[i]) + ")");
        }
    }
    // With 12 consumed ids and a prompt of 16, this holds 12 and 4.
    return DeepSeekV41SessionPath{Continued{static_cast<std::int64_t>(consumed->size()),
                                            static_cast<std::int64_t>(prompt.size() - consumed->size())}};
}

}  // namespace corvane
