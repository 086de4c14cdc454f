/*
 * Encodes and checks the fixed parts of the store's files without touching a file itself: callers
 * pass in bytes already read and write out the bytes returned. digestsHeader ties a digests file
 * to its records file by hash, and checkDigestsHeader verifies that tie by building the header
 * again and comparing. Integers go through the little-endian helpers, so the layout does not
 * depend on the host.
 */
#include "storage/sequence_state/SequenceStateFileFormat.hpp"

#include "storage/hashing/SHA256.hpp"
#include "storage/sequence_state/SequenceOverflow.hpp"
#include "storage/sequence_state/SequenceStateError.hpp"

#include <algorithm>
#include <cstring>

namespace corvane::SequenceStateFileFormat {

std::string recordsFileName(const std::string& stream) { return stream + ".records"; }
std::string digestsFileName(const std::string& stream) { return stream + ".digests"; }

std::int64_t digestEntryOffset(std::int64_t block) {
    const auto what = [&] { return "digest entry " + std::to_string(block); };
    // A negative block would point into or before the header: block -1 gives offset 0.
    if (block < 0) throw SequenceStateError::arithmeticOverflow(what());
    // Block 3 starts at 64 + 64 x 3 = 256. Both steps are checked, as the product can fit while
    // the sum does not.
    return sequence_math::checkedAdd(digestHeaderBytes, sequence_math::checkedMultiply(digestEntryBytes, block, what),
                                     what);
}

SequenceBytes digestsHeader(SequenceByteView recordsHeader) {
    SequenceBytes header(static_cast<std::size_t>(digestHeaderBytes), 0);
    std::copy(digestsMagic.begin(), digestsMagic.end(), header.begin());
    // The magic fills bytes 0 to 7, the version 8 to 11, the header length 12 to 15 and the hash
    // 16 to 47. Bytes 48 to 63 stay zero and are compared by checkDigestsHeader too.
    storeLittleEndian32(header.data() + 8, version);
    storeLittleEndian32(header.data() + 12, static_cast<std::uint32_t>(digestHeaderBytes));
    const Digest digest = sha256(recordsHeader);
    std::copy(digest.begin(), digest.end(), header.begin() + 16);
    return header;
}

void checkDigestsHeader(SequenceByteView bytes, const std::string& path, SequenceByteView recordsHeader) {
    // Must come first, since the comparisons and the load below read up to 64 bytes without a
    // bounds check.
    if (static_cast<std::int64_t>(bytes.size()) < digestHeaderBytes) {
        throw SequenceStateError::shortFile(path, digestHeaderBytes, bytes.size());
    }
    if (!std::equal(digestsMagic.begin(), digestsMagic.end(), bytes.begin())) {
        throw SequenceStateError::malformed(path, "magic is not CVSEQDG");
    }
    const std::uint32_t found = loadLittleEndian32(bytes.data() + 8);
    // Tested before the full comparison, so that another version is reported as such and not as
    // malformed.
    if (found != version) throw SequenceStateError::unknownFormatVersion(path, found, version);
    // A digests file paired with the wrong records file differs from this in the hash at byte 16.
    const SequenceBytes expected = digestsHeader(recordsHeader);
    if (!std::equal(expected.begin(), expected.end(), bytes.begin())) {
        throw SequenceStateError::malformed(path, "header does not name its records file's header");
    }
}

Digest parseHexDigest(std::string_view text, const std::string& path, const std::string& label) {
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    Digest digest{};
    bool valid = text.size() == 64;
    // Two digits make one byte: "a7" gives 10 x 16 + 7 = 167. A wrong length clears `valid`
    // beforehand, so the indices up to 63 stay inside the text, and the first bad digit ends the
    // loop.
    for (std::size_t i = 0; valid && i < 32; ++i) {
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        valid = high >= 0 && low >= 0;
        digest[i] = static_cast<std::uint8_t>(valid ? high * 16 + low : 0);
    }
    if (!valid) throw SequenceStateError::malformed(path, label + " is not 64 lower-case hex digits");
    return digest;
}

std::string hexText(SequenceByteView bytes) { return hexString(bytes); }

Digest sha256(SequenceByteView bytes) { return SHA256::digest(bytes); }

Digest chainStep(SequenceByteView first, SequenceByteView second) {
    // Two updates hash like one update over the joined bytes, without a copy. Swapped arguments
    // give another digest.
    SHA256::Hasher hasher;
    hasher.update(first);
    hasher.update(second);
    return hasher.finalize();
}

void storeLittleEndian32(std::uint8_t* target, std::uint32_t value) {
    // Shifting the value avoids any dependence on host byte order or alignment: 64 is stored as
    // 64, 0, 0, 0.
    for (int i = 0; i < 4; ++i) target[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void storeLittleEndian64(std::uint8_t* target, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) target[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t loadLittleEndian32(const std::uint8_t* source) {
    std::uint32_t value = 0;
    // Starts at the highest byte, so the bytes 0, 64, 0, 0 give 64 x 256 = 16384.
    for (int i = 3; i >= 0; --i) value = (value << 8) | source[i];
    return value;
}

std::uint64_t loadLittleEndian64(const std::uint8_t* source) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | source[i];
    return value;
}

}  // namespace corvane::SequenceStateFileFormat
