// Where the model hub lives when no other endpoint is given.
#pragma once

#include "platform/net/URL.hpp"

namespace corvane {

struct HuggingFaceEndpoint {
    // "https://huggingface.co": an absolute https origin without a path, formed once on first use.
    static const URL& defaultBaseURL();
};

}  // namespace corvane
