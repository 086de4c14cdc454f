/*
 * Builds small artifact folders on disk, resolves them and compares the outcome as one line of
 * text, so that a chosen shape, its globals, its configuration and a refusal are all checked the
 * same way. The table cases share one parameterized body: a case's build function fills a fresh
 * temporary folder, its reference says what to resolve, and the folder's path is replaced by "$"
 * before the comparison. The tests after the table cover what it cannot express: a released
 * storage scope, a substituted resource lookup, and the check of a resolution against a runner's
 * container.
 */
#include "kimi-k3/admission/K3ArtifactResolution.hpp"

#include <functional>
#include <memory>
#include <ostream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "kimi-k3/admission/K3Container.hpp"
#include "kimi-k3/admission/tests/AdmissionFixtures.hpp"
#include "model-folders/SecurityScopedURLCoding.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage-locations/manager/StorageScope.hpp"

namespace corvane {
namespace {

using namespace admission_testing;

// Every path in a text written relative to the test's folder, as "$/...".
std::string relative(std::string text, const std::string& base) {
    // The search resumes at the "$" just written, so later occurrences are found too: with base
    // "/tmp/x", "/tmp/x/a /tmp/x/b" becomes "$/a $/b". The base must not be empty, since an empty
    // string matches at any position and the loop would not end.
    for (std::size_t at = text.find(base); at != std::string::npos; at = text.find(base, at)) {
        text.replace(at, base.size(), "$");
    }
    return text;
}

// Flattens a resolution into one line that the table can compare whole, so a change in any printed
// part fails the case. isTranslated must agree with the alternative held in shape: if it did not,
// std::get would throw and the case would report "other: ..." in place of a description.
std::string describe(const K3ArtifactResolution& resolution) {
    std::string text =
        resolution.isTranslated()
            ? "translated " + std::get<K3ArtifactResolution::Translated>(resolution.shape).directory.string()
            : "published " + std::get<K3ArtifactResolution::Published>(resolution.shape).root.string();
    text += resolution.coded ? ", coded" : ", uncoded";
    text += ", globals " + resolution.globals.string();
    text += ", files " + resolution.globalFiles.embedTokens + " " + resolution.globalFiles.lmHead + " " +
            resolution.globalFiles.final;
    text +=
        ", config " + resolution.configOrigin + " (" + std::to_string(resolution.config.numHiddenLayers) + " layers)";
    return text;
}

// A published artifact by hand: config.json of `layers` layers, the three globals, layer folders.
void publishedTree(const fs::path& root, std::int64_t layers = 2, bool coded = false) {
    // The suffix goes on the three globals and the layer stream but not on config.json or the
    // layer's manifest.json, so a coded tree differs from an uncoded one just in the names of its
    // binary files.
    const std::string suffix = coded ? ".coded" : "";
    writeFile(root / "config.json", k3ConfigDocument(layers).dump());
    for (const char* name : {"embed_tokens.bin", "lm_head.bin", "final.bin"}) {
        writeFile(root / "global" / (name + suffix), "g");
    }
    // One layer folder is written whatever `layers` says; that number reaches config.json alone.
    // The one-letter contents and the "{}" manifest are enough for resolution to succeed, so the
    // cases turn on which files exist and not on weights.
    writeFile(root / "layer00/manifest.json", "{}");
    writeFile(root / ("layer00/layer00-deterministic.bin" + suffix), "d");
}

// One row of the table. The rows are filled by position, so a new field in the middle shifts the
// values of all the rows below.
struct ResolutionCase {
    std::string name;
    std::function<void(const fs::path& base)> build;
    // The reference to resolve; the default is the root "$/artifact".
    std::function<ArtifactReference(const fs::path& base)> reference;
    // When set, resolve is given the default ModelFileAccess, and the globals are then expected by
    // repository path ("global/lm_head.bin.coded") and not by full path.
    bool fileAccess = false;
    // Either describe's line for a success or outcome's text for a refusal, with the temporary
    // folder written as "$".
    std::string expected;
};

// Lets GoogleTest print a failing case by its name; without it the parameter would be shown as raw
// bytes. It has to stay in the namespace of ResolutionCase to be found.
std::ostream& operator<<(std::ostream& out, const ResolutionCase& c) { return out << c.name; }

class Resolution : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(Resolution, FindsTheShapeGlobalsAndConfiguration) {
    // Each case gets a folder of its own, so files built by one case cannot influence which shape
    // another one finds.
    const TemporaryFolder folder("corvane-k3-resolution-");
    const fs::path base = folder.path();
    const ResolutionCase& c = GetParam();
    c.build(base);
    // An empty std::function tests false, so a case written with {} for its reference resolves
    // "$/artifact" with no auxiliary roots.
    const ArtifactReference reference = c.reference ? c.reference(base) : referenceTo(base / "artifact");
    std::optional<ModelFileAccess> access;
    if (c.fileAccess) access = ModelFileAccess::defaultAccess();
    std::string result;
    // `result` is assigned only if resolve and describe both return; after a throw it stays empty
    // and the refusal text is compared in its place.
    const std::string refusal = outcome([&] { result = describe(K3ArtifactResolution::resolve(reference, access)); });
    EXPECT_EQ(relative(refusal == "accepted" ? result : refusal, base.string()), c.expected);
}

// The common tail of an expected line, starting at the comma so that a case puts its own shape in
// front. It holds for trees with uncoded globals and the default two-layer config.json at the
// root, and must be defined before the table that uses it.
const std::string uncodedGlobals =
    ", uncoded, globals $/artifact/global, files $/artifact/global/embed_tokens.bin $/artifact/global/lm_head.bin "
    "$/artifact/global/final.bin, config $/artifact/config.json (2 layers)";

INSTANTIATE_TEST_SUITE_P(
    K3ArtifactResolution, Resolution,
    ::testing::Values(
        ResolutionCase{"PublishedLayerFolders",
                       [](const fs::path& b) { publishedTree(b / "artifact"); },
                       {},
                       false,
                       "published $/artifact" + uncodedGlobals},
        ResolutionCase{"AMissingRootIsNotADirectory",
                       [](const fs::path&) {},
                       {},
                       false,
                       "RunError: the artifact is not ready: $/artifact is not a directory — is the drive mounted "
                       "and powered?"},
        ResolutionCase{"ARootThatIsARegularFileIsNotADirectory",
                       [](const fs::path& b) { writeFile(b / "artifact", "not a folder"); },
                       {},
                       false,
                       "RunError: the artifact is not ready: $/artifact is not a directory — is the drive mounted "
                       "and powered?"},
        ResolutionCase{"NoGlobalsFolderIsALayoutMismatch",
                       [](const fs::path& b) {
                           // The layer folder and config.json stay in place, so this shows that a
                           // published layout without its global folder is not accepted on the
                           // strength of its layers.
                           publishedTree(b / "artifact");
                           fs::remove_all(b / "artifact/global");
                       },
                       {},
                       false,
                       "RunError: '$/artifact' is not a k3FlagshipLayerStreams artifact"},
        ResolutionCase{"ATranslatedFolderIsPreferredToPublishedLayers",
                       [](const fs::path& b) {
                           // Both layouts are present here. The translated one supplies the
                           // layers, while the globals and the configuration still come from the
                           // artifact's root.
                           publishedTree(b / "artifact");
                           writeFile(b / "artifact/translated/layer00-manifest.json", "{}");
                       },
                       {},
                       false,
                       "translated $/artifact/translated" + uncodedGlobals},
        ResolutionCase{"ManifestsAtTheRootArePreferredToItsTranslatedFolder",
                       [](const fs::path& b) {
                           // A single manifest is enough to mark the root as translated, and it
                           // need not be that of layer 0: layer01-manifest.json alone wins over
                           // the translated folder beside it.
                           publishedTree(b / "artifact");
                           writeFile(b / "artifact/layer01-manifest.json", "{}");
                           writeFile(b / "artifact/translated/layer00-manifest.json", "{}");
                       },
                       {},
                       false,
                       "translated $/artifact" + uncodedGlobals},
        ResolutionCase{"ANamedTranslatedRootComesFirst",
                       [](const fs::path& b) {
                           // The root's own manifest would win by itself, as in the case above, so
                           // the expected "$/elsewhere" proves that the named folder is looked at
                           // earlier. Naming it moves only the layers; the globals and
                           // configuration stay with the root.
                           publishedTree(b / "artifact");
                           writeFile(b / "artifact/layer01-manifest.json", "{}");
                           writeFile(b / "elsewhere/layer00-manifest.json", "{}");
                       },
                       [](const fs::path& b) {
                           return referenceTo(b / "artifact", {{"translated", b / "elsewhere"}});
                       },
                       false, "translated $/elsewhere" + uncodedGlobals},
        ResolutionCase{"AnEmptyNamedTranslatedRootIsRefusedDespiteAPublishedLayout",
                       [](const fs::path& b) {
                           // A translated root that the caller named is binding: with no manifest
                           // in it, resolution does not fall back to the usable published layers,
                           // and the message names "$/empty" and not the artifact's root.
                           publishedTree(b / "artifact");
                           fs::create_directories(b / "empty");
                       },
                       [](const fs::path& b) {
                           return referenceTo(b / "artifact", {{"translated", b / "empty"}});
                       },
                       false, "RunError: '$/empty' is not a k3FlagshipLayerStreams artifact"},
        ResolutionCase{"AMissingNamedTranslatedRootIsRefusedToo",
                       [](const fs::path& b) { publishedTree(b / "artifact"); },
                       [](const fs::path& b) {
                           // The folder is never created. Its absence gives the same layout
                           // refusal as an empty one, not the "is not a directory" message kept
                           // for the artifact's root.
                           return referenceTo(b / "artifact", {{"translated", b / "gone"}});
                       },
                       false, "RunError: '$/gone' is not a k3FlagshipLayerStreams artifact"},
        ResolutionCase{"NamesThatOnlyLookLikeManifestsDoNotCount",
                       [](const fs::path& b) {
                           // No layer folders are written, so accepting any of the names below
                           // would turn the expected refusal into a translated result. They try a
                           // longer extension, a manifest with no layer prefix, and a folder whose
                           // name merely contains a manifest's name.
                           writeFile(b / "artifact/config.json", k3ConfigDocument().dump());
                           writeFile(b / "artifact/global/lm_head.bin", "g");
                           writeFile(b / "artifact/translated/layer-manifest.jsonx", "{}");
                           writeFile(b / "artifact/translated/manifest.json", "{}");
                           fs::create_directories(b / "artifact/translated/layer00-manifest.json.d");
                       },
                       {},
                       false,
                       "RunError: '$/artifact' is not a k3FlagshipLayerStreams artifact"},
        ResolutionCase{"NeitherLayoutIsALayoutMismatchAtTheRoot",
                       [](const fs::path& b) {
                           // A configuration and an output head do not make an artifact without
                           // layers. As no translated folder was named, the message gives the
                           // root.
                           writeFile(b / "artifact/config.json", k3ConfigDocument().dump());
                           writeFile(b / "artifact/global/lm_head.bin", "g");
                       },
                       {},
                       false,
                       "RunError: '$/artifact' is not a k3FlagshipLayerStreams artifact"},
        ResolutionCase{"ABrokenLayerFolderIsALayoutMismatch",
                       [](const fs::path& b) {
                           publishedTree(b / "artifact");
                           // The layer's manifest.json remains, so this pins that a layer folder
                           // needs its stream file as well before it counts as a published layout.
                           fs::remove(b / "artifact/layer00/layer00-deterministic.bin");
                       },
                       {},
                       false,
                       "RunError: '$/artifact' is not a k3FlagshipLayerStreams artifact"},
        ResolutionCase{"CodedGlobalsNameCodedFiles",
                       [](const fs::path& b) { publishedTree(b / "artifact", 2, true); },
                       {},
                       false,
                       "published $/artifact, coded, globals $/artifact/global, files "
                       "$/artifact/global/embed_tokens.bin.coded $/artifact/global/lm_head.bin.coded "
                       "$/artifact/global/final.bin.coded, config $/artifact/config.json (2 layers)"},
        ResolutionCase{"FileAccessNamesGlobalsByRepositoryPath",
                       [](const fs::path& b) { publishedTree(b / "artifact", 2, true); },
                       {},
                       true,
                       "published $/artifact, coded, globals $/artifact/global, files global/embed_tokens.bin.coded "
                       "global/lm_head.bin.coded global/final.bin.coded, config $/artifact/config.json (2 layers)"},
        ResolutionCase{"BothOutputHeadFilesAreRefused",
                       [](const fs::path& b) {
                           // The coded tree already holds lm_head.bin.coded, so adding the plain
                           // file makes the container ambiguous. Resolution must refuse it and not
                           // pick one, because the choice decides the names of the other globals
                           // too.
                           publishedTree(b / "artifact", 2, true);
                           writeFile(b / "artifact/global/lm_head.bin", "g");
                       },
                       {},
                       false,
                       "RunError: the artifact is not ready: $/artifact/global holds both lm_head.bin and "
                       "lm_head.bin.coded; a K3 artifact is either the uncoded container or the coded one "
                       "(ADR-0025)"},
        ResolutionCase{"AnOutputHeadThatCannotBeTestedIsRefused",
                       [](const fs::path& b) {
                           publishedTree(b / "artifact");
                           // The link's target is its own name in the same folder, so following it
                           // fails with ELOOP: the file is neither present nor absent. Were that
                           // failure read as absence, the plain lm_head.bin would make the
                           // artifact pass as uncoded.
                           fs::create_symlink("lm_head.bin.coded", b / "artifact/global/lm_head.bin.coded");
                       },
                       {},
                       false,
                       std::string("RunError: the artifact is not ready: $/artifact/global/lm_head.bin.coded: ") +
                           systemErrorText(ELOOP)},
        ResolutionCase{"AnAuxiliaryConfigComesFirst",
                       [](const fs::path& b) {
                           publishedTree(b / "artifact");
                           // Five layers against the two in the root's config.json, so the layer
                           // count in the expected text shows which file was parsed, beside the
                           // reported origin.
                           writeFile(b / "named.json", k3ConfigDocument(5).dump());
                       },
                       [](const fs::path& b) {
                           return referenceTo(b / "artifact", {{"config", b / "named.json"}});
                       },
                       false,
                       "published $/artifact, uncoded, globals $/artifact/global, files "
                       "$/artifact/global/embed_tokens.bin $/artifact/global/lm_head.bin $/artifact/global/final.bin, "
                       "config $/named.json (5 layers)"},
        ResolutionCase{"AMissingAuxiliaryConfigFallsToTheRoots",
                       [](const fs::path& b) { publishedTree(b / "artifact"); },
                       [](const fs::path& b) {
                           // Unlike a named translated root, a named configuration that does not
                           // exist is passed over, and the root's config.json is used.
                           return referenceTo(b / "artifact", {{"config", b / "none.json"}});
                       },
                       false, "published $/artifact" + uncodedGlobals},
        ResolutionCase{"WithoutAConfigTheFlagshipsIsUsed",
                       [](const fs::path& b) {
                           publishedTree(b / "artifact");
                           // With no configuration in the artifact the embedded one is used; the
                           // origin is then a resource name and not a path, and the layer count is
                           // 93 in place of the tree's 2.
                           fs::remove(b / "artifact/config.json");
                       },
                       {},
                       false,
                       "published $/artifact, uncoded, globals $/artifact/global, files "
                       "$/artifact/global/embed_tokens.bin $/artifact/global/lm_head.bin $/artifact/global/final.bin, "
                       "config BenchScenarios/k3-flagship-config.json (93 layers)"},
        ResolutionCase{"AMalformedConfigIsRefusedNotReplaced",
                       [](const fs::path& b) {
                           publishedTree(b / "artifact");
                           // The file parses as JSON but lacks the attention block. A
                           // configuration that is present and unusable must stop the run;
                           // replacing it with the embedded one would describe a model of 93
                           // layers to a two-layer artifact.
                           writeFile(b / "artifact/config.json", "{\"text_config\": {}}");
                       },
                       {},
                       false,
                       "RunError: the artifact is not ready: $/artifact/config.json: config.json cannot be used as a "
                       "tiny-K3 configuration: no 'text_config.linear_attn_config' block"},
        ResolutionCase{"AConfigThatIsAFolderIsRefused",
                       [](const fs::path& b) {
                           publishedTree(b / "artifact");
                           fs::remove(b / "artifact/config.json");
                           // A folder under the configuration's name counts as present, so the
                           // embedded configuration does not step in. The expected text is built
                           // with "$" already in the path, because relative shortens the path
                           // inside the nested file error as well.
                           fs::create_directories(b / "artifact/config.json");
                       },
                       {},
                       false,
                       std::string("RunError: the artifact is not ready: $/artifact/config.json: ") +
                           FileError::named(FileError::Kind::notARegularFile, "$/artifact/config.json",
                                            "a configuration file must be a regular file, this is a folder")
                               .what()}),
    [](const ::testing::TestParamInfo<ResolutionCase>& info) { return info.param.name; });

// Shows the order of the two checks by failing them one at a time and then together.
TEST(K3ArtifactResolution, AReleasedScopeIsRefusedAfterTheRootCheck) {
    const TemporaryFolder folder("corvane-k3-resolution-");
    const fs::path root = fs::path(folder.path()) / "artifact";
    publishedTree(root);
    auto scope = std::make_shared<StorageScope>(folder.path(), std::make_shared<SystemSecurityScopedURLCoding>());
    const ArtifactReference reference{root, scope, nullptr, {}};
    // The baseline: the same reference resolves while the scope is held, so the next refusal can
    // come only from the release.
    EXPECT_NO_THROW((void)K3ArtifactResolution::resolve(reference, std::nullopt));
    scope->release();
    EXPECT_EQ(outcome([&] { (void)K3ArtifactResolution::resolve(reference, std::nullopt); }),
              "RunError: access to '" + root.string() + "' was refused");
    // The scope is still released, yet the message is now about the missing folder: the root is
    // tested before access. A caller with an unmounted drive therefore reads about the drive and
    // not about permissions.
    fs::remove_all(root);
    EXPECT_EQ(outcome([&] { (void)K3ArtifactResolution::resolve(reference, std::nullopt); }),
              "RunError: the artifact is not ready: " + root.string() +
                  " is not a directory — is the drive mounted and powered?");
}

TEST(K3ArtifactResolution, AMissingFlagshipResourceKeepsItsMessage) {
    const TemporaryFolder folder("corvane-k3-resolution-");
    const ArtifactReference reference = referenceTo(fs::path(folder.path()) / "artifact");
    publishedTree(reference.root);
    // Without this removal the artifact's own configuration would be used and the substituted
    // lookup would not decide the outcome.
    fs::remove(reference.root / "config.json");
    const ScenarioResourceLookup none = [](std::string_view) { return std::optional<std::string_view>(); };
    // The lookup's failure reaches the caller as a RunError with the "not ready" prefix, and the
    // resource message follows it word for word.
    EXPECT_EQ(outcome([&] { (void)K3ArtifactResolution::resolve(reference, std::nullopt, none); }),
              "RunError: the artifact is not ready: k3-flagship-config.json is missing from the app bundle");
}

TEST(K3ArtifactResolution, TheContainerCheckNamesTheRunnersLayout) {
    const TemporaryFolder folder("corvane-k3-resolution-");
    const fs::path root = fs::path(folder.path()) / "artifact";
    publishedTree(root, 2, true);
    const K3ArtifactResolution coded = K3ArtifactResolution::resolve(referenceTo(root), std::nullopt);
    EXPECT_NO_THROW(requireK3Container(K3Container::coded, coded.coded, root.string()));
    // The refusal repeats the root text it was passed, here one that does not exist on disk, and
    // names the layout the runner wanted, not the one that was found.
    EXPECT_EQ(outcome([&] { requireK3Container(K3Container::raw, coded.coded, "/named/root"); }),
              "RunError: '/named/root' is not a k3FlagshipLayerStreams artifact");
    // The check takes just the coded flag, so a copy with the flag turned over stands for an
    // uncoded artifact and no second tree is needed.
    K3ArtifactResolution uncoded = coded;
    uncoded.coded = false;
    EXPECT_NO_THROW(requireK3Container(K3Container::raw, uncoded.coded, root.string()));
    EXPECT_EQ(outcome([&] { requireK3Container(K3Container::coded, uncoded.coded, root.string()); }),
              "RunError: '" + root.string() + "' is not a k3FlagshipLayerStreamsCoded artifact");
}

TEST(K3Container, ModelsAndLayouts) {
    EXPECT_EQ(k3ModelID(K3Container::raw), ModelID::kimiK3);
    // Compared as text and not with a constant, so a change to the coded model's identifier string
    // fails here.
    EXPECT_EQ(k3ModelID(K3Container::coded).rawValue, "kimi-k3-coded");
    EXPECT_EQ(k3Layout(K3Container::coded), ArtifactLayout::k3FlagshipLayerStreamsCoded);
}

}  // namespace
}  // namespace corvane
