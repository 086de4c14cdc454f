// The model products the application can run, in their fixed order, and the user-defaults flag
// that adds the locally built coded Kimi K3.
#pragma once

#include <string_view>
#include <vector>

#include "run-control/runtimes/ModelRuntime.hpp"

namespace corvane {

// The flag that adds "kimi-k3-coded" (the K3 runner's own setting name, kept here as a copy).
inline constexpr std::string_view bindUnpublishedCodedKimiK3SettingName =
    "corvane.development.bindUnpublishedCodedKimiK3";

// "kimi-k3", "deepseek-v4-flash", "deepseek-v41-flash", "qwen4-35b-a3b", then "kimi-k3-coded" last when `includeCodedK3`. The fixed providers are made once per
// process and reused; each runtime is made when the registry calls its provider.
std::vector<ProductModelRuntimeProvider> makeProductRuntimeProviders(bool includeCodedK3);

}  // namespace corvane
