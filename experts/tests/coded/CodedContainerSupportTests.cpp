/*
 * Checks the helpers that decide whether a coded container may be read and that fetch its tile
 * header. The manifest's coding block is decoded and compared with the known coding, and refusals
 * are matched word for word. The header tests write a plain synthetic container, wrap its bytes in
 * a coded file and expect the same layout back through the decoder. Descriptors come from a
 * tracking opener, which lets the tests show that they are closed after success and after failure
 * alike.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "experts/coded/CodedContainerSupport.hpp"
#include "platform/json/StrictReader.hpp"
#include "storage/containers/SyntheticTileContainer.hpp"
#include "storage/containers/TileContainerError.hpp"
#include "weight-coding/tests/CodedTestFiles.hpp"

#include <cerrno>
#include <functional>

namespace corvane {
namespace {

namespace Support = CodedContainerSupport;
using Support::ManifestCoding;

// Spelled out rather than built from ManifestCoding::known(), so a change to the known values or
// to the wording makes the tests fail.
const char* const knownCodingText = "zstd-frames, CRVNCOD1 version 1, chunk_bytes 131072, alignment 16384";

// The whole expected message: the manifest's path, the coding found in it, then the coding the
// reader knows.
std::string refusalOfUnknown(const std::string& manifest, const std::string& shown) {
    return "config.json cannot be used as a tiny-K3 configuration: " + manifest +
           " describes a coded container this reader does not know (codec " + shown + "); it reads " + knownCodingText +
           ". Refused before reading a weight byte.";
}

// The change is applied to a known coding, so a case differs from it in one field at most.
struct CodingCase {
    std::string name;
    std::function<void(ManifestCoding&)> change;
    std::string shown;  // the coding as the refusal shows it; empty when the coding passes
};

// GoogleTest finds this by argument lookup and prints the name; a struct with no printer would be
// shown as raw bytes.
void PrintTo(const CodingCase& c, std::ostream* out) { *out << c.name; }

class CodingBlockTest : public ::testing::TestWithParam<CodingCase> {};

TEST_P(CodingBlockTest, PassesOnlyTheKnownCoding) {
    ManifestCoding coding = ManifestCoding::known();
    GetParam().change(coding);
    if (GetParam().shown.empty()) {
        EXPECT_NO_THROW(Support::refuseUnknownCodec(coding, "layers/7/manifest.json"));
        return;
    }
    try {
        Support::refuseUnknownCodec(coding, "layers/7/manifest.json");
        // Without this, a coding that was wrongly accepted would end the test with no failed
        // check.
        FAIL() << "accepted";
    } catch (const TinyK3Error& error) {
        EXPECT_TRUE(std::holds_alternative<TinyK3Error::Configuration>(error.errorCase()));
        EXPECT_EQ(error.what(), refusalOfUnknown("layers/7/manifest.json", GetParam().shown));
    }
}

// The libzstd field is free: absent or arbitrary, it passes. The other five have to match exactly,
// down to the letter case of the magic and the sign of the alignment.
INSTANTIATE_TEST_SUITE_P(
    Codings, CodingBlockTest,
    ::testing::Values(CodingCase{"KnownWithoutLibzstd", [](ManifestCoding&) {}, ""},
                      CodingCase{"KnownWithAnyLibzstd", [](ManifestCoding& c) { c.libzstd = "0.0.1-anything"; }, ""},
                      CodingCase{"ChunkBytes65536", [](ManifestCoding& c) { c.chunkBytes = 65536; },
                                 "zstd-frames, CRVNCOD1 version 1, chunk_bytes 65536, alignment 16384"},
                      CodingCase{"MagicInOtherCase", [](ManifestCoding& c) { c.magic = "crvncod1"; },
                                 "zstd-frames, crvncod1 version 1, chunk_bytes 131072, alignment 16384"},
                      CodingCase{"OtherCodec", [](ManifestCoding& c) { c.codec = "zstd"; },
                                 "zstd, CRVNCOD1 version 1, chunk_bytes 131072, alignment 16384"},
                      CodingCase{"Version2", [](ManifestCoding& c) { c.version = 2; },
                                 "zstd-frames, CRVNCOD1 version 2, chunk_bytes 131072, alignment 16384"},
                      CodingCase{"NegativeAlignment", [](ManifestCoding& c) { c.alignment = -16384; },
                                 "zstd-frames, CRVNCOD1 version 1, chunk_bytes 131072, alignment -16384"}),
    [](const auto& info) { return info.param.name; });

TEST(CodedContainerSupportTest, DecodesTheCodingBlockAndRefusesMissingOrMistypedKeys) {
    // The block carries a key that is not part of the coding, "extra", which decoding has to
    // ignore.
    const auto block = nlohmann::json::parse(
        R"({"codec":"zstd-frames","magic":"CRVNCOD1","version":1,"chunk_bytes":131072,"alignment":16384,
            "libzstd":"1.5.7","extra":[1]})");
    const auto coding = block.get<ManifestCoding>();
    EXPECT_TRUE(coding.isKnown());
    EXPECT_EQ(coding.libzstd, "1.5.7");

    // libzstd is the one optional key; its absence becomes an empty optional, not an error.
    auto withoutLibzstd = block;
    withoutLibzstd.erase("libzstd");
    EXPECT_EQ(withoutLibzstd.get<ManifestCoding>().libzstd, std::nullopt);

    for (const char* key : {"codec", "magic", "version", "chunk_bytes", "alignment"}) {
        // A fresh copy each time, so exactly one key is missing and the exception can be put down
        // to it.
        auto missing = block;
        missing.erase(key);
        EXPECT_THROW(missing.get<ManifestCoding>(), StrictReadError) << key;
    }
    // The text holds the right digits and is still refused: values are not converted between
    // strings and numbers.
    auto mistyped = block;
    mistyped["chunk_bytes"] = "131072";
    EXPECT_THROW(mistyped.get<ManifestCoding>(), StrictReadError);
    // Starting again from the good block leaves the magic as the only wrong value.
    mistyped = block;
    mistyped["magic"] = 1;
    EXPECT_THROW(mistyped.get<ManifestCoding>(), StrictReadError);
}

TEST(CodedContainerSupportTest, RefusalTextsForDecodeResourcesAndFormatVersions) {
    const std::string prefix = "config.json cannot be used as a tiny-K3 configuration: ";
    // Both helpers return the error instead of throwing it, so a caller that means to stop has to
    // throw the result itself.
    EXPECT_EQ(Support::requireDecodeResources("m.json").what(),
              prefix +
                  "m.json describes a coded container (ADR-0025), and this load states no decode resources. A coded "
                  "read needs its staging and decode workers stated as a budget term before the run "
                  "(CodedDecodeResources); refused rather than allocating an unstated one.");
    // The versions tried, -1 and 3, lie on either side of the known 1 and 2.
    EXPECT_EQ(Support::requireFormatVersion(-1, "m.json").what(),
              prefix +
                  "m.json declares format_version -1; this reader knows 1 (uncoded) and 2 (coded, ADR-0025). Refused "
                  "before reading a weight byte.");
    // Compares whole errors rather than texts. The prefix is not part of the text given to
    // configuration(); it shows up in what().
    EXPECT_EQ(Support::requireFormatVersion(3, "a/b.json"),
              TinyK3Error::configuration("a/b.json declares format_version 3; this reader knows 1 (uncoded) and 2 "
                                         "(coded, ADR-0025). Refused before reading a weight byte."));
}

TEST(CodedContainerSupportTest, DigestIsSHA256) {
    // The published SHA-256 results for "abc" and for the empty message. The second also covers an
    // empty span, which must be hashed as zero bytes and not refused.
    const std::string abc = "abc";
    const auto digest = Support::sha256Digest(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()));
    EXPECT_EQ(CodedRangeReader::hex(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(CodedRangeReader::hex(Support::sha256Digest({})),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// An opener that hands out real descriptors and remembers them, so a test can see whether they
// were closed.
struct TrackingOpener {
    std::vector<int> handedOut;
    Support::DescriptorOpener opener() {
        // The callback captures this, so the tracker has to outlive it. Whoever calls it owns the
        // descriptor returned; the tracker keeps only the number and never closes it.
        return [this](const std::string& path) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw std::runtime_error("cannot open " + path);
            // Recorded only after a successful open, so the list holds no failed attempts.
            handedOut.push_back(fd);
            return fd;
        };
    }
};

// F_GETFD fails with EBADF when the number is not an open descriptor; any other failure still
// counts as open. Numbers are reused, so the answer is meaningful only if nothing else has been
// opened since the close.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

class CodedHeaderTest : public ::testing::Test {
protected:
    // A synthetic tile container and a coded file whose decoded bytes are that container.
    void SetUp() override {
        plainPath = folder.file("experts.tiles");
        plainLayout =
            QuantizedTileContainer::writeSynthetic(plainPath, {128, 4096, 32, 4, TileQuantMode::mxfp4}, 2, 5, 1, false);
        plainBytes = testing::readWholeFile(plainPath);
    }

    // The plan has a single entry spanning the whole content, so the decoded length equals
    // content.size().
    std::string writeCoded(const std::string& name, const std::vector<std::uint8_t>& content,
                           const CodedWriterOptions& options = {}) {
        std::string path = folder.file(name);
        writeCodedRegionFile(path, {{{{CodedTransform::bytes, content.size()}}}}, bytesContent(content), options);
        return path;
    }

    // The file object ends with this function, so its descriptor serves the construction only.
    // Later reads need a descriptor of their own, which is what the opener passed to
    // readTileLayout() supplies.
    std::unique_ptr<CodedRangeReader> rangeReader(const std::string& path) {
        testing::OpenFile file(path);
        return std::make_unique<CodedRangeReader>(file.fd(), path, resources, CodedReadPath::deterministic,
                                                  CodedDigestPolicy::verifyGroupDigests, Support::sha256Digest);
    }

    TemporaryFolder folder;
    std::string plainPath;
    QuantizedTileContainer::Layout plainLayout;
    std::vector<std::uint8_t> plainBytes;
    CodedDecodeResources resources{CodedStagingBudget{1, 1, 1}, QoSClass::utility};
    TrackingOpener tracking;
};

TEST_F(CodedHeaderTest, ReadsTheHeaderThroughTheDecodingPathAndClosesItsDescriptor) {
    const std::string path = writeCoded("experts.coded", plainBytes);
    auto reader = rangeReader(path);
    EXPECT_EQ(Support::readTileLayout(*reader, path, tracking.opener()), plainLayout);
    // One open is enough for the whole header, and that descriptor must not outlive the call.
    ASSERT_EQ(tracking.handedOut.size(), 1u);
    EXPECT_FALSE(isOpen(tracking.handedOut[0]));
}

TEST_F(CodedHeaderTest, ShortDecodedContentIsRefusedBeforeTheFileIsOpened) {
    // 16383 bytes is one less than the 16384 the header needs; the expected error names both
    // numbers.
    const std::string path =
        writeCoded("short.coded", std::vector<std::uint8_t>(plainBytes.begin(), plainBytes.begin() + 16383));
    auto reader = rangeReader(path);
    try {
        Support::readTileLayout(*reader, path, tracking.opener());
        FAIL() << "accepted";
    } catch (const TileContainerError& error) {
        EXPECT_EQ(error, TileContainerError::truncated(path, 16384, 16383));
    }
    // The decoded length is already known to the reader, so the refusal costs no open.
    EXPECT_TRUE(tracking.handedOut.empty());
}

TEST_F(CodedHeaderTest, DescriptorIsClosedWhenDecodingFails) {
    CodedWriterOptions options;
    options.frameChecksum = true;
    options.frameFilter = [](std::size_t, std::vector<std::uint8_t> frame) {
        // XOR with a non-zero value changes the byte whatever it held, and since the index is
        // ignored, each frame given to the filter is damaged.
        frame[frame.size() / 2] ^= 0x5A;  // a damaged frame fails its checksum or its decoding
        return frame;
    };
    const std::string path = writeCoded("damaged.coded", plainBytes, options);
    auto reader = rangeReader(path);
    // The type of the exception is left open because either the checksum or the decoder may notice
    // the damage first.
    EXPECT_ANY_THROW(Support::readTileLayout(*reader, path, tracking.opener()));
    // The reader could still be built from the damaged file; the failure comes after the opener
    // has run, so there is a descriptor to close.
    ASSERT_EQ(tracking.handedOut.size(), 1u);
    EXPECT_FALSE(isOpen(tracking.handedOut[0]));
}

TEST_F(CodedHeaderTest, OpenerAndHeaderErrorsPassThrough) {
    const std::string path = writeCoded("experts.coded", plainBytes);
    auto reader = rangeReader(path);
    const Support::DescriptorOpener refusing = [](const std::string&) -> int {
        throw std::runtime_error("access withdrawn");
    };
    // The inner handler checks the text and rethrows, so that the outer macro can check the type.
    // Without the rethrow, EXPECT_THROW would see no exception.
    EXPECT_THROW(
        {
            try {
                Support::readTileLayout(*reader, path, refusing);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "access withdrawn");
                throw;
            }
        },
        std::runtime_error);

    // A decoded container cut after its header describes more bytes than it holds.
    const std::string cut =
        writeCoded("cut.coded", std::vector<std::uint8_t>(plainBytes.begin(), plainBytes.begin() + 20000));
    // 20000 bytes is above the 16384-byte minimum, so this time the file is opened and the refusal
    // follows from what the header describes.
    auto cutReader = rangeReader(cut);
    EXPECT_THROW(Support::readTileLayout(*cutReader, cut, tracking.opener()), TileContainerError);
    // The refusing opener bypassed the tracker, so the one descriptor belongs to the cut file.
    ASSERT_EQ(tracking.handedOut.size(), 1u);
    EXPECT_FALSE(isOpen(tracking.handedOut[0]));
}

}  // namespace
}  // namespace corvane
