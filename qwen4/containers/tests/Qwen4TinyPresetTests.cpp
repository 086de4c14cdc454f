// The tiny writers' presets: the trees open with the readers, the same seed writes the same bytes,
// every file is whole, the chat tree carries what admission reads, and the byte bounds hold.
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "model-config/qwen4/Qwen4Config.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "qwen4/containers/Qwen4Container.hpp"
#include "qwen4/containers/testing/Qwen4ChatFiles.hpp"
#include "qwen4/containers/testing/Qwen4TinyPresets.hpp"
#include "qwen4/containers/tests/Qwen4ContainerFixture.hpp"
#include "storage/hashing/SHA256.hpp"
#include "tokenizers/qwen4/Qwen4Tokenizer.hpp"
#include "verification/index/ArtifactIndexIdentity.hpp"

namespace corvane {
namespace {

using qwen4testing::TinyPreset;

// Every regular file below `folder` by its relative path, with its bytes.
std::map<std::string, std::string> treeBytes(const std::filesystem::path& folder) {
    // A sorted map, because directory iteration has no fixed order: two trees with the same files
    // compare equal however they were walked.
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        // Folders get no entry of their own, so comparisons are about files and their bytes.
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // The key is relative to the folder, such as layer00/layer00-gate.tile, so trees written
        // under different roots can be compared.
        out[std::filesystem::relative(entry.path(), folder).string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// Gives the digest as hexadecimal text, the form the manifest's sha256 entries are compared in.
std::string digestOf(const std::string& bytes) {
    const SHA256::Digest digest = SHA256::digest(bytes);
    return hexString(std::span(digest));
}

std::filesystem::path sharedChatContainer() {
    // The key has to name what decides the bytes: a version, the seed and the preset. If the
    // options below change, the key must change with them, or a tree made under the old options
    // could be returned.
    return testing_support::cachedTestArtifact(
        {"qwen4-tiny-container", "v2 seed=7 chat"}, [](const std::filesystem::path& folder) {
            qwen4testing::TinyContainerOptions options;
            // ChatTreeCarriesTheIdentityAdmissionReads expects seededRevision(7), so this seed and
            // that number belong together.
            options.seed = 7;
            qwen4testing::writeTinyContainer(folder.string(), qwen4testing::containerPreset(TinyPreset::chat, options));
        });
}

TEST(Qwen4TinyPresets, NamesRoundTripAndOthersAreRefused) {
    // The list is written out by hand; a new preset is not covered until it is added here.
    for (const TinyPreset preset : {TinyPreset::unit, TinyPreset::chat, TinyPreset::bench, TinyPreset::decodeBench}) {
        EXPECT_EQ(qwen4testing::tinyPresetNamed(qwen4testing::tinyPresetName(preset)), preset);
    }
    // Near misses: a capital letter, an unknown word and a trailing space. Names match exactly,
    // with no trimming or folding of case.
    for (const char* other : {"", "Unit", "tiny", "chat "}) {
        EXPECT_FALSE(qwen4testing::tinyPresetNamed(other).has_value()) << other;
    }
}

TEST(Qwen4TinyPresets, SameSeedWritesTheSameTreeAndNothingButItsFiles) {
    TemporaryFolder scratch("qwen4-preset-");
    qwen4testing::TinyContainerOptions options;
    // Trees a and b share seed 5 and c gets 6, so equality shows the writer is repeatable and
    // inequality shows the seed has an effect.
    options.seed = 5;
    const nlohmann::json manifest = qwen4testing::writeTinyContainer(scratch.file("a"), options);
    qwen4testing::writeTinyContainer(scratch.file("b"), options);
    options.seed = 6;
    qwen4testing::writeTinyContainer(scratch.file("c"), options);

    const auto a = treeBytes(scratch.file("a"));
    EXPECT_EQ(a, treeBytes(scratch.file("b")));
    const auto c = treeBytes(scratch.file("c"));
    EXPECT_NE(a.at("manifest.json"), c.at("manifest.json"));
    // The manifest alone could differ by recording another seed; a differing tile shows that the
    // seed reaches the weights too.
    EXPECT_NE(a.at("layer00/layer00-gate.tile"), c.at("layer00/layer00-gate.tile"));

    // Only the manifest's files and the three metadata files: no temporary left behind.
    std::set<std::string> expected{"config.json", "manifest.json", "generator.json"};
    // Ties the returned manifest to the bytes on disk: each listed file must exist, at() throwing
    // if it does not, and have the stated length and digest.
    for (const auto& [path, entry] : manifest["files"].items()) {
        expected.insert(path);
        EXPECT_EQ(a.at(path).size(), entry["bytes"].get<std::size_t>()) << path;
        EXPECT_EQ(digestOf(a.at(path)), entry["sha256"].get<std::string>()) << path;
    }
    std::set<std::string> written;
    for (const auto& [path, bytes] : a) written.insert(path);
    // Comparing sets catches both directions, a listed file that was not written and a written
    // file that nothing accounts for.
    EXPECT_EQ(written, expected);
}

TEST(Qwen4TinyPresets, ChatTreeHasTheTokenizersVocabularyAndOpens) {
    const std::filesystem::path folder = sharedChatContainer();
    const Qwen4Config config = Qwen4Config::load(treeBytes(folder).at("config.json"));
    EXPECT_EQ(config.vocabularySize, Qwen4Tokenizer::vocabularySize);
    // The line above compares two values that could change together; the literal number notices if
    // both do.
    EXPECT_EQ(config.vocabularySize, 248320);
    EXPECT_TRUE(Qwen4Tokenizer::stopTokenIDs().contains(config.eosTokenID));
    // Token ids count from 0, so an id must be strictly below the vocabulary size to have an
    // embedding row: 248319 is the last one.
    for (const std::int64_t stop : Qwen4Tokenizer::stopTokenIDs()) EXPECT_LT(stop, config.vocabularySize);

    const std::shared_ptr<Qwen4Container> container = Qwen4Container::load(folder.string());
    EXPECT_EQ(container->manifest().tensor("model.embed_tokens.weight").shape.front(), 248320);

    const nlohmann::json generator = qwen4testing::readJSONFile(folder / "generator.json");
    EXPECT_EQ(generator["preset"], "chat");
    for (const auto& id : generator["probe_prompt"]) EXPECT_LT(id.get<std::int64_t>(), 248320);
}

TEST(Qwen4TinyPresets, ChatTreeCarriesTheIdentityAdmissionReads) {
    const std::filesystem::path folder = sharedChatContainer();
    const auto tree = treeBytes(folder);
    // A reference into tree, which is const and lives to the end of the test.
    const std::string& ranks = tree.at(qwen4testing::chatRankFileName);
    EXPECT_NO_THROW(Qwen4Tokenizer tokenizer(ranks));
    EXPECT_FALSE(tree.at(qwen4testing::chatLicenceFileName).empty());

    const std::optional<ArtifactIndexIdentity> identity =
        ArtifactIndexIdentity::containerManifest(tree.at("manifest.json"));
    // Asserted and not merely expected, because the lines below dereference the optional.
    ASSERT_TRUE(identity.has_value());
    ASSERT_TRUE(identity->tokenizer.has_value());
    EXPECT_EQ(identity->tokenizer->file, qwen4testing::chatRankFileName);
    EXPECT_EQ(identity->tokenizer->license, qwen4testing::chatLicenceFileName);
    // Size and digest are compared with the files as read from disk, so the identity is checked
    // against the tree and not against the manifest it came from.
    EXPECT_EQ(identity->tokenizer->bytes, ranks.size());
    EXPECT_EQ(identity->tokenizer->sha256, digestOf(ranks));
    ASSERT_TRUE(identity->configuration.has_value());
    EXPECT_EQ(identity->configuration->bytes, tree.at("config.json").size());
    EXPECT_EQ(identity->configuration->sha256, digestOf(tree.at("config.json")));
    EXPECT_EQ(identity->tokenizer->sourceRevision, qwen4testing::seededRevision(7));
}

TEST(Qwen4TinyPresets, UnitTreeHasNoAdmissionIdentity) {
    // Its revision is not hexadecimal and it names no metadata files.
    const auto tree = treeBytes(qwen4testing::sharedTinyContainer());
    // A manifest without the identity gives an empty optional and no exception, so a caller has to
    // test for it.
    EXPECT_FALSE(ArtifactIndexIdentity::containerManifest(tree.at("manifest.json")).has_value());
    EXPECT_FALSE(tree.contains(qwen4testing::chatRankFileName));
}

TEST(Qwen4TinyPresets, BenchGeometryIsAcceptedByTheConfigurationReader) {
    // Only the configuration document is made from the preset; no container is written, which
    // keeps the test cheap.
    const qwen4testing::TinyContainerOptions options = qwen4testing::containerPreset(TinyPreset::bench, {});
    const Qwen4Config config = Qwen4Config::load(qwen4testing::tinyConfigDocument(options).dump());
    EXPECT_EQ(config.routedExpertCount, 64);
    EXPECT_EQ(config.expertsPerToken, 8);
}

TEST(Qwen4TinyPresets, DecodeBenchGeometryIsOverFourGiBOfWideExpertTiles) {
    const qwen4testing::TinyContainerOptions options = qwen4testing::containerPreset(TinyPreset::decodeBench, {});
    const Qwen4Config config = Qwen4Config::load(qwen4testing::tinyConfigDocument(options).dump());
    EXPECT_EQ(config.routedExpertCount, qwen4testing::decodeBenchExperts);
    EXPECT_EQ(config.expertsPerToken, 8);
    EXPECT_EQ(config.expertIntermediateSize, qwen4testing::decodeBenchExpertIntermediate);
    // The preset widens the routed experts alone: the shared expert and the vocabulary keep their
    // tiny sizes.
    EXPECT_EQ(config.sharedExpertIntermediateSize, qwen4testing::tinyIntermediate);
    EXPECT_EQ(config.vocabularySize, qwen4testing::tinyVocabulary);
    EXPECT_TRUE(options.chatFiles);
    // The bound is computed from the options, so a tree of more than 4 GiB is never written here.
    // The ull suffix is needed: 4 << 30 is 4294967296, which does not fit a 32-bit int.
    EXPECT_GE(qwen4testing::containerBytesBound(options), 4ull << 30);
}

TEST(Qwen4TinyPresets, ByteBoundsCoverWhatIsWritten) {
    const nlohmann::json unit = qwen4testing::readJSONFile(qwen4testing::sharedTinyContainer() / "manifest.json");
    const nlohmann::json chat = qwen4testing::readJSONFile(sharedChatContainer() / "manifest.json");
    // The bound may exceed what is written but must not fall below it; equality is allowed.
    EXPECT_GE(qwen4testing::containerBytesBound({}), unit["container_bytes"].get<std::uint64_t>());
    EXPECT_GE(qwen4testing::containerBytesBound(qwen4testing::containerPreset(TinyPreset::chat, {})),
              chat["container_bytes"].get<std::uint64_t>());
}

TEST(Qwen4TinyPresets, RefusesAVocabularyThatIsNotWholeHeadTiles) {
    TemporaryFolder scratch("qwen4-preset-");
    qwen4testing::TinyContainerOptions options;
    // The tiny head has 1024 rows in two tiles, 512 each. A vocabulary of 1000 would be one whole
    // tile and 488 rows over.
    options.vocabulary = 1000;
    EXPECT_THROW(qwen4testing::writeTinyContainer(scratch.path(), options), std::invalid_argument);
    // The options must be refused before the first file is made, so a failed call leaves the
    // folder empty.
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

TEST(Qwen4TinyPresets, FreeSpaceCheckRefusesMoreThanTheVolumeHolds) {
    TemporaryFolder scratch("qwen4-preset-");
    EXPECT_NO_THROW(qwen4testing::requireFreeSpace(scratch.path(), 1));
    try {
        qwen4testing::requireFreeSpace(scratch.path(), UINT64_MAX);
        // FAIL records the failure and returns, so it is not caught below as if it were the
        // expected refusal.
        FAIL() << "accepted";
    } catch (const std::runtime_error& error) {
        // Only the start of the message is compared, as the free space that follows differs from
        // machine to machine.
        EXPECT_NE(std::string(error.what()).find(scratch.path() + " has "), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace corvane
