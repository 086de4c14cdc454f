/*
 * Builds the one registry that the product's lookups and runtime providers share.
 */
#include "app/families/ProductFamilies.hpp"

namespace corvane {

const FamilyRegistry& productFamilies() {
    // Built on the first call; a std::logic_error from a bad entry surfaces there.
    static const FamilyRegistry registry({kimiK3Family(), deepSeekV4Family(), deepSeekV41Family(), qwen4Family()});
    return registry;
}

std::vector<ProductModelRuntimeProvider> makeProductRuntimeProviders(bool includeCodedK3) {
    return productFamilies().runtimeProviders(includeCodedK3);
}

}  // namespace corvane
