// The storage core's self-test: write a file of seeded deterministic
// content with the storage core, read it back keeping it out of the page cache, verify every byte
// and its SHA-256 against the content it should hold, and print the figures as JSON. Exits 0 when
// the file verified, 1 on a mismatch, 2 when the work failed, 64 for bad options.
//
//   storage-self-test [--size <bytes, default 64MiB>] [--dir <folder, default $TMPDIR or /tmp>] [--seed <n>]
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/UncachedFile.hpp"
#include "storage/content/DeterministicContent.hpp"
#include "storage/content/FileGenerator.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/JSONOutput.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "storage/hashing/SHA256.hpp"
#include "tools/support/HelpOption.hpp"

namespace {

using namespace corvane;

// Sets the size of the generator's write chunks. The read buffer is sized from the chunk size that
// the generator reports back, not from this constant.
constexpr std::int64_t chunkBytes = FileGenerator::defaultChunkBytes;

// What a run uses when no option changes it. The size, 64ull << 20, is 67,108,864 bytes, and the
// folder stays empty unless --dir names one.
struct Options {
    std::uint64_t sizeBytes = 64ull << 20;
    std::string folder;
    std::uint64_t seed = 0xC0FFEE;
};

const char* const usage = "usage: storage-self-test [--size <bytes, e.g. 64MiB>] [--dir <folder>] [--seed <n>]\n";

// Fills the options from name and value pairs. A refusal prints its reason and returns nothing,
// and main then adds the usage text and exits with 64. A size that cannot be parsed takes another
// way out: ByteSize::parse throws, and main's handlers choose the status.
std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (name == "--help" || name == "-h") return std::nullopt;
        // Tested before the name is looked at, because every option past this point takes a value.
        // An unknown option in last place is therefore refused for its missing value.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "storage-self-test: %s needs a value\n", argv[i]);
            return std::nullopt;
        }
        const std::string value = argv[++i];
        if (name == "--size") {
            options.sizeBytes = ByteSize::parse(value);
        } else if (name == "--dir") {
            options.folder = value;
        } else if (name == "--seed") {
            // from_chars reports where it stopped, and the whole text must have been used. "12x"
            // stops at the x and is refused, "-1" does not parse as unsigned, and a number above
            // 64 bits sets the error code.
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), options.seed);
            if (ec != std::errc() || end != value.data() + value.size()) {
                std::fprintf(stderr, "storage-self-test: --seed must be an unsigned 64-bit number\n");
                return std::nullopt;
            }
        } else {
            std::fprintf(stderr, "storage-self-test: unknown option %s\n", argv[i]);
            return std::nullopt;
        }
    }
    return options;
}

// The digest the file must have: the same content, made again in memory.
SHA256::Digest expectedDigest(std::uint64_t sizeBytes, std::uint64_t seed, const AlignedBuffer& buffer) {
    SHA256::Hasher hasher;
    for (std::uint64_t offset = 0; offset < sizeBytes;) {
        // The last step is cut to what remains: 10 bytes with a 4-byte buffer are made in steps of
        // 4, 4 and 2.
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeBytes - offset, buffer.bytes().size()));
        // Overwrites the caller's buffer even though it is passed as const, so call this only once
        // the data read into it is no longer needed. The offset makes each piece continue the
        // content where the previous one ended.
        DeterministicContent::fill(buffer.pointer(), length, seed, offset);
        hasher.update(buffer.pointer(), length);
        offset += length;
    }
    return hasher.finalize();
}

// Used for the write counts and the read counts alike, so both appear in the report with the same
// member names.
nlohmann::json routesJSON(const UncachedRouteCounts& counts) {
    return {{"direct_requests", counts.directRequests},
            {"direct_bytes", counts.directBytes},
            {"cache_dropped_requests", counts.cacheDroppedRequests},
            {"cache_dropped_bytes", counts.cacheDroppedBytes}};
}

// Decides by bytes, not by requests. Zero cache-dropped bytes give the direct name, which also
// covers a file with no bytes at all; when both counts are above zero, the two names are joined
// with " + ".
std::string routeSummary(const UncachedRouteCounts& counts) {
    if (counts.cacheDroppedBytes == 0) return std::string(uncachedRouteName(UncachedRoute::direct));
    if (counts.directBytes == 0) return std::string(uncachedRouteName(UncachedRoute::cacheDropped));
    return std::string(uncachedRouteName(UncachedRoute::direct)) + " + " +
           std::string(uncachedRouteName(UncachedRoute::cacheDropped));
}

int run(const Options& options) {
    // Declared before the file opened inside it, so the file object is destroyed first when the
    // function returns or throws.
    const TemporaryFolder folder("corvane-storage-self-test-", options.folder);
    const std::string path = folder.file("generated.bin");

    // The request is filled by position. Its seed must be the one later given to verify and
    // expectedDigest, or a sound file would be reported as a mismatch.
    const FileGenerationResult written = FileGenerator::generate({path, options.sizeBytes, options.seed, chunkBytes});

    const UncachedFile file = UncachedFile::openForReading(path);
    // Whole pages, so that even the last, short part of the file can be read directly.
    const std::int64_t page = systemPageSize();
    // Rounds the chunk size up to a multiple of the page size. With 4,096-byte pages, a chunk of
    // 10,000 gives (10,000 + 4,095) / 4,096 = 3 pages, or 12,288 bytes; a chunk that is already a
    // multiple stays as it is.
    const AlignedBuffer buffer((written.chunkBytes + page - 1) / page * page);
    SHA256::Hasher hasher;
    DeterministicContent::Verification verification;
    std::uint64_t readBytes = 0;
    std::uint64_t readNanoseconds = 0;
    // readBytes is both the count so far and the offset of the next read, so a short read needs no
    // special handling: the next one starts where it stopped. The exit on zero bytes keeps a file
    // that ends early from looping forever.
    while (readBytes < written.sizeBytes) {
        const std::uint64_t start = MonotonicClock::nowNanoseconds();
        const UncachedTransfer read = file.read(buffer.pointer(), buffer.bytes().size(), readBytes);
        // Only the read call is timed. Hashing and checking happen outside the interval, so they
        // do not lower the reported read rate.
        readNanoseconds += MonotonicClock::nowNanoseconds() - start;
        // A failed read throws instead of counting as a mismatch, so no report is printed for it.
        if (read.transfer.errorNumber != 0) throw StorageCoreError::posix("pread", path, read.transfer.errorNumber);
        if (read.transfer.bytes == 0) break;  // the file ended early: counted below as missing bytes
        // Only the bytes this read delivered are hashed; the rest of the buffer may still hold
        // data from an earlier, longer read.
        hasher.update(buffer.pointer(), read.transfer.bytes);
        // Compares these bytes with the content the seed gives at this offset and adds the outcome
        // to the running total. It needs the offset where the read began, so it must come before
        // readBytes is advanced.
        verification.merge(
            DeterministicContent::verify(buffer.pointer(), read.transfer.bytes, options.seed, readBytes));
        readBytes += read.transfer.bytes;
    }
    const SHA256::Digest actual = hasher.finalize();
    // Reuses the read buffer and overwrites it, which is fine only here, after the last read has
    // been hashed and verified.
    const SHA256::Digest expected = expectedDigest(written.sizeBytes, options.seed, buffer);
    // The length has to be tested as well, since the byte check sees only what arrived: a file
    // that ends 100 bytes early can match in every byte read and still be incomplete. The digests
    // compare the content as a whole.
    const bool verified = readBytes == written.sizeBytes && verification.isExact() && actual == expected;
    const double readSeconds = static_cast<double>(readNanoseconds) / 1e9;

    nlohmann::json report;
    report["job"] = "generate, read back uncached, verify";
    report["version"] = BuildInfo::versionDescription();
    report["timestamp"] = JSONOutput::timestamp(std::chrono::system_clock::now());
    report["path"] = path;
    report["seed"] = options.seed;
    report["size_bytes"] = written.sizeBytes;
    report["size"] = formatByteCount(written.sizeBytes);
    report["chunk_bytes"] = written.chunkBytes;
    // Rates are in decimal megabytes: 67,108,864 bytes in half a second is about 134.2, not 128.
    report["write_mb_per_second"] = written.bytesPerSecond() / 1e6;
    // An empty file is never read, so its time is zero; the test reports 0.0 instead of dividing
    // by it.
    report["read_mb_per_second"] = readSeconds > 0 ? static_cast<double>(readBytes) / readSeconds / 1e6 : 0.0;
    report["write_route"] = routeSummary(written.writeRoutes);
    // Taken after the loop, so the counts cover all the reads made through this file.
    report["read_route"] = routeSummary(file.counts());
    report["write_routes"] = routesJSON(written.writeRoutes);
    report["read_routes"] = routesJSON(file.counts());
    report["direct_io_alignment"] = {{"memory", file.alignment().memory}, {"offset", file.alignment().offset}};
    report["sha256_implementation"] = std::string(SHA256::implementationName(SHA256::activeImplementation()));
    report["sha256_expected"] = hexString(expected);
    report["sha256_read"] = hexString(actual);
    report["read_bytes"] = readBytes;
    report["mismatched_bytes"] = verification.mismatchedBytes;
    encodeNullable(report, "first_mismatch_offset", verification.firstMismatchOffset);
    report["verdict"] = verified ? "verified" : "mismatch";
    // The report is printed for a mismatch too, so the figures that explain the verdict are there
    // when the status is 1.
    std::puts(jsonText(report, JSONTextStyle{true, false}).c_str());
    return verified ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::fputs(usage, stdout);
        return 0;
    }
    // Parsing is inside the try as well as the run, so an option value that makes a parser throw
    // is reported in the same form as a failed run.
    try {
        const auto options = parseOptions(argc, argv);
        if (!options) {
            std::fputs(usage, stderr);
            return 64;
        }
        return run(*options);
    } catch (const StorageCoreError& error) {
        // This handler is separate from the general one because the status depends on the error's
        // case, which only this type can tell. An invalid argument gives 64, whether parsing or
        // the run raised it; other cases give 2.
        std::fprintf(stderr, "storage-self-test: %s\n", error.what());
        const bool badOption = std::holds_alternative<StorageCoreError::InvalidArgument>(error.errorCase());
        return badOption ? 64 : 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "storage-self-test: %s\n", error.what());
        // Failures of other kinds also give 2, which keeps status 1 for a file that was read back
        // and did not match.
        return 2;
    }
}
