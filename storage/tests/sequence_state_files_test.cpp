/*
 * Pins down the formats behind the sequence state store: the block layout, the headers of the
 * records and digests files, and the manifest. A records header carries a layout, a digests header
 * carries the SHA-256 of the records header, and the manifest lists digests by stream. The refusal
 * tests start from a valid sample, break a rule and compare the error. Both JSON parsers accept a
 * text only if it equals the canonical encoding of the fields decoded from it, so two spellings of
 * the same content cannot both pass.
 */
#include "storage/sequence_state/SequenceStateFileFormat.hpp"
#include "storage/sequence_state/SequenceStateManifest.hpp"
#include "storage/sequence_state/SequenceStreamFileHeader.hpp"
#include "storage/sequence_state/SequenceStreamFileLayout.hpp"

#include "storage/tests/sequence_state_test_support.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace corvane {
namespace {

using E = SequenceStateError;
using namespace sequence_test;
namespace format = SequenceStateFileFormat;

// Nothing is opened at this path. The parser uses it in error texts and takes from its file name
// the stream that the header must describe, here kv.
const std::string recordsPath = "/store/kv.records";

// The stride is the block size rounded up to the alignment: 16 records of 3,000 B make 48,000 B,
// which an alignment of 4,096 raises to 12 x 4,096 = 49,152. An alignment of 1 adds no padding.
// The last row sits exactly on the 64 MiB limit, which is still allowed.
TEST(SequenceStreamFileLayoutTest, DerivesBlockBytesAndStride) {
    const struct {
        std::int64_t recordBytes, recordsPerBlock, alignment, blockBytes, stride;
    } cases[] = {
        {4096, 16, 16384, 65536, 65536},
        {3000, 16, 4096, 48000, 49152},
        {3000, 16, 1, 48000, 48000},
        {67108864, 1, 16384, 67108864, 67108864},
    };
    for (const auto& c : cases) {
        const SequenceStreamFileLayout layout(c.recordBytes, c.recordsPerBlock, c.alignment);
        EXPECT_EQ(layout.blockBytes(), c.blockBytes);
        EXPECT_EQ(layout.blockStride(), c.stride);
    }
}

// Most rows step just past a limit. 12,288 is a multiple of 4,096 and still refused, as it is not
// a power of two. In the last row each value is legal by itself; only the product, two records of
// 64 MiB, breaks the stride limit.
TEST(SequenceStreamFileLayoutTest, RefusesLayoutsOutsideTheRules) {
    const struct {
        std::int64_t recordBytes, recordsPerBlock, alignment;
        const char* detail;
    } cases[] = {
        {0, 1, 1, "a record of 0 B is outside 1 B to 64 MiB"},
        {67108865, 1, 1, "a record of 67108865 B is outside 1 B to 64 MiB"},
        {1, 0, 1, "0 records a block is outside 1 to 65,536"},
        {1, 65537, 1, "65537 records a block is outside 1 to 65,536"},
        {1, 1, 12288, "block alignment 12288 is not a power of two up to 16,384"},
        {1, 1, 32768, "block alignment 32768 is not a power of two up to 16,384"},
        {1, 1, 0, "block alignment 0 is not a power of two up to 16,384"},
        {67108864, 2, 1, "a block stride of 134217728 B is larger than 64 MiB"},
    };
    for (const auto& c : cases) {
        // The constructor itself throws, so a layout object that breaks these rules never exists.
        // Later tests that need one must write it as JSON text.
        EXPECT_SEQUENCE_ERROR(SequenceStreamFileLayout(c.recordBytes, c.recordsPerBlock, c.alignment),
                              E::malformed("layout", c.detail));
    }
}

TEST(SequenceStreamFileLayoutTest, PlacesRecordsBlocksAndDigestEntries) {
    const SequenceStreamFileLayout layout(3000, 16, 4096);
    // Without records the file is just its 16,384-byte header.
    EXPECT_EQ(layout.recordsFileBytes(0), 16384);
    EXPECT_EQ(layout.recordsFileBytes(1), 16384 + 3000);
    // Padding counts only once a block is followed by another: block 0 takes its full stride of
    // 49,152, while record 16, alone in block 1, adds just its 3,000 bytes.
    EXPECT_EQ(layout.recordsFileBytes(17), 16384 + 49152 + 3000);
    // Record 18 is slot 2 of block 1, since 18 = 1 x 16 + 2.
    EXPECT_EQ(layout.recordOffset(18), 16384 + 49152 + 2 * 3000);
    EXPECT_EQ(layout.blockIndex(31), 1);
    // The index rounds down but the count rounds up: 33 records fill two blocks and put one record
    // in a third.
    EXPECT_EQ(layout.blockCount(33), 3);
    EXPECT_EQ(layout.blockCount(0), 0);
    EXPECT_EQ(format::digestEntryOffset(3), 64 + 3 * 64);

    EXPECT_SEQUENCE_ERROR(layout.blockOffset(INT64_MAX / 1000),
                          E::arithmeticOverflow("block 9223372036854775's offset"));
    // A negative index is refused with the same error as one that is too large.
    EXPECT_SEQUENCE_ERROR(layout.blockOffset(-1), E::arithmeticOverflow("block -1's offset"));
    EXPECT_SEQUENCE_ERROR(layout.recordOffset(INT64_MAX), E::arithmeticOverflow("record 9223372036854775807's offset"));
    EXPECT_SEQUENCE_ERROR(layout.recordsFileBytes(INT64_MAX), E::arithmeticOverflow("9223372036854775807 records"));
    // The product still fits here: (2^57 - 1) x 64 = 2^63 - 64. Adding the 64-byte file header
    // then passes INT64_MAX by one, so the sum needs a check of its own.
    EXPECT_SEQUENCE_ERROR(format::digestEntryOffset(INT64_MAX / 64),
                          E::arithmeticOverflow("digest entry 144115188075855871"));
}

SequenceStreamFileHeader sampleHeader(const std::string& name = "kv") {
    // Two rows of four float16 values make 2 x 4 x 2 = 16 bytes, the record size given to the
    // layout below. The two must agree or parsing refuses the header.
    const auto descriptor = stream(name, 1, 2, {component("k", "float16", {4})});
    return SequenceStreamFileHeader{"corvane.sequence-state.records",      1,       descriptor, {{"model", "m1"}}, true,
                                    SequenceStreamFileLayout(16, 4, 4096), "sha256"};
}

// Header bytes around an arbitrary JSON text.
SequenceBytes headerAround(const std::string& json) {
    // Starts from a valid header so that magic, version and header length are right and only the
    // JSON and its length differ. The text must fit behind the JSON offset, as the copy below does
    // not check it.
    SequenceBytes bytes = sampleHeader().encodeHeaderBytes();
    // Bytes after the JSON must be zero. Without this, a text shorter than the sample's would
    // leave old characters behind and fail as nonzero reserved bytes instead of for its own fault.
    std::fill(bytes.begin() + format::jsonOffset, bytes.end(), 0);
    format::storeLittleEndian64(bytes.data() + 16, json.size());
    std::memcpy(bytes.data() + format::jsonOffset, json.data(), json.size());
    return bytes;
}

TEST(SequenceStreamFileHeaderTest, BuildsAndParsesTheCanonicalHeader) {
    const auto header = sampleHeader();
    // Canonical text has its keys sorted at every level and no whitespace, and it writes out empty
    // parameter objects.
    EXPECT_EQ(header.canonicalJSON(),
              R"({"binding":{"model":"m1"},"digestAlgorithm":"sha256","format":"corvane.sequence-state.records",)"
              R"("formatVersion":1,"isLossless":true,"layout":{"blockAlignment":4096,"recordBytes":16,)"
              R"("recordsPerBlock":4},"stream":{"codec":{"id":"raw","parameters":{},"version":1},"geometry":)"
              R"({"components":[{"dtype":"float16","name":"k","rowShape":[4]}],"positionsPerRecord":1,)"
              R"("rowsPerRecord":2},"name":"kv","policy":{"id":"keep-all","parameters":{},"version":1}}})");
    const SequenceBytes bytes = header.encodeHeaderBytes();
    ASSERT_EQ(bytes.size(), 16384U);
    // The fixed part takes 24 bytes: 8 of magic, two 32-bit numbers for version and header length,
    // and a 64-bit JSON length, all little-endian. The JSON follows at byte 24.
    EXPECT_EQ(std::memcmp(bytes.data(), "CVSEQ\n\0\0", 8), 0);
    EXPECT_EQ(format::loadLittleEndian32(bytes.data() + 8), 1U);
    EXPECT_EQ(format::loadLittleEndian32(bytes.data() + 12), 16384U);
    EXPECT_EQ(format::loadLittleEndian64(bytes.data() + 16), header.canonicalJSON().size());
    EXPECT_EQ(SequenceStreamFileHeader::parse(bytes, recordsPath, SequenceStateRegistry::standard()), header);
}

TEST(SequenceStreamFileHeaderTest, JSONUpTo16360BytesFits) {
    auto header = sampleHeader();
    // The empty entry goes in first so that `base` already includes the key, quotes and comma.
    // After that, each x adds exactly one byte, as it needs no escape.
    header.binding["pad"] = "";
    const std::size_t base = header.canonicalJSON().size();
    header.binding["pad"] = std::string(16360 - base, 'x');
    const SequenceBytes bytes = header.encodeHeaderBytes();
    EXPECT_EQ(SequenceStreamFileHeader::parse(bytes, recordsPath, SequenceStateRegistry::standard()), header);
    // 24 + 16,360 fills the 16,384 bytes exactly, so one more character must be refused when
    // encoding.
    header.binding["pad"] += "x";
    EXPECT_SEQUENCE_ERROR(header.encodeHeaderBytes(),
                          E::malformed("kv.records", "a 16361-byte header does not fit in 16384 bytes"));
}

TEST(SequenceStreamFileHeaderTest, ParseRefusesEachBrokenRule) {
    const SequenceBytes good = sampleHeader().encodeHeaderBytes();
    const std::string json = sampleHeader().canonicalJSON();
    // Breaks the fixed binary fields one byte at a time. For example, 16,384 is stored with a low
    // byte of 0, so writing 1 at offset 12 gives 16,385.
    const auto changed = [&](std::size_t offset, std::uint8_t value) {
        SequenceBytes bytes = good;
        bytes[offset] = value;
        return bytes;
    };
    // For wrong values that the struct can hold. Encoding writes them as they are, in canonical
    // form, so the refusal comes from the parser's rule for that field and not from the comparison
    // of texts.
    const auto withHeader = [](const std::function<void(SequenceStreamFileHeader&)>& edit) {
        auto header = sampleHeader();
        edit(header);
        return header.encodeHeaderBytes();
    };
    // For texts that the types cannot produce, such as zero records a block or another spelling of
    // the same value. It replaces the first match only: `"version":1}` hits the codec, which comes
    // before the policy. A `from` that does not occur makes `replace` throw std::out_of_range.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = json;
        text.replace(text.find(from), from.size(), to);
        return headerAround(text);
    };
    // One byte more than fits: 24 + 16,361 = 16,385 would reach past the header, so the stated
    // length has to be refused before it is used.
    SequenceBytes longJSON = good;
    format::storeLittleEndian64(longJSON.data() + 16, 16361);
    SequenceBytes noJSON = good;
    format::storeLittleEndian64(noJSON.data() + 16, 0);

    // Shared by the rows whose JSON decodes to the sample's own values but is spelled differently:
    // an added space, swapped keys, or escapes that decode to sha256.
    const auto notCanonical = E::malformed(recordsPath, "JSON is not this build's canonical encoding of its fields");
    // The expected half of the message is fixed, because the codec derives 16 B and lossless from
    // the descriptor. Only what the header states varies.
    const auto lossless = [](const char* stated) {
        return E::malformed(recordsPath, std::string("states ") + stated + "; codec raw v1 gives 16 B, lossless true");
    };
    // A negative version of -4 is reported as 0. The row for the other stream is a valid header in
    // itself and fails only because the path says kv.
    const struct {
        const char* what;
        SequenceBytes bytes;
        E expected;
    } cases[] = {
        {"short", SequenceBytes(good.begin(), good.begin() + 100), E::shortFile(recordsPath, 16384, 100)},
        {"magic", changed(2, 'x'), E::malformed(recordsPath, "magic is not CVSEQ")},
        {"version", changed(8, 2), E::unknownFormatVersion(recordsPath, 2, 1)},
        {"header length", changed(12, 1), E::malformed(recordsPath, "headerBytes 16385 is not 16384")},
        {"json length 0", noJSON, E::malformed(recordsPath, "a 0-byte JSON header does not fit in 16384 bytes")},
        {"json too long", longJSON, E::malformed(recordsPath, "a 16361-byte JSON header does not fit in 16384 bytes")},
        {"reserved", changed(16383, 1), E::malformed(recordsPath, "reserved header bytes are not zero")},
        {"space after colon", replaced("\"format\":", "\"format\": "), notCanonical},
        {"keys reordered",
         replaced(R"("blockAlignment":4096,"recordBytes":16)", R"("recordBytes":16,"blockAlignment":4096)"),
         notCanonical},
        {"escaped characters", replaced("sha256", "sha\\u0032\\u0035\\u0036"), notCanonical},
        {"format", withHeader([](auto& h) { h.format = "corvane.other"; }),
         E::malformed(recordsPath, "format 'corvane.other' is not corvane.sequence-state.records")},
        {"format version", withHeader([](auto& h) { h.formatVersion = 2; }),
         E::unknownFormatVersion(recordsPath, 2, 1)},
        {"negative format version", withHeader([](auto& h) { h.formatVersion = -4; }),
         E::unknownFormatVersion(recordsPath, 0, 1)},
        {"digest algorithm", withHeader([](auto& h) { h.digestAlgorithm = "md5"; }),
         E::malformed(recordsPath, "digest algorithm 'md5' is not known to this build")},
        {"other stream", SequenceStreamFileHeader(sampleHeader("other")).encodeHeaderBytes(),
         E::malformed(recordsPath, "holds stream other")},
        {"layout rule", replaced("\"recordsPerBlock\":4", "\"recordsPerBlock\":0"),
         E::malformed("layout", "0 records a block is outside 1 to 65,536")},
        {"descriptor rule", replaced("\"rowsPerRecord\":2", "\"rowsPerRecord\":0"),
         E::malformed("configuration", "1 positions and 0 rows a record are not both 1 to 65,536")},
        {"unknown codec", replaced("\"version\":1}", "\"version\":2}"), E::unknownCodec("kv", "raw", 2)},
        {"record size", withHeader([](auto& h) { h.layout = SequenceStreamFileLayout(15, 4, 4096); }),
         lossless("15 B a record, lossless true")},
        {"lossless flag", withHeader([](auto& h) { h.isLossless = false; }), lossless("16 B a record, lossless false")},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since the loop gives the same source position for
        // all of them.
        SCOPED_TRACE(c.what);
        EXPECT_SEQUENCE_ERROR(SequenceStreamFileHeader::parse(c.bytes, recordsPath, SequenceStateRegistry::standard()),
                              c.expected);
    }

    // Byte 24 is the JSON's opening brace, so this breaks the syntax. The rest of the message is
    // the JSON decoder's wording, so only the part before it is compared.
    const auto undecodable = errorOf(
        [&] { SequenceStreamFileHeader::parse(changed(24, '['), recordsPath, SequenceStateRegistry::standard()); });
    ASSERT_TRUE(undecodable);
    EXPECT_EQ(std::string(undecodable->what()).rfind(recordsPath + ": JSON does not decode: ", 0), 0U)
        << undecodable->what();
    const auto missingKey = errorOf([&] {
        SequenceStreamFileHeader::parse(replaced("\"isLossless\":true,", ""), recordsPath,
                                        SequenceStateRegistry::standard());
    });
    ASSERT_TRUE(missingKey);
    // A missing field names its JSON path, so here the whole message can be compared.
    EXPECT_EQ(std::string(missingKey->what()), recordsPath + ": JSON does not decode: $.isLossless: missing");
}

TEST(SequenceStateDigestsHeaderTest, NamesItsRecordsHeader) {
    const SequenceBytes records = sampleHeader().encodeHeaderBytes();
    const SequenceBytes digests = format::digestsHeader(records);
    // The digests header is derived from the complete records header, so a digests file matches
    // only the records file whose header it was made from.
    ASSERT_EQ(digests.size(), 64U);
    EXPECT_EQ(std::memcmp(digests.data(), "CVSEQDG\n", 8), 0);
    const auto digest = format::sha256(records);
    // The SHA-256 takes bytes 16 to 47 of the 64.
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), digests.begin() + 16));
    EXPECT_NO_THROW(format::checkDigestsHeader(digests, "d", records));

    const auto changed = [&](std::size_t offset) {
        SequenceBytes bytes = digests;
        bytes[offset] ^= 1;
        return bytes;
    };
    EXPECT_SEQUENCE_ERROR(format::checkDigestsHeader({}, "d", records), E::shortFile("d", 64, 0));
    EXPECT_SEQUENCE_ERROR(format::checkDigestsHeader(changed(0), "d", records),
                          E::malformed("d", "magic is not CVSEQDG"));
    // Flipping the lowest bit at offset 8 turns version 1 into 0, which gets the version error and
    // not the general mismatch below.
    EXPECT_SEQUENCE_ERROR(format::checkDigestsHeader(changed(8), "d", records), E::unknownFormatVersion("d", 0, 1));
    // One offset before the digest, one inside it and one after it: the bytes around the digest
    // are compared too, so nothing in the header can change unnoticed.
    for (std::size_t offset : {12, 20, 60}) {
        EXPECT_SEQUENCE_ERROR(format::checkDigestsHeader(changed(offset), "d", records),
                              E::malformed("d", "header does not name its records file's header"));
    }
}

TEST(SequenceStateFileFormatTest, HexDigests) {
    const SequenceBytes bytes{0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(format::hexText(bytes), "000fa0ff");
    const std::string zeros(64, '0');
    EXPECT_EQ(format::parseHexDigest(zeros, "m", "x"), format::zeroDigest);
    const std::string text = format::hexText(format::sha256(bytes));
    EXPECT_EQ(format::hexText(format::parseHexDigest(text, "m", "x")), text);
    // One digit short, one too many, an upper-case digit and a letter outside a to f. Refusing
    // upper case leaves one accepted spelling for a digest.
    for (const std::string& bad :
         {std::string(63, '0'), std::string(65, '0'), std::string(63, '0') + "A", std::string(63, '0') + "g"}) {
        EXPECT_SEQUENCE_ERROR(format::parseHexDigest(bad, "m", "kv.chainSHA256"),
                              E::malformed("m", "kv.chainSHA256 is not 64 lower-case hex digits"));
    }
    // The standard test vector of "abc".
    const std::string abc = "abc";
    EXPECT_EQ(format::hexText(format::sha256(SequenceByteView(reinterpret_cast<const std::uint8_t*>(abc.data()), 3))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A chain step is the SHA-256 of the previous value followed directly by the next one, with no
    // separator or length between them.
    EXPECT_EQ(format::chainStep(SequenceBytes{1, 2}, SequenceBytes{3}), format::sha256(SequenceBytes{1, 2, 3}));
}

SequenceStateManifest sampleManifest() {
    SequenceStateManifest manifest;
    manifest.format = "corvane.sequence-state.manifest";
    manifest.formatVersion = 1;
    manifest.generation = 3;
    manifest.committedPositions = 10;
    manifest.binding = {{"model", "a/b"}};
    // The fields are name, records, header digest, chain digest and tail digest. Different fill
    // letters make two swapped fields show up in the JSON.
    manifest.streams.push_back({"kv", 10, std::string(64, 'a'), std::string(64, '0'), std::string(64, 'b')});
    // This stream has no tail digest, which covers the optional field.
    manifest.streams.push_back({"ssm", 2, std::string(64, 'c'), std::string(64, 'd'), std::nullopt});
    return manifest;
}

SequenceBytes bytesOf(const std::string& text) { return SequenceBytes(text.begin(), text.end()); }

TEST(SequenceStateManifestTest, CanonicalTextRoundTrips) {
    const auto manifest = sampleManifest();
    const std::string text = manifest.canonicalJSON();
    // An absent tail digest leaves its key out instead of writing null, and the solidus in a/b
    // stays unescaped. Both matter, because the parser compares texts.
    EXPECT_EQ(text, R"({"binding":{"model":"a/b"},"committedPositions":10,"format":"corvane.sequence-state.manifest",)"
                    R"("formatVersion":1,"generation":3,"streams":[{"chainSHA256":")" +
                        std::string(64, '0') + R"(","headerSHA256":")" + std::string(64, 'a') +
                        R"(","name":"kv","records":10,"tailSHA256":")" + std::string(64, 'b') +
                        R"("},{"chainSHA256":")" + std::string(64, 'd') + R"(","headerSHA256":")" +
                        std::string(64, 'c') + R"(","name":"ssm","records":2}]})");
    const auto parsed = SequenceStateManifest::parse(bytesOf(text), "/s/manifest.json");
    EXPECT_EQ(parsed, manifest);
    EXPECT_EQ(parsed.canonicalJSON(), text);
    EXPECT_EQ(parsed.stream("ssm")->records, 2);
    // An unknown name gives a null pointer and not an error, so callers must check before using
    // the entry.
    EXPECT_EQ(parsed.stream("none"), nullptr);
}

TEST(SequenceStateManifestTest, ParseRefusesEachBrokenRule) {
    const std::string path = "/s/manifest.json";
    const std::string text = sampleManifest().canonicalJSON();
    // Encoding a manifest checks nothing, so bad values reach the text in canonical form and it is
    // the parser that must refuse them.
    const auto edited = [](const std::function<void(SequenceStateManifest&)>& edit) {
        auto manifest = sampleManifest();
        edit(manifest);
        return manifest.canonicalJSON();
    };
    // As in the header test, this changes the first match only, and `from` must occur in the text.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string result = text;
        result.replace(result.find(from), from.size(), to);
        return result;
    };
    // The unknown key and the null tail decode without error. They are caught because encoding the
    // decoded fields again leaves them out, and the result differs from the input.
    const auto notCanonical = E::malformed(path, "JSON is not this build's canonical encoding of its fields");
    // One message serves four faults: a negative generation, negative positions, an empty stream
    // list and a repeated name. A name with forbidden characters or a negative record count has
    // its own message.
    const auto invalidCounts = E::malformed(path, "generation, committed positions or stream names are not valid");
    const struct {
        const char* what;
        std::string text;
        E expected;
    } cases[] = {
        {"upper-case tail", edited([](auto& m) { m.streams[0].tailSHA256 = std::string(64, 'B'); }),
         E::malformed(path, "kv.tailSHA256 is not 64 lower-case hex digits")},
        {"short header digest", edited([](auto& m) { m.streams[1].headerSHA256 = "abc"; }),
         E::malformed(path, "ssm.headerSHA256 is not 64 lower-case hex digits")},
        {"chain digest", edited([](auto& m) { m.streams[1].chainSHA256 = std::string(64, 'x'); }),
         E::malformed(path, "ssm.chainSHA256 is not 64 lower-case hex digits")},
        {"format", edited([](auto& m) { m.format = "x"; }),
         E::malformed(path, "format 'x' is not corvane.sequence-state.manifest")},
        {"version", edited([](auto& m) { m.formatVersion = 9; }), E::unknownFormatVersion(path, 9, 1)},
        {"negative generation", edited([](auto& m) { m.generation = -1; }), invalidCounts},
        {"negative positions", edited([](auto& m) { m.committedPositions = -1; }), invalidCounts},
        {"no stream", edited([](auto& m) { m.streams.clear(); }), invalidCounts},
        {"same name twice", edited([](auto& m) { m.streams[1].name = "kv"; }), invalidCounts},
        {"stream name", edited([](auto& m) { m.streams[1].name = "../x"; }),
         E::malformed(path, "stream name '../x' is not 1 to 128 of a-z, 0-9 and '.', '_', '-' (not first)")},
        {"negative records", edited([](auto& m) { m.streams[1].records = -2; }),
         E::malformed(path, "stream ssm has -2 records")},
        {"whitespace", replaced("\"generation\":3", "\"generation\": 3"), notCanonical},
        {"null tail", replaced("\"records\":2}", "\"records\":2,\"tailSHA256\":null}"), notCanonical},
        {"unknown key", replaced("\"generation\":3", "\"generation\":3,\"zzz\":1"), notCanonical},
        {"escaped solidus", replaced("a/b", "a\\/b"), notCanonical},
        {"trailing newline", text + "\n", notCanonical},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_SEQUENCE_ERROR(SequenceStateManifest::parse(bytesOf(c.text), path), c.expected);
    }
    // A key missing from a stream entry: the decoder's words follow the fixed text.
    const auto missing =
        errorOf([&] { SequenceStateManifest::parse(bytesOf(replaced("\"records\":2", "\"x\":2")), path); });
    ASSERT_TRUE(missing);
    // Only the ssm entry has exactly 2 records, as kv has 10, so the edit hits the second entry
    // and the path reads streams[1].
    EXPECT_EQ(std::string(missing->what()), path + ": JSON does not decode: $.streams[1].records: missing");
}

}  // namespace
}  // namespace corvane
