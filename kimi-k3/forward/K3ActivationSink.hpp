// The observer that the K3 model hands named intermediate tensors of chosen layers to, for
// examination outside the system. Calls come from the thread running the forward pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tensor/core/Array.hpp"

namespace corvane {

class K3ActivationSink {
public:
    virtual ~K3ActivationSink() = default;
    virtual bool wantsLayer(std::int64_t layer) = 0;
    // May throw; the forward pass then fails with that error.
    virtual void capture(std::int64_t layer, const std::string& name, const tensor::array& tensor) = 0;
    virtual void note(std::int64_t layer, const std::string& name,
                      const std::vector<std::vector<std::int64_t>>& identifiers) = 0;
};

}  // namespace corvane
