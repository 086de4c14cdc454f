// A plain checkpoint translated into the cache: the same files the published artifact of the same
// model holds, reused while the checkpoint and the artifact are as recorded, translated again when
// either changed, and never taken for complete when a translation stopped half-way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "kimi-k3/generator/K3CheckpointTranslation.hpp"
#include "kimi-k3/generator/testing/CachedTinyK3.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "platform/testing/TestFileCap.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::string bytesOf(const fs::path& path) { return readWholeFile(path.string(), testFileCap); }

// A writable copy of the published unit checkpoint's own files (no artifact beside it).
struct CheckpointCopy {
    // Declared first because `checkpoint` and `cache` are built from it: members are initialised
    // in declaration order and destroyed in reverse, so the folder outlives the paths that point
    // into it.
    TemporaryFolder folder{"k3-translation-"};
    k3generator::PublishedTinyK3 published = k3generator::cachedPublishedUnitTinyK3();
    std::string checkpoint = folder.file("checkpoint");
    std::string cache = folder.file("cache");

    // Builds the folder that K3CheckpointTranslation::ensure reads. The experts go first:
    // fs::copy_file makes no folders, so `checkpoint` must exist by the time the two single files
    // are copied. Nothing is put at `cache`, so what the tests find there comes from the
    // translation.
    CheckpointCopy() {
        const fs::path from = published.checkpoint.folder;
        testing_support::copyTestArtifact(from / "experts", fs::path(checkpoint) / "experts");
        for (const char* file : {"config.json", "model.safetensors"}) {
            fs::copy_file(from / file, fs::path(checkpoint) / file);
            // The source is read-only and a copied file takes over its permission bits, so the
            // write bit is added back; without it a test that appends to config.json could not
            // open it.
            fs::permissions(fs::path(checkpoint) / file, fs::perms::owner_write, fs::perm_options::add);
        }
    }

    // Every file of the published artifact is in `root` with the same bytes, and nothing else but the record.
    void expectThePublishedArtifactIn(const std::string& root) const {
        const auto& truth = *published.plain;
        for (const auto& [file, bytes] : truth.fileBytes) {
            ASSERT_TRUE(fs::is_regular_file(fs::path(root) / file)) << file;
            EXPECT_EQ(bytesOf(fs::path(root) / file), bytesOf(fs::path(truth.root) / file)) << file;
        }
        // Every listed name was found above, so an equal count rules out any extra file. The one
        // added is translation.json, which the generator's artifact does not list; folders are not
        // counted.
        std::size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(root)) files += entry.is_regular_file() ? 1 : 0;
        EXPECT_EQ(files, truth.fileBytes.size() + 1);
    }

    // The names in the cache other than the artifact and its lock file.
    std::vector<std::string> leftovers() const {
        // For an artifact folder `x` the names let through are `x` and `.x.lock`, so an abandoned
        // `.x.partial-abc123` is reported. The cache folder must exist, since
        // fs::directory_iterator throws for a missing one.
        const std::string name = fs::path(K3CheckpointTranslation::artifactFolder(checkpoint, cache)).filename();
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(cache)) {
            const std::string file = entry.path().filename();
            if (file != name && file != "." + name + ".lock") names.push_back(file);
        }
        return names;
    }
};

TEST(K3CheckpointTranslation, TranslatesOnceIntoThePublishedArtifactOfTheSameModelAndReusesIt) {
    const CheckpointCopy copy;
    const K3TranslatedArtifact first = K3CheckpointTranslation::ensure(copy.checkpoint, copy.cache);
    EXPECT_TRUE(first.translated);
    EXPECT_EQ(first.root, K3CheckpointTranslation::artifactFolder(copy.checkpoint, copy.cache));
    copy.expectThePublishedArtifactIn(first.root);
    const auto record =
        parseBoundedJSON<nlohmann::json>(bytesOf(fs::path(first.root) / "translation.json")).get<K3TranslationRecord>();
    // The record holds the canonical path, so links in the temporary path are resolved before
    // comparing.
    EXPECT_EQ(record.checkpoint, fs::canonical(copy.checkpoint).string());
    EXPECT_EQ(record.sources, K3CheckpointTranslation::sourcesOf(copy.checkpoint));
    EXPECT_EQ(record.files, copy.published.plain->fileBytes);
    // Reused as it is: not one file written again.
    const auto inode = fs::path(first.root) / "global" / "final.bin";
    // `translated` is only the call's own word, so the inode of one artifact file is compared as
    // well: a file written anew and moved into place would normally have another number, even with
    // equal bytes.
    struct stat before {};
    ASSERT_EQ(::stat(inode.c_str(), &before), 0);
    const K3TranslatedArtifact second = K3CheckpointTranslation::ensure(copy.checkpoint, copy.cache);
    EXPECT_FALSE(second.translated);
    EXPECT_EQ(second.root, first.root);
    struct stat after {};
    ASSERT_EQ(::stat(inode.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(copy.leftovers().empty());
}

TEST(K3CheckpointTranslation, IsTranslatedAgainWhenTheCheckpointOrTheArtifactChanged) {
    struct Case {
        const char* name;
        std::function<void(const std::string& checkpoint, const std::string& artifact)> change;
    };
    // Puts a new file with the same bytes at the path. ensure must notice the replacement although
    // no content differs, and the repeated translation can still be compared with the same
    // published artifact. The bytes have to be read before the removal.
    const auto rewrite = [](const fs::path& path) {
        const std::string bytes = bytesOf(path);
        fs::remove(path);
        std::ofstream(path, std::ios::binary) << bytes;
    };
    // Directory order is unspecified, so any container may be picked, which is enough here. A
    // folder without one throws, so the case fails instead of running without a change.
    const auto firstContainer = [](const std::string& checkpoint) {
        for (const auto& entry : fs::directory_iterator(fs::path(checkpoint) / "experts"))
            if (entry.path().extension() != ".json") return entry.path();
        throw std::logic_error("no expert container");
    };
    // Three cases replace a source, four damage the artifact or its record. None alters what the
    // checkpoint says, so one set of expectations serves them all. Truncating to one byte keeps
    // the file in place, so its mere presence must not count as intact, and a record of `{` must
    // lead to a new translation, not to a parse error for the caller.
    const Case cases[] = {
        {"the configuration rewritten", [&](const auto& c, const auto&) { rewrite(fs::path(c) / "config.json"); }},
        {"the dense tensors replaced", [&](const auto& c, const auto&) { rewrite(fs::path(c) / "model.safetensors"); }},
        {"an expert container replaced", [&](const auto& c, const auto&) { rewrite(firstContainer(c)); }},
        {"an artifact file truncated",
         [](const auto&, const auto& a) { fs::resize_file(fs::path(a) / "global" / "final.bin", 1); }},
        {"an artifact file removed", [](const auto&, const auto& a) { fs::remove(fs::path(a) / "config.json"); }},
        {"the record removed", [](const auto&, const auto& a) { fs::remove(fs::path(a) / "translation.json"); }},
        {"the record not JSON",
         [](const auto&, const auto& a) { std::ofstream(fs::path(a) / "translation.json") << "{"; }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // A fresh copy and cache per case, so one change cannot hide behind the effect of another.
        const CheckpointCopy copy;
        const std::string root = K3CheckpointTranslation::ensure(copy.checkpoint, copy.cache).root;
        test.change(copy.checkpoint, root);
        const K3TranslatedArtifact again = K3CheckpointTranslation::ensure(copy.checkpoint, copy.cache);
        EXPECT_TRUE(again.translated);
        EXPECT_EQ(again.root, root);
        copy.expectThePublishedArtifactIn(again.root);
        // The new record must describe the changed state: had it kept the old one, this call would
        // translate again.
        EXPECT_FALSE(K3CheckpointTranslation::ensure(copy.checkpoint, copy.cache).translated);
        EXPECT_TRUE(copy.leftovers().empty());
    }
}

TEST(K3CheckpointTranslation, ATranslationStoppedHalfWayNeverPassesAsComplete) {
    const CheckpointCopy copy;
    const std::string root = K3CheckpointTranslation::artifactFolder(copy.checkpoint, copy.cache);
    // Stopped after the files, before the record: nothing under the artifact's name, nothing left.
    EXPECT_THROW(K3CheckpointTranslation::ensure(copy.checkpoint, copy.cache,
                                                 [](const std::string&) { throw std::runtime_error("stopped"); }),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(copy.leftovers().empty());
    // A process killed mid-translation leaves its temporary folder: the next translation removes it.
    const std::string name = fs::path(root).filename();
    // Leaves what a killed process would: a hidden sibling folder with a file of a real artifact
    // name but other bytes. If the translation kept that file, the byte comparison below would
    // fail.
    fs::create_directories(fs::path(copy.cache) / ("." + name + ".partial-abc123") / "global");
    std::ofstream(fs::path(copy.cache) / ("." + name + ".partial-abc123") / "global" / "final.bin") << "half";
    EXPECT_TRUE(K3CheckpointTranslation::ensure(copy.checkpoint, copy.cache).translated);
    copy.expectThePublishedArtifactIn(root);
    EXPECT_TRUE(copy.leftovers().empty());
}

TEST(K3CheckpointTranslation, ACheckpointChangedWhileTranslatedIsRefusedAndNotRecorded) {
    const CheckpointCopy copy;
    const std::string root = K3CheckpointTranslation::artifactFolder(copy.checkpoint, copy.cache);
    // One blank at the end keeps config.json valid JSON, so the refusal must come from finding the
    // sources changed after the hook, not from a parse.
    const auto change = [&](const std::string&) {
        std::ofstream(fs::path(copy.checkpoint) / "config.json", std::ios::app) << " ";
    };
    // Uses try and catch instead of EXPECT_THROW because the sentence is compared too. FAIL
    // returns from the test without throwing, so it cannot land in the handler.
    try {
        K3CheckpointTranslation::ensure(copy.checkpoint, copy.cache, change);
        FAIL() << "not refused";
    } catch (const K3CheckpointTranslationError& error) {
        EXPECT_EQ(std::string(error.what()), "the checkpoint " + fs::canonical(copy.checkpoint).string() +
                                                 " changed while it was translated; start the chat again");
    }
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(copy.leftovers().empty());
}

TEST(K3CheckpointTranslation, ACheckpointThatCannotBePublishedIsRefusedAndLeavesNothing) {
    // The unit preset as generated, its experts narrower than one published tile.
    const k3generator::GeneratedTinyK3 narrow =
        k3generator::cachedTinyK3Checkpoint(k3generator::tinyK3PresetOptions(k3generator::TinyK3Preset::unit, 1));
    const TemporaryFolder cache("k3-translation-cache-");
    EXPECT_THROW(K3CheckpointTranslation::ensure(narrow.folder, cache.path()), TinyK3Error);
    EXPECT_FALSE(fs::exists(K3CheckpointTranslation::artifactFolder(narrow.folder, cache.path())));
}

TEST(K3CheckpointTranslation, AFolderWithoutACheckpointIsRefusedNamingTheFile) {
    const TemporaryFolder empty("k3-translation-empty-");
    try {
        K3CheckpointTranslation::ensure(empty.path(), empty.file("cache"));
        FAIL() << "not refused";
    } catch (const K3CheckpointTranslationError& error) {
        // Looks only for the canonical path of the missing file, so the rest of the sentence may
        // change freely.
        EXPECT_NE(std::string(error.what()).find((fs::canonical(empty.path()) / "config.json").string()),
                  std::string::npos)
            << error.what();
    }
}

}  // namespace
}  // namespace corvane
