// A blob's tensors as its manifest entry lists them: the ones admitted, in order, and the first
// rule a blob breaks, with its text.
#include "model-weights/units/BlobTensors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model-weights/tests/ManifestEntries.hpp"
#include "model-weights/tests/TwoWeightFiles.hpp"

namespace corvane {
namespace {

// The shape stays {2} whatever the byte count. Two BF16 elements take 4 bytes, yet the cases below
// expect a 16-byte member to be admitted, so this walk does not compare shape with length.
UnitManifestMember member(std::string tensor, std::uint64_t offset, std::uint64_t bytes) {
    return UnitManifestMember{
        .sourceTensor = std::move(tensor), .dtype = "BF16", .shape = {2}, .offset = offset, .bytes = bytes};
}

// The two members cover the 24 bytes without a gap: 0 to 16, then 16 to 24. The cases break one
// property of this table at a time.
UnitManifestFile tableBlob() {
    UnitManifestFile file = manifestEntry("dense.bin", "blob", 24);
    file.members = std::vector<UnitManifestMember>{member("a", 0, 16), member("b", 16, 8)};
    return file;
}

// Two F32 elements take 8 bytes, the whole entry. With no member table, the tensor is expected at
// offset 0 with the entry's full length.
UnitManifestFile standaloneBlob() {
    UnitManifestFile file = manifestEntry("norm.bin", "blob", 8);
    file.sourceTensor = "norm";
    file.dtype = "F32";
    file.shape = std::vector<std::int64_t>{2};
    return file;
}

// One walk over an entry: change edits a copy of file before the walk, admitted lists the tensors
// the callback must have seen by the time it ends, and refusal is the exact text, or nullopt when
// the blob is accepted. The two are independent, since a refused blob may already have handed out
// tensors.
struct BlobCase {
    const char* name;
    UnitManifestFile file;
    std::function<void(UnitManifestFile&)> change;
    BlobTensorRules rules;
    std::vector<std::string> admitted;
    std::optional<std::string> refusal;
};

TEST(BlobTensors, EachTensorIsAdmittedInOrderUntilTheFirstBrokenRule) {
    const auto none = [](UnitManifestFile&) {};
    // Lets a table stand beside standalone metadata, so that the cases using it get past the
    // mixing rule and show what the walk does next.
    const BlobTensorRules lenient{.mixedMetadataRefused = false};
    // The admitted lists pin down where each rule sits. A gap is found before its member is handed
    // out: with b moved to 17, only a is seen and the text names byte 16, where b should start. A
    // range past the end is found after: b at 16 with 9 bytes ends at 25 of 24 and is still
    // listed. The total is compared last, so a table without b reports 16 of 24 bytes.
    const std::vector<BlobCase> cases{
        {"a member table", tableBlob(), none, {}, {"a@0+16", "b@16+8"}, std::nullopt},
        {"a standalone tensor", standaloneBlob(), none, {}, {"norm@0+8"}, std::nullopt},
        {"no standalone dtype",
         standaloneBlob(),
         [](UnitManifestFile& f) { f.dtype.reset(); },
         {},
         {},
         "norm.bin has neither a member table nor standalone tensor metadata"},
        {"the family's own text",
         standaloneBlob(),
         [](UnitManifestFile& f) { f.shape.reset(); },
         {.noTensorText = "has nothing"},
         {},
         "norm.bin has nothing"},
        {"a table beside a standalone name",
         tableBlob(),
         [](UnitManifestFile& f) { f.sourceTensor = "x"; },
         {},
         {},
         "dense.bin mixes bundled and standalone tensor metadata"},
        {"a table beside a standalone name, taken",
         tableBlob(),
         [](UnitManifestFile& f) { f.sourceTensor = "x"; },
         lenient,
         {"a@0+16", "b@16+8"},
         std::nullopt},
        {"an empty table",
         tableBlob(),
         [](UnitManifestFile& f) { f.members->clear(); },
         {},
         {},
         "dense.bin mixes bundled and standalone tensor metadata"},
        {"an empty table, taken",
         tableBlob(),
         [](UnitManifestFile& f) { f.members->clear(); },
         lenient,
         {},
         "dense.bin members describe 0 of 24 bytes"},
        {"a gap",
         tableBlob(),
         [](UnitManifestFile& f) { (*f.members)[1].offset = 17; },
         {},
         {"a@0+16"},
         "dense.bin members are not a gapless partition at byte 16"},
        {"a member past the file",
         tableBlob(),
         [](UnitManifestFile& f) { (*f.members)[1].bytes = 9; },
         {},
         {"a@0+16", "b@16+9"},
         "b range runs past its 24-byte blob"},
        {"a member whose end overflows",
         tableBlob(),
         [](UnitManifestFile& f) { (*f.members)[0].bytes = UINT64_MAX; },
         {},
         {"a@0+18446744073709551615"},
         "a range runs past its 24-byte blob"},
        {"a short table",
         tableBlob(),
         [](UnitManifestFile& f) { f.members->pop_back(); },
         {},
         {"a@0+16"},
         "dense.bin members describe 16 of 24 bytes"},
    };
    for (const BlobCase& c : cases) {
        // A copy, because the cases are const and change edits the entry in place.
        UnitManifestFile file = c.file;
        c.change(file);
        std::vector<std::string> admitted;
        const auto refusal = admitBlobTensors(file, file.bytes, c.rules, [&](const BlobTensor& tensor) {
            // Written as name@offset+bytes, so one string comparison covers order, position and
            // length.
            admitted.push_back(tensor.tensor + "@" + std::to_string(tensor.offset) + "+" +
                               std::to_string(tensor.bytes));
        });
        EXPECT_EQ(admitted, c.admitted) << c.name;
        EXPECT_EQ(refusal, c.refusal) << c.name;
    }
}

TEST(BlobTensors, AnAdmissionThatThrowsStopsTheWalk) {
    int calls = 0;
    EXPECT_THROW(admitBlobTensors(tableBlob(), 24, {},
                                  [&](const BlobTensor&) {
                                      ++calls;
                                      throw std::runtime_error("bad dtype");
                                  }),
                 std::runtime_error);
    // The table has two members, so a single call shows that the second was not visited after the
    // throw.
    EXPECT_EQ(calls, 1);
}

// Order is shown by entries that break a rule while a later step is still due: the digest "abc"
// comes with a length of 7 for a 6-byte file, and the digest text is the one expected.
TEST(BlobTensors, ABlobFilesDigestRuleComesBeforeItsLengthAndItsTensors) {
    const TwoWeightFiles files;
    const ModelFileAccess access = ModelFileAccess::defaultAccess();
    // A well-formed digest, not one computed from the file; that it is accepted shows the rule
    // looks at the form of the text.
    const std::string canonical(64, 'a');
    // "a.bin" holds 6 bytes: one standalone BF16 [3] tensor.
    const auto blob = [](std::optional<std::string> sha256, std::uint64_t bytes) {
        // Only the digest and the stated length vary. The tensor itself is always acceptable, so a
        // refusal comes from one of those two.
        UnitManifestFile file = manifestEntry("a.bin", "blob", bytes);
        file.sha256 = std::move(sha256);
        file.sourceTensor = "t";
        file.dtype = "BF16";
        file.shape = std::vector<std::int64_t>{3};
        return file;
    };
    struct Case {
        const char* name;
        UnitManifestFile file;
        BlobDigest digest;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases{
        {"a required digest", blob(canonical, 6), BlobDigest::required, std::nullopt},
        {"no digest where one is required", blob(std::nullopt, 6), BlobDigest::required,
         "a.bin has no canonical lowercase SHA-256"},
        {"an upper-case digest where one is required", blob(std::string(64, 'A'), 6), BlobDigest::required,
         "a.bin has no canonical lowercase SHA-256"},
        {"no digest where one is checked when given", blob(std::nullopt, 6), BlobDigest::checkedWhenGiven,
         std::nullopt},
        {"a short digest where one is checked when given", blob("abc", 7), BlobDigest::checkedWhenGiven,
         "a.bin has a non-canonical SHA-256"},
        {"a short digest left unchecked", blob("abc", 6), BlobDigest::unchecked, std::nullopt},
        {"a length the file does not have", blob(canonical, 7), BlobDigest::required,
         "a.bin is 6 bytes; manifest says 7"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> admitted;
        BlobTensorRules rules;
        rules.digest = c.digest;
        const auto refusal = admitBlobFile(access, files.a, c.file, rules,
                                           [&](const BlobTensor& tensor) { admitted.push_back(tensor.tensor); });
        EXPECT_EQ(refusal, c.refusal) << c.name;
        // A refused file must hand out no tensor at all, unlike the member walk above, which may
        // refuse midway.
        EXPECT_EQ(admitted, c.refusal ? std::vector<std::string>{} : std::vector<std::string>{"t"}) << c.name;
    }
}

}  // namespace
}  // namespace corvane
