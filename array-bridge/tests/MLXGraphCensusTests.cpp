/*
 * Checks how MLXGraphCensus counts the nodes and primitives of an exported function, from raw
 * bytes up to a live trace. ExportBytes assembles export bytes by hand, so the parse tests can cut
 * a header at a chosen offset or plant names on the tape without calling the exporter. The
 * CensusFolderTest cases go through record and read instead, with TMPDIR pointed at a private
 * folder, so that an export left behind shows up as a non-empty folder. TMPDIR belongs to the
 * whole process, which is why the fixture saves it before a test and puts it back after.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BridgeTestSupport.hpp"
#include "array-bridge/census/MLXGraphCensus.hpp"
#include "array-bridge/weights/MXFP4Weights.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "tensor/export/Export.hpp"
#include "tensor/quantized/QuantizedOps.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

using testing::expectThrowsText;

// Builds export-file bytes field by field.
class ExportBytes {
public:
    // Shifting puts the least significant byte first whatever the byte order of the host: u64(6)
    // gives 06 and seven zero bytes. Returning the builder lets a case list its fields in file
    // order in one expression.
    ExportBytes& u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    // The cast to uint32 makes the shift work on the two's complement bits, so -3 becomes FD FF FF
    // FF.
    ExportBytes& i32(std::int32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes_.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
        return *this;
    }
    ExportBytes& u8(std::uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    ExportBytes& raw(const std::string& text) {
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        return *this;
    }
    // The length takes eight bytes, so text("0.31.1") adds 8 + 6 = 14 bytes. The offsets in the
    // truncation cases build on that figure.
    ExportBytes& text(const std::string& text) { return u64(text.size()).raw(text); }
    // Version, one trace, not shapeless, no keyword names, one input [2] float32, one output.
    ExportBytes& header(std::uint64_t tapeLength) {
        // Lists are a u64 count followed by their items: no keyword names, one input identifier
        // 0xA1, one descriptor of rank 1 with length 2 and its type fields. The output list and
        // the tape length follow, so whatever a test appends next is tape.
        text("0.31.1").i32(1).u8(0).u64(0).u64(1).u64(0xA1).u64(1).u64(1).i32(2).i32(10).u8(4);
        return u64(1).u64(0xB2).u64(tapeLength);
    }
    std::size_t size() const { return bytes_.size(); }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// The offset is where the field that does not fit starts, not the length of the file: a text
// length of 6 with only "0.3" behind it gives 8, although the file has 11 bytes.
MLXGraphCensusError truncatedAt(std::uint64_t offset) {
    return MLXGraphCensusError(MLXGraphCensusError::Truncated{offset});
}

TEST(MLXGraphCensus, HeaderRefusalsNameWhereTheFileEnds) {
    struct HeaderCase {
        const char* name;
        ExportBytes bytes;
        MLXGraphCensusError error;
    };
    // A trace count of zero or less is refused before the flag is read, since noTraceAtAll has no
    // flag and still reports EmptyExport; a count of two is refused only after it, since
    // twoTracesWithoutFlag reports byte 18. hugeIdentifierList claims 2^60 identifiers, holds one
    // and expects 43, the end of that one, so the list is consumed item by item; taken as one
    // block it would report 35.
    const std::vector<HeaderCase> cases{
        {"empty", ExportBytes(), truncatedAt(0)},
        {"insideVersionLength", ExportBytes().raw("abc"), truncatedAt(0)},
        {"insideVersionText", ExportBytes().u64(6).raw("0.3"), truncatedAt(8)},
        {"noTraceCount", ExportBytes().text("0.31.1").u8(1), truncatedAt(14)},
        {"noTraceAtAll", ExportBytes().text("0.31.1").i32(0), MLXGraphCensusError(MLXGraphCensusError::EmptyExport{})},
        {"negativeTraceCount", ExportBytes().text("0.31.1").i32(-3).u8(0),
         MLXGraphCensusError(MLXGraphCensusError::EmptyExport{})},
        {"twoTracesWithoutFlag", ExportBytes().text("0.31.1").i32(2), truncatedAt(18)},
        {"twoTraces", ExportBytes().text("0.31.1").i32(2).u8(0),
         MLXGraphCensusError(MLXGraphCensusError::MultipleTraces{2})},
        {"keywordNameCut", ExportBytes().text("0.31.1").i32(1).u8(0).u64(1).u64(5).raw("ab"), truncatedAt(35)},
        {"hugeIdentifierList", ExportBytes().text("0.31.1").i32(1).u8(0).u64(0).u64(std::uint64_t{1} << 60).u64(7),
         truncatedAt(43)},
        {"descriptorShapeCut", ExportBytes().text("0.31.1").i32(1).u8(0).u64(0).u64(0).u64(1).u64(3).i32(2).i32(2),
         truncatedAt(59)},
        {"descriptorDtypeCut", ExportBytes().text("0.31.1").i32(1).u8(0).u64(0).u64(0).u64(1).u64(1).i32(2).i32(10),
         truncatedAt(59)},
        {"noTapeLength", ExportBytes().text("0.31.1").i32(1).u8(0).u64(0).u64(0).u64(0).u64(0).u8(1), truncatedAt(51)},
        {"tapeLengthBeyondAnyFile",
         ExportBytes().text("0.31.1").i32(1).u8(0).u64(0).u64(0).u64(0).u64(0).u64(std::uint64_t{1} << 63),
         truncatedAt(59)},
    };
    for (const HeaderCase& c : cases) {
        // Only the census's own error is caught here; another exception type leaves the loop and
        // fails the test.
        try {
            (void)MLXGraphCensus::parse(c.bytes.bytes());
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const MLXGraphCensusError& error) {
            EXPECT_EQ(error, c.error) << c.name << ": " << error.what();
        }
    }
}

TEST(MLXGraphCensus, ErrorTexts) {
    EXPECT_STREQ(truncatedAt(8).what(), "mlxfn export ends inside the header at byte 8");
    EXPECT_STREQ(MLXGraphCensusError(MLXGraphCensusError::MultipleTraces{2}).what(),
                 "mlxfn export recorded 2 traces; the census reads exactly one");
    EXPECT_STREQ(MLXGraphCensusError(MLXGraphCensusError::UnsupportedArity{9}).what(),
                 "graph census traces 1...8 inputs; asked for 9");
    EXPECT_STREQ(MLXGraphCensusError(MLXGraphCensusError::EmptyExport{}).what(), "mlxfn export recorded no trace");
}

TEST(MLXGraphCensus, ScansTheTapeForLengthPrefixedKnownNames) {
    struct ScanCase {
        const char* name;
        ExportBytes bytes;
        std::int64_t tapeNodes;
        std::map<std::string, std::int64_t> primitives;
    };
    // Names are found by their eight-byte length and exact characters wherever they start, so
    // stray bytes in between do no harm. lengthTooLong has all 33 bytes its length promises and
    // still counts nothing. "Or" is not counted by the scan although knownPrimitiveNames contains
    // it. A name cut by the end of the file is no error, unlike a cut in the header, and
    // moreNamesThanNodes shows that parse hands on a census with more names than nodes.
    const std::vector<ScanCase> cases{
        {"endsAfterTapeLength", ExportBytes().header(5), 5, {}},
        {"addsAndMultiply",
         ExportBytes().header(6).u64(1).u8(1).text("Add").u8(7).text("Multiply").raw("xyz").text("Add"),
         6,
         {{"Add", 2}, {"Multiply", 1}}},
        {"caseSensitive", ExportBytes().header(2).text("add").text("MULTIPLY"), 2, {}},
        {"lengthTooLong", ExportBytes().header(2).u64(33).raw("Add").raw(std::string(30, ' ')), 2, {}},
        {"twoLetterName", ExportBytes().header(2).text("Or").u64(0), 2, {}},
        {"nameEndsAtEndOfFile", ExportBytes().header(1).u8(0).text("Reduce"), 1, {{"Reduce", 1}}},
        {"nameCutByEndOfFile", ExportBytes().header(1).u64(6).raw("Reduc"), 1, {}},
        {"moreNamesThanNodes", ExportBytes().header(1).text("Add").text("Exp"), 1, {{"Add", 1}, {"Exp", 1}}},
    };
    for (const ScanCase& c : cases) {
        const MLXGraphCensus census = MLXGraphCensus::parse(c.bytes.bytes());
        EXPECT_EQ(census.tapeNodes, c.tapeNodes) << c.name;
        EXPECT_EQ(census.primitives, c.primitives) << c.name;
    }
}

TEST(MLXGraphCensus, DerivedFigures) {
    // Leaves are the nodes that are not primitives: 7 - (2 + 3) = 2.
    const MLXGraphCensus census{7, {{"Multiply", 2}, {"Add", 3}}};
    EXPECT_EQ(census.primitiveCount(), 5);
    EXPECT_EQ(census.leaves(), 2);
    EXPECT_TRUE(census.isConsistent());
    EXPECT_EQ(census.summary(), "5 primitives, 2 leaves, 7 tape nodes; Add 3, Multiply 2");

    // The summary sorts by falling count and then by name, so Exp leads and Add precedes Multiply.
    // Seven primitives on four nodes leave -3, which is shown as it is and not clamped;
    // isConsistent is what flags it.
    const MLXGraphCensus ties{4, {{"Multiply", 2}, {"Add", 2}, {"Exp", 3}}};
    EXPECT_EQ(ties.summary(), "7 primitives, -3 leaves, 4 tape nodes; Exp 3, Add 2, Multiply 2");
    EXPECT_FALSE(ties.isConsistent());
    EXPECT_EQ(ties.leaves(), -3);

    const MLXGraphCensus bare{3, {}};
    EXPECT_EQ(bare.summary(), "0 primitives, 3 leaves, 3 tape nodes");
    EXPECT_TRUE(bare.isConsistent());
    // An empty tape has no negative figure, yet it counts as inconsistent.
    EXPECT_FALSE((MLXGraphCensus{0, {}}).isConsistent());
}

TEST(MLXGraphCensus, KnowsEveryPrimitiveNameExportersWrite) {
    const auto& names = MLXGraphCensus::knownPrimitiveNames();
    // Pins the size of the set, so adding or removing a name means changing this number too.
    EXPECT_EQ(names.size(), 129u);
    for (const char* name : {"QuantizedMatmul", "GatherQMM", "Broadcast", "RMSNorm", "Or", "CustomKernel"}) {
        EXPECT_TRUE(names.contains(name)) << name;
    }
    EXPECT_FALSE(names.contains("Contiguous"));
}

// Points the system's temporary directory at a folder of the test's own.
class CensusFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The text is copied into a string before setenv runs, because setenv may invalidate the
        // pointer that getenv returned.
        const char* previous = std::getenv("TMPDIR");
        if (previous) previousTmpdir_ = previous;
        ::setenv("TMPDIR", folder_.path().c_str(), 1);
    }
    void TearDown() override {
        // An unset variable differs from an empty one, so the optional decides between restoring
        // the old text and removing the variable.
        if (previousTmpdir_) {
            ::setenv("TMPDIR", previousTmpdir_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    bool folderIsEmpty() const { return std::filesystem::is_empty(folder_.path()); }

    TemporaryFolder folder_{"corvane-census-"};
    std::optional<std::string> previousTmpdir_;
};

TEST_F(CensusFolderTest, RecordsTheWorkedExample) {
    const tensor::array x({1.0f, 2.0f});
    const MLXGraphCensus census =
        MLXGraphCensus::record(x, [](const tensor::array& input) { return tensor::multiply(input, 2.0f); });
    // The leaves are x and the constant 2. The constant is broadcast to the shape of x and then
    // multiplied, which adds two primitives and makes four nodes.
    EXPECT_EQ(census.tapeNodes, 4);
    EXPECT_EQ(census.primitives, (std::map<std::string, std::int64_t>{{"Broadcast", 1}, {"Multiply", 1}}));
    EXPECT_EQ(census.summary(), "2 primitives, 2 leaves, 4 tape nodes; Broadcast 1, Multiply 1");
    EXPECT_TRUE(folderIsEmpty());
}

TEST_F(CensusFolderTest, CountsAQuantizedProductWithSeveralInputs) {
    auto q = tensor::quantize(testing::randomFloats({64, 64}, 1), 32, 4, "mxfp4");
    tensor::eval(q);  // evaluated weights are constants of the trace, not part of its graph
    const MXFP4Weights weights(q[0], q[1]);
    const MLXGraphCensus census = MLXGraphCensus::record(
        {tensor::zeros({2, 64}), tensor::ones({2, 64})}, [&](const std::vector<tensor::array>& in) {
            return std::vector<tensor::array>{weights.matmul(tensor::add(in[0], in[1]))};
        });
    // Both inputs have the same shape, so Add brings no Broadcast with it.
    EXPECT_EQ(census.primitives, (std::map<std::string, std::int64_t>{{"Add", 1}, {"QuantizedMatmul", 1}}));
    EXPECT_TRUE(census.isConsistent());
    EXPECT_TRUE(folderIsEmpty());
}

TEST_F(CensusFolderTest, RefusesArityOutsideOneToEightAndLeavesNoFolder) {
    const auto identity = [](const std::vector<tensor::array>& in) { return in; };
    for (std::size_t count : {std::size_t{0}, std::size_t{9}}) {
        const std::vector<tensor::array> inputs(count, tensor::zeros({2}));
        expectThrowsText<MLXGraphCensusError>([&] { (void)MLXGraphCensus::record(inputs, identity); },
                                              "graph census traces 1...8 inputs; asked for " + std::to_string(count));
        EXPECT_TRUE(folderIsEmpty());
    }
    // The identity adds no primitive, so the largest accepted number of inputs gives eight nodes,
    // all of them leaves.
    const std::vector<tensor::array> eight(8, tensor::zeros({2}));
    EXPECT_EQ(MLXGraphCensus::record(eight, identity).tapeNodes, 8);
}

TEST_F(CensusFolderTest, ATracingFailurePassesThroughAndRemovesTheFolder) {
    // The explicit return type is needed because a lambda that only throws would otherwise return
    // void. The exception has to arrive with its own type, not wrapped in a census error.
    EXPECT_THROW((void)MLXGraphCensus::record(
                     tensor::zeros({2}),
                     [](const tensor::array&) -> tensor::array { throw std::runtime_error("cannot trace"); }),
                 std::runtime_error);
    EXPECT_TRUE(folderIsEmpty());
    EXPECT_THROW((void)MLXGraphCensus::record(tensor::zeros({2, 2}),
                                              [](const tensor::array& a) { return tensor::contiguous(a); }),
                 std::invalid_argument);
    EXPECT_TRUE(folderIsEmpty());
}

TEST_F(CensusFolderTest, ReadsAnExportFileAndRefusesAMissingOne) {
    // The export is written into folder_ itself, so this test does not expect the folder to be
    // empty.
    const std::string path = folder_.file("f.mlxfn");
    tensor::export_function(
        path, [](const std::vector<tensor::array>& in) { return std::vector<tensor::array>{tensor::exp(in[0])}; },
        {tensor::zeros({3})});
    const MLXGraphCensus census = MLXGraphCensus::read(path);
    // One node for the input and one for Exp.
    EXPECT_EQ(census.tapeNodes, 2);
    EXPECT_EQ(census.primitives, (std::map<std::string, std::int64_t>{{"Exp", 1}}));
    EXPECT_THROW((void)MLXGraphCensus::read(folder_.file("missing.mlxfn")), FileError);
}

}  // namespace
}  // namespace corvane
