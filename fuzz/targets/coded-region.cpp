// A coded-region file opened from a scratch file: its header and tables, then decoded ranges
// read through the range reader (group digests checked), and the whole-file verification.
#include <fcntl.h>
#include <unistd.h>

#include "fuzz/support/FuzzSupport.hpp"
#include "weight-coding/decode/CodedDecodeResources.hpp"
#include "weight-coding/format/CodedRegionFile.hpp"
#include "weight-coding/reader/CodedRangeReader.hpp"
#include "weight-coding/verification/CodedFileVerification.hpp"

using namespace corvane;

namespace {

// One instance serves every input: the static is built on the first call and the range reader and
// the verification both borrow it.
const CodedDecodeResources& resources() {
    static const CodedDecodeResources shared(CodedStagingBudget{1, 1, 1}, QoSClass::utility);
    return shared;
}

void readRange(CodedRangeReader& reader, int descriptor, std::uint64_t offset, std::uint64_t length) {
    // Checked before the buffer is allocated, so a length taken from the file's own tables cannot
    // ask for more than 4 MiB.
    if (length == 0 || length > (4u << 20)) return;
    std::vector<std::byte> out(static_cast<std::size_t>(length));
    fuzz::refusalsAllowed(
        [&] { (void)reader.readDecodedRange(descriptor, offset, static_cast<std::int64_t>(length), out.data()); });
}

}  // namespace

// Builds the shared resources before the first input, while no AllocationBound is alive yet.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)resources();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    fuzz::refusalsAllowed([&] { (void)CodedRegionFile::parseHeader(std::span(data, size), size, "memory"); });
    const fuzz::ScratchFolder folder;
    const auto path = folder.write("weights.coded", std::span(data, size));
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return 0;
    fuzz::refusalsAllowed([&] {
        CodedRangeReader reader(descriptor, path, resources(), CodedReadPath::deterministic,
                                CodedDigestPolicy::verifyGroupDigests);
        const std::uint64_t decoded = reader.decodedBytes();
        readRange(reader, descriptor, 0, std::min<std::uint64_t>(decoded, 1u << 20));
        // Reads from the middle, at most 4096 bytes and never past the end: 10000 decoded bytes
        // give offset 5000 and length 4096, 5 bytes give offset 2 and length 3.
        if (decoded > 1)
            readRange(reader, descriptor, decoded / 2, std::min<std::uint64_t>(decoded - decoded / 2, 4096));
        // The last byte alone. Without the guard, zero decoded bytes would wrap the unsigned
        // offset to its maximum.
        if (decoded > 0) readRange(reader, descriptor, decoded - 1, 1);
    });
    // Runs even when the reader refused the file, and needs the descriptor still open, so the
    // close comes after it.
    fuzz::refusalsAllowed([&] { (void)CodedFileVerification::verify(descriptor, path, resources()); });
    ::close(descriptor);
    return 0;
}
