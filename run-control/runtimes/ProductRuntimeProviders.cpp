/*
 * Lists the providers from which a registry makes its runtimes; both Kimi K3 entries share
 * makeK3Runtime and differ in the flag passed to it.
 */
#include "run-control/runtimes/ProductRuntimeProviders.hpp"

#include "run-control/runtimes/DeepSeekV41ProductRuntime.hpp"
#include "run-control/runtimes/DeepSeekV4ProductRuntime.hpp"
#include "run-control/runtimes/K3ProductRuntime.hpp"
#include "run-control/runtimes/Qwen4ProductRuntime.hpp"

namespace corvane {

std::vector<ProductModelRuntimeProvider> makeProductRuntimeProviders(bool includeCodedK3) {
    static const std::vector<ProductModelRuntimeProvider> fixed{
        {ModelID::kimiK3, [] { return makeK3Runtime(false); }},
        {ModelID::deepseekV4Flash, makeDeepSeekV4Runtime},
        {ModelID::deepseekV41Flash, makeDeepSeekV41Runtime},
        {ModelID::qwen4_35bA3b, [] { return makeQwen4Runtime(); }},
    };
    // A copy, so that appending the coded entry leaves the shared static list as it was for later
    // calls.
    std::vector<ProductModelRuntimeProvider> providers = fixed;
    if (includeCodedK3) providers.push_back({ModelID::kimiK3Coded, [] { return makeK3Runtime(true); }});
    return providers;
}

}  // namespace corvane
