// The V4.1 run's effective knobs (defaults from the policy, the checks in order, the contract and
// payload forms), the evidence binding over edited evidence, and the retained-host record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "deepseek-v41/runner/DeepSeekV41EffectiveKnobs.hpp"
#include "deepseek-v41/runner/DeepSeekV41EvidenceBinding.hpp"
#include "deepseek-v41/runner/DeepSeekV41HostRetainedMemoryRecord.hpp"
#include "runs/contract/RunError.hpp"
#include "storage/core/ByteSize.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace corvane {
namespace {

using Knobs = DeepSeekV41EffectiveKnobs;
// Passing this policy by hand ties the expected figures to the macOS values on whichever platform
// the tests run.
const auto& macOS = DeepSeekV41ProductMemoryBudget::Policy::macOS();

// Scale and policy are fixed here, so a test varies only the knobs and, where it needs to, the
// budget. The figures expected for unset knobs hold for this scale at the default budget of 16 GB
// and must be worked out again if either changes.
Knobs resolved(const RunKnobs& knobs, std::uint64_t budget = 16'000'000'000) {
    return Knobs::resolve(knobs, DeepSeekV41RunnerScale::stated(3'410'000'000, 64), budget, macOS);
}

TEST(V41EffectiveKnobs, UnsetKnobsTakeThePolicysValues) {
    const Knobs knobs = resolved({});
    EXPECT_EQ(knobs.queueDepth, 4);
    EXPECT_EQ(knobs.mlxCacheLimitBytes, 536'870'912);
    EXPECT_EQ(knobs.logitChunkRows, 4096);
    EXPECT_TRUE(knobs.boundsLiveOperands);
    EXPECT_EQ(knobs.expertSchedule, DeepSeekV41ExpertSchedule::expertMajor);

    // The budget and policy are the same as above but the product scale leaves no cache, so the
    // default depends on the scale as well as on the budget.
    EXPECT_EQ(Knobs::resolve({}, DeepSeekV41RunnerScale::product(), 16'000'000'000, macOS).mlxCacheLimitBytes, 0);
    // A tenth of this budget is 350,000,000, below the 536,870,912 expected at 16 GB, where a
    // tenth would be 1,600,000,000. The two cases together pin both the share and the ceiling.
    EXPECT_EQ(resolved({}, 3'500'000'000).mlxCacheLimitBytes, 350'000'000);
    // No policy is passed, so the expected value is read from currentPolicy() instead of being
    // written out, and the check holds on each platform. The budget of 1 byte shows that a tiny
    // budget neither makes resolve throw nor shrinks the row count.
    EXPECT_EQ(Knobs::resolve({}, DeepSeekV41RunnerScale::product(), 1).logitChunkRows,
              DeepSeekV41ProductMemoryBudget::currentPolicy().headWindowRows);
    EXPECT_EQ(Knobs::resolve({}, DeepSeekV41RunnerScale::product(), 1, DeepSeekV41ProductMemoryBudget::Policy::iOS())
                  .logitChunkRows,
              1024);
}

// One edit to otherwise unset knobs and the refusal it should bring. The last three fields are
// compared as text with those of KnobOutOfRange.
struct KnobCase {
    const char* name;
    std::function<void(RunKnobs&)> edit;
    // Empty: accepted.
    std::string knob;
    std::string value;
    std::string allowed;
};

TEST(V41EffectiveKnobs, TheChecksRefuseInOrderWithTheirTexts) {
    const KnobCase cases[] = {
        {"queue depth 0", [](RunKnobs& k) { k.queueDepth = 0; }, "queueDepth", "0", "1...8"},
        {"queue depth 9", [](RunKnobs& k) { k.queueDepth = 9; }, "queueDepth", "9", "1...8"},
        {"queue depth 8", [](RunKnobs& k) { k.queueDepth = 8; }, "", "", ""},
        {"no logit rows", [](RunKnobs& k) { k.logitChunkRows = 0; }, "logitChunkRows", "0", ">= 1"},
        {"queue depth before logit rows",
         [](RunKnobs& k) {
             // Both knobs are out of range but a single refusal is thrown, so expecting queueDepth
             // pins that it is checked before logitChunkRows.
             k.queueDepth = 9;
             k.logitChunkRows = 0;
         },
         "queueDepth", "9", "1...8"},
    };
    for (const KnobCase& c : cases) {
        SCOPED_TRACE(c.name);
        RunKnobs knobs;
        c.edit(knobs);
        try {
            resolved(knobs);
            // Reached only when resolve returns, so a case that names a knob fails here instead of
            // passing without its refusal. An accepted case that throws fails below, where the
            // reported name is compared with an empty one.
            EXPECT_EQ(c.knob, "");
        } catch (const RunError& error) {
            const auto* range = std::get_if<RunError::KnobOutOfRange>(&error.errorCase());
            // The pointer is dereferenced next, so this has to be an ASSERT. It leaves the whole
            // test, and the cases after it do not run.
            ASSERT_NE(range, nullptr) << error.what();
            EXPECT_EQ(range->name, c.knob);
            EXPECT_EQ(range->value, c.value);
            if (!c.allowed.empty()) {
                EXPECT_EQ(range->allowed, c.allowed);
            }
        }
    }
}

TEST(V41EffectiveKnobs, ContractAndPayloadForms) {
    const Knobs defaults = resolved({});
    const RunKnobs contract = defaults.runKnobs();
    EXPECT_EQ(contract.queueDepth, 4);
    EXPECT_EQ(contract.mlxCacheLimitBytes, 536'870'912);
    EXPECT_EQ(contract.logitChunkRows, 4096);
    // Resolving fills in the three knobs that were unset, and the contract form then counts them
    // all as set.
    EXPECT_EQ(contract.setKnobNames().size(), 3u);
    // Feeding resolved values back in must change nothing: 4, 536,870,912 and 4096 are taken as
    // explicit settings and give the same knobs as the defaults did.
    EXPECT_EQ(resolved(contract), defaults);
    const auto entries = defaults.reportEntries();
    EXPECT_EQ(entries.size(), 7u);
    // No knob sets denseReadDepth by itself; it follows queueDepth. At the defaults both are 4,
    // which a constant would also satisfy, so the shallow case below repeats the check with 2.
    EXPECT_EQ(entries.at("denseReadDepth"), entries.at("queueDepth"));
    EXPECT_EQ(entries.at("expertReads"), "readPipeline");
    EXPECT_EQ(entries.at("expertSchedule"), "expertMajor");
    EXPECT_EQ(entries.at("boundsLiveOperands"), "true");

    RunKnobs shallow;
    shallow.queueDepth = 2;
    EXPECT_EQ(resolved(shallow).reportEntries().at("denseReadDepth"), "2");
}

// ---- Evidence binding -------------------------------------------------------------------------

namespace fs = std::filesystem;

// The fixture's evidence takes its repository and revision from this entry, which is why the
// unedited case matches a known release.
const DeepSeekV41Release& original() { return DeepSeekV41Release::all().front(); }

// A folder of the five runtime metadata files and one weight file, verified as it stands, its evidence naming the
// original release and then edited by the case.
class V41EvidenceBindingTest : public ::testing::Test {
protected:
    // Also called by hand for each binding case, so it has to work over the remains of an earlier
    // call: it deletes the folder and builds it again. The process id in the name keeps test
    // processes that run side by side apart.
    void SetUp() override {
        location_ = fs::temp_directory_path() / ("v41-binding-" + std::to_string(::getpid()));
        fs::remove_all(location_);
        fs::create_directories(location_ / "v41");
        for (const char* name : {"index.json", "config.json", "tokenizer.json", "LICENSE", "inference-config.json"}) {
            // The temporary stream closes at the end of the statement, so the file is complete on
            // disk before the tree is verified.
            std::ofstream(location_ / "v41" / name) << "{}";
        }
        // A verified tree holds at least one weight file.
        fs::create_directories(location_ / "v41" / "global00");
        std::ofstream(location_ / "v41" / "global00" / "weights.bin") << "weights";
    }
    void TearDown() override { fs::remove_all(location_); }

    // Builds the authority in a fixed order: the file is removed first, so that the tree is
    // verified without it, then the evidence is taken and bound to the original release, and the
    // edit comes last. An edit therefore changes what the evidence claims and leaves the files on
    // disk as they were.
    std::shared_ptr<const ArtifactRuntimeAuthority> authority(
        const std::function<void(ArtifactVerificationEvidence&)>& edit, const char* removedFile = nullptr) {
        if (removedFile) fs::remove(location_ / "v41" / removedFile);
        ArtifactVerificationEvidence evidence =
            testing_support::verifiedEvidenceOf((location_ / "v41").string(), ModelID::deepseekV41Flash);
        ArtifactIndexIdentity& index = evidence.index;
        index.shape = ArtifactIndexShape::singleSourceUnits;
        index.repositories = {{original().sourceRepository, original().sourceRevision, std::nullopt}};
        index.configuration = ArtifactConfigurationIdentity::make(
            "config.json", 2, std::string(64, 'a'), original().sourceRepository, original().sourceRevision);
        index.tokenizer =
            ArtifactTokenizerIdentity::make("tokenizer.json", 2, std::string(64, 'b'), original().sourceRepository,
                                            original().sourceRevision, "LICENSE");
        // A case may pass nullptr, which makes an empty std::function, and calling that would
        // throw std::bad_function_call. The edit must come before the evidence is moved into the
        // authority.
        if (edit) edit(evidence);
        const testing_support::FixedVolumeProbes probes;
        return ArtifactRuntimeAuthority::make(ArtifactVerificationRoot::open({"v41"}, location_.string()),
                                              std::move(evidence), probes);
    }

    fs::path location_;
};

// A null edit keeps the evidence as the fixture wrote it, and a null removedFile keeps the tree
// whole.
struct BindingCase {
    const char* name;
    std::function<void(ArtifactVerificationEvidence&)> edit;
    const char* removedFile;
    // "accepted", "layout", or the refusal's reason.
    std::string expected;
};

// Most cases break one rule and leave the others intact, so the reason that comes back shows which
// check refused. Reasons are compared word for word.
TEST_F(V41EvidenceBindingTest, RefusesEachBrokenRuleInOrder) {
    using E = ArtifactVerificationEvidence;
    const std::string shared = "the V4.1 config, tokenizer, and unit index do not share one source revision";
    const std::string omitted = "the fully verified tree omits a V4.1 runtime metadata file";
    const BindingCase cases[] = {
        {"bound", nullptr, nullptr, "accepted"},
        {"a V4 artifact before its index is looked at",
         [](E& e) {
             // Two rules are broken at once. The reason expected is the one about the model, so
             // that check must come before the index is used.
             e.model = ModelID::deepseekV4Flash;
             e.index = ArtifactIndexIdentity::unreadable();
         },
         nullptr, "verification evidence belongs to deepseek-v4-flash, not DeepSeek V4.1 Flash"},
        {"totals shape", [](E& e) { e.index.shape = ArtifactIndexShape::singleSourceTotals; }, nullptr, "layout"},
        {"two repositories", [](E& e) { e.index.repositories.push_back(e.index.repositories.front()); }, nullptr,
         "layout"},
        {"empty revision", [](E& e) { e.index.repositories.front().revision = ""; }, nullptr, "layout"},
        {"no configuration", [](E& e) { e.index.configuration.reset(); }, nullptr,
         "index.json does not bind a verified DeepSeek V4.1 config"},
        {"no tokenizer", [](E& e) { e.index.tokenizer.reset(); }, nullptr,
         "index.json does not bind a verified DeepSeek V4.1 tokenizer"},
        {"tokenizer revision differing in case",
         [](E& e) {
             // Revisions are compared exactly, unlike repository names. The case needs the first
             // character to be a letter, since toupper leaves a digit alone and the three
             // revisions would still agree. The cast to unsigned char is there because toupper is
             // undefined for negative char values.
             std::string& revision = e.index.tokenizer->sourceRevision;
             revision[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(revision[0])));
         },
         nullptr, shared},
        {"configuration of another source", [](E& e) { e.index.configuration->sourceRepo = "someone/else"; }, nullptr,
         shared},
        {"repository differing in case from a release",
         [](E& e) {
             // All three names change together, so they still agree with one another and only the
             // lookup among the releases meets the different case.
             for (std::string* repo : {&e.index.repositories.front().repoID, &e.index.configuration->sourceRepo,
                                       &e.index.tokenizer->sourceRepo}) {
                 *repo = "DeepSeek-AI/deepseek-v4.1-flash";
             }
         },
         nullptr, "accepted"},
        {"unknown revision",
         [](E& e) {
             // The same revision goes into all three places so that the shared-revision rule holds
             // and the release lookup is the check that refuses.
             for (std::string* revision :
                  {&*e.index.repositories.front().revision, &e.index.configuration->sourceRevision,
                   &e.index.tokenizer->sourceRevision}) {
                 *revision = "seed-11";
             }
         },
         nullptr,
         "the container's weights, deepseek-ai/DeepSeek-V4.1-Flash@seed-11, are not a known DeepSeek V4.1 release"},
        {"no inference configuration", nullptr, "inference-config.json", omitted},
        {"no license", nullptr, "LICENSE", omitted},
    };
    for (const BindingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have deleted a file, so the folder is rebuilt for each one. Without
        // this, the license case would run on a tree that also lacks inference-config.json.
        SetUp();
        // Made outside the try block, so a RunError thrown while building the authority fails the
        // test and is not taken for a refusal by the binding check.
        const auto bound = authority(c.edit, c.removedFile);
        try {
            checkUnitBundleEvidenceBinding(*bound, deepSeekV41EvidenceRules(DeepSeekV41Release::all()));
            EXPECT_EQ(c.expected, "accepted");
        } catch (const RunError& error) {
            if (const auto* mismatch = std::get_if<RunError::ArtifactLayoutMismatch>(&error.errorCase())) {
                EXPECT_EQ(c.expected, "layout");
                EXPECT_EQ(mismatch->expected, ArtifactLayout::v41FlashUnitBundle);
                // The refusal must point at the root of the artifact, not at index.json inside it.
                EXPECT_EQ(mismatch->atPath, bound->rootURL());
            } else {
                const auto* notReady = std::get_if<RunError::ArtifactNotReady>(&error.errorCase());
                ASSERT_NE(notReady, nullptr) << error.what();
                EXPECT_EQ(notReady->reason, c.expected);
            }
        }
    }
}

// One authority is checked against two release lists, so the list alone decides the outcome.
TEST_F(V41EvidenceBindingTest, AGeneratedReleaseIsKnownOnlyWhenNamed) {
    const auto bound = authority([](ArtifactVerificationEvidence& e) {
        for (std::string* revision : {&*e.index.repositories.front().revision, &e.index.configuration->sourceRevision,
                                      &e.index.tokenizer->sourceRevision}) {
            *revision = "seed-11";
        }
    });
    EXPECT_THROW(checkUnitBundleEvidenceBinding(*bound, deepSeekV41EvidenceRules(DeepSeekV41Release::all())), RunError);
    // The repository is the original one and only the revision differs from it, so acceptance
    // depends on seed-11 being listed.
    const std::vector<DeepSeekV41Release> generated{
        {"tiny", original().sourceRepository, "seed-11", "corvane-tests/deepseek-v41-tiny"}};
    EXPECT_NO_THROW(checkUnitBundleEvidenceBinding(*bound, deepSeekV41EvidenceRules(generated)));
}

// ---- Retained host record ---------------------------------------------------------------------

TEST(V41HostRetainedMemoryRecord, CodesAndDescribesWithAndWithoutTheReleaseFigure) {
    DeepSeekV41HostRetainedMemoryRecord record;
    // The first argument is a count and the others are bytes: 3,000 + 2,000 + 0 + 1,000 gives the
    // planned total of 6,000, and the peak comes to 7,000 because its spare entries hold 4,000.
    record.planned = DeepSeekV41HostRetainedMemory::measured(3, 3'000, 2'000, 0, 1'000);
    record.peak = DeepSeekV41HostRetainedMemory::measured(3, 4'000, 2'000, 0, 1'000);
    const nlohmann::json coded = record;
    // An unset atRelease is left out of the JSON altogether, not written as null, which would make
    // a third key.
    EXPECT_EQ(coded.size(), 2u);
    EXPECT_EQ(coded.get<DeepSeekV41HostRetainedMemoryRecord>(), record);
    const std::string line = record.description();
    EXPECT_TRUE(line.starts_with("retained host buffers: planned " + formatByteCount(6'000) + " (3 spare entries " +
                                 formatByteCount(3'000) + ", stack " + formatByteCount(2'000) + ", operands " +
                                 formatByteCount(0) + ", scale " + formatByteCount(1'000) + "); peak " +
                                 formatByteCount(7'000)))
        << line;
    EXPECT_EQ(line.find("at release"), std::string::npos);

    // A figure of zero is still a figure: it adds the third key and the closing words, unlike an
    // unset one.
    record.atRelease = DeepSeekV41HostRetainedMemory::zero();
    const nlohmann::json full = record;
    EXPECT_EQ(full.size(), 3u);
    EXPECT_EQ(full.get<DeepSeekV41HostRetainedMemoryRecord>(), record);
    EXPECT_TRUE(record.description().ends_with("; at release " + formatByteCount(0)));

    // Only the release figure may be missing when a record is read back; without its peak the
    // record is refused.
    nlohmann::json noPeak = full;
    noPeak.erase("peak");
    EXPECT_THROW(noPeak.get<DeepSeekV41HostRetainedMemoryRecord>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace corvane
