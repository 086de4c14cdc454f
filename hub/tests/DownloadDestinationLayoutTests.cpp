/*
 * Exercises how a chosen folder turns into the folder a model is kept in, and how whatever already
 * lies at that path is classified as absent, empty, reusable or occupied. The tests lay out real
 * files, folders and links in a temporary folder and compare the returned state, including the
 * exact wording of an occupied reason. The index check is a stub passed in as a callable, so a
 * verdict depends only on the text a test writes to index.json. State tests go through one helper
 * that fixes the repository and model names.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "hub/destinations/DownloadDestinationLayout.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

using S = ArtifactFolderState;

// Opening truncates, so a second call on the same path replaces the old content; the index size
// test relies on that.
void layoutWriteBytes(const std::string& path, std::size_t size, char fill = 'x') {
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

// A stand-in for the artifact identity rule: an index whose text is "same" claims this
// repository, "other" names two other repositories, anything else claims nothing. It records
// whether it was asked.
struct StubRule {
    // Shared so that copies of the rule add to one count: stateOf takes the rule by value, yet the
    // test's own copy still sees the calls.
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    IndexVerdict operator()(std::string_view bytes, std::string_view, const std::optional<ModelID>&) const {
        ++*calls;
        if (bytes == "same") return {IndexVerdict::SameArtifact{}};
        if (bytes == "other") return {IndexVerdict::AnotherArtifact{{"a/one", "b/two"}}};
        return {IndexVerdict::NoClaim{}};
    }
};

// A `planned` of nullopt means no plan is given, which is a different input from a plan that lists
// no files.
S stateOf(const std::string& folder, std::optional<std::vector<std::string>> planned = std::nullopt,
          StubRule rule = {}) {
    return ArtifactFolderPolicy::state(folder, "owner/name", ModelID{"m"}, planned, rule);
}

TEST(DestinationLayouts, ChosenFolderNamedLikeTheRepositoryIsTheModelsFolder) {
    TemporaryFolder root;
    const HuggingFaceRepoRef repo{"owner/name", std::string(40, 'a')};
    // The trailing "/./" has to be normalised away, since the parent is compared with root.path()
    // as exact text.
    const auto inside =
        DownloadDestinationLayout::make(root.path() + "/./", repo, std::nullopt, std::nullopt, StubRule{});
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->parent, root.path());
    EXPECT_EQ(inside->directory, root.path() + "/name");
    EXPECT_EQ(inside->state, S{S::Absent{}});
    EXPECT_EQ(inside->savedToText(), "Will be saved to " + root.path() + "/name");
    EXPECT_EQ(inside->choosePromptText(),
              "Choose where to keep this model. Corvane creates a folder named name inside it.");
    // A chosen folder whose last component already equals the repository's name is used itself:
    // root/name stays root/name instead of becoming root/name/name.
    const auto same =
        DownloadDestinationLayout::make(root.path() + "/name", repo, std::nullopt, std::nullopt, StubRule{});
    EXPECT_EQ(same->directory, root.path() + "/name");
    EXPECT_EQ(same->parent, root.path());
    // The comparison is case-sensitive, so "Name" is just another parent and gets a "name" folder
    // inside it.
    const auto otherCase =
        DownloadDestinationLayout::make(root.path() + "/Name", repo, std::nullopt, std::nullopt, StubRule{});
    EXPECT_EQ(otherCase->directory, root.path() + "/Name/name");
    // The id must be two ordinary components because the second becomes a folder name; "owner/.."
    // would otherwise lead to the parent of the chosen folder.
    for (const char* bad : {"owner", "a/b/c", "owner/", "./name", "owner/.."}) {
        EXPECT_FALSE(DownloadDestinationLayout::make(root.path(), {bad, "r"}, std::nullopt, std::nullopt, StubRule{}))
            << bad;
    }
}

TEST(ArtifactFolderStates, WhatLiesAtThePath) {
    TemporaryFolder root;
    EXPECT_EQ(stateOf(root.file("missing")), S{S::Absent{}});
    layoutWriteBytes(root.file("plain"), 1);
    EXPECT_EQ(stateOf(root.file("plain")), S{S::Occupied{root.file("plain") + " already exists and is not a folder"}});
    ::mkdir(root.file("empty").c_str(), 0755);
    // These two Finder files do not count as content, so the folder is still Empty.
    layoutWriteBytes(root.file("empty/.DS_Store"), 1);
    layoutWriteBytes(root.file("empty/.localized"), 1);
    EXPECT_EQ(stateOf(root.file("empty")), S{S::Empty{}});
    // The link's target would be Empty on its own; the path is therefore judged without following
    // the link.
    ASSERT_EQ(::symlink(root.file("empty").c_str(), root.file("link").c_str()), 0);
    EXPECT_EQ(stateOf(root.file("link")),
              S{S::Occupied{root.file("link") + " already exists and is a symbolic link, not a folder"}});
}

TEST(ArtifactFolderStates, EntryNamesDecideWithoutAClaim) {
    TemporaryFolder root;
    ::mkdir(root.file("m").c_str(), 0755);
    // Without a plan, a part file alone marks the folder as reusable. With a plan, the name minus
    // its suffix must be a planned path, so "top.bin" fails against a plan of only "u/a.bin".
    layoutWriteBytes(root.file("m/top.bin.corvane-part"), 3);
    EXPECT_EQ(stateOf(root.file("m")), S{S::Reusable{}});
    EXPECT_EQ(stateOf(root.file("m"), std::vector<std::string>{"top.bin", "u/a.bin"}), S{S::Reusable{}});
    EXPECT_EQ(stateOf(root.file("m"), std::vector<std::string>{"u/a.bin"}),
              S{S::Occupied{root.file("m") + " already exists and holds something else"}});
    ::mkdir(root.file("n").c_str(), 0755);
    ::mkdir(root.file("n/u").c_str(), 0755);
    // The bare folder "u" is accepted because the planned "u/a.bin" passes through it; with no
    // plan or an empty one, nothing accounts for it.
    EXPECT_EQ(stateOf(root.file("n"), std::vector<std::string>{"u/a.bin"}), S{S::Reusable{}});
    EXPECT_EQ(stateOf(root.file("n")), S{S::Occupied{root.file("n") + " already exists and holds something else"}});
    EXPECT_EQ(stateOf(root.file("n"), std::vector<std::string>{}),
              S{S::Occupied{root.file("n") + " already exists and holds something else"}});
}

TEST(ArtifactFolderStates, IndexVerdictsDecideFirst) {
    TemporaryFolder root;
    ::mkdir(root.file("m").c_str(), 0755);
    layoutWriteBytes(root.file("m/index.json"), 4, 'x');
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // state is read.
    std::ofstream(root.file("m/index.json")) << "same";
    EXPECT_EQ(stateOf(root.file("m")), S{S::Reusable{}});
    std::ofstream(root.file("m/index.json")) << "other";
    EXPECT_EQ(stateOf(root.file("m")),
              S{S::Occupied{root.file("m") +
                            " already exists and holds another artifact (its index.json names a/one, b/two)"}});
    // With no claim from the index, the entry names decide, and index.json is itself a planned
    // file.
    std::ofstream(root.file("m/index.json")) << "none";
    EXPECT_EQ(stateOf(root.file("m"), std::vector<std::string>{"index.json"}), S{S::Reusable{}});
}

TEST(ArtifactFolderStates, IndexIsReadOnlyAsARegularFileUpToEightMiB) {
    TemporaryFolder root;
    ::mkdir(root.file("m").c_str(), 0755);
    // The limit is inclusive: exactly the maximum is read, one byte more is refused, and an empty
    // file counts as no index.
    layoutWriteBytes(root.file("m/index.json"), ArtifactFolderPolicy::maximumIndexBytes);
    EXPECT_TRUE(ArtifactFolderPolicy::readIndex(root.file("m")));
    layoutWriteBytes(root.file("m/index.json"), ArtifactFolderPolicy::maximumIndexBytes + 1);
    EXPECT_FALSE(ArtifactFolderPolicy::readIndex(root.file("m")));
    layoutWriteBytes(root.file("m/index.json"), 0);
    EXPECT_FALSE(ArtifactFolderPolicy::readIndex(root.file("m")));
    // A symbolic link named index.json is never followed, even to an index that claims the artifact.
    ::unlink(root.file("m/index.json").c_str());
    std::ofstream(root.file("claim.json")) << "same";
    ASSERT_EQ(::symlink(root.file("claim.json").c_str(), root.file("m/index.json").c_str()), 0);
    EXPECT_FALSE(ArtifactFolderPolicy::readIndex(root.file("m")));
    StubRule rule;
    EXPECT_EQ(stateOf(root.file("m"), std::nullopt, rule),
              S{S::Occupied{root.file("m") + " already exists and holds something else"}});
    // Zero calls shows that the refused link never reached the rule, not merely that its verdict
    // was ignored.
    EXPECT_EQ(*rule.calls, 0);
    // A FIFO named index.json is not opened for a blocking read.
    ::unlink(root.file("m/index.json").c_str());
    ::mkfifo(root.file("m/index.json").c_str(), 0600);
    // A plain blocking open of a FIFO waits for a writer, and none exists here, so such an open
    // would hang the test.
    EXPECT_FALSE(ArtifactFolderPolicy::readIndex(root.file("m")));
}

}  // namespace
}  // namespace corvane
