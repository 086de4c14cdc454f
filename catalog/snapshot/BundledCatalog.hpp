// The built-in catalog: the "model-catalog.json" resource embedded in the program at build time,
// decoded once per process. A build without a usable resource cannot run and stops at first use.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "catalog/snapshot/ModelCatalogSnapshot.hpp"

namespace corvane {

// The bytes of a named resource, or nothing when the build has no such resource.
using ResourceLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The resources embedded in this build.
ResourceLookup embeddedCatalogResources();

// The built-in catalog cannot be used; what() is the stop message.
class BundledCatalogFailure : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

inline constexpr std::string_view bundledCatalogMissingMessage =
    "CorvaneKit's bundled model-catalog.json is missing from the resource bundle; the target's `resources:` "
    "declaration and the file must agree.";
inline constexpr std::string_view bundledCatalogUnreadablePrefix =
    "CorvaneKit's bundled model-catalog.json could "
    "not be read: ";

// Decodes the "model-catalog.json" resource that `lookup` gives; throws BundledCatalogFailure with
// the stop message when it is missing or does not decode.
ModelCatalogSnapshot loadBundledCatalogSnapshot(const ResourceLookup& lookup);

// The built-in snapshot of this build, loaded once on first use. A missing or undecodable
// resource stops the process with the message above.
const ModelCatalogSnapshot& bundledCatalogSnapshot();

}  // namespace corvane
