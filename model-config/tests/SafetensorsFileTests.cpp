/*
 * Builds safetensors files byte by byte and checks what SafetensorsFile accepts, refuses and
 * returns. Opening validates the whole header, so a bad record is refused even if nobody reads
 * that tensor. Reading then decodes whole tensors, chosen rows, row ranges or packed expert stacks
 * from the open file. Header tests need nothing but a file; the two fixtures write known payloads
 * whose byte offsets must agree with the header text beside them.
 */
#include "model-config/safetensors/SafetensorsFile.hpp"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <ostream>
#include <thread>

#include <gtest/gtest.h>

#include "array-bridge/weights/MXFP4BridgeError.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "model-config/tests/ConfigTestSupport.hpp"
#include "model-config/tests/SafetensorsTestFiles.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/json/StrictReader.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {
namespace {

// Makes the array contiguous first, because a flat walk over the pointer is wrong for a strided
// view. eval() comes before data(), and the values are copied out so the result outlives the
// array. Use it for float32 arrays only.
std::vector<float> hostFloats(const tensor::array& a) {
    tensor::array dense = tensor::contiguous(a);
    dense.eval();
    const float* data = dense.data<float>();
    return std::vector<float>(data, data + dense.size());
}

TinyK3Error malformed(std::string detail) { return TinyK3Error::malformedSafetensors(std::move(detail)); }

// A row holds complete file bytes and not a header alone, so that the length field itself can be
// wrong.
struct HeaderCase {
    std::string name;
    std::string file;  // the whole file
    TinyK3Error expected;
};
std::ostream& operator<<(std::ostream& out, const HeaderCase& c) { return out << c.name; }

// Layout is an 8-byte little-endian header length, the JSON, then the payload. The length is
// always correct here; rows that need a wrong one put the bytes together themselves.
std::string withHeader(const std::string& header, std::size_t payloadBytes) {
    return littleEndian64(header.size()) + header + std::string(payloadBytes, '\0');
}

// Must stay above the table: objects at namespace scope in one file are initialised in order, and
// the rows read this string while they are built.
const std::string notAnInteger = " is not a nonnegative integer representable by this process";

// The large shapes are chosen for overflow. 4611686018427387904 is 2^62, and times 4 it is 2^64,
// which would wrap to 0 and match the empty span [0, 0]. 2305843009213693952 is 2^61; times 2 it
// still fits as an element count, but at 8 bytes each it is 2^65 bytes. 9223372036854775808 is
// 2^63, one more than int64 can hold. An empty shape is a scalar with one element, so F32 needs 4
// bytes. A zero-length tensor strictly inside another's range still counts as an overlap.
const HeaderCase headerCases[] = {
    {"SevenByteFile", std::string(7, 'x'), malformed("file is 7 bytes, shorter than the 8-byte header length")},
    {"HeaderLengthZero", littleEndian64(0) + "{}", malformed("header length 0 cannot be represented by this process")},
    {"HeaderLengthTopBit", littleEndian64(std::uint64_t{1} << 63) + "{}",
     malformed("header length 9223372036854775808 cannot be represented by this process")},
    {"HeaderBeyondTheFile", littleEndian64(100) + std::string(42, ' '),
     malformed("header claims 100 bytes, file has 42 after the length field")},
    {"HeaderIsAList", withHeader("[]", 0), malformed("header is not a JSON object")},
    {"RecordNotAnObject", withHeader(R"({"a": 5})", 0), malformed("entry 'a' is not a well-formed tensor record")},
    {"RecordWithoutDType", withHeader(R"({"a": {"shape": [], "data_offsets": [0, 4]}})", 4),
     malformed("entry 'a' is not a well-formed tensor record")},
    {"ThreeOffsets", withHeader(R"({"a": {"dtype": "F32", "shape": [], "data_offsets": [0, 4, 4]}})", 4),
     malformed("entry 'a' is not a well-formed tensor record")},
    {"ShapeOfBoolean", withHeader(R"({"a": {"dtype": "U8", "shape": [true], "data_offsets": [0, 1]}})", 1),
     malformed("tensor 'a' shape[0]" + notAnInteger)},
    {"ShapeNegative", withHeader(R"({"a": {"dtype": "U8", "shape": [-1], "data_offsets": [0, 1]}})", 1),
     malformed("tensor 'a' shape[0]" + notAnInteger)},
    {"ShapeOfText", withHeader(R"({"a": {"dtype": "U8", "shape": ["2"], "data_offsets": [0, 2]}})", 2),
     malformed("tensor 'a' shape[0]" + notAnInteger)},
    {"ShapeBeyondInt64",
     withHeader(R"({"a": {"dtype": "U8", "shape": [1, 9223372036854775808], "data_offsets": [0, 0]}})", 0),
     malformed("tensor 'a' shape[1]" + notAnInteger)},
    {"OffsetWithFraction", withHeader(R"({"a": {"dtype": "U8", "shape": [1], "data_offsets": [0, 1.5]}})", 2),
     malformed("tensor 'a' data_offsets[1]" + notAnInteger)},
    {"RangeBeyondPayload", withHeader(R"({"a": {"dtype": "F32", "shape": [4], "data_offsets": [0, 16]}})", 8),
     malformed("tensor 'a' spans [0, 16) but the payload is 8 bytes")},
    {"RangeBackwards", withHeader(R"({"a": {"dtype": "F32", "shape": [1], "data_offsets": [8, 4]}})", 8),
     malformed("tensor 'a' spans [8, 4) but the payload is 8 bytes")},
    {"EightBitFloatNeverRead",
     withHeader(R"({"a": {"dtype": "U8", "shape": [1], "data_offsets": [0, 1]},
                    "b": {"dtype": "F8_E4M3", "shape": [1], "data_offsets": [1, 2]}})",
                2),
     TinyK3Error::unsupportedDType("b", "F8_E4M3")},
    {"LowerCaseDType", withHeader(R"({"a": {"dtype": "f32", "shape": [1], "data_offsets": [0, 4]}})", 4),
     TinyK3Error::unsupportedDType("a", "f32")},
    {"TooManyElements",
     withHeader(R"({"a": {"dtype": "U8", "shape": [4611686018427387904, 4], "data_offsets": [0, 0]}})", 0),
     malformed("tensor 'a' shape [4611686018427387904, 4] exceeds Int.max elements")},
    {"TooManyBytes",
     withHeader(R"({"a": {"dtype": "F64", "shape": [2305843009213693952, 2], "data_offsets": [0, 0]}})", 0),
     malformed("tensor 'a' shape [2305843009213693952, 2] at 8 bytes per element exceeds Int.max bytes")},
    {"SpanDoesNotMatchShape", withHeader(R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 4]}})", 8),
     malformed("tensor 'a' spans 4 bytes, but shape [2] at 4 bytes per element needs 8")},
    {"ScalarNeedsFourBytes", withHeader(R"({"a": {"dtype": "F32", "shape": [], "data_offsets": [0, 8]}})", 8),
     malformed("tensor 'a' spans 8 bytes, but shape [] at 4 bytes per element needs 4")},
    {"Overlap",
     withHeader(R"({"a": {"dtype": "U8", "shape": [8], "data_offsets": [0, 8]},
                    "b": {"dtype": "U8", "shape": [8], "data_offsets": [4, 12]}})",
                12),
     malformed("tensor 'b' range [4, 12) overlaps tensor 'a' range [0, 8)")},
    {"EmptyTensorInsideAnother",
     withHeader(R"({"a": {"dtype": "U8", "shape": [8], "data_offsets": [0, 8]},
                    "z": {"dtype": "U8", "shape": [0], "data_offsets": [4, 4]}})",
                8),
     malformed("tensor 'z' range [4, 4) overlaps tensor 'a' range [0, 8)")},
};

class SafetensorsHeaderRefusals : public ::testing::TestWithParam<HeaderCase> {};

// Nothing is read after open, so each refusal must come from opening alone. EightBitFloatNeverRead
// relies on this: its first tensor is fine and the second, never requested, still stops the file.
TEST_P(SafetensorsHeaderRefusals, RefusedWhenOpened) {
    TemporaryFolder folder;
    const std::string path = folder.file("model.safetensors");
    writeBytes(path, GetParam().file);
    expectThrowsEqual(GetParam().expected, [&] { SafetensorsFile::open(path); });
}

INSTANTIATE_TEST_SUITE_P(Checks, SafetensorsHeaderRefusals, ::testing::ValuesIn(headerCases),
                         [](const auto& info) { return info.param.name; });

TEST(SafetensorsFile, AHeaderOverTheLimitIsRefusedBeforeItIsRead) {
    TemporaryFolder folder;
    const std::string path = folder.file("huge-header.safetensors");
    // One byte over the limit, the smallest length that must be refused.
    const std::uint64_t length = SafetensorsFile::maximumHeaderBytes + 1;
    writeBytes(path, littleEndian64(length));
    // Grows the file to the 100000009 bytes the length field implies. Without this the header
    // would run past the end of the file, and that check could answer instead of the limit.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(8 + length)), 0);  // sparse: nothing is written
    expectThrowsEqual(malformed("header length 100000001 exceeds the limit of 100000000 bytes"),
                      [&] { SafetensorsFile::open(path); });
}

TEST(SafetensorsFile, AHeaderThatIsNotJSONFailsWithThePlatformParser) {
    TemporaryFolder folder;
    // The length is right and only the text is broken, so the error comes from the JSON reader and
    // keeps its type.
    writeBytes(folder.file("a"), withHeader("{nope", 0));
    EXPECT_THROW(SafetensorsFile::open(folder.file("a")), StrictReadError);
    EXPECT_THROW(SafetensorsFile::open(folder.file("absent")), FileError);
    // The brackets balance, so the syntax is valid and the nesting depth is what must be refused.
    // Recursing 100000 levels could exhaust the stack, even for metadata that nobody uses.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    writeBytes(folder.file("deep"), withHeader(R"({"__metadata__": {"x": )" + deep + "}}", 0));
    EXPECT_THROW(SafetensorsFile::open(folder.file("deep")), StrictReadError);
}

TEST(SafetensorsFile, AcceptsGapsWholeFloatsScalarsEmptyTensorsAndMetadata) {
    TemporaryFolder folder;
    const std::string path = folder.file("model.safetensors");
    // Of the 20 payload bytes, 0 to 2 and 16 to 20 belong to no tensor, and such gaps are allowed.
    // The empty tensor sits at 12, where one range ends and the next begins, so it overlaps
    // neither.
    writeSafetensors(path, R"({
        "__metadata__": {"format": "pt", "step": 12},
        "shaped": {"dtype": "U8", "shape": [2.0, 3], "data_offsets": [2, 8], "ignored": 1},
        "scalar": {"dtype": "F32", "shape": [], "data_offsets": [8, 12]},
        "empty": {"dtype": "F32", "shape": [0, 5], "data_offsets": [12, 12]},
        "next": {"dtype": "U8", "shape": [4], "data_offsets": [12, 16]}})",
                     std::string(20, '\0'));
    const SafetensorsFile file = SafetensorsFile::open(path);
    // Reduces to the file size less the 20 payload bytes, which finds the payload without knowing
    // the header's length.
    const std::int64_t payloadStart = 8 + static_cast<std::int64_t>(file.fileBytes()) - 8 - 20;
    // Offsets in TensorInfo count from the start of the file, while those in the header count from
    // the payload. The shape 2.0 is read as 2, and the unknown key is skipped.
    EXPECT_EQ(file.info("shaped"), (SafetensorsFile::TensorInfo{"shaped", "U8", {2, 3}, payloadStart + 2, 6}));
    // The product over no dimensions is 1, not 0.
    EXPECT_EQ(file.info("scalar").elementCount(), 1);
    EXPECT_EQ(file.info("empty").byteCount, 0);
    // Metadata values are kept as text, so the number 12 becomes "12".
    EXPECT_EQ(file.metadata(), (std::map<std::string, std::string>{{"format", "pt"}, {"step", "12"}}));
    EXPECT_EQ(file.tensors().size(), 4u);
    EXPECT_TRUE(file.contains("next"));
    EXPECT_FALSE(file.contains("__metadata__"));
    expectThrowsEqual(TinyK3Error::missingTensor("absent"), [&] { file.info("absent"); });
}

// Metadata is optional extra information, so a wrong type there gives an empty map. A tensor
// record of the wrong type refuses the file.
TEST(SafetensorsFile, MetadataThatIsNotAnObjectIsIgnored) {
    TemporaryFolder folder;
    writeSafetensors(folder.file("a"),
                     R"({"__metadata__": "text", "a": {"dtype": "U8", "shape": [1], "data_offsets": [0, 1]}})", "x");
    EXPECT_TRUE(SafetensorsFile::open(folder.file("a")).metadata().empty());
}

// A file with known values: an F32 3x2 matrix, a BF16 2x2 matrix, an I32 vector, a 2x1x2 tensor
// and an I32 matrix, in that order.
class SafetensorsReads : public ::testing::Test {
protected:
    void SetUp() override {
        // BF16 is the upper half of a float32, low byte first: c0 3f is 0x3FC0, which is 1.5. The
        // explicit length 8 is needed because the bytes contain zeros, where a plain C string
        // would end.
        const std::string bf16 = std::string("\xc0\x3f\x00\xc0\x80\x3f\x00\x00", 8);  // 1.5, -2, 1, 0
        // The parts are 24, 8, 8, 16 and 8 bytes long, 64 in total. Their order and sizes must
        // match data_offsets below.
        const std::string payload = floatBytes({1, 2, 3, 4, 5, 6}) + bf16 + std::string(8, '\x01') +
                                    floatBytes({7, 8, 9, 10}) + std::string(8, '\x02');
        writeSafetensors(path, R"({
            "m": {"dtype": "F32", "shape": [3, 2], "data_offsets": [0, 24]},
            "h": {"dtype": "BF16", "shape": [2, 2], "data_offsets": [24, 32]},
            "v": {"dtype": "I32", "shape": [2], "data_offsets": [32, 40]},
            "cube": {"dtype": "F32", "shape": [2, 1, 2], "data_offsets": [40, 56]},
            "ints": {"dtype": "I32", "shape": [2, 1], "data_offsets": [56, 64]}})",
                         payload);
    }
    TemporaryFolder folder;
    // Uses folder, so it must be declared after it: members are initialised in the order of
    // declaration.
    const std::string path = folder.file("model.safetensors");
};

TEST_F(SafetensorsReads, WholeTensorsDecodeF32AndWidenBF16) {
    const SafetensorsFile file = SafetensorsFile::open(path);
    const tensor::array m = file.array("m");
    EXPECT_EQ(m.shape(), (tensor::Shape{3, 2}));
    EXPECT_EQ(hostFloats(m), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    const tensor::array h = file.array("h");
    // BF16 is widened on reading, so callers get float32 for both stored types.
    EXPECT_EQ(h.dtype(), tensor::float32);
    EXPECT_EQ(hostFloats(h), (std::vector<float>{1.5f, -2, 1, 0}));
    // resolvedRange returns the stored bytes and does not mind the dtype, so it works for I32
    // while array() refuses it.
    EXPECT_EQ(file.resolvedRange("v"), std::vector<std::uint8_t>(8, 1));
    expectThrowsEqual(TinyK3Error::unsupportedDType("v", "I32"), [&] { file.array("v"); });
    expectThrowsEqual(TinyK3Error::missingTensor("w"), [&] { file.array("w"); });
}

TEST_F(SafetensorsReads, SelectedRowsInTheOrderGiven) {
    const SafetensorsFile file = SafetensorsFile::open(path);
    // The result follows the request, with repeats: rows 2, 0, 2 give 5 6, 1 2, 5 6.
    const tensor::array picked = file.rows("m", {2, 0, 2});
    EXPECT_EQ(picked.shape(), (tensor::Shape{3, 2}));
    EXPECT_EQ(hostFloats(picked), (std::vector<float>{5, 6, 1, 2, 5, 6}));
    EXPECT_EQ(hostFloats(file.rows("h", {1})), (std::vector<float>{1, 0}));
    // Asking for no rows gives an empty result even for I32; the dtype is refused only once a row
    // has to be decoded.
    EXPECT_EQ(file.rows("ints", {}).shape(), (tensor::Shape{0, 1}));
    expectThrowsEqual(TinyK3Error::unsupportedDType("ints", "I32"), [&] { file.rows("ints", {0}); });
    // The -1 entries stand for any size: the call needs exactly two dimensions, whatever they are.
    expectThrowsEqual(TinyK3Error::shapeMismatch("cube", {-1, -1}, {2, 1, 2}), [&] { file.rows("cube", {0}); });
    // Three rows make 2 the last index. One bad index refuses the whole request, although row 0 is
    // valid.
    expectThrowsEqual(TinyK3Error::configuration("row 3 is out of range for 'm' with 3 rows"), [&] {
        file.rows("m", {0, 3});
    });
    expectThrowsEqual(TinyK3Error::configuration("row -1 is out of range for 'm' with 3 rows"),
                      [&] { file.rows("m", {-1}); });
}

TEST_F(SafetensorsReads, RowRanges) {
    const SafetensorsFile file = SafetensorsFile::open(path);
    // The arguments are first row and count, not first and last: from row 1, two rows.
    const tensor::array window = file.rowRange("m", 1, 2);
    EXPECT_EQ(window.shape(), (tensor::Shape{2, 2}));
    EXPECT_EQ(hostFloats(window), (std::vector<float>{3, 4, 5, 6}));
    EXPECT_EQ(hostFloats(file.rowRange("h", 0, 1)), (std::vector<float>{1.5f, -2}));
    // Starting exactly at the end is allowed with a count of 0; starting one further on is refused
    // even when nothing would be read.
    EXPECT_EQ(file.rowRange("m", 3, 0).shape(), (tensor::Shape{0, 2}));
    expectThrowsEqual(TinyK3Error::configuration("row range from 4 with count 0 is out of range for 'm' with 3 rows"),
                      [&] { file.rowRange("m", 4, 0); });
    expectThrowsEqual(TinyK3Error::configuration("row range from 0 with count -1 is out of range for 'm' with 3 rows"),
                      [&] { file.rowRange("m", 0, -1); });
    // Here start plus count does not fit int64, so the bound must be checked without forming that
    // sum.
    expectThrowsEqual(TinyK3Error::configuration(
                          "row range from 1 with count 9223372036854775807 is out of range for 'm' with 3 rows"),
                      [&] { file.rowRange("m", 1, INT64_MAX); });
    // v has both the wrong rank and the wrong dtype; the rank is reported, so the shape is checked
    // first.
    expectThrowsEqual(TinyK3Error::shapeMismatch("v", {-1, -1}, {2}), [&] { file.rowRange("v", 0, 1); });
    expectThrowsEqual(TinyK3Error::unsupportedDType("ints", "I32"), [&] { file.rowRange("ints", 0, 1); });
}

// The file is opened whole, so the checks at opening pass and the short read is met only when data
// is requested.
TEST_F(SafetensorsReads, AFileCutShortWhileOpenIsAMalformedFileError) {
    const SafetensorsFile file = SafetensorsFile::open(path);
    // info().offset counts from the start of the file, so this cut keeps the header and the first
    // 10 of the 24 bytes of m.
    const auto cut = static_cast<off_t>(file.info("m").offset + 10);
    ASSERT_EQ(::truncate(path.c_str(), cut), 0);
    expectThrowsEqual(malformed("the file ended while reading tensor 'm': 10 of 24 bytes at offset " +
                                std::to_string(file.info("m").offset)),
                      [&] { file.array("m"); });
    // Row 2 lies in bytes 16 to 24 of m, beyond the cut; the range below starts before it and runs
    // across, and v lies wholly after it.
    EXPECT_THROW(file.rows("m", {2}), TinyK3Error);
    EXPECT_THROW(file.rowRange("m", 0, 3), TinyK3Error);
    EXPECT_THROW(file.resolvedRange("v"), TinyK3Error);
}

// All threads share one const reader. If reads moved a common file position, rows would come back
// mixed up and the count would not be zero.
TEST_F(SafetensorsReads, ManyThreadsReadOneReaderAtOnce) {
    const SafetensorsFile file = SafetensorsFile::open(path);
    std::vector<std::thread> readers;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while threads run. The other captures
        // are references and stay valid until the joins below.
        readers.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                const std::int64_t row = (t + round) % 3;
                // Row r of m holds 2r + 1 and 2r + 2, so row 2 must give 5 and 6.
                const std::vector<float> expected{float(2 * row + 1), float(2 * row + 2)};
                if (hostFloats(file.rows("m", {row})) != expected) ++mismatches;
            }
        });
    }
    // Joining must come before the count is read and before the vector is destroyed, since
    // destroying a joinable thread ends the program.
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// Expert stacks: a packed U8 [4, 16] tensor (32 inputs per row) with its scale bytes.
class ExpertStacks : public ::testing::Test {
protected:
    // Writes a new file to the same path on each call. packedShape goes into the header as text
    // and must describe 64 one-byte elements, or opening would fail before the stack is looked at.
    // The scale shape is worked out from the bytes: 4 bytes are [4] as U8 but [1] as F32.
    void write(const std::string& packedDType, const std::string& packedShape, const std::string& scaleDType,
               std::size_t scaleBytes) {
        std::string packed(64, '\0');
        // A pattern that differs between neighbours shows whether the bytes keep their order;
        // beyond 255 only the low byte is kept.
        for (std::size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<char>(i * 7);
        const std::string scales(scaleBytes, '\x7f');
        writeSafetensors(path,
                         R"({"p.weight_packed": {"dtype": ")" + packedDType + R"(", "shape": )" + packedShape +
                             R"(, "data_offsets": [0, 64]}, "p.weight_scale": {"dtype": ")" + scaleDType +
                             R"(", "shape": [)" + std::to_string(scaleBytes / (scaleDType == "F32" ? 4 : 1)) +
                             R"(], "data_offsets": [64, )" + std::to_string(64 + scaleBytes) + "]}}",
                         packed + scales);
    }
    TemporaryFolder folder;
    const std::string path = folder.file("experts.safetensors");
};

TEST_F(ExpertStacks, OneMatrixOrAStackOfExperts) {
    write("U8", "[4, 16]", "U8", 4);
    const SafetensorsFile file = SafetensorsFile::open(path);
    // Each row has 16 bytes with two 4-bit values in a byte, so 32 inputs. The same 16 bytes
    // appear as four 32-bit words, hence the packed shape 4 by 4.
    const MXFP4Weights matrix = file.loadExpertStack("p", std::nullopt);
    EXPECT_EQ(matrix.outFeatures(), 4);
    EXPECT_EQ(matrix.inFeatures(), 32);
    EXPECT_EQ(matrix.experts(), std::nullopt);
    EXPECT_EQ(matrix.packed().shape(), (tensor::Shape{4, 4}));
    // The 4 stored rows are split evenly, 2 experts of 2 rows. The 4 scales become 2 by 2 by 1,
    // one scale for the 32 inputs of each row.
    const MXFP4Weights stack = file.loadExpertStack("p", 2);
    EXPECT_EQ(stack.experts(), 2);
    EXPECT_EQ(stack.outFeatures(), 2);
    EXPECT_EQ(stack.scales().shape(), (tensor::Shape{2, 2, 1}));
    tensor::array words = tensor::contiguous(stack.packed());
    words.eval();
    std::uint32_t first = 0;
    std::memcpy(&first, words.data<std::uint32_t>(), 4);
    // On a little-endian machine byte 0 lands in the lowest bits, so the word reads 15 0e 07 00
    // from the top down.
    EXPECT_EQ(first, 0x150e0700u);  // bytes 0, 7, 14, 21 of the packed tensor
}

TEST_F(ExpertStacks, RefusalsInOrder) {
    // Both dtypes appear in the message as a pair, packed first, although only the scale type is
    // wrong.
    write("U8", "[4, 16]", "F32", 4);
    expectThrowsEqual(TinyK3Error::unsupportedDType("p.weight_packed", "U8/F32"),
                      [&] { SafetensorsFile::open(path).loadExpertStack("p", std::nullopt); });
    expectThrowsEqual(TinyK3Error::missingTensor("q.weight_packed"),
                      [&] { SafetensorsFile::open(path).loadExpertStack("q", std::nullopt); });
    // 4 x 4 x 4 is still 64 bytes, so the file opens and the rank is the only thing left to
    // refuse.
    write("U8", "[4, 4, 4]", "U8", 4);
    expectThrowsEqual(TinyK3Error::shapeMismatch("p.weight_packed", {-1, -1}, {4, 4, 4}),
                      [&] { SafetensorsFile::open(path).loadExpertStack("p", std::nullopt); });
    write("U8", "[4, 16]", "U8", 4);
    const SafetensorsFile file = SafetensorsFile::open(path);
    // 3 does not divide 4 rows, and 0 must be caught before any division. -2 does divide 4 evenly,
    // so the sign needs its own check.
    for (std::int64_t count : {3, 0, -2}) {
        expectThrowsEqual(TinyK3Error::configuration("'p.weight_packed' has 4 rows, not a positive whole stack of " +
                                                     std::to_string(count) + " experts"),
                          [&] { file.loadExpertStack("p", count); });
    }
    // Five scales for four rows pass the file checks and are refused further on, so the error has
    // the bridge's type and not TinyK3Error.
    write("U8", "[4, 16]", "U8", 5);
    EXPECT_THROW(SafetensorsFile::open(path).loadExpertStack("p", std::nullopt), MXFP4BridgeError);
}

}  // namespace
}  // namespace corvane
