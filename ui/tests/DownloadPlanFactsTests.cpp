// The detail page's plan facts: revision wording, digest kinds, the path filter and payload switch,
// the file list's count lines and the forget message.
#include <gtest/gtest.h>

#include "ui/downloads/DownloadPlanFacts.hpp"

namespace corvane {
namespace {

// payload and lfs are independent: lfs alone picks the digest kind, so a payload file may carry a
// git blob digest and a metadata file a sha256.
RepoFile planFactsFile(std::string path, bool payload, bool lfs = true, std::uint64_t size = 10) {
    return RepoFile{std::move(path), size, lfs ? FileDigest::sha256("ab") : FileDigest::gitBlobSHA1("cd"), payload};
}

// The default revision has the exact-commit form, so tests that do not care about revisions get an
// accepted one. No index claim is attached.
DownloadPlan planFactsPlan(std::vector<RepoFile> files, std::string revision = std::string(40, 'a')) {
    return DownloadPlan::make(ModelID{"tiny"}, {"acme/Tiny", std::move(revision)}, std::move(files), std::nullopt);
}

// Every file is payload and there is no index.json, so the tree count equals count and the payload
// switch hides nothing.
DownloadPlan planFactsPayloadPlan(std::size_t count) {
    std::vector<RepoFile> files;
    for (std::size_t i = 0; i < count; ++i)
        files.push_back(planFactsFile("layers/" + std::to_string(i) + ".bin", true));
    return planFactsPlan(std::move(files));
}

TEST(DownloadPlanFacts, Revisions) {
    struct Case {
        const char* name;
        std::string revision;
        bool exact;
    };
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    std::string upper = commit;
    // Position 10 holds 'a', so this changes only the letter case. An exact revision must be
    // lowercase, even though the hex value is the same.
    upper[10] = 'A';
    // The lengths 39 and 41 sit on both sides of the required 40, and 'g' is the first letter past
    // the hex digits.
    const std::vector<Case> cases = {
        {"branch name", "main", false},          {"exact commit", commit, true},
        {"one letter upper-case", upper, false}, {"39 characters", commit.substr(0, 39), false},
        {"41 characters", commit + "0", false},  {"40 characters, not hex", std::string(40, 'g'), false},
    };
    for (const auto& c : cases) {
        const auto value = DownloadPlanText::revisionValue(planFactsPlan({}, c.revision));
        // The revision is passed through as given, also when it is refused, so the user sees the
        // text that caused the refusal.
        EXPECT_EQ(value.revision, c.revision) << c.name;
        EXPECT_EQ(value.isExact, c.exact) << c.name;
        EXPECT_EQ(value.caption, c.exact ? "an exact repository version; every download URL uses it"
                                         : "a moving version cannot be verified and is refused")
            << c.name;
    }
}

TEST(DownloadPlanFacts, DigestGroupsCoverEveryFile) {
    struct Case {
        const char* name;
        std::vector<RepoFile> files;
        std::size_t sha256;
        std::size_t gitBlob;
    };
    // In the second case "b/c" is payload but has a git blob digest, so grouping has to follow the
    // digest and not the payload flag.
    const std::vector<Case> cases = {
        {"no files", {}, 0, 0},
        {"all git blobs", {planFactsFile("a", false, false), planFactsFile("b/c", true, false)}, 0, 2},
        {"mixed, in plan order",
         {planFactsFile("config.json", false, false), planFactsFile("w/0", true), planFactsFile("w/1", true)},
         2,
         1},
    };
    for (const auto& c : cases) {
        const auto plan = planFactsPlan(c.files);
        // The groups hold positions in plan.files, not copies of the files, so they are meaningful
        // only together with this plan.
        const auto groups = DownloadPlanText::digestGroups(plan);
        EXPECT_EQ(groups.sha256.size(), c.sha256) << c.name;
        EXPECT_EQ(groups.gitBlobSHA1.size(), c.gitBlob) << c.name;
        for (auto i : groups.gitBlobSHA1) EXPECT_EQ(DownloadPlanText::digestTag(plan.files[i]), "gitBlobSHA1");
        for (auto i : groups.sha256) EXPECT_EQ(DownloadPlanText::digestTag(plan.files[i]), "sha256");
    }
}

TEST(DownloadPlanFacts, FilterAndPayloadSwitch) {
    // The order matters because the cases below expect positions in this list. Position 3 starts
    // with a capital L, and position 4 is the only path with a space or an ß.
    const auto plan = planFactsPlan({
        planFactsFile("index.json", false, false),
        planFactsFile("layers/0/attn.bin", true),
        planFactsFile("layers/0/manifest.json", false),
        planFactsFile("Layers/10/mlp.bin", true),
        planFactsFile("docs/Straße notes.bin", true),
        planFactsFile("layers/1/ffn.bin", true),
    });
    // Built once and queried with every case, so an answer must not depend on the query before it.
    const DownloadPlanFileFilter filter(plan);
    struct Case {
        const char* name;
        std::string text;
        bool payloadOnly;
        std::vector<std::size_t> expected;
    };
    // "s/1" is found in "Layers/10" and "layers/1", giving 3 and 5. "LAYERS/0" also matches the
    // manifest at 2, but the switch drops it as metadata. "STRASSE" finds "Straße" because full
    // folding turns ß into ss, which simple lowercasing would not do. The asterisk is matched
    // literally.
    const std::vector<Case> cases = {
        {"empty filter, payload only", "", true, {1, 3, 4, 5}},
        {"empty filter, everything", "", false, {0, 1, 2, 3, 4, 5}},
        {"upper-case filter finds lower-case paths", "LAYERS/0", true, {1}},
        {"matches across separators and mid-word", "s/1", true, {3, 5}},
        {"top-level file hidden by the switch", "index.json", true, {}},
        {"top-level file listed without the switch", "index.json", false, {0}},
        {"full case folding", "STRASSE", true, {4}},
        {"a lone space is a filter", " ", true, {4}},
        {"nothing matches", "zzz", false, {}},
        {"no pattern characters", "layers/*", false, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(filter.visible(c.text, c.payloadOnly), c.expected) << c.name;
}

TEST(DownloadPlanFacts, FileListLines) {
    struct Case {
        const char* name;
        std::size_t files;
        std::string filter;
        std::string countLine;
        std::size_t rows;
        // Tree count minus rows shown, whatever the reason a file is left out: 301 - 300 gives 1,
        // and a filter without matches gives 1,000 - 0. It is absent when nothing is left out.
        std::optional<std::string> moreLine;
    };
    // 300 and 301 files lie on either side of the row cap; only the second gets a line for the
    // remainder.
    const std::vector<Case> cases = {
        {"one file", 1, "", "1 in the tree", 1, std::nullopt},
        {"300 files", 300, "", "300 in the tree", 300, std::nullopt},
        {"301 files", 301, "", "301 in the tree", 300, "1 more not shown."},
        {"1,000 files", 1000, "", "1,000 in the tree", 300, "700 more not shown."},
        {"no match", 1000, "nothing", "1,000 in the tree", 0, "1,000 more not shown."},
        {"no files", 0, "", "0 in the tree", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto plan = planFactsPayloadPlan(c.files);
        const auto content = DownloadPlanText::filesContent(plan, DownloadPlanFileFilter(plan).visible(c.filter, true));
        EXPECT_EQ(content.countLine, c.countLine) << c.name;
        EXPECT_EQ(content.rows.size(), c.rows) << c.name;
        // front() on an empty vector is undefined, and two cases have no rows. The others use an
        // empty filter, so their first row must be position 0.
        if (!content.rows.empty()) {
            EXPECT_EQ(content.rows.front(), 0u) << c.name << ": a prefix in plan order";
        }
        EXPECT_EQ(content.moreLine, c.moreLine) << c.name;
    }
}

TEST(DownloadPlanFacts, ForgetMessage) {
    EXPECT_EQ(DownloadPlanText::forgetMessage(std::nullopt),
              "Destination: not recorded\n\nThis removes Corvane's record of the transfer. Files on the drive are "
              "not touched.");
    EXPECT_EQ(DownloadPlanText::forgetMessage("/home/me/Models/Tiny"),
              "Destination: /home/me/Models/Tiny\n\nThis removes Corvane's record of the transfer. Files on the drive "
              "are not touched.");
    // An empty string is still a recorded destination, so it is printed as a blank and not
    // replaced by "not recorded". Only nullopt gives that wording.
    EXPECT_EQ(DownloadPlanText::forgetMessage(""),
              "Destination: \n\nThis removes Corvane's record of the transfer. Files on the drive are not touched.");
}

}  // namespace
}  // namespace corvane
