/*
 * Checks the gate a Qwen4 run passes before it opens a container: the evidence of a verified tree
 * is compared with the pinned publication, source and rank file, and then the files themselves are
 * compared with the identities stated for them. One tiny tree is generated and cached; tests work
 * on private copies of it, from which `TreeCopy::authority` builds evidence that a case can alter.
 * Refusals are recognised by their texts, and the cases are arranged so that the intended check is
 * the one that speaks. The last test covers the key that tells artifacts apart.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

#include "catalog/identity/ModelIdentity.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "qwen4/containers/testing/Qwen4ChatFiles.hpp"
#include "qwen4/containers/testing/Qwen4TinyContainer.hpp"
#include "qwen4/runner/Qwen4ProductArtifact.hpp"
#include "runs/contract/RunError.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Used both for writing the tree and for the revision its source is expected to have, so the two
// agree. The cache key in `generatedTree` spells the number out and has to change with it, or a
// tree made from the old seed could be served.
constexpr std::uint64_t seed = 5;
const std::string publicationRepository = "selvarek/Qwen4-test-corvane";
const std::string publicationRevision = "0123456789abcdef0123456789abcdef01234567";

// Returns the cached tree, which the callback writes when it is needed. The folder is shared
// between tests, so a test that changes files must do so in a `TreeCopy`.
fs::path generatedTree() {
    return testing_support::cachedTestArtifact({"qwen4-runner-admission", "tiny unit chat seed 5 v1"},
                                               [](const fs::path& folder) {
                                                   qwen4testing::TinyContainerOptions options;
                                                   options.seed = seed;
                                                   options.chatFiles = true;
                                                   qwen4testing::writeTinyContainer(folder.string(), options);
                                               });
}

// Read in binary so the bytes are the ones that were hashed. A file that cannot be opened gives an
// empty string, not an error.
std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The source the evidence must name; its revision is derived from the seed and not written down a
// second time.
Qwen4ContainerSource generatedSource() { return {"corvane/tiny-qwen4", qwen4testing::seededRevision(seed)}; }

// The rank file identity the generated tree states.
Qwen4TokenizerFileIdentity generatedRankFile() {
    // Read from the generated tree and not from a copy, so the expected identity holds even when a
    // case has damaged or removed the copy's manifest.
    const nlohmann::json manifest = nlohmann::json::parse(fileText(generatedTree() / "manifest.json"));
    const nlohmann::json& entry = manifest["metadata_files"]["tiktoken.model"];
    return Qwen4TokenizerFileIdentity{entry["bytes"].get<std::uint64_t>(), entry["sha256"].get<std::string>()};
}

// A registered location holding a copy of the generated tree at "<location>/qwen4".
struct TreeCopy {
    fs::path location;
    fs::path folder;

    TreeCopy() {
        // The process number keeps test processes running side by side apart, and the counter does
        // the same for copies within one process, also across threads.
        static std::atomic<int> counter{0};
        location = fs::temp_directory_path() /
                   ("qwen4-admission-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // A process number can come round again, so a folder left behind by an earlier run is
        // cleared before copying.
        fs::remove_all(location);
        folder = location / "qwen4";
        testing_support::copyTestArtifact(generatedTree(), folder);
    }
    ~TreeCopy() {
        // The overload with an error code does not throw on a failed removal, which matters in a
        // destructor: an exception leaving it would end the program.
        std::error_code ignored;
        fs::remove_all(location, ignored);
    }
    // Two objects with the same location would both delete it, the first while the second still
    // needs it.
    TreeCopy(const TreeCopy&) = delete;
    TreeCopy& operator=(const TreeCopy&) = delete;

    // The authority a verification of the tree as it stands would grant, for the test publication,
    // after `edit` changed the evidence.
    std::shared_ptr<const ArtifactRuntimeAuthority> authority(
        const std::function<void(ArtifactVerificationEvidence&)>& edit = [](ArtifactVerificationEvidence&) {}) const {
        // The identity the generated manifest states, whatever a case did to the copy.
        const std::string manifest = fileText(generatedTree() / "manifest.json");
        // `edit` runs last, after the model, repository and index are filled in, so a case can
        // overrule any of them. The tree is taken as it is at the moment of the call; changes to
        // files must come first if the evidence is to reflect them.
        return testing_support::authorityOverTree(location.string(), {"qwen4"}, [&](ArtifactVerificationEvidence& e) {
            e.model = ModelID::qwen4_35bA3b;
            e.repository = {publicationRepository, publicationRevision};
            e.index = *ArtifactIndexIdentity::containerManifest(manifest);
            edit(e);
        });
    }
};

// Turns a refusal into text that can be compared. If the body throws nothing the result is
// "admitted", so a wrongly accepted case fails its text check and shows why.
std::string refusalText(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "admitted";
}

using Edit = std::function<void(ArtifactVerificationEvidence&)>;

// The unaltered copy has to pass, as a base for the refusal tests: there each case departs from
// this setup, and its refusal can then be put down to that departure.
TEST(Qwen4ProductArtifactTests, AdmitsTheGeneratedTreeAndItsTokenizer) {
    const TreeCopy tree;
    const auto authority = tree.authority();
    const std::shared_ptr<Qwen4Container> container = Qwen4ProductArtifact::admitContainer(
        authority, generatedSource(), publicationRepository, publicationRevision, generatedRankFile());
    EXPECT_EQ(container->manifest().sourceRepository, "corvane/tiny-qwen4");
    EXPECT_EQ(container->config().numberOfLayers, qwen4testing::tinyLayers);
    EXPECT_NO_THROW((void)Qwen4ProductArtifact::verifyTokenizerIdentity(
        *authority, publicationRepository, publicationRevision, generatedRankFile(), generatedSource()));
    // The repository compares ignoring case; so does the source the manifest names.
    const auto shouted = tree.authority([](ArtifactVerificationEvidence& e) {
        // Only the letter case of the two repository names changes; the revisions stay as they
        // are, because those are compared exactly.
        e.repository.repoID = "SELVAREK/qwen4-TEST-corvane";
        e.index.repositories.front().repoID = "Corvane/Tiny-Qwen4";
    });
    EXPECT_NO_THROW((void)Qwen4ProductArtifact::admitContainer(shouted, generatedSource(), publicationRepository,
                                                               publicationRevision, generatedRankFile()));
}

// Calls `checkEvidence` alone, so these refusals rest on the evidence and not on opening files.
// Each case alters one thing in evidence that would otherwise pass.
TEST(Qwen4ProductArtifactTests, EvidenceRefusalsInOrder) {
    const TreeCopy tree;
    const std::string root = tree.authority()->rootURL();
    // Apart from a wrong model or publication, the cases share this one text, so the case name
    // printed on failure is what tells them apart.
    const std::string layout = "'" + root + "' is not a qwen4Container artifact";
    struct Case {
        const char* name;
        Edit edit;
        std::string text;
    };
    // Differs from the pinned revision in the first digit only, so a comparison that skipped the
    // start would be caught.
    const std::string otherRevision = "1123456789abcdef0123456789abcdef01234567";
    const Case cases[] = {
        {"another model", [](auto& e) { e.model = ModelID::kimiK3; },
         "the artifact is not ready: verification evidence belongs to " + ModelID::kimiK3.rawValue + ", not Qwen4-35B-A3B"},
        {"another publication", [](auto& e) { e.repository.repoID = "selvarek/Other-corvane"; },
         "selvarek/Other-corvane@" + publicationRevision + " is not " + publicationRepository + "@" +
             publicationRevision + ", the Qwen4 publication this build runs"},
        {"another revision", [&](auto& e) { e.repository.revision = otherRevision; },
         publicationRepository + "@" + otherRevision + " is not " + publicationRepository + "@" +
             publicationRevision + ", the Qwen4 publication this build runs"},
        {"two sources",
         [](auto& e) { e.index.repositories.push_back(e.index.repositories.front()); }, layout},
        {"another format", [](auto& e) { e.index.format = "qwen4_dense_container"; }, layout},
        {"another relationship", [](auto& e) { e.index.relationship = "requantized"; }, layout},
        {"coded", [](auto& e) { e.index.codedFormatVersion = 1; }, layout},
        {"no declared files", [](auto& e) { e.index.declaredFileCount = 0; }, layout},
        {"no declared bytes", [](auto& e) { e.index.declaredBytes = std::nullopt; }, layout},
        {"another source revision", [&](auto& e) { e.index.repositories.front().revision = otherRevision; }, layout},
        {"configuration of another name", [](auto& e) { e.index.configuration->file = "params.json"; }, layout},
        {"configuration of another source", [](auto& e) { e.index.configuration->sourceRepo = "corvane/other"; },
         layout},
        {"rank file of another size", [](auto& e) { e.index.tokenizer->bytes += 1; }, layout},
        {"rank file of another digest", [](auto& e) { e.index.tokenizer->sha256 = std::string(64, 'a'); }, layout},
        {"no tokenizer", [](auto& e) { e.index.tokenizer = std::nullopt; }, layout},
    };
    for (const Case& c : cases) {
        const auto authority = tree.authority(c.edit);
        const std::string text = refusalText([&] {
            Qwen4ProductArtifact::checkEvidence(*authority, generatedSource(), publicationRepository,
                                                publicationRevision, generatedRankFile());
        });
        // Looks for the text inside the message instead of comparing the whole, so words around it
        // do not matter.
        EXPECT_NE(text.find(c.text), std::string::npos) << c.name << ": " << text;
    }
    // A revision that differs only in case is not the pinned commit.
    std::string upper = publicationRevision;
    // `toupper` is undefined for negative values other than EOF, hence the step through unsigned
    // char. Digits stay the same and only the letters a to f change.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const auto authority = tree.authority();
    EXPECT_NE(refusalText([&] {
                  Qwen4ProductArtifact::checkEvidence(*authority, generatedSource(), publicationRepository, upper,
                                                      generatedRankFile());
              }).find("the Qwen4 publication this build runs"),
              std::string::npos);
    // Without a configured rank file every tree is refused.
    EXPECT_EQ(refusalText([&] {
                  Qwen4ProductArtifact::checkEvidence(*tree.authority(), generatedSource(), publicationRepository,
                                                      publicationRevision, Qwen4TokenizerFileIdentity{});
              }),
              RunError(RunError::ArtifactLayoutMismatch{ArtifactLayout::qwen4Container, root}).what());
}

// Goes through the whole of `admitContainer`. A case may change the files, the evidence or the
// expected source, and the rest stays valid so that the check under test is the one that refuses.
TEST(Qwen4ProductArtifactTests, FileRefusalsInOrder) {
    struct Case {
        const char* name;
        // Applied to the copy before the evidence is made, so the verified tree already lacks or
        // contains what the case changed.
        std::function<void(const fs::path&)> change;
        Edit edit;
        Qwen4ContainerSource source;
        std::string text;
    };
    const auto noEdit = [](ArtifactVerificationEvidence&) {};
    const auto noChange = [](const fs::path&) {};
    const std::string otherRevision = "2123456789abcdef0123456789abcdef01234567";
    // Goes with the last case, whose evidence is moved to the same revision.
    const Qwen4ContainerSource otherSource{"corvane/tiny-qwen4", otherRevision};
    const Case cases[] = {
        {"no configuration in the tree", [](const fs::path& f) { fs::remove(f / "config.json"); }, noEdit,
         generatedSource(), "the fully verified tree omits config.json, which a Qwen4 run opens"},
        {"no manifest in the tree", [](const fs::path& f) { fs::remove(f / "manifest.json"); }, noEdit,
         generatedSource(), "the fully verified tree omits manifest.json, which a Qwen4 run opens"},
        {"no licence in the tree", [](const fs::path& f) { fs::remove(f / "LICENSE"); }, noEdit, generatedSource(),
         "the fully verified tree omits LICENSE, which a Qwen4 run opens"},
        {"no configuration identity", noChange, [](auto& e) { e.index.configuration = std::nullopt; },
         generatedSource(), "is not a qwen4Container artifact"},
        {"configuration of another size", noChange, [](auto& e) { e.index.configuration->bytes += 1; },
         generatedSource(), "config.json has a different size from the identity its manifest states"},
        {"configuration of other content",
         [](const fs::path& f) {
             std::string text = fileText(f / "config.json");
             // One space becomes a tab, so the number of bytes stays the same: a check of the size
             // alone would pass, and only the digest can notice.
             text[text.find("  ")] = '\t';
             // The copied file may be read-only, so write permission is added before it is opened
             // for rewriting.
             fs::permissions(f / "config.json", fs::perms::owner_write, fs::perm_options::add);
             std::ofstream(f / "config.json", std::ios::binary | std::ios::trunc) << text;
         },
         noEdit, generatedSource(), "config.json does not match the size and SHA-256 its manifest states"},
        {"manifest of another source",
         noChange,
         [&](auto& e) {
             // All three places that carry the source revision move together and match
             // `otherSource`. If one were left behind, the evidence check would refuse first and
             // the manifest's own statement would never be compared.
             e.index.repositories.front().revision = otherRevision;
             e.index.configuration->sourceRevision = otherRevision;
             e.index.tokenizer->sourceRevision = otherRevision;
         },
         otherSource,
         "manifest.json names corvane/tiny-qwen4@" + qwen4testing::seededRevision(seed) +
             ", not the source its evidence states"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, since `change` may delete or rewrite files that the next
        // case needs.
        const TreeCopy tree;
        c.change(tree.folder);
        const auto authority = tree.authority(c.edit);
        const std::string text = refusalText([&] {
            (void)Qwen4ProductArtifact::admitContainer(authority, c.source, publicationRepository, publicationRevision,
                                                       generatedRankFile());
        });
        EXPECT_NE(text.find(c.text), std::string::npos) << c.name << ": " << text;
    }
}

// The key must be the same for equal evidence and differ when the root, the authority's identity
// or the tree's content differs.
TEST(Qwen4ProductArtifactTests, ArtifactKeyNamesRootTreeAndAuthority) {
    const TreeCopy tree;
    const TreeCopy other;
    const std::string key = Qwen4ProductArtifact::artifactKey(*tree.authority());
    EXPECT_EQ(Qwen4ProductArtifact::artifactKey(*tree.authority()), key);
    // The folder's path comes first and ends at a NUL. No path can contain that character, so the
    // path cannot run into the parts after it.
    EXPECT_EQ(key.substr(0, key.find('\0')), tree.folder.string());
    EXPECT_NE(Qwen4ProductArtifact::artifactKey(*other.authority()), key);
    EXPECT_NE(Qwen4ProductArtifact::artifactKey(*tree.authority([](auto& e) {
                  e.completenessAuthorityIdentity = std::string(64, 'd');
              })),
              key);
    // Another tree at the same root: one file changed before the verification.
    const fs::path generator = tree.folder / "generator.json";
    fs::permissions(generator, fs::perms::owner_write, fs::perm_options::add);
    // One added newline is enough to make another tree. The authority is built anew afterwards,
    // because the one made earlier describes the files as they were then.
    std::ofstream(generator, std::ios::app) << "\n";
    const auto changed = tree.authority();
    EXPECT_NE(Qwen4ProductArtifact::artifactKey(*changed), key);
}

}  // namespace
}  // namespace corvane
