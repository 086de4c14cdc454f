// Every named fault of the generator, applied to a copy of the good artifact, is refused with its
// exact text by the step that meets it, and no refusal leaves a descriptor open.
#include <gtest/gtest.h>

#include "deepseek-v41/artifact/DeepSeekV41ArtifactIndex.hpp"
#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

using namespace v41testing;
using v41generator::V41ArtifactFault;

// Opens every backbone and draft unit the index names and checks each against the configuration,
// as the model artifact does.
void openWholeArtifact(const std::filesystem::path& root) {
    // The index is read first, then the configuration, then the units, and whatever throws leaves
    // the function at once. A copy with one fault is therefore refused by the earliest step that
    // meets it, and the later steps never run.
    const DeepSeekV41ArtifactIndex index = DeepSeekV41ArtifactIndex::load(fileText(root / "index.json"));
    const DeepSeekV41Config config = DeepSeekV41Config::fromDirectory(root.string());
    // Iterating over pointers walks the two unit lists in place, backbone before draft.
    for (const auto* units : {&index.blockUnits, &index.draftUnits}) {
        for (const DeepSeekV41ArtifactIndex::Unit& unit : *units) {
            // The expected source repository and revision come from the index here, while
            // openBlock takes them from the generator's plan. The unit lives for one iteration, so
            // it is destroyed before the next one opens.
            const auto opened = DeepSeekV41BlockArtifact::openManifestData(
                manifestText(root, unit.id), unit.id, rootedAccess(root), index.sourceRepository, index.sourceRevision);
            // Opening takes no configuration, so a shape that only the configuration contradicts
            // can be refused only by this call.
            opened->checkConfiguration(config);
        }
    }
}

// Each case runs the whole opening on its own altered copy and compares the refusal text, whose
// prefix names the error's kind, with "other" for an exception that is not a DeepSeekV41Error.
TEST(V41NamedFaults, EachFaultIsRefusedWithItsText) {
    struct Case {
        V41ArtifactFault fault;
        std::string expected;
        // Reads after opening (the faults that opening cannot see).
        bool readAllMatrices = false;
    };
    // The first two rows bracket the length check: for a 256-byte file, one byte more (257) and
    // one byte fewer (255) are both refused.
    const Case cases[] = {
        {V41ArtifactFault::grownFile, "artifact: ffn_norm.weight.bin is 257 bytes; manifest says 256"},
        {V41ArtifactFault::cutFile, "artifact: ffn_norm.weight.bin is 255 bytes; manifest says 256"},
        {V41ArtifactFault::headerManifestMismatch,
         "artifact: attn.wq_a.weight.fp8tile manifest geometry disagrees with its container header"},
        {V41ArtifactFault::badExpertOrder, "experts: expert_order is not a permutation of 0..<8"},
        {V41ArtifactFault::gappedMembers, "artifact: dense.bin members are not a gapless partition at byte 16"},
        {V41ArtifactFault::upperCaseSHA256, "artifact: dense.bin has a non-canonical SHA-256"},
        {V41ArtifactFault::misnamedUnit,
         "artifact: manifest unit 'layers02' does not name rooted block unit 'layers01'"},
        {V41ArtifactFault::indexGap, "artifact: index.json's layer units are not 0..<4 without gaps"},
        {V41ArtifactFault::disagreeingConfiguration,
         "artifact: layers.0.ffn.shared_experts.w1.weight is 2048x128, expected 2080x128"},
        {V41ArtifactFault::flippedTileByte, "other: tile 0 fails its recorded SHA-256: header says ", true},
    };
    for (const Case& c : cases) {
        // A new folder for each case keeps one fault's changes out of the next case.
        const TemporaryFolder scratch("v41-fault-");
        const std::filesystem::path copy = std::filesystem::path(scratch.path()) / "artifact";
        // The last argument names the files the fault is going to change. It has to cover them
        // all, because the good artifact is shared read-only with the other tests.
        testing_support::linkTestArtifact(goodArtifact(), copy, v41generator::filesChangedBy(c.fault));
        v41generator::applyV41ArtifactFault(copy, c.fault);
        // Counted after the fault is applied, so the comparison covers only what the opening and
        // the reads do.
        const int before = openDescriptorCount();
        const std::string refusal = v41Refusal([&] {
            openWholeArtifact(copy);
            // This returns from the lambda, not from the test. For the other cases a successful
            // opening then yields "no refusal", which fails the comparison below.
            if (!c.readAllMatrices) return;
            const auto unit = openBlock(copy, "layers00");
            for (DeepSeekV41BlockMatrix matrix : unit->publishedMatrices()) (void)unit->fp8Matrix(matrix, true);
        });
        // By now the exception has unwound the lambda and destroyed its units, so a higher count
        // would be a descriptor left behind on the error path.
        EXPECT_EQ(openDescriptorCount(), before) << text(c.fault);
        // The tile refusal goes on with text after "header says " that the table does not hold, so
        // only its beginning is compared.
        if (c.readAllMatrices) {
            EXPECT_TRUE(refusal.starts_with(c.expected)) << text(c.fault) << ": " << refusal;
        } else {
            EXPECT_EQ(refusal, c.expected) << text(c.fault);
        }
    }
}

// The control for the fault cases: the same helper accepts the unaltered artifact, so their
// refusals come from the faults.
TEST(V41NamedFaults, TheGoodArtifactOpensWhole) {
    const int before = openDescriptorCount();
    EXPECT_NO_THROW(openWholeArtifact(goodArtifact()));
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(V41NamedFaults, AFileThatChangesAfterOpeningFailsItsNextRead) {
    const TemporaryFolder scratch("v41-changed-");
    const std::filesystem::path copy = std::filesystem::path(scratch.path()) / "artifact";
    // The two listed files are the ones changed below, one read as a plain tensor and one as a
    // tile container.
    testing_support::linkTestArtifact(goodArtifact(), copy,
                                      {"layers00/ffn_norm.weight.bin", "layers00/attn.wkv.weight.fp8tile"});
    const int before = openDescriptorCount();
    // The unit must be opened before the files change. Opened afterwards, it would be refused for
    // a length that differs from the manifest, and the later reads would never be reached.
    auto unit = openBlock(copy, "layers00");
    v41generator::applyV41ArtifactFault(copy, V41ArtifactFault::grownFile);
    {
        const std::string path = (copy / "layers00" / "attn.wkv.weight.fp8tile").string();
        // Append mode keeps the existing bytes and adds one at the end, so only the length
        // differs. Closing the file flushes that byte before the reads below.
        std::FILE* file = std::fopen(path.c_str(), "ab");
        ASSERT_NE(file, nullptr);
        std::fputc(0, file);
        std::fclose(file);
    }
    EXPECT_EQ(v41Refusal([&] { (void)unit->plainTensor(DeepSeekV41BlockVector::feedForwardNorm); }),
              "artifact: layers00/ffn_norm.weight.bin changed length after manifest reconciliation");
    EXPECT_EQ(v41Refusal([&] { (void)unit->fp8Matrix(DeepSeekV41BlockMatrix::attentionKeyValue, false); }),
              "artifact: layers00/attn.wkv.weight.fp8tile changed length after manifest reconciliation");
    // Staging meets the same grown file and gives the same text as the direct read.
    EXPECT_EQ(v41Refusal([&] { (void)unit->stageDense(); }),
              "artifact: layers00/attn.wkv.weight.fp8tile changed length after manifest reconciliation");
    // The query-down matrix's own file was not changed, yet it is not staged after the refused
    // call.
    EXPECT_FALSE(unit->hasStaged(DeepSeekV41BlockMatrix::attentionQueryDown));
    // The files the unit's pipeline kept open close with it; a refused one was never kept.
    unit.reset();
    EXPECT_EQ(openDescriptorCount(), before);
}

}  // namespace
}  // namespace corvane
