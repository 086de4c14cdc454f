/*
 * Measures small generated K3 artifacts and checks both the figures that come back and what is
 * left on disk and in the process. A fixture keeps its own copies of the plain and the coded
 * artifact in a temporary folder. A recording check is passed into the measurement, where it notes
 * the folders, manifests and decode resources present at that moment, and the success tests
 * compare these visits and the census with figures computed separately. The failure test first
 * breaks the artifact, the check or the preparation folder, then expects a given refusal, an empty
 * folder and an unchanged thread count.
 */
#include "kimi-k3/admission/K3ArtifactRuntimeProfile.hpp"

#include <functional>
#include <ostream>
#include <set>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kimi-k3/admission/tests/AdmissionFixtures.hpp"
#include "kimi-k3/artifacts/PublishedArtifactValidation.hpp"
#include "kimi-k3/generator/PublishedTinyK3.hpp"
#include "kimi-k3/generator/testing/CachedTinyK3.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "runs/memory/MemoryDialError.hpp"
#include "verification/testing/VerifiedTree.hpp"
#include "weight-coding/decode/CodedDecodeResources.hpp"

namespace corvane {
namespace {

using namespace admission_testing;

// Linux lists one entry per live thread of the process in this folder, so a difference between two
// calls shows that a thread was started and left running. The entries themselves are not needed,
// just their number.
std::size_t threadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// What the translated check saw when the measurement called it.
struct CheckVisit {
    std::string translatedPath;
    std::set<std::string> manifests;
    std::set<std::string> scratchFolders;
    bool fileAccess = false;
    bool decodeResources = false;
    // Stays 0 when no decode resources were passed.
    std::int64_t decodeWorkers = 0;
};

// The weight source's check, recording what it was given and what the preparation folder held
// while it ran; `census` may replace its answer.
struct RecordingCheck {
    fs::path preparation;
    std::vector<CheckVisit> visits;
    std::function<ArtifactWeightSource::MetadataCensus(
        const std::string&, const TinyK3Config&, const std::optional<ModelFileAccess>&, const CodedDecodeResources*)>
        census = &ArtifactWeightSource::validateTranslatedArtifact;

    K3TranslatedArtifactCheck check() {
        return [this](const std::string& path, const TinyK3Config& config, const std::optional<ModelFileAccess>& access,
                      const CodedDecodeResources* resources) {
            CheckVisit visit{path, {}, entriesOf(preparation), access.has_value(), resources != nullptr, 0};
            for (const std::string& name : entriesOf(path, true)) {
                if (name.ends_with("-manifest.json")) visit.manifests.insert(name);
            }
            // The pointer is null for a plain artifact, so the budget may be read only behind this
            // test.
            if (resources) visit.decodeWorkers = resources->budget().decodeWorkers;
            // Stored before the census is called, so a census that throws still leaves its visit
            // behind.
            visits.push_back(visit);
            return census(path, config, access, resources);
        };
    }
};

// The members are public because the arrange lambdas of the failure cases call them from outside
// the class. Their order matters: preparation is built from location and recorder from
// preparation, and members are initialised in the order of their declaration.
class ProfileTest : public ::testing::Test {
public:
    TemporaryFolder location{"corvane-k3-profile-"};
    // Does not exist when a test starts, so the measurement has to create it together with its
    // parent folders.
    fs::path preparation = fs::path(location.path()) / "caches/corvane/runtime-preparation";
    // Starts with no visits; census is left out of the braces and so keeps its default, the weight
    // source's real check.
    RecordingCheck recorder{preparation, {}};
    // The unit checkpoint's plain ("k3/artifact") and coded ("k3/artifact-coded") artifacts, copied
    // from the ones generated once per build tree when a test first asks for one, so that a test may
    // break its own (whole copies: the verified runtime refuses files of more than one hard link).
    const k3generator::PublishedTinyK3& published = generatedOnce();

    static const k3generator::PublishedTinyK3& generatedOnce() {
        // The function-local static is built on first use and lives until the process ends, so the
        // reference held by each fixture stays valid from test to test.
        static const k3generator::PublishedTinyK3 generated = k3generator::cachedPublishedUnitTinyK3();
        return generated;
    }

    // Copies on the first request and later returns the same folder with whatever the test has
    // done to it. A failure case can therefore delete a file through one call and build its
    // reference through another without a fresh copy undoing the damage.
    fs::path artifact(bool coded) const {
        const char* name = coded ? k3generator::codedArtifactFolder : k3generator::plainArtifactFolder;
        const fs::path own = fs::path(location.path()) / "k3" / name;
        if (!fs::exists(own)) testing_support::copyTestArtifact(fs::path(published.checkpoint.folder) / name, own);
        return own;
    }
    const TinyK3Config& config() const { return published.checkpoint.options.config; }
    // The authority is made from the tree as it stands at this call. The failure cases edit their
    // copy first and call this last, so that the authority covers the edited files and the refusal
    // comes from the edit itself.
    ArtifactReference rooted(bool coded) {
        ArtifactReference reference = referenceTo(artifact(coded));
        reference.runtimeAuthority = testing_support::authorityOverTree(
            location.path(), {"k3", coded ? k3generator::codedArtifactFolder : k3generator::plainArtifactFolder});
        return reference;
    }
    // The census the weight source's check takes of the artifact translated by hand.
    ArtifactWeightSource::MetadataCensus expectedLayers(bool coded) {
        const std::string translated = location.file(coded ? "expected-coded" : "expected-plain");
        PublishedArtifactLayout::validate(artifact(coded).string(), translated, config(),
                                          PublishedArtifactLayout::BlobReference::absolutePath, std::nullopt);
        std::optional<CodedDecodeResources> resources;
        // Built in place for the coded artifact alone. The check takes it by address, so it must
        // live until the call below returns; for the plain artifact the address passed is null.
        if (coded) resources.emplace(CodedStagingBudget{1, 1, 1}, QoSClass::userInitiated);
        return ArtifactWeightSource::validateTranslatedArtifact(translated, config(), std::nullopt,
                                                                resources ? &*resources : nullptr);
    }
};

TEST_F(ProfileTest, APublishedArtifactIsTranslatedIntoACensusFolderThatGoesAway) {
    const ArtifactReference reference = referenceTo(artifact(false));
    const K3ArtifactRuntimeProfile first = K3ArtifactRuntimeProfile::measure(reference, preparation, recorder.check());
    const K3ArtifactRuntimeProfile second = K3ArtifactRuntimeProfile::measure(reference, preparation, recorder.check());
    EXPECT_EQ(first, second);
    EXPECT_TRUE(entriesOf(preparation, true).empty());
    // The struct keyword is required, because the function stat hides the type of the same name.
    struct stat status {};
    ASSERT_EQ(::stat(preparation.c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also carries. What remains must let the owner
    // read, write and enter, and give group and others nothing.
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // An assertion rather than an expectation, since the code below indexes visits 0 and 1.
    ASSERT_EQ(recorder.visits.size(), 2u);
    std::set<std::string> expectedManifests;
    for (std::int64_t layer = 0; layer < config().numHiddenLayers; ++layer) {
        // Pads the layer number to two digits: layer 3 gives "layer03-manifest.json", layer 12
        // gives "layer12-manifest.json".
        expectedManifests.insert((layer < 10 ? "layer0" : "layer") + std::to_string(layer) + "-manifest.json");
    }
    for (const CheckVisit& visit : recorder.visits) {
        const std::string folder = fs::path(visit.translatedPath).filename().string();
        EXPECT_TRUE(folder.starts_with("k3-census-")) << folder;
        EXPECT_EQ(fs::path(visit.translatedPath).parent_path(), preparation);
        // Holds for the second visit as well, which shows that the first measurement's folder was
        // already gone when the second one ran.
        EXPECT_EQ(visit.scratchFolders, (std::set<std::string>{folder}));
        EXPECT_EQ(visit.manifests, expectedManifests);
        // The reference carries no runtime authority, so no file access is handed on, and plain
        // files need no decode resources.
        EXPECT_FALSE(visit.fileAccess);
        EXPECT_FALSE(visit.decodeResources);
    }
    EXPECT_NE(recorder.visits[0].translatedPath, recorder.visits[1].translatedPath);

    // The layers' figures are the weight source's, the globals' the flagship census's, and a token
    // reads the layers' stored bytes and the globals' share.
    const auto layers = expectedLayers(false);
    const ArtifactCensus flagship = ArtifactCensus::k3Flagship();
    EXPECT_EQ(first.census.layerStoredBytes(), layers.layerStoredBytes);
    EXPECT_EQ(first.census.layerResidentBytes(), layers.layerResidentBytes);
    EXPECT_EQ(first.census.expertStrideBytes(), layers.expertStrideBytes);
    EXPECT_EQ(first.census.expertsPerLayer(), config().numExperts);
    EXPECT_EQ(first.census.routedExpertsPerToken(), config().numExpertsPerToken);
    EXPECT_EQ(first.census.moeLayerCount(), layers.moeLayerCount);
    EXPECT_EQ(first.census.globalsStoredBytes(), flagship.globalsStoredBytes());
    EXPECT_EQ(first.census.globalsBytesReadPerToken(), flagship.globalsBytesReadPerToken());
    std::uint64_t stored = 0;
    for (const std::uint64_t bytes : layers.layerStoredBytes) stored += bytes;
    EXPECT_EQ(first.census.measuredDeterministicBytesPerToken(), stored + flagship.globalsBytesReadPerToken());
    EXPECT_EQ(first.census.unattributedDeterministicBytesPerToken(), 0u);
    const auto state = K3GenerationStateMemory::init(config());
    EXPECT_EQ(first.generationState.kdaBytes, state.kdaBytes);
    EXPECT_EQ(first.generationState.mlaBytesPerCachedPosition, state.mlaBytesPerCachedPosition);
    EXPECT_EQ(first.generationState.maximumPositionCount, state.maximumPositionCount);
    // Without a check argument the measurement uses its default, which must agree with the
    // recorder, since the recorder forwards to the weight source.
    EXPECT_EQ(K3ArtifactRuntimeProfile::measure(reference, preparation).census, first.census);
    EXPECT_TRUE(entriesOf(preparation, true).empty());
}

// When the artifact already holds a "translated" folder, the check must be given that very path,
// and nothing may be written to the preparation folder even for the duration of the check.
TEST_F(ProfileTest, ATranslatedArtifactMakesNoCensusFolder) {
    const fs::path root = artifact(false);
    PublishedArtifactLayout::validate(root.string(), (root / "translated").string(), config(),
                                      PublishedArtifactLayout::BlobReference::absolutePath, std::nullopt);
    const K3ArtifactRuntimeProfile translated =
        K3ArtifactRuntimeProfile::measure(referenceTo(root), preparation, recorder.check());
    ASSERT_EQ(recorder.visits.size(), 1u);
    EXPECT_EQ(recorder.visits[0].translatedPath, (root / "translated").string());
    EXPECT_TRUE(recorder.visits[0].scratchFolders.empty());
    EXPECT_TRUE(entriesOf(preparation, true).empty());
    // Removing the folder forces the next measurement to translate for itself. Equal profiles then
    // show that the figures do not depend on which way the translation came about.
    fs::remove_all(root / "translated");
    EXPECT_EQ(translated, K3ArtifactRuntimeProfile::measure(referenceTo(root), preparation));
}

TEST_F(ProfileTest, ARootedCodedArtifactIsReadThroughItsMirrorWithOneDecodeWorker) {
    const ArtifactReference reference = rooted(true);
    // Counted after the artifact and its authority are ready, so that threads started by the
    // fixture do not enter the comparison.
    const std::size_t threadsBefore = threadCount();
    const K3ArtifactRuntimeProfile profile =
        K3ArtifactRuntimeProfile::measure(reference, preparation, recorder.check());
    EXPECT_EQ(threadCount(), threadsBefore);
    ASSERT_EQ(recorder.visits.size(), 1u);
    const CheckVisit& visit = recorder.visits[0];
    // Two scratch folders exist at once here, the translation and the mirror. The set is sorted,
    // so "k3-census-" comes first and "k3-rooted-" last; the size is asserted before either
    // iterator is dereferenced.
    ASSERT_EQ(visit.scratchFolders.size(), 2u);
    EXPECT_TRUE(visit.scratchFolders.begin()->starts_with("k3-census-"));
    EXPECT_TRUE(visit.scratchFolders.rbegin()->starts_with("k3-rooted-"));
    EXPECT_TRUE(visit.fileAccess);
    EXPECT_TRUE(visit.decodeResources);
    EXPECT_EQ(visit.decodeWorkers, 1);
    EXPECT_EQ(visit.manifests.size(), static_cast<std::size_t>(config().numHiddenLayers));
    EXPECT_TRUE(entriesOf(preparation, true).empty());
    EXPECT_EQ(profile.census.layerStoredBytes(), expectedLayers(true).layerStoredBytes);
    EXPECT_EQ(profile, K3ArtifactRuntimeProfile::measure(reference, preparation));
    // Coding changes how layers are stored, not how large they are once resident, so the coded and
    // the plain artifact must give the same resident figures.
    EXPECT_EQ(profile.census.layerResidentBytes(),
              K3ArtifactRuntimeProfile::measure(rooted(false), preparation).census.layerResidentBytes());
}

// The weight source's check with its answer altered.
K3TranslatedArtifactCheck alteredCensus(std::function<void(ArtifactWeightSource::MetadataCensus&)> alter) {
    return [alter](const std::string& path, const TinyK3Config& config, const std::optional<ModelFileAccess>& access,
                   const CodedDecodeResources* resources) {
        auto census = ArtifactWeightSource::validateTranslatedArtifact(path, config, access, resources);
        alter(census);
        return census;
    };
}

// One way to make a measurement fail. The arrange function may edit the artifact copy, the
// recorder's census or the preparation path before the measurement starts, and the expected text
// needs to be just a part of the refusal.
struct ProfileFailure {
    std::string name;
    // Prepares the artifact (plain, rooted unless said otherwise) and the check; returns the reference.
    std::function<ArtifactReference(ProfileTest&, RecordingCheck&, fs::path& preparation)> arrange;
    std::string expected;
};

// GoogleTest prints a parameter through this operator; without it a failing case would be shown as
// raw bytes.
std::ostream& operator<<(std::ostream& out, const ProfileFailure& c) { return out << c.name; }

class ProfileFailures : public ProfileTest, public ::testing::WithParamInterface<ProfileFailure> {};

TEST_P(ProfileFailures, LeaveNoFolderAndNoThread) {
    // A copy, so that a case may redirect the measurement without changing the fixture's own path.
    fs::path preparationFolder = preparation;
    const ArtifactReference reference = GetParam().arrange(*this, recorder, preparationFolder);
    const std::size_t threadsBefore = threadCount();
    const std::string refusal =
        outcome([&] { (void)K3ArtifactRuntimeProfile::measure(reference, preparationFolder, recorder.check()); });
    EXPECT_NE(refusal.find(GetParam().expected), std::string::npos) << refusal;
    EXPECT_EQ(threadCount(), threadsBefore);
    // Also holds when the folder could not be created at all, as in the case where its parent is a
    // file.
    EXPECT_TRUE(entriesOf(preparationFolder).empty());
}

INSTANTIATE_TEST_SUITE_P(
    K3ArtifactRuntimeProfile, ProfileFailures,
    ::testing::Values(
        ProfileFailure{"APreparationFolderBelowAFile",
                       [](ProfileTest& t, RecordingCheck&, fs::path& preparation) {
                           // Puts a regular file where the parent folder belongs, so the
                           // preparation folder cannot be created below it.
                           writeFile(preparation.parent_path(), "a file");
                           return referenceTo(t.artifact(false));
                       },
                       "other: not a folder: '"},
        ProfileFailure{"TheMirrorRefusesMissingFiles",
                       [](ProfileTest& t, RecordingCheck&, fs::path&) {
                           // The first artifact call makes the copy that loses this file; rooted
                           // then finds the folder present and does not copy again.
                           fs::remove(t.artifact(true) / "global/final.bin.coded");
                           return t.rooted(true);
                       },
                       "missing required runtime files: global/final.bin.coded"},
        ProfileFailure{"TheResolutionRefusesAMalformedConfiguration",
                       [](ProfileTest& t, RecordingCheck&, fs::path&) {
                           // Valid JSON without the block the configuration needs, so the refusal
                           // comes from reading the configuration and not from the JSON parser.
                           writeFile(t.artifact(true) / "config.json", "{}");
                           return t.rooted(true);
                       },
                       "config.json: config.json cannot be used as a tiny-K3 configuration: no 'text_config' block"},
        ProfileFailure{"TheTranslationRefusesAnotherLayerCount",
                       [](ProfileTest& t, RecordingCheck&, fs::path&) {
                           auto document = nlohmann::json::parse(
                               readWholeFile((t.artifact(true) / "config.json").string(), testFileCap));
                           // The configuration now declares one layer more than the artifact has
                           // on disk, a mismatch that is reported when the two are compared during
                           // translation.
                           document["text_config"]["num_hidden_layers"] = t.config().numHiddenLayers + 1;
                           writeFile(t.artifact(true) / "config.json", document.dump());
                           return t.rooted(true);
                       },
                       "layers, the config declares"},
        ProfileFailure{"TheTranslatedCheckRefuses",
                       [](ProfileTest& t, RecordingCheck& check, fs::path&) {
                           // Throws from inside the check, at the point where a rooted coded
                           // measurement holds both scratch folders and its decode resources, so
                           // this case tests their removal during unwinding.
                           check.census = [](const std::string&, const TinyK3Config&,
                                             const std::optional<ModelFileAccess>&,
                                             const CodedDecodeResources*) -> ArtifactWeightSource::MetadataCensus {
                               throw TinyK3Error::configuration("the layers disagree");
                           };
                           return t.rooted(true);
                       },
                       "the layers disagree"},
        ProfileFailure{"TheDeterministicBytesOverflow",
                       [](ProfileTest& t, RecordingCheck& check, fs::path&) {
                           check.census = alteredCensus([](ArtifactWeightSource::MetadataCensus& census) {
                               // The figure fits in 64 bits on its own, but adding the other
                               // layers' bytes and the globals' share passes the limit. The
                               // resident figure is raised as well and so stays at or above the
                               // stored one.
                               census.layerStoredBytes.back() = UINT64_MAX - 10;
                               census.layerResidentBytes.back() = UINT64_MAX;
                           });
                           return t.rooted(true);
                       },
                       "the artifact is not ready: the artifact's deterministic byte census exceeds UInt64.max"},
        ProfileFailure{"TheCensusRefusesItself",
                       [](ProfileTest& t, RecordingCheck& check, fs::path&) {
                           check.census = alteredCensus([](ArtifactWeightSource::MetadataCensus& census) {
                               // Leaves the resident list one entry shorter than the stored list.
                               // The sentence is not fixed by this test, just the "other: " label
                               // that outcome puts in front of it.
                               census.layerResidentBytes.pop_back();
                           });
                           return t.rooted(true);
                       },
                       "other: "},
        ProfileFailure{"TheGenerationStateRefusesItsGeometry",
                       [](ProfileTest& t, RecordingCheck&, fs::path&) {
                           // A configuration whose layer lists no longer partition the model.
                           auto document = nlohmann::json::parse(
                               readWholeFile((t.artifact(true) / "config.json").string(), testFileCap));
                           // The first KDA layer now appears in both lists, so the two together
                           // name one layer twice.
                           auto& lists = document["text_config"]["linear_attn_config"];
                           lists["full_attn_layers"].push_back(lists["kda_layers"][0]);
                           writeFile(t.artifact(true) / "config.json", document.dump());
                           return t.rooted(true);
                       },
                       "the KDA and full-attention layer lists do not partition the model"}),
    [](const ::testing::TestParamInfo<ProfileFailure>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
