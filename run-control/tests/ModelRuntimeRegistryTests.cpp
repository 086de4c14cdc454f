// The runtime registry and the shared preparation: lookups, the fixed
// order tokenizer, inspection, runner (a refusal stops the later steps and keeps nothing), and a
// prepared runtime that carries the inspection's limits unchanged.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "run-control/runtimes/ModelRuntime.hpp"
#include "run-control/testing/ScriptedRunner.hpp"

namespace corvane {
namespace {

// Stands in for a verified tokenizer. The preparation tests vary only the model in its identity;
// the other fields are fixed fillers with the lengths of a 40-digit revision and a 64-digit
// SHA-256.
class RegistryFakeTokenizer final : public VerifiedPromptTokenizing {
public:
    explicit RegistryFakeTokenizer(ModelID model)
        : identity_{std::move(model), "a/b", std::string(40, 'a'), "c/d", std::string(40, 'b'), std::string(64, 'c')} {}
    std::vector<std::int64_t> encode(const std::vector<PromptTurn>& turns) const override {
        return {static_cast<std::int64_t>(turns.size())};
    }
    std::string decode(const std::vector<std::int64_t>&) const override { return "text"; }
    std::string provenance() const override { return "fake"; }
    bool appliesChatTemplate() const override { return true; }
    const VerifiedTokenizerIdentity& verifiedIdentity() const override { return identity_; }

private:
    // Kept as a member because verifiedIdentity returns a reference, which stays valid only as
    // long as this tokenizer lives.
    VerifiedTokenizerIdentity identity_;
};

// Counts every step it runs and fails the step named in `failAt`; keeps a weak view of what it
// handed out, so a test sees whether the preparation still holds it.
struct RegistryCountingFamily {
    // The default empty name equals none of the step names, so every step succeeds.
    explicit RegistryCountingFamily(std::string failAt = {}) : failAt(std::move(failAt)) {}
    std::string failAt;
    // Matches the model that prepare asks for. A test sets another value before preparing to get a
    // tokenizer that belongs to the wrong model.
    ModelID stampedModel = ModelID::kimiK3;
    int tokenizers = 0, inspections = 0, runners = 0;
    // Being weak, it does not keep the tokenizer alive, so expired() tells whether some other
    // owner is left.
    std::weak_ptr<const VerifiedPromptTokenizing> lastTokenizer;
    // A strong reference, unlike the weak one above. It counts as an owner until a test resets it.
    std::shared_ptr<const PromptTokenizing> contextTokenizer;
    std::optional<std::filesystem::path> contextSessionFile;

    // The lambdas capture this object by pointer, so the family must outlive the operations and
    // must not be moved while they are in use.
    ProductRuntimeOperations operations() {
        ProductRuntimeOperations ops;
        ops.loadTokenizer = [this](const ArtifactReference&, const Conversation&) {
            // Counted before the failure check, as in the other steps, so a step that refuses
            // still counts as having run once.
            ++tokenizers;
            if (failAt == "tokenizer") throw RunError(RunError::ArtifactNotReady{"tokenizer refused"});
            auto tokenizer = std::make_shared<const RegistryFakeTokenizer>(stampedModel);
            lastTokenizer = tokenizer;
            return std::shared_ptr<const VerifiedPromptTokenizing>(tokenizer);
        };
        ops.inspectArtifact = [this](const ArtifactReference&) {
            ++inspections;
            if (failAt == "inspection") throw RunError(RunError::ArtifactNotReady{"inspection refused"});
            PreparedArtifactRuntimeInspection inspection;
            // The census numbers mostly differ from one another, so fields swapped or dropped on
            // the way to the prepared runtime would break the equality check.
            inspection.census = ArtifactCensus({1, 2}, {3, 4}, 5, 6, 7, 8, 2, 1, 9);
            inspection.progressLayerCount = 61;
            inspection.promptTokenCeiling = 4095;
            // The result depends on argument order: 7 and 3 give 7 * 1000 + 3 = 7003, while
            // swapped arguments would give 3007.
            inspection.workingSetReserveBytes = [](std::int64_t p, std::int64_t n) {
                return static_cast<std::uint64_t>(p * 1000 + n);
            };
            inspection.responseTokenCeiling = [](std::uint64_t budget, std::int64_t p) {
                return static_cast<std::int64_t>(budget) - p;
            };
            return inspection;
        };
        ops.makeRunner = [this](const Conversation&, const RunnerContext& context) -> std::shared_ptr<RunnerFacade> {
            ++runners;
            // Stored before the possible throw, so a refused runner still leaves this extra owner
            // behind in the family.
            contextTokenizer = context.tokenizer;
            contextSessionFile = context.sessionFile;
            if (failAt == "runner") throw RunError(RunError::Underlying{"runner refused"});
            return std::make_shared<testing_support::ScriptedRunner>();
        };
        return ops;
    }

    // Always asks for kimiK3 with an empty reference and conversation. That is enough because the
    // scripted operations ignore both.
    PreparedModelRuntime prepare(const std::optional<std::filesystem::path>& session = std::nullopt) {
        return prepareProductRuntime(operations(), ModelID::kimiK3, ArtifactReference{}, Conversation{}, session);
    }
};

// Catches RunError only. The std::logic_error of a mismatched tokenizer passes through, which is
// why that test calls prepare itself.
std::string registryPreparationError(RegistryCountingFamily& family) {
    try {
        family.prepare();
    } catch (const RunError& error) {
        return error.what();
    }
    return "prepared";
}

// Before a turn every runtime lets go of what it keeps between turns, except the turn's own model
// for the turn's conversation; a deleted conversation's state goes from every runtime.
TEST(ModelRuntimeRegistry, HeldStateIsReleasedBeforeAnotherTurnAndForgottenWithItsConversation) {
    // Declared before the registry, whose callbacks write into it by reference, so it is destroyed
    // after them. The order of its entries is part of what is checked.
    std::vector<std::string> calls;
    // Model and name are captured by value because the returned factory and its callbacks outlive
    // this call; only the shared log is held by reference.
    const auto provider = [&calls](ModelID model, std::string name) {
        return ProductModelRuntimeProvider{
            model, [&calls, model, name] {
                ModelRuntime runtime;
                runtime.capabilities.model = model;
                runtime.releaseHeldState = [&calls, name](const std::optional<std::string>& keeping) {
                    calls.push_back(name + " keeps " + keeping.value_or("nothing"));
                };
                runtime.forgetConversation = [&calls, name](const std::string& id) {
                    calls.push_back(name + " forgets " + id);
                };
                return runtime;
            }};
    };
    // Both callbacks stay unset here. The registry has to pass over such a runtime, and the
    // expected lists below have no entry for it.
    ModelRuntime keepsNothing;
    keepsNothing.capabilities.model = ModelID::deepseekV4Flash;
    const ModelRuntimeRegistry registry({provider(ModelID::kimiK3, "k3"),
                                         provider(ModelID::qwen4_35bA3b, "qwen4"),
                                         {ModelID::deepseekV4Flash, [keepsNothing] { return keepsNothing; }}});

    // Only the turn's own model is told to keep the conversation; the other one receives no id and
    // logs "nothing".
    registry.releaseHeldStateBefore(ModelID::qwen4_35bA3b, "chat-1");
    EXPECT_EQ(calls, (std::vector<std::string>{"k3 keeps nothing", "qwen4 keeps chat-1"}));
    calls.clear();
    // Now the turn belongs to the runtime without callbacks, so both others must let go of
    // everything, although the conversation is the same.
    registry.releaseHeldStateBefore(ModelID::deepseekV4Flash, "chat-1");
    EXPECT_EQ(calls, (std::vector<std::string>{"k3 keeps nothing", "qwen4 keeps nothing"}));
    calls.clear();
    // Forgetting takes no model, so no runtime is exempt.
    registry.forgetConversation("chat-2");
    EXPECT_EQ(calls, (std::vector<std::string>{"k3 forgets chat-2", "qwen4 forgets chat-2"}));
}

TEST(ModelRuntimeRegistry, AnEmptyProviderListGivesAnEmptyRegistry) {
    EXPECT_TRUE(ModelRuntimeRegistry(std::vector<ProductModelRuntimeProvider>{}).runtimes().empty());
}

TEST(ModelRuntimeRegistry, AMismatchedOrRepeatedProviderIsAProgrammingError) {
    // Returns a factory whose runtime reports the given model, which lets the provider's declared
    // model and the runtime's own model be set apart.
    const auto runtimeNaming = [](ModelID model) {
        return [model] {
            RunnerCapabilities capabilities;
            capabilities.model = model;
            return makeProductModelRuntime(capabilities, [](const ArtifactIndexIdentity&) { return true; }, {});
        };
    };
    // Here the entry says kimiK3 and its runtime says otherwise. In the next check both entries
    // agree with their runtimes, so only the repetition can cause the error.
    EXPECT_THROW(ModelRuntimeRegistry({{ModelID::kimiK3, runtimeNaming(ModelID::qwen4_35bA3b)}}), std::logic_error);
    EXPECT_THROW(ModelRuntimeRegistry({{ModelID::kimiK3, runtimeNaming(ModelID::kimiK3)},
                                       {ModelID::kimiK3, runtimeNaming(ModelID::kimiK3)}}),
                 std::logic_error);
}

TEST(ModelRuntimePreparation, ARefusedTokenizerStopsBeforeTheInspectionAndTheRunner) {
    RegistryCountingFamily family("tokenizer");
    EXPECT_EQ(registryPreparationError(family), "the artifact is not ready: tokenizer refused");
    EXPECT_EQ(family.tokenizers, 1);
    EXPECT_EQ(family.inspections, 0);
    EXPECT_EQ(family.runners, 0);
}

TEST(ModelRuntimePreparation, ARefusedInspectionBuildsNoRunnerAndReleasesTheTokenizer) {
    RegistryCountingFamily family("inspection");
    EXPECT_EQ(registryPreparationError(family), "the artifact is not ready: inspection refused");
    EXPECT_EQ(family.inspections, 1);
    EXPECT_EQ(family.runners, 0);
    // The tokenizer was loaded before the inspection failed, so an expired view shows that the
    // preparation dropped it while unwinding.
    EXPECT_TRUE(family.lastTokenizer.expired());
}

TEST(ModelRuntimePreparation, ARefusedRunnerReleasesTheTokenizer) {
    RegistryCountingFamily family("runner");
    EXPECT_EQ(registryPreparationError(family), "runner refused");
    EXPECT_EQ(family.runners, 1);
    // Needed before the next check: the family's own strong reference from the runner step would
    // otherwise keep the tokenizer alive and hide what the preparation holds.
    family.contextTokenizer.reset();
    EXPECT_TRUE(family.lastTokenizer.expired());
}

TEST(ModelRuntimePreparation, ATokenizerOfAnotherModelIsAProgrammingError) {
    RegistryCountingFamily family;
    family.stampedModel = ModelID::deepseekV4Flash;
    EXPECT_THROW(family.prepare(), std::logic_error);
    // The model is compared right after the tokenizer is loaded, before the artifact is inspected.
    EXPECT_EQ(family.inspections, 0);
}

TEST(ModelRuntimePreparation, ThePreparedRuntimeCarriesTheInspectionsFieldsAndTheContextsTokenizer) {
    RegistryCountingFamily family;
    const std::filesystem::path session = "/sessions/A.v41session";
    const PreparedModelRuntime prepared = family.prepare(session);
    // The preparation's local owners are gone by now, and the pointers must show one shared
    // tokenizer, not an equal copy.
    EXPECT_EQ(prepared.tokenizer.get(), family.lastTokenizer.lock().get());
    EXPECT_EQ(family.contextTokenizer.get(), prepared.tokenizer.get());
    EXPECT_EQ(family.contextSessionFile, session);
    ASSERT_TRUE(prepared.runner);
    EXPECT_EQ(prepared.artifactCensus, ArtifactCensus({1, 2}, {3, 4}, 5, 6, 7, 8, 2, 1, 9));
    EXPECT_EQ(prepared.progressLayerCount, 61);
    EXPECT_EQ(prepared.promptTokenCeiling, 4095);
    // Asserted before the call below, since calling an empty std::function would throw.
    ASSERT_TRUE(prepared.workingSetReserveBytes);
    EXPECT_EQ(prepared.workingSetReserveBytes(7, 3), 7003u);
    ASSERT_TRUE(prepared.responseTokenCeiling);
    // A budget of 100 less 30 prompt tokens leaves 70.
    EXPECT_EQ(prepared.responseTokenCeiling(100, 30), 70);
}

}  // namespace
}  // namespace corvane
