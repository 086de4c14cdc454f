// Admission of the generated V4.1 artifact bound to a runtime authority: each refusal with its exact
// text, in order, and a refusal after the artifact was opened leaves no thread or descriptor open.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deepseek-v41/runner/tests/AdmissionRig.hpp"
#include "deepseek-v41/runner/tests/ChildProcess.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using v41runnertest::AdmissionRig;
using v41runnertest::entriesIn;
using v41runnertest::EvidenceEdit;
using v41runnertest::notReady;
using v41runnertest::TokenizerShape;

TEST(V41Admission, AdmitsTheBoundArtifactAndNotesEachStep) {
    AdmissionRig rig("admits");
    const std::shared_ptr<DeepSeekV41ArtifactWorkload> workload = rig.admit();
    ASSERT_NE(workload->artifact(), nullptr);
    EXPECT_NE(workload->authority(), nullptr);
    ASSERT_NE(workload->model(), nullptr);
    EXPECT_GT(workload->readArena().arenaBytes(), 0u);
    EXPECT_TRUE(workload->queueDepthProbeFile().has_value());
    EXPECT_EQ(workload->eosTokenIDs(), std::set<std::int64_t>{workload->configuration().eosTokenID});
    EXPECT_EQ(workload->model()->positionCount(), 2);  // a text prompt with 3 new tokens
    EXPECT_EQ(rig.notes,
              (std::vector<std::string>{"execution evidence validated", "configuration loaded", "tokenizer loaded",
                                        "unit manifests reconciled", "engram token map built", "model built"}));
    workload->release();
}

TEST(V41Admission, RefusesInOrderWithExactTexts) {
    {
        SCOPED_TRACE("no authority, even when cancelled");
        AdmissionRig rig("no-authority");
        rig.request.artifact.runtimeAuthority.reset();
        rig.cancelled = true;
        EXPECT_EQ(rig.refusal(), notReady("DeepSeek V4.1 requires a rooted runtime authority"));
    }
    {
        SCOPED_TRACE("a cancelled run with an authority");
        AdmissionRig rig("cancelled");
        rig.cancelled = true;
        EXPECT_EQ(rig.refusal(), RunError(RunError::Cancelled{}).what());
        EXPECT_TRUE(rig.notes.empty());
    }
    {
        SCOPED_TRACE("a negative cache limit");
        AdmissionRig rig("cache-limit");
        rig.knobs.mlxCacheLimitBytes = -1;
        try {
            rig.admit();
            ADD_FAILURE() << "accepted";
        } catch (const RunError& error) {
            const auto* knob = std::get_if<RunError::KnobOutOfRange>(&error.errorCase());
            ASSERT_NE(knob, nullptr) << error.what();
            EXPECT_EQ(*knob,
                      (RunError::KnobOutOfRange{"mlxCacheLimitBytes", "-1", "a non-negative UInt64 byte count"}));
        }
        EXPECT_EQ(rig.notes.back(), "tokenizer loaded");
    }
}

// Each case breaks one rule; the refusals come in admission's order, so every earlier rule holds.
TEST(V41Admission, EachRuleRefusesWithItsText) {
    struct Case {
        const char* name;
        EvidenceEdit edit;
        TokenizerShape shape;
        std::string expected;
    };
    const auto otherRevision = [](ArtifactVerificationEvidence& e) {
        for (std::string* revision : {&*e.index.repositories.front().revision, &e.index.configuration->sourceRevision,
                                      &e.index.tokenizer->sourceRevision}) {
            *revision = "seed-12";
        }
    };
    const Case cases[] = {
        {"configuration of the recorded size, another digest",
         [](ArtifactVerificationEvidence& e) { e.index.configuration->sha256 = std::string(64, 'a'); },
         {},
         notReady("config.json does not match the size and SHA-256 recorded by index.json")},
        {"configuration of another size",
         [](ArtifactVerificationEvidence& e) { e.index.configuration->bytes += 1; },
         {},
         notReady("config.json does not match the size and SHA-256 recorded by index.json")},
        {"tokenizer of another digest",
         [](ArtifactVerificationEvidence& e) { e.index.tokenizer->sha256 = std::string(64, 'b'); },
         {},
         notReady("tokenizer.json does not match the size and SHA-256 recorded by index.json")},
        {"a missing control before the sizes are compared",
         {},
         {1, false, true},
         "the verified tokenizer does not declare structural token '</think>'"},
        {"a tokenizer one token short",
         {},
         {1, false, false},
         notReady("the V4.1 tokenizer and model config declare different vocabulary sizes")},
        {"bos and eos swapped",
         {},
         {0, true, false},
         notReady("the V4.1 tokenizer controls do not match config bos/eos token ids")},
        {"evidence of another revision than the opened units",
         otherRevision,
         {},
         notReady("the opened V4.1 units, config, and tokenizer do not share one source identity")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdmissionRig rig(std::string("case-") + std::to_string(&c - cases), c.edit, c.shape);
        DeepSeekV41Release release = rig.factory.knownReleases.front();
        release.sourceRevision = "seed-12";
        rig.factory.knownReleases.push_back(release);
        EXPECT_EQ(rig.refusal(), c.expected);
    }
}

// Every refusal once the artifact is open: the license gone after verification, units of another
// revision than the evidence, a cancel while the units are reconciled.
TEST(V41Admission, ARefusalAfterOpeningLeavesNoThreadOrDescriptorOpen) {
    {
        // Warm what a first admission sets up once per process (allocator, array library).
        AdmissionRig warm("warm");
        warm.admit()->release();
    }
    const std::size_t threads = entriesIn("/proc/self/task");
    const std::size_t descriptors = entriesIn("/proc/self/fd");
    {
        SCOPED_TRACE("license removed");
        AdmissionRig rig("late-license");
        fs::remove(rig.location / "v41" / "LICENSE");
        EXPECT_NE(rig.refusal(), "accepted");
        EXPECT_EQ(rig.notes.back(), "unit manifests reconciled");
    }
    {
        SCOPED_TRACE("another revision");
        AdmissionRig rig("late-revision", [](ArtifactVerificationEvidence& e) {
            for (std::string* revision : {&*e.index.repositories.front().revision,
                                          &e.index.configuration->sourceRevision, &e.index.tokenizer->sourceRevision}) {
                *revision = "seed-12";
            }
        });
        DeepSeekV41Release release = rig.factory.knownReleases.front();
        release.sourceRevision = "seed-12";
        rig.factory.knownReleases.push_back(release);
        EXPECT_EQ(rig.refusal(),
                  notReady("the opened V4.1 units, config, and tokenizer do not share one source identity"));
    }
    {
        SCOPED_TRACE("cancelled");
        AdmissionRig rig("late-cancel");
        rig.cancelAfterNote = "unit manifests reconciled";
        EXPECT_EQ(rig.refusal(), RunError(RunError::Cancelled{}).what());
    }
    EXPECT_EQ(entriesIn("/proc/self/task"), threads);
    EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors);
}

// The refusals after the units are reconciled: a token map of another class count than the Engram
// geometry's, a geometry whose tables the checkpoint does not have (refused by the model's
// construction, after the workload took the artifact over), and instruments read from the
// environment with nothing to open them. Each shuts the opened artifact down.
TEST(V41Admission, ALateEngramRefusalShutsTheOpenedArtifactDown) {
    {
        AdmissionRig warm("engram-warm");
        warm.admit()->release();
    }
    const std::size_t threads = entriesIn("/proc/self/task");
    const std::size_t descriptors = entriesIn("/proc/self/fd");
    struct Case {
        const char* name;
        std::function<void(DeepSeekV41ArtifactWorkloadFactory&)> edit;
        std::string refusal;
        std::string lastNote;
    };
    const Case cases[] = {
        {"the published geometry",
         [](DeepSeekV41ArtifactWorkloadFactory& f) { f.engramConstants = DeepSeekV41EngramConstants::published(); },
         "the Engram token map produced", "unit manifests reconciled"},
        {"tables of other sizes",
         [](DeepSeekV41ArtifactWorkloadFactory& f) { f.engramConstants.rowCounts.front() += 1; },
         "this checkpoint's Engram tables have", "engram token map built"},
        {"instruments without an opener",
         [](DeepSeekV41ArtifactWorkloadFactory& f) {
             f.instruments = DeepSeekV41Instruments::fromEnvironment;
             f.instrumentOpener = nullptr;
         },
         "V4.1 instruments read from the environment need instrument claims", "engram token map built"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdmissionRig rig(std::string("engram-") + std::to_string(&c - cases));
        c.edit(rig.factory);
        const std::string refusal = rig.refusal();
        EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
        ASSERT_FALSE(rig.notes.empty());
        EXPECT_EQ(rig.notes.back(), c.lastNote);
    }
    EXPECT_EQ(entriesIn("/proc/self/task"), threads);
    EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors);
}

// A run with session options binds session files to the publication's revision and the digest of
// the index it was admitted from, and starts its record as a full prefill.
TEST(V41Admission, SessionOptionsBindTheSessionToThePublicationAndIndex) {
    AdmissionRig rig("binding");
    rig.factory.session = DeepSeekV41SessionOptions{};
    const auto workload = rig.admit();
    ASSERT_TRUE(workload->session().binding().has_value());
    EXPECT_EQ(workload->session().binding()->publicationRevision,
              rig.request.artifact.runtimeAuthority->evidence().repository.revision);
    EXPECT_EQ(workload->session().binding()->indexSHA256,
              v41runnertest::sha256Of(v41testing::fileText(rig.location / "v41" / "index.json")));
    ASSERT_TRUE(workload->sessionRecord().has_value());
    EXPECT_EQ(*workload->sessionRecord(), DeepSeekV41SessionRecord{});
    EXPECT_EQ(workload->session().checkpointer(), nullptr);
    workload->release();

    AdmissionRig plain("no-binding");
    const auto without = plain.admit();
    EXPECT_FALSE(without->session().binding().has_value());
    EXPECT_FALSE(without->sessionRecord().has_value());
    without->release();
}

// Instruments read from the environment: the forward trace (named by the source, the inference
// revision and the run's position limit) and the index probe go to the model and stay in the
// instrument record after release; a second run over the same factory's claims opens neither, while
// other claims open their own. The environment is set in a child only.
TEST(V41Admission, InstrumentsFromTheEnvironmentReachTheModelAndTheRecord) {
    AdmissionRig rig("instruments");
    rig.factory.instruments = DeepSeekV41Instruments::fromEnvironment;
    rig.request.prompt = Prompt::tokenIDs({1, 2, 3, 4});
    const fs::path trace = rig.location / "trace";
    const fs::path probe = rig.location / "probe";
    const int status = v41runnertest::inChild([&]() -> int {
        ::alarm(120);  // a child that cannot finish fails the test instead of hanging it
        ::setenv("CORVANE_V41_DUMP_TRACE", trace.c_str(), 1);
        ::setenv("CORVANE_V41_INDEX_PROBE", probe.c_str(), 1);
        try {
            const auto workload = rig.admit();
            if (!workload->trace() || workload->model()->trace != workload->trace()) return 1;
            if (!workload->indexProbe() || workload->model()->indexObserver != workload->indexProbe()) return 2;
            workload->release();
            const auto record = workload->instrumentRecord();
            if (!record || record->trace != trace.string() || record->tracePasses != 3) return 3;
            if (record->indexProbe != probe.string() || record->profile.has_value()) return 4;
            const auto again = rig.admit();
            if (again->trace() || again->indexProbe()) return 6;
            again->release();
            rig.factory.instrumentOpener = std::make_shared<DeepSeekV41InstrumentClaims>();
            ::setenv("CORVANE_V41_DUMP_TRACE", (trace.string() + "-other").c_str(), 1);
            const auto other = rig.admit();
            if (!other->trace() || !other->indexProbe()) return 7;
            other->release();
        } catch (...) {
            return 5;
        }
        return 0;
    });
    ASSERT_EQ(status, 0);
    const std::string header = v41testing::fileText(trace / "trace.json");
    const std::string& revision = rig.factory.knownReleases.front().sourceRevision;
    EXPECT_NE(header.find("\"source_revision\":\"" + revision + "\""), std::string::npos) << header;
    EXPECT_NE(header.find("\"inference_revision\":\"df42c109f1defefcbfcedbe7d905718a12266e40\""), std::string::npos)
        << header;
    // Four prompt ids and three new tokens: six positions.
    EXPECT_NE(header.find("\"position_count\":\"6\""), std::string::npos) << header;
}

}  // namespace
}  // namespace corvane
