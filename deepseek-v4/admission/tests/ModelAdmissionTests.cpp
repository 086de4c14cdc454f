// Admission of the tiny repacked V4 artifact: a whole model or an error and nothing held; the
// manifest bounds, the DSpark units, the manifests against index.json, cancellation between layers
// and the pinned tier. Spies count manifest reads, file opens and cancellation tests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "deepseek-v4/admission/AuxiliaryUnits.hpp"
#include "deepseek-v4/admission/DeepSeekV4ModelArtifact.hpp"
#include "deepseek-v4/admission/testing/AdmissionFixture.hpp"
#include "deepseek-v4/artifacts/testing/RepackedArtifact.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/errors/CancellationError.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/testing/TestFileCap.hpp"

namespace corvane {
namespace {

using namespace testing_v4;

// Decodes a new copy on every call, so a test can change its configuration without touching
// another test's.
DeepSeekV4Config admissionConfig() { return DeepSeekV4Config::load(artifactConfigBytes()); }

// Runs the work and returns the message of the DeepSeekV4Error it throws. An error of another case
// fails the test but its message is still returned for comparison. Work that throws nothing fails
// the test and gives an empty string, and exceptions of other types pass through to the test
// framework.
std::string artifactMessage(const std::function<void()>& work) {
    try {
        work();
    } catch (const DeepSeekV4Error& error) {
        EXPECT_TRUE(std::holds_alternative<DeepSeekV4Error::Artifact>(error.errorCase())) << error.what();
        return error.message();
    }
    ADD_FAILURE() << "no DeepSeekV4Error was thrown";
    return {};
}

// Follows one complete admission and checks its result against the index, the spies and the
// descriptor count. For a model of four layers without DSpark units the expected cancellation
// checks are 5 manifests + 4 layers + 1 global unit = 10.
TEST(ModelAdmission, AdmitsEveryUnitOnceAndHoldsNoDescriptor) {
    const std::size_t descriptors = openDescriptorCount();
    auto schedule = std::make_shared<ScheduleSpy>();
    auto spy = std::make_shared<AdmissionSpy>();
    const auto inputs = admissionInputs(spy, configurationSchedule(schedule));
    const auto artifact = DeepSeekV4ModelArtifact::open(artifactConfigBytes(), artifactIndexBytes(), inputs);

    const DeepSeekV4Config config = admissionConfig();
    ASSERT_EQ(static_cast<std::int64_t>(artifact->layers().size()), config.numberOfLayers);
    // Position i has to mean layer i in the plan, the layer unit and the expert unit alike, since
    // callers index the layers by number.
    for (std::size_t i = 0; i < artifact->layers().size(); ++i) {
        const auto& layer = artifact->layers()[i];
        EXPECT_EQ(layer.plan->layer(), static_cast<std::int64_t>(i));
        EXPECT_EQ(layer.artifact->layer(), static_cast<std::int64_t>(i));
        EXPECT_EQ(layer.expertUnit->layer(), static_cast<std::int64_t>(i));
        EXPECT_EQ(layer.artifact->unitID(), DeepSeekV4ArtifactIndex::mainLayerUnitID(static_cast<std::int64_t>(i)));
    }
    EXPECT_EQ(artifact->global()->unitID(), "global00");
    EXPECT_TRUE(artifact->auxiliaryUnits().empty());
    // Compares pointers: the artifact must keep the accounting object it was given, not a copy, or
    // the run would read its figures from another one.
    EXPECT_EQ(artifact->phaseAccounting(), inputs.phaseAccounting);
    // Every unit reads through the model's one set of reads, whose pipeline is not made until the
    // first read: admission reads no weight.
    ASSERT_NE(artifact->reads(), nullptr);
    // The deferred configuration is still present as long as no pipeline has been made from it.
    EXPECT_TRUE(artifact->reads()->deferredConfiguration().has_value());
    for (const auto& layer : artifact->layers()) EXPECT_EQ(layer.artifact->reads(), artifact->reads());
    EXPECT_EQ(artifact->global()->reads(), artifact->reads());
    EXPECT_FALSE(artifact->pinnedTier());
    EXPECT_EQ(schedule->contractTests.load(), config.numberOfLayers);

    // Each manifest is read once, in index order; payloads are opened through the given access.
    std::vector<std::string> expectedReads;
    for (const auto& unit : artifact->index().units) expectedReads.push_back(unit.id);
    EXPECT_EQ(spy->readUnits(), expectedReads);
    EXPECT_FALSE(spy->openedPaths().empty());
    // Before the manifests, before every layer and before the global unit.
    EXPECT_EQ(spy->cancellationChecks,
              static_cast<int>(expectedReads.size()) + static_cast<int>(config.numberOfLayers) + 1);
    // The artifact is still alive at this point, so an equal count shows that an admitted model
    // itself keeps no file open.
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

// Trailing spaces are whitespace in JSON, so a padded manifest has the chosen length and still
// decodes to the same content. A size below the text's length would cut it off.
std::string paddedTo(std::string text, std::size_t size) {
    text.resize(size, ' ');
    return text;
}

struct ManifestSizeCase {
    const char* name;
    std::int64_t size;  // -1: the manifest as it is
    bool passes;
};

// Calls readManifests directly, so no unit is opened and the size of one manifest decides the
// outcome. Only the global00 manifest is replaced; the others come from disk at their own size.
TEST(ModelAdmission, ManifestSizeBound) {
    const DeepSeekV4Config config = admissionConfig();
    const auto index = DeepSeekV4ArtifactIndex::decode(artifactIndexBytes(), config);
    const std::string original =
        readWholeFile((repackedArtifact() / "global00" / "manifest.json").string(), testFileCap);
    // The bound is inclusive: 8388608 bytes pass and 8388609 do not. An empty manifest is refused
    // with the same message as one that is too large, before any decoding could complain about it.
    const ManifestSizeCase cases[] = {
        {"exactly the bound", 8'388'608, true},
        {"one byte above the bound", 8'388'609, false},
        {"empty", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spy = std::make_shared<AdmissionSpy>();
        spy->manifestOverrides["global00"] = c.size == 0 ? std::string() : paddedTo(original, c.size);
        const auto inputs = admissionInputs(spy);
        const auto read = [&] {
            return DeepSeekV4ModelArtifact::readManifests(config, index, DeepSeekV4ModelArtifact::manifestByteBound,
                                                          DeepSeekV4ModelArtifact::publicationManifestByteBound,
                                                          inputs.checkCancellation, inputs.readManifest);
        };
        if (c.passes) {
            // The returned text has to keep its padding, which shows that the manifest is handed
            // on byte for byte.
            EXPECT_EQ(read().at("global00").size(), static_cast<std::size_t>(c.size));
        } else {
            EXPECT_EQ(artifactMessage([&] { (void)read(); }),
                      "global00/manifest.json is empty or exceeds 8388608 bytes");
        }
    }
}

// The artifact's index with DSpark units appended (each with one 5-byte file) and the total fixed.
std::string indexWithDSpark(const std::vector<std::string>& ids) {
    nlohmann::json index = nlohmann::json::parse(artifactIndexBytes());
    for (const auto& id : ids) {
        // One file of 5 bytes matches what dsparkManifest declares, so these units pass the count
        // and byte tests against the index.
        index["units"].push_back({{"unit", id}, {"files", 1}, {"bytes", 5}});
        // The total grows with every unit so that it still equals the sum over the units: five ids
        // add 25 bytes.
        index["total_bytes"] = index["total_bytes"].get<std::uint64_t>() + 5;
    }
    return index.dump();
}

// Takes the source repository and revision from the index, because a manifest with another
// identity would be refused before the behaviour under test is reached. The nested braces make
// "files" an array holding one object.
std::string dsparkManifest(const std::string& id, const DeepSeekV4ArtifactIndex& index) {
    return nlohmann::json{{"unit", id},
                          {"files", {{{"name", "predictor.bin"}, {"bytes", 5}}}},
                          {"source_repo", index.sourceRepository},
                          {"source_revision", index.sourceRevision}}
        .dump();
}

TEST(ModelAdmission, NothingIsReadAfterTheTotalBoundIsCrossed) {
    DeepSeekV4Config config = admissionConfig();
    // The auxiliary units are tested before any manifest is read, so without a predictor layer
    // this would end in the presence message and no manifest would be read. The five ids are
    // consecutive from mtp00 for the same reason.
    config.numberOfMTPPredictors = 1;
    const auto index =
        DeepSeekV4ArtifactIndex::decode(indexWithDSpark({"mtp00", "mtp01", "mtp02", "mtp03", "mtp04"}), config);
    // Every manifest padded to the per-manifest bound: the main units and global00 take 40 MiB here
    // when there are four layers; the DSpark units fill the rest to the total bound and beyond.
    auto spy = std::make_shared<AdmissionSpy>();
    constexpr std::size_t bound = DeepSeekV4ModelArtifact::manifestByteBound;
    for (const auto& unit : index.units) {
        const std::string text =
            unit.id.starts_with("mtp")
                ? dsparkManifest(unit.id, index)
                : readWholeFile((repackedArtifact() / unit.id / "manifest.json").string(), testFileCap);
        spy->manifestOverrides[unit.id] = paddedTo(text, bound);
    }
    const auto inputs = admissionInputs(spy);
    // 67108864 / 8388608 = 8 manifests fit exactly. With four layers there are 5 main and global
    // units and 5 DSpark units, so the ninth manifest crosses the bound and the tenth must not be
    // read.
    const std::size_t fitting = DeepSeekV4ModelArtifact::publicationManifestByteBound / bound;
    // With no more units than fit, the bound would not be crossed and the test would show nothing.
    ASSERT_LT(fitting, index.units.size());
    EXPECT_EQ(artifactMessage([&] {
                  (void)DeepSeekV4ModelArtifact::readManifests(config, index,
                                                               DeepSeekV4ModelArtifact::manifestByteBound,
                                                               DeepSeekV4ModelArtifact::publicationManifestByteBound,
                                                               inputs.checkCancellation, inputs.readManifest);
              }),
              "publication manifests exceed the 67108864-byte bound");
    const auto reads = spy->readUnits();
    // One more than fits, because a manifest's size is known only once it has been read: the one
    // that crosses the bound is still among the reads.
    ASSERT_EQ(reads.size(), fitting + 1);
    EXPECT_EQ(reads.back(), index.units[fitting].id);
}

// One index to judge: the DSpark ids in the order they are appended, the number of predictor
// layers in the configuration and the expected refusal.
struct DSparkCase {
    const char* name;
    std::vector<std::string> ids;
    std::int64_t predictors;
    std::string message;  // empty: admitted
};

// Calls admitAuxiliaryUnits directly, so the units need no manifests. The cases also fix the order
// of the tests: with "mtp03" among unsupported names only the unsupported ones are reported,
// sorted, and the gap before mtp03 is not mentioned. Only the presence of units has to agree with
// the predictor layers, not their number: two units are admitted for one layer.
TEST(ModelAdmission, DSparkUnits) {
    std::string sixteen;
    // Builds "mtp00, mtp01, ..., mtp15", the longest list a message spells out before it only
    // counts the rest.
    for (int n = 0; n < 16; ++n) sixteen += (n == 0 ? "" : ", ") + mtpUnitName(n);
    // A lone mtp17 lacks mtp00 to mtp16, which is 17 units: 16 are listed and 1 is counted.
    // Between mtp00 and mtp9223372036854775807 there are 9223372036854775806 missing, less 16
    // listed leaves 9223372036854775790; walking such a gap one index at a time would not finish.
    // The twenty-digit number is beyond Int64.max, so that name counts as unsupported instead of
    // as a very large index.
    const DSparkCase cases[] = {
        {"DSpark units without predictor layers",
         {"mtp00"},
         0,
         "DSpark (mtp.*) publication presence disagrees with num_nextn_predict_layers"},
        {"predictor layers without DSpark units",
         {},
         1,
         "DSpark (mtp.*) publication presence disagrees with num_nextn_predict_layers"},
        {"two units for one predictor layer", {"mtp01", "mtp00"}, 1, ""},
        {"a gap", {"mtp00", "mtp02"}, 1, "DSpark (mtp.*) publication units are not consecutive; missing: mtp01"},
        {"a lone second unit", {"mtp01"}, 1, "DSpark (mtp.*) publication units are not consecutive; missing: mtp00"},
        {"names that are not DSpark units",
         {"mtp007", "extras", "mtp0", "mtp03"},
         1,
         "publication contains unsupported auxiliary units: extras, mtp0, mtp007"},
        {"twenty digits",
         {"mtp00", "mtp99999999999999999999"},
         1,
         "publication contains unsupported auxiliary units: mtp99999999999999999999"},
        {"sixteen missing are all listed",
         {"mtp16"},
         1,
         "DSpark (mtp.*) publication units are not consecutive; missing: " + sixteen},
        {"seventeen missing list sixteen and count one",
         {"mtp17"},
         1,
         "DSpark (mtp.*) publication units are not consecutive; missing: " + sixteen + ", \u2026 (1 more)"},
        {"the largest index",
         {"mtp00", "mtp9223372036854775807"},
         1,
         "DSpark (mtp.*) publication units are not consecutive; missing: mtp01, mtp02, mtp03, mtp04, mtp05, "
         "mtp06, mtp07, mtp08, mtp09, mtp10, mtp11, mtp12, mtp13, mtp14, mtp15, mtp16, \u2026 "
         "(9223372036854775790 more)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeepSeekV4Config config = admissionConfig();
        config.numberOfMTPPredictors = c.predictors;
        const auto index = DeepSeekV4ArtifactIndex::decode(indexWithDSpark(c.ids), config);
        if (c.message.empty()) {
            const auto admitted = admitAuxiliaryUnits(config, index);
            // The ids were appended as mtp01, mtp00 and have to come back in numeric order.
            ASSERT_EQ(admitted.size(), 2u);
            EXPECT_EQ(admitted[0].id, "mtp00");
            EXPECT_EQ(admitted[1].id, "mtp01");
        } else {
            EXPECT_EQ(artifactMessage([&] { (void)admitAuxiliaryUnits(config, index); }), c.message);
        }
    }
}

// The index lists the DSpark units in reverse, and admission has to return them in order while
// leaving their payloads alone.
TEST(ModelAdmission, AdmittedDSparkUnitsAreListedAndNeverOpened) {
    nlohmann::json configJSON = nlohmann::json::parse(artifactConfigBytes());
    // The predictor count is set twice: here in the JSON that open decodes for itself, and below
    // in the decoded copy with which this test reads the index.
    configJSON["num_nextn_predict_layers"] = 1;
    DeepSeekV4Config config = admissionConfig();
    config.numberOfMTPPredictors = 1;
    const std::string indexBytes = indexWithDSpark({"mtp01", "mtp00"});
    const auto index = DeepSeekV4ArtifactIndex::decode(indexBytes, config);
    auto spy = std::make_shared<AdmissionSpy>();
    // These units exist only in the edited index, so their manifests are served from memory.
    spy->manifestOverrides["mtp00"] = dsparkManifest("mtp00", index);
    spy->manifestOverrides["mtp01"] = dsparkManifest("mtp01", index);
    const auto artifact = DeepSeekV4ModelArtifact::open(configJSON.dump(), indexBytes, admissionInputs(spy));
    ASSERT_EQ(artifact->auxiliaryUnits().size(), 2u);
    EXPECT_EQ(artifact->auxiliaryUnits()[0].id, "mtp00");
    EXPECT_EQ(artifact->auxiliaryUnits()[1].id, "mtp01");
    // The opener records a path before it tries to open it, so even a failed attempt on a DSpark
    // payload would show up here.
    for (const auto& path : spy->openedPaths()) EXPECT_FALSE(path.starts_with("mtp")) << path;
}

// One change to an intact manifest and the message it must cause. An empty message marks a case
// whose expected text is worked out in the loop.
struct ManifestDamage {
    const char* name;
    std::function<void(nlohmann::json&)> damage;
    std::string message;
};

// Damages the manifest of layer 1 in one way per case and runs a full admission, so each refusal
// is seen as a caller of open would get it.
TEST(ModelAdmission, ManifestsAgainstTheIndex) {
    const DeepSeekV4Config config = admissionConfig();
    const std::string indexBytes = artifactIndexBytes();
    const auto index = DeepSeekV4ArtifactIndex::decode(indexBytes, config);
    // Layer 1 is used so that "layers00" in the first case names a different unit of the same
    // model, and so that an intact manifest is read before the damaged one.
    const auto& unit = index.mainLayerUnits.at(1);
    const std::string id = unit.id;
    const ManifestDamage cases[] = {
        {"another unit", [](nlohmann::json& m) { m["unit"] = "layers00"; },
         id + "/manifest.json does not share the index identity"},
        {"another source revision", [](nlohmann::json& m) { m["source_revision"] = "elsewhere"; },
         id + "/manifest.json does not share the index identity"},
        {"no files", [](nlohmann::json& m) { m["files"] = nlohmann::json::array(); },
         id + "/manifest.json does not share the index identity"},
        {"a repeated name", [](nlohmann::json& m) { m["files"][1]["name"] = m["files"][0]["name"]; },
         id + " contains an unsafe, repeated, or empty payload"},
        {"a parent name", [](nlohmann::json& m) { m["files"][0]["name"] = ".."; },
         id + " contains an unsafe, repeated, or empty payload"},
        {"a name with a slash", [](nlohmann::json& m) { m["files"][0]["name"] = "a/b"; },
         id + " contains an unsafe, repeated, or empty payload"},
        {"an empty payload", [](nlohmann::json& m) { m["files"][0]["bytes"] = 0; },
         id + " contains an unsafe, repeated, or empty payload"},
        {"payload bytes past 64 bits",
         [](nlohmann::json& m) {
             // After the first file the sum is 2^63 and the room left is 2^63 - 1, so the second
             // file of 2^63 bytes is one byte too many. The overflow is reported before the totals
             // are compared with the index.
             m["files"][0]["bytes"] = std::uint64_t{1} << 63;
             m["files"][1]["bytes"] = std::uint64_t{1} << 63;
         },
         id + " payload byte total exceeds UInt64.max"},
        {"one file fewer", [](nlohmann::json& m) { m["files"].erase(m["files"].size() - 1); }, ""},
        {"not a summary", [](nlohmann::json& m) { m.erase("source_repo"); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read again for every case, so one case's damage does not carry over into the next.
        nlohmann::json manifest = readManifest(repackedArtifact() / id);
        // Two cases change the second file, and removing one file has to leave at least one: an
        // empty list would be refused under the identity message instead of the count message.
        ASSERT_GE(manifest["files"].size(), 2u);
        c.damage(manifest);
        auto spy = std::make_shared<AdmissionSpy>();
        spy->manifestOverrides[id] = manifest.dump();
        const std::size_t descriptors = openDescriptorCount();
        const std::string message = artifactMessage(
            [&] { (void)DeepSeekV4ModelArtifact::open(artifactConfigBytes(), indexBytes, admissionInputs(spy)); });
        if (std::string(c.name) == "one file fewer") {
            // Summed from the damaged manifest, since the message gives what the manifest accounts
            // for next to what the index declares.
            std::uint64_t sum = 0;
            for (const auto& file : manifest["files"]) sum += file["bytes"].get<std::uint64_t>();
            EXPECT_EQ(message, id + " manifest accounts for " + std::to_string(manifest["files"].size()) +
                                   " files and " + std::to_string(sum) + " bytes; index.json declares " +
                                   std::to_string(unit.fileCount) + " files and " + std::to_string(unit.bytes) +
                                   " bytes");
        } else if (std::string(c.name) == "not a summary") {
            // Only the beginning is compared, because the rest is the JSON reader's own wording.
            EXPECT_TRUE(message.starts_with(id + "/manifest.json could not be decoded: ")) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
        // Refused while reading manifests: no unit was opened.
        EXPECT_TRUE(spy->openedPaths().empty());
        EXPECT_EQ(openDescriptorCount(), descriptors);
    }
}

// Stops admission between two units, at a moment set by what has been opened and not by a number
// of checks.
TEST(ModelAdmission, CancellationWhileLayerThreeOpensEndsBeforeLayerFour) {
    const DeepSeekV4Config config = admissionConfig();
    ASSERT_GE(config.numberOfLayers, 4);
    const std::size_t descriptors = openDescriptorCount();
    auto spy = std::make_shared<AdmissionSpy>();
    // The stop arrives while layer 3's files are being opened: the next test sees it.
    spy->cancelWhen = [](AdmissionSpy& s) {
        // Locks the spy itself, which works because the fixture calls the predicate without
        // holding the lock.
        std::lock_guard guard(s.lock);
        return std::any_of(s.opens.begin(), s.opens.end(),
                           [](const std::string& p) { return p.starts_with("layers03/"); });
    };
    EXPECT_THROW((void)DeepSeekV4ModelArtifact::open(artifactConfigBytes(), artifactIndexBytes(), admissionInputs(spy)),
                 CancellationError);
    // With exactly four layers there is no layer 4, and the unit after layer 3 is global00.
    const std::string next = config.numberOfLayers > 4 ? DeepSeekV4ArtifactIndex::mainLayerUnitID(4) : "global00";
    for (const auto& path : spy->openedPaths()) EXPECT_FALSE(path.starts_with(next + "/")) << path;
    // Everything opened for layers 0 to 3 has to be closed again once the exception has left open.
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

// Cancels at each check in turn, so every point where admission can be stopped is shown to release
// what was opened before it.
TEST(ModelAdmission, CancellationAtEveryCheckEndsAdmissionThere) {
    const std::size_t descriptors = openDescriptorCount();
    auto counting = std::make_shared<AdmissionSpy>();
    (void)DeepSeekV4ModelArtifact::open(artifactConfigBytes(), artifactIndexBytes(), admissionInputs(counting));
    // A run without cancelWhen is not stopped and gives the total number of checks to go through.
    const int checks = counting->cancellationChecks;
    ASSERT_GT(checks, 0);
    // With four layers and no DSpark units the total is 10: the first 5 runs stop before a
    // manifest, the next 4 before a layer and the last before the global unit.
    for (int k = 1; k <= checks; ++k) {
        SCOPED_TRACE(k);
        auto spy = std::make_shared<AdmissionSpy>();
        spy->cancelWhen = [k](AdmissionSpy& s) {
            std::lock_guard guard(s.lock);
            // Stays true from check k on, like a stop that is not withdrawn, so a later check
            // would throw as well.
            return s.cancellationChecks >= k;
        };
        EXPECT_THROW(
            (void)DeepSeekV4ModelArtifact::open(artifactConfigBytes(), artifactIndexBytes(), admissionInputs(spy)),
            CancellationError);
        // Exactly k checks means that admission ended at the first refusal and did not ask again
        // while unwinding.
        EXPECT_EQ(spy->cancellationChecks, k);
        EXPECT_EQ(openDescriptorCount(), descriptors);
    }
}

// Covers failures that come from the schedule planner: a contract that refuses a layer, and
// schedules that do not match the model's layers.
TEST(ModelAdmission, ScheduleAndContractFailuresPassThroughAndKeepNothing) {
    const std::size_t descriptors = openDescriptorCount();
    {
        auto schedule = std::make_shared<ScheduleSpy>();
        schedule->failingLayer = 2;
        auto spy = std::make_shared<AdmissionSpy>();
        try {
            (void)DeepSeekV4ModelArtifact::open(artifactConfigBytes(), artifactIndexBytes(),
                                                admissionInputs(spy, configurationSchedule(schedule)));
            ADD_FAILURE() << "admitted";
        } catch (const DeepSeekV4Error& error) {
            // Compares the whole error, its case included: the contract's experts error must
            // arrive as thrown and not be rewrapped as an artifact error. That is also why
            // artifactMessage, which expects the artifact case, is not used here.
            EXPECT_EQ(error, DeepSeekV4Error(DeepSeekV4Error::Experts{"contract refused for layer 2"}));
        }
        // Layers 0, 1 and 2 were tested, the refusing one included, and no layer after it.
        EXPECT_EQ(schedule->contractTests.load(), 3);
    }
    struct ScheduleCase {
        const char* name;
        std::function<std::vector<std::shared_ptr<const DeepSeekV4LayerSchedule>>(
            std::vector<std::shared_ptr<const DeepSeekV4LayerSchedule>>)>
            change;
    };
    // The first schedule is in order but ends one layer early; the second has the right length,
    // but its element 0 says it is layer 1. Checking the length alone would miss the second, and
    // checking the order alone the first.
    const ScheduleCase cases[] = {
        {"one layer short",
         [](auto layers) {
             layers.pop_back();
             return layers;
         }},
        {"two layers swapped",
         [](auto layers) {
             std::swap(layers[0], layers[1]);
             return layers;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto base = configurationSchedule();
        // Captures the case and the base planner by reference, so this planner must not be used
        // beyond this pass of the loop.
        const DeepSeekV4SchedulePlanner planner = [&](const DeepSeekV4Config& config) {
            return c.change(base(config));
        };
        auto spy = std::make_shared<AdmissionSpy>();
        EXPECT_EQ(artifactMessage([&] {
                      (void)DeepSeekV4ModelArtifact::open(artifactConfigBytes(), artifactIndexBytes(),
                                                          admissionInputs(spy, planner));
                  }),
                  "admitted layers are not the complete consecutive model schedule");
        // Only the global unit is ruled out here. Layer units may already have been opened when
        // the schedule is refused, and the descriptor count below shows that they were closed.
        for (const auto& path : spy->openedPaths()) EXPECT_FALSE(path.starts_with("global00/")) << path;
    }
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

// Takes one artifact through the tier's life in order: a request with nothing to pin, the
// installation, a second installation and the release. Each step relies on the state left by the
// one before.
TEST(ModelAdmission, PinnedTier) {
    auto spy = std::make_shared<AdmissionSpy>();
    const auto artifact =
        DeepSeekV4ModelArtifact::open(artifactConfigBytes(), artifactIndexBytes(), admissionInputs(spy));

    // With no layers and no output head there is nothing to pin, so no tier is made even though
    // the budget is not zero. The artifact stays open to a real installation afterwards.
    artifact->installPinnedTier({}, 1 << 20, false);
    EXPECT_FALSE(artifact->pinnedTierMetrics());
    EXPECT_FALSE(artifact->pinnedTier());

    artifact->installPinnedTier({1}, 1 << 20, true);
    const auto tier = artifact->pinnedTier();
    ASSERT_TRUE(tier);
    for (const auto& layer : artifact->layers()) {
        // Compares two truth values, so layer 1 must hold the tier and every other layer must not.
        EXPECT_EQ(layer.artifact->pinnedTier() == tier, layer.artifact->layer() == 1) << layer.artifact->layer();
    }
    EXPECT_EQ(artifact->global()->pinnedTier(), tier);
    const auto metrics = artifact->pinnedTierMetrics();
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->budgetBytes, 1u << 20);

    // A second installation changes nothing.
    artifact->installPinnedTier({0, 2}, 1 << 10, false);
    // The same pointer and a layer 0 still without a tier show that neither the new layers nor the
    // smaller budget were taken over.
    EXPECT_EQ(artifact->pinnedTier(), tier);
    EXPECT_FALSE(artifact->layers()[0].artifact->pinnedTier());

    artifact->releasePinnedTier();
    EXPECT_FALSE(artifact->global()->hasResidentHead());
    // The tier stays attached after the release, so its metrics can still be read at the end of a
    // run; only the resident bytes drop to zero.
    ASSERT_TRUE(artifact->pinnedTierMetrics());
    EXPECT_EQ(artifact->pinnedTierMetrics()->residentBytes, 0u);
}

}  // namespace
}  // namespace corvane
