// The runner library's own table from a model identity to the runner that serves it. Each family's
// runner is listed as it lands: "kimi-k3", the K3 runner at the flagship scale over the raw
// container, "deepseek-v4-flash", the V4 runner at the product scale, and "deepseek-v41-flash",
// the V4.1 runner at the product scale. Identities are compared as exact strings. The table has no
// state: every call builds fresh runners. The application resolves its runners through its own runtime registry.
#pragma once

#include <map>
#include <memory>

#include "catalog/identity/ModelIdentity.hpp"
#include "runs/contract/RunContract.hpp"

namespace corvane {

class CorvaneRunnerRegistry {
public:
    // Every registered runner, newly made.
    static std::map<ModelID, std::unique_ptr<RunnerFacade>> runners();
    // A new runner for the model, or null when none is registered for it.
    static std::unique_ptr<RunnerFacade> runnerForModel(const ModelID& model);
};

}  // namespace corvane
