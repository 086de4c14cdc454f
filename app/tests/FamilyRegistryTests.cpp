// The registration of the model families: each model kind the application serves finds its
// family's entry (and a checkpoint's family finds the same one), an unknown model is refused with a
// typed error, a registry naming one model twice or a plan kind its models are not planned by is refused, and the product runtimes come in the
// registry's order with the coded K3 only under its flag.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/families/ProductFamilies.hpp"
#include "app/samples/FamilySampleRuntimes.hpp"
#include "catalog/publications/PreparedCatalogEntries.hpp"
#include "deepseek-v41/runner/DeepSeekV41Release.hpp"

namespace corvane {
namespace {

// One row of the lookup table: the model asked for, the family a checkpoint would state, the model
// its entry is published under, and what that entry must offer. `served` differs from `model` only
// in the coded K3 row, which shares the entry of kimiK3. The trailing flags are positional in the
// table, so a new field has to be placed with care among the existing bools.
struct FamilyLookupCase {
    ModelID model;
    ChatModelFamily family;
    ModelID served;
    bool plannedOnDial;
    bool loadsDialInputs;
    std::string sampleFamilyName;
    bool runsRecordedSample;
    bool plansOnLadder;
    bool statesTurnPolicy;
};

TEST(FamilyRegistry, EveryModelKindFindsItsFamilysEntry) {
    const std::vector<FamilyLookupCase> cases{
        {ModelID::kimiK3, ChatModelFamily::kimiK3, ModelID::kimiK3, false, false, "Kimi K3", false, false, false},
        {ModelID::kimiK3Coded, ChatModelFamily::kimiK3, ModelID::kimiK3, false, false, "Kimi K3", false, false, false},
        {ModelID::deepseekV4Flash, ChatModelFamily::deepSeekV4, ModelID::deepseekV4Flash, true, true, "DeepSeek V4",
         true, false, false},
        {ModelID::deepseekV41Flash, ChatModelFamily::deepSeekV41, ModelID::deepseekV41Flash, true, true,
         "DeepSeek V4.1", true, false, true},
        {ModelID::qwen4_35bA3b, ChatModelFamily::qwen4, ModelID::qwen4_35bA3b, true, false, "Qwen4", true, true, false},
    };
    const FamilyRegistry& families = productFamilies();
    for (const FamilyLookupCase& expected : cases) {
        SCOPED_TRACE(expected.model.rawValue);
        const FamilyEntry& entry = families.entry(expected.model);
        // The addresses are compared, so both lookups must hand out the very object that entry()
        // returned; an equal copy would fail. This is also why the entry is held by reference.
        EXPECT_EQ(families.find(expected.model), &entry);
        EXPECT_EQ(families.find(expected.family), &entry);
        // findPublished answers for an entry's own model and not for its variant. Asking for
        // kimiK3Coded therefore yields null, although find() above returns the kimiK3 entry for
        // the same model.
        EXPECT_EQ(families.findPublished(expected.model), expected.model == expected.served ? &entry : nullptr);
        EXPECT_EQ(entry.family, expected.family);
        EXPECT_EQ(entry.model, expected.served);
        EXPECT_TRUE(entry.makeRuntime);
        // The dial is a matter of the exact model, so the row's flag counts only when the model is
        // the one the entry is published under. A variant added with a true flag would still be
        // expected off the dial.
        EXPECT_EQ(families.plannedOnDial(expected.model), expected.plannedOnDial && expected.model == entry.model);
        // Casting the hook to bool asks whether it is set and does not call it, so no artifact is
        // needed here.
        EXPECT_EQ(static_cast<bool>(entry.loadDialInputs), expected.loadsDialInputs);
        EXPECT_EQ(entry.sample.familyName, expected.sampleFamilyName);
        EXPECT_EQ(static_cast<bool>(entry.makeSampleRuntime), expected.runsRecordedSample);
        EXPECT_EQ(families.plansOnLadder(expected.model), expected.plansOnLadder);
        EXPECT_EQ(static_cast<bool>(entry.turnPolicyLine), expected.statesTurnPolicy);
        // A sample runs on exactly one of the two sample runtimes.
        EXPECT_NE(static_cast<bool>(entry.makeSampleRuntime), static_cast<bool>(entry.makePreparedSampleRuntime));
    }
    // Five rows lead to four entries because both K3 rows share one. A new family has to extend
    // the table and this count together; otherwise its entry would go unchecked or this line would
    // fail.
    EXPECT_EQ(families.entries().size(), 4u);
}

// Another repository than the fixture's own is described only for the family's own model.
TEST(FamilyRegistry, AFixtureDescribesOtherRepositoriesOnlyForItsOwnModel) {
    const FamilyRegistry& families = productFamilies();
    const FamilyEntry& k3 = families.entry(ModelID::kimiK3);
    // The hook is optional, so its presence is asserted before the first call.
    ASSERT_TRUE(k3.fixtureDescribes);
    EXPECT_FALSE(k3.fixtureDescribes(ModelID::kimiK3, "someone/else"));
    // The decision rests on the pair of model and repository: the coded repository is described
    // for kimiK3Coded and refused for kimiK3, even though both models resolve to this one entry.
    const std::string coded(PreparedCatalogEntries::codedKimiK3Repository);
    EXPECT_TRUE(k3.fixtureDescribes(ModelID::kimiK3Coded, coded));
    EXPECT_FALSE(k3.fixtureDescribes(ModelID::kimiK3, coded));
    const FamilyEntry& v41 = families.entry(ModelID::deepseekV41Flash);
    ASSERT_TRUE(v41.fixtureDescribes);
    EXPECT_FALSE(v41.fixtureDescribes(ModelID::deepseekV41Flash, "someone/else"));
    for (const DeepSeekV41Release& release : DeepSeekV41Release::all()) {
        // An upper-cased repository must still match, which pins the comparison as indifferent to
        // letter case. The list of releases is walked in full, so a release added there is covered
        // without touching the test.
        std::string shouted = release.sourceRepository;
        // The cast to unsigned char is needed because std::toupper is undefined for a negative
        // char value other than EOF.
        for (char& letter : shouted) letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
        EXPECT_TRUE(v41.fixtureDescribes(ModelID::deepseekV41Flash, shouted)) << shouted;
        // A known V4.1 repository is still refused when it is paired with the V4 model, so a
        // repository match alone is not enough.
        EXPECT_FALSE(v41.fixtureDescribes(ModelID::deepseekV4Flash, release.sourceRepository));
    }
    // These two families leave the hook unset, so a caller has to test it before calling.
    EXPECT_FALSE(families.entry(ModelID::deepseekV4Flash).fixtureDescribes);
    EXPECT_FALSE(families.entry(ModelID::qwen4_35bA3b).fixtureDescribes);
}

// The query methods answer null or false for an unknown model, while entry() throws. Code that
// cannot rule out an unknown model should ask find() or be ready for the exception.
TEST(FamilyRegistry, AModelNoFamilyServesIsRefusedWithItsOwnError) {
    const FamilyRegistry& families = productFamilies();
    EXPECT_EQ(families.find(ModelID::minimaxH3), nullptr);
    EXPECT_EQ(families.findPublished(ModelID::minimaxH3), nullptr);
    EXPECT_FALSE(families.plannedOnDial(ModelID::minimaxH3));
    EXPECT_FALSE(families.plansOnLadder(ModelID::minimaxH3));
    try {
        families.entry(ModelID::minimaxH3);
        // FAIL returns from the whole test, so the sample checks below would not run; the loop
        // further down uses ADD_FAILURE in order to go on with its next model.
        FAIL() << "an entry for a model no family serves";
    } catch (const UnknownModelFamilyError& error) {
        EXPECT_EQ(error.model(), ModelID::minimaxH3);
        EXPECT_STREQ(error.what(), "no model family serves minimax-h3");
    }
    // The recorded-sample runtime keeps its own refusal, for an unknown model and for a family whose
    // sample runs on the prepared runtime alike.
    for (const ModelID& model : {ModelID::minimaxH3, ModelID::kimiK3, ModelID::kimiK3Coded}) {
        SampleModelRecord record;
        record.model = model;
        try {
            // The expected text names the model, so the refusal has to be made on the model before
            // any trouble with this path can surface.
            makeFamilySampleRuntime(record, "/nowhere", 8);
            ADD_FAILURE() << "a sample runtime for " << model.rawValue;
        } catch (const SampleModelError& error) {
            EXPECT_EQ(std::string(error.what()), "no sample runtime serves " + model.rawValue);
        }
    }
}

TEST(FamilyRegistry, ARegistryNamingAModelOrAFamilyTwiceIsRefused) {
    // Builds the least an entry needs for the duplicate check. The plan kind is left unset, so the
    // expected messages rely on duplicates being reported ahead of any complaint about the kind.
    // The variant's runtime provider carries an empty factory, since its model is all that matters
    // here.
    const auto entryOf = [](ChatModelFamily family, ModelID model, std::optional<ModelID> development) {
        FamilyEntry entry;
        entry.family = family;
        entry.model = std::move(model);
        if (development) entry.developmentRuntime = ProductModelRuntimeProvider{*development, {}};
        return entry;
    };
    struct DuplicateCase {
        std::string name;
        std::vector<FamilyEntry> entries;
        std::string message;
    };
    // The first case keeps the families apart so that only the model clashes. In the second, a
    // variant counts as a served model: kimi-k3 claims qwen4-35b-a3b as its variant, and the next
    // entry publishes that same model. In the third the models differ and the families clash, and
    // the message identifies the family through the model of the second entry, kimi-k3.
    const std::vector<DuplicateCase> cases{
        {"one model twice",
         {entryOf(ChatModelFamily::kimiK3, ModelID::kimiK3, std::nullopt),
          entryOf(ChatModelFamily::qwen4, ModelID::kimiK3, std::nullopt)},
         "two family entries serve kimi-k3"},
        {"a development variant that is another's model",
         {entryOf(ChatModelFamily::kimiK3, ModelID::kimiK3, ModelID::qwen4_35bA3b),
          entryOf(ChatModelFamily::qwen4, ModelID::qwen4_35bA3b, std::nullopt)},
         "two family entries serve qwen4-35b-a3b"},
        {"one family twice",
         {entryOf(ChatModelFamily::qwen4, ModelID::qwen4_35bA3b, std::nullopt),
          entryOf(ChatModelFamily::qwen4, ModelID::kimiK3, std::nullopt)},
         "two family entries name the family of kimi-k3"},
    };
    for (const DuplicateCase& duplicate : cases) {
        SCOPED_TRACE(duplicate.name);
        try {
            FamilyRegistry registry(duplicate.entries);
            ADD_FAILURE() << "accepted";
        } catch (const std::logic_error& error) {
            EXPECT_EQ(std::string(error.what()), duplicate.message);
        }
    }
}

// Each family names the kind of plan its chats get: a budget plan of its model (with the profile
// its family yields) states that kind's strategy.
TEST(FamilyRegistry, EachFamilyNamesThePlanKindItsModelIsPlannedBy) {
    // Plan kinds are compared by address, so each of these accessors has to return the same object
    // on every call.
    const std::vector<std::pair<ModelID, const PlanKind*>> cases{
        {ModelID::kimiK3, &residencyPlanKind()},
        {ModelID::kimiK3Coded, &residencyPlanKind()},
        {ModelID::deepseekV4Flash, &boundedStreamingPlanKind()},
        {ModelID::deepseekV41Flash, &boundedStreamingPlanKind()},
        {ModelID::qwen4_35bA3b, &rungLadderPlanKind()},
    };
    for (const auto& [model, kind] : cases) {
        SCOPED_TRACE(model.rawValue);
        const FamilyEntry& entry = productFamilies().entry(model);
        EXPECT_EQ(entry.planKind, kind);
        // The ladder model is checked by the kind it names alone; no budget plan is built for it
        // in this test.
        if (kind == &rungLadderPlanKind()) continue;
        // No plan kind is passed in, so the plan has to work out its strategy from the model by
        // itself. Comparing it with the entry's kind catches a registry and a planner that
        // disagree.
        const BudgetPlan plan(model, "model", MemoryProfile{}, 1, 8, 2, std::nullopt, 1);
        EXPECT_EQ(plan.strategy, entry.planKind->strategy());
    }
}

TEST(FamilyRegistry, AnEntryNamingAnotherPlanKindThanItsModelsIsRefused) {
    // Each entry starts as family qwen4 whatever its model is. That is harmless for the refused
    // cases, which register one entry at a time, but a registry of two such entries would be
    // refused as a repeated family.
    const auto entryOf = [](ModelID model, const PlanKind* kind, bool ladder, std::optional<ModelID> development) {
        FamilyEntry entry;
        entry.family = ChatModelFamily::qwen4;
        entry.model = std::move(model);
        entry.planKind = kind;
        if (ladder)
            entry.loadDialLadder = [](const ArtifactReference&) -> Qwen4DialLadder {
                // The registry may test that a ladder loader is present but must not call it. A
                // call would throw a runtime_error, which the logic_error handler below does not
                // catch, and the test would fail.
                throw std::runtime_error("not read");
            };
        if (development) entry.developmentRuntime = ProductModelRuntimeProvider{*development, {}};
        return entry;
    };
    struct KindCase {
        std::string name;
        FamilyEntry entry;
        std::string message;
    };
    // The kind must suit the variant as well as the published model: in the third case
    // deepseek-v41-flash agrees with bounded streaming, and kimi-k3-coded alone causes the
    // refusal. Kind and loader must also come together, so a ladder kind without a loader and a
    // loader under another kind are both refused. The last case breaks two rules, since
    // qwen4-35b-a3b is not planned by residency either; its message shows that the loader is
    // checked first.
    const std::vector<KindCase> cases{
        {"no kind", entryOf(ModelID::kimiK3, nullptr, false, std::nullopt),
         "the family entry of kimi-k3 names no plan kind"},
        {"residency for a bounded streaming model",
         entryOf(ModelID::deepseekV4Flash, &residencyPlanKind(), false, std::nullopt),
         "the family entry of deepseek-v4-flash names the residency plan kind but deepseek-v4-flash is planned by "
         "the bounded layer streaming kind"},
        {"bounded streaming for a development variant planned by residency",
         entryOf(ModelID::deepseekV41Flash, &boundedStreamingPlanKind(), false, ModelID::kimiK3Coded),
         "the family entry of deepseek-v41-flash names the bounded layer streaming plan kind but kimi-k3-coded is "
         "planned by the residency kind"},
        {"rung ladder without a ladder", entryOf(ModelID::qwen4_35bA3b, &rungLadderPlanKind(), false, std::nullopt),
         "the family entry of qwen4-35b-a3b names the rung ladder plan kind but loads no dial ladder"},
        {"a ladder under residency", entryOf(ModelID::qwen4_35bA3b, &residencyPlanKind(), true, std::nullopt),
         "the family entry of qwen4-35b-a3b names the residency plan kind but loads a dial ladder"},
    };
    for (const KindCase& refused : cases) {
        SCOPED_TRACE(refused.name);
        try {
            FamilyRegistry registry({refused.entry});
            ADD_FAILURE() << "accepted";
        } catch (const std::logic_error& error) {
            EXPECT_EQ(std::string(error.what()), refused.message);
        }
    }
    // The same entries naming the kind their models are planned by are accepted.
    std::vector<FamilyEntry> accepted{
        entryOf(ModelID::deepseekV4Flash, &boundedStreamingPlanKind(), false, std::nullopt),
        entryOf(ModelID::kimiK3, &residencyPlanKind(), false, ModelID::kimiK3Coded)};
    // Without this the two entries would both be qwen4, and the registry would refuse them as one
    // family named twice before proving anything about plan kinds.
    accepted[1].family = ChatModelFamily::kimiK3;
    EXPECT_NO_THROW(FamilyRegistry{accepted});
}

TEST(ModelRuntimeRegistry, WithoutTheFlagTheCodedK3IsAbsentAndWithItItComesLast) {
    const auto plain = makeProductRuntimeProviders(false);
    const auto flagged = makeProductRuntimeProviders(true);
    std::vector<ModelID> order;
    for (const auto& provider : plain) order.push_back(provider.model);
    // Comparing the whole vector pins the order as well as the membership, so a reordered
    // registration fails here.
    EXPECT_EQ(order, (std::vector<ModelID>{ModelID::kimiK3, ModelID::deepseekV4Flash, ModelID::deepseekV41Flash,
                                           ModelID::qwen4_35bA3b}));
    EXPECT_EQ(flagged.size(), plain.size() + 1);
    EXPECT_EQ(flagged.back().model, ModelID::kimiK3Coded);

    const ModelRuntimeRegistry registry(plain);
    EXPECT_EQ(registry.runtimes().size(), plain.size());
    // The lookup gives a pointer that is null for an absent model, so each one is asserted before
    // the next line dereferences it.
    ASSERT_NE(registry.runtime(ModelID::kimiK3), nullptr);
    // The model a runtime reports must be the one it was looked up by, which catches a provider
    // registered under one model but building the runtime of another.
    EXPECT_EQ(registry.runtime(ModelID::kimiK3)->capabilities.model, ModelID::kimiK3);
    EXPECT_EQ(registry.runtime(ModelID::kimiK3)->trust, ModelRuntime::Trust::verified);
    ASSERT_NE(registry.runtime(ModelID::deepseekV4Flash), nullptr);
    EXPECT_EQ(registry.runtime(ModelID::deepseekV4Flash)->capabilities.model, ModelID::deepseekV4Flash);
    ASSERT_NE(registry.runtime(ModelID::deepseekV41Flash), nullptr);
    EXPECT_EQ(registry.runtime(ModelID::deepseekV41Flash)->capabilities.model, ModelID::deepseekV41Flash);
    ASSERT_NE(registry.runtime(ModelID::qwen4_35bA3b), nullptr);
    EXPECT_EQ(registry.runtime(ModelID::qwen4_35bA3b)->capabilities.model, ModelID::qwen4_35bA3b);
    // The coded K3 without its flag and a model no family serves look the same here: both give
    // null, with no exception.
    EXPECT_EQ(registry.runtime(ModelID::kimiK3Coded), nullptr);
    EXPECT_EQ(registry.runtime(ModelID::minimaxH3), nullptr);

    const ModelRuntimeRegistry withCoded(flagged);
    ASSERT_NE(withCoded.runtime(ModelID::kimiK3Coded), nullptr);
    EXPECT_EQ(withCoded.runtime(ModelID::kimiK3Coded)->capabilities.model, ModelID::kimiK3Coded);
}

TEST(ModelRuntimePreparation, TheK3RuntimeRefusesAnArtifactWithoutAuthorityInItsOwnWords) {
    // front() is the kimiK3 provider only because of the order pinned in the test above; a changed
    // order would put another runtime under test.
    const ModelRuntime runtime = makeProductRuntimeProviders(false).front().makeRuntime();
    try {
        runtime.preparation(ArtifactReference{"/nowhere", nullptr, nullptr, {}}, Conversation{}, std::nullopt);
        FAIL() << "prepared without authority";
    } catch (const RunError& error) {
        // The error is compared as a whole case, so both its kind and its exact wording must hold.
        EXPECT_EQ(error.errorCase(), RunError::Case(RunError::ArtifactNotReady{
                                         "K3 tokenizer loading requires complete rooted verification authority"}));
    }
}
}  // namespace
}  // namespace corvane
