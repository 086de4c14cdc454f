/*
 * Builds the complete table of runners on each call; a lookup builds such a table too, moves its
 * one runner out and lets the rest be destroyed.
 */
#include "runner-registry/CorvaneRunnerRegistry.hpp"

#include "deepseek-v4/runner/DeepSeekV4DecodeRunner.hpp"
#include "deepseek-v41/runner/DeepSeekV41DecodeRunner.hpp"
#include "kimi-k3/runner/K3DecodeRunner.hpp"

namespace corvane {

std::map<ModelID, std::unique_ptr<RunnerFacade>> CorvaneRunnerRegistry::runners() {
    std::map<ModelID, std::unique_ptr<RunnerFacade>> table;
    // The key and the runner must name the same container. With emplace, a second entry under an
    // existing identity would be dropped silently.
    table.emplace(K3DecodeRunner::modelID(K3DecodeRunner::Container::raw),
                  std::make_unique<K3DecodeRunner>(K3DecodeRunner::Scale::flagship(), K3DecodeRunner::Container::raw));
    table.emplace(ModelID::deepseekV4Flash, std::make_unique<DeepSeekV4DecodeRunner>(DeepSeekV4RunnerScale::product()));
    table.emplace(ModelID::deepseekV41Flash,
                  std::make_unique<DeepSeekV41DecodeRunner>(DeepSeekV41RunnerScale::product()));
    return table;
}

std::unique_ptr<RunnerFacade> CorvaneRunnerRegistry::runnerForModel(const ModelID& model) {
    auto table = runners();
    const auto found = table.find(model);
    // Ownership passes to the caller, so the runner outlives the local table.
    return found == table.end() ? nullptr : std::move(found->second);
}

}  // namespace corvane
