/*
 * Forms the hub's base URL in a function-local static, which C++ initialises once even when
 * several threads call first.
 */
#include "hub/tree/HuggingFaceEndpoint.hpp"

#include <cstdlib>
#include <iostream>

namespace corvane {

const URL& HuggingFaceEndpoint::defaultBaseURL() {
    static const URL base = [] {
        auto url = URL::parse("https://huggingface.co");
        if (!url) {
            std::cerr << "the hub's base URL cannot be formed\n";
            std::abort();
        }
        return *url;
    }();
    return base;
}

}  // namespace corvane
