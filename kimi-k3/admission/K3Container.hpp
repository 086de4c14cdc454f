// The two container kinds of a published K3 artifact a runner is made for: uncoded ("raw") or
// zstd-coded ("coded"), with the model identity and artifact layout of each.
#pragma once

#include <optional>
#include <string_view>

#include "catalog/identity/ModelIdentity.hpp"

namespace corvane {

enum class K3Container { raw, coded };

// "raw" or "coded".
std::string_view rawValue(K3Container container);
// The container of a raw value; absent for any other text.
std::optional<K3Container> k3ContainerFromRawValue(std::string_view text);

// "kimi-k3" for raw, "kimi-k3-coded" for coded.
const ModelID& k3ModelID(K3Container container);
// k3FlagshipLayerStreams for raw, k3FlagshipLayerStreamsCoded for coded.
ArtifactLayout k3Layout(K3Container container);

}  // namespace corvane
