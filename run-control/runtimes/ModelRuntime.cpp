/*
 * Turns a family's three operations into a runtime and keeps such runtimes in a map by model id.
 * makeProductModelRuntime stores the operations in the preparation closure and calls none of them
 * itself; prepareProductRuntime runs them when a turn asks, and hands the results over in one
 * struct. The registry fills its map through madeRuntime, so a key equals the model its runtime
 * names. Wiring errors, such as a null runner or a mismatched model, are thrown as
 * std::logic_error.
 */
#include "run-control/runtimes/ModelRuntime.hpp"

#include <stdexcept>

namespace corvane {

PreparedModelRuntime prepareProductRuntime(const ProductRuntimeOperations& operations, const ModelID& model,
                                           const ArtifactReference& artifact, const Conversation& conversation,
                                           const std::optional<std::filesystem::path>& sessionFile) {
    std::shared_ptr<const VerifiedPromptTokenizing> verified = operations.loadTokenizer(artifact, conversation);
    if (!verified) throw std::logic_error("a tokenizer loader returned no tokenizer");
    // Compared before the later steps, so a tokenizer of another model stops the turn before the
    // artifact is inspected or a runner made.
    if (verified->verifiedIdentity().model != model) {
        throw std::logic_error("a tokenizer loader stamped " + verified->verifiedIdentity().model.rawValue +
                               " for the runtime of " + model.rawValue);
    }
    std::shared_ptr<const PromptTokenizing> tokenizer = std::move(verified);

    PreparedArtifactRuntimeInspection inspection = operations.inspectArtifact(artifact);

    std::shared_ptr<RunnerFacade> runner;
    {
        // The context holds its own share of the tokenizer, and the block ends that share before
        // the result is assembled. A factory that needs the tokenizer for longer must copy the
        // pointer.
        const RunnerContext context{tokenizer, sessionFile};
        runner = operations.makeRunner(conversation, context);
    }
    if (!runner) throw std::logic_error("a runner factory returned no runner");

    return PreparedModelRuntime{std::move(tokenizer),
                                std::move(runner),
                                std::move(inspection.census),
                                std::move(inspection.deepSeekLadder),
                                std::move(inspection.qwen4Ladder),
                                inspection.progressLayerCount,
                                std::move(inspection.workingSetReserveBytes),
                                inspection.promptTokenCeiling,
                                std::move(inspection.responseTokenCeiling)};
}

ModelRuntime makeProductModelRuntime(RunnerCapabilities capabilities,
                                     std::function<bool(const ArtifactIndexIdentity&)> artifactCompatibility,
                                     ProductRuntimeOperations operations) {
    // Copied first, because capabilities is moved from below and the closure still needs the id.
    const ModelID model = capabilities.model;
    ModelRuntime runtime;
    runtime.capabilities = std::move(capabilities);
    runtime.trust = ModelRuntime::Trust::verified;
    runtime.artifactCompatibility = std::move(artifactCompatibility);
    runtime.preparation = [operations = std::move(operations), model](
                              const ArtifactReference& artifact, const Conversation& conversation,
                              const std::optional<std::filesystem::path>& sessionFile) {
        return prepareProductRuntime(operations, model, artifact, conversation, sessionFile);
    };
    return runtime;
}

namespace {

ModelRuntime madeRuntime(const ProductModelRuntimeProvider& provider) {
    ModelRuntime runtime = provider.makeRuntime();
    if (runtime.capabilities.model != provider.model) {
        throw std::logic_error("the runtime of " + provider.model.rawValue + " names " +
                               runtime.capabilities.model.rawValue);
    }
    return runtime;
}

}  // namespace

ModelRuntimeRegistry::ModelRuntimeRegistry(const std::vector<ProductModelRuntimeProvider>& providers) {
    for (const ProductModelRuntimeProvider& provider : providers) {
        // The runtime is built before the insertion is tried, so a repeated model's second runtime
        // is made and then dropped by the throw.
        if (!runtimes_.emplace(provider.model, madeRuntime(provider)).second) {
            throw std::logic_error("two runtime providers for " + provider.model.rawValue);
        }
    }
}

void ModelRuntimeRegistry::replace(const ProductModelRuntimeProvider& provider) {
    // madeRuntime finishes before the map changes, so a provider that throws leaves the former
    // runtime in place.
    runtimes_.insert_or_assign(provider.model, madeRuntime(provider));
}

const ModelRuntime* ModelRuntimeRegistry::runtime(const ModelID& model) const {
    const auto found = runtimes_.find(model);
    return found == runtimes_.end() ? nullptr : &found->second;
}

void ModelRuntimeRegistry::releaseHeldStateBefore(const ModelID& model, const std::string& conversationID) const {
    // An empty optional means keep nothing. For a turn of kimiK3 in "c1", the kimiK3 runtime
    // receives "c1" and the others receive nullopt; if the model is not in the map, every runtime
    // with the hook receives nullopt.
    for (const auto& [held, runtime] : runtimes_) {
        if (runtime.releaseHeldState) {
            runtime.releaseHeldState(held == model ? std::optional<std::string>(conversationID) : std::nullopt);
        }
    }
}

void ModelRuntimeRegistry::forgetConversation(const std::string& conversationID) const {
    for (const auto& [model, runtime] : runtimes_) {
        if (runtime.forgetConversation) runtime.forgetConversation(conversationID);
    }
}

}  // namespace corvane
