/*
 * Provides the lookup of embedded scenario resources as a stateless callable.
 */
#include "runners/resources/ScenarioResources.hpp"

namespace corvane {

ScenarioResourceLookup scenarioResources() {
    return [](std::string_view name) { return embeddedScenarioResource(name); };
}

}  // namespace corvane
