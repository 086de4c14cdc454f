// The registration of the application's model families: each family's entry (one file each in this
// folder) and the registry of all four in their fixed order, "kimi-k3", "deepseek-v4-flash",
// "deepseek-v41-flash", "qwen4-35b-a3b".
#pragma once

#include <vector>

#include "app/families/FamilyRegistry.hpp"

namespace corvane {

FamilyEntry kimiK3Family();
FamilyEntry deepSeekV4Family();
FamilyEntry deepSeekV41Family();
FamilyEntry qwen4Family();

// The product's families; made once and never changed.
const FamilyRegistry& productFamilies();

// The product runtimes in the registry's order, then "kimi-k3-coded" last when `includeCodedK3`.
// Each runtime is made when the registry of runtimes calls its provider.
std::vector<ProductModelRuntimeProvider> makeProductRuntimeProviders(bool includeCodedK3);

}  // namespace corvane
