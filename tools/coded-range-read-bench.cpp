// Decoded throughput of the coded range reader beside libzstd's own decoding of the same
// frames, as JSON with medians of several runs.
//
//   coded-range-read-bench [--megabytes N] [--transform bf16|bytes] [--runs N] [--workers N]
//                          [--readers N] [--directory DIR]
//
// A file of N MiB (groups of 8 MiB) is generated in DIR and read once to warm the page
// cache. Ours: CodedRangeReader over that file, 4 MiB reads through the deterministic
// staging path with frame checksums only, from one reader thread and from --readers
// threads at once. Anchor: ZSTD_decompressDCtx over the same frames held in memory, each
// chunk decoded to its place in one decoded buffer (with the same plane interleaving for
// BF16), on one thread and on --workers threads.
#define ZSTD_STATIC_LINKING_ONLY
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/support/HelpOption.hpp"
#include "tools/support/Median.hpp"
#include "weight-coding/reader/CodedRangeReader.hpp"
#include "weight-coding/writer/CodedRegionWriter.hpp"
#include "weight-coding/zstd/LibzstdVersion.hpp"
#include "weight-coding/zstd/ZstdShim.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

// Bytes asked for in one read, and the stride that the readers' offsets are built from. A decoded
// size of 10 MiB gives pieces starting at 0, 4 and 8 MiB, the last only 2 MiB long.
constexpr std::uint64_t readBytes = 4u << 20;

using corvane::tools::median;

// Elapsed wall time of one call, on a clock that adjustments to the system time do not move.
// Starting and joining threads inside `work` is part of the figure, for ours and for the anchor
// alike.
double secondsOf(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads the decoded content in 4 MiB pieces; reader r of `readers` takes every readers-th piece.
void readAll(CodedRangeReader& reader, int fd, std::uint64_t decodedBytes, int readers) {
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
        // `r` is captured by value because the loop changes it while the threads run. The other
        // captures are references, which hold because the function joins every thread before it
        // returns.
        threads.emplace_back([&, r] {
            // One buffer per thread, overwritten by each piece: the decoded bytes are thrown away,
            // and only the time to produce them counts.
            std::vector<std::uint8_t> out(readBytes);
            // With 2 readers over 20 MiB, reader 0 takes offsets 0, 8 and 16 MiB and reader 1
            // takes 4 and 12 MiB. A reader whose first offset is already past the end reads
            // nothing.
            for (std::uint64_t offset = static_cast<std::uint64_t>(r) * readBytes; offset < decodedBytes;
                 offset += static_cast<std::uint64_t>(readers) * readBytes) {
                // The loop condition keeps `offset` below `decodedBytes`, so the unsigned
                // subtraction cannot wrap.
                const auto length = static_cast<std::int64_t>(std::min(readBytes, decodedBytes - offset));
                reader.readDecodedRange(fd, offset, length, reinterpret_cast<std::byte*>(out.data()));
            }
        });
    }
    for (auto& thread : threads) thread.join();
}

// libzstd decoding every chunk of the file from memory into its place in `decoded`; thread t
// of `threads` decodes every threads-th chunk.
void anchorDecode(const CodedRegionFile& file, const std::vector<std::uint8_t>& stored,
                  std::vector<std::uint8_t>& decoded, int threads) {
    std::vector<std::thread> pool;
    // An exception must not leave a thread's function, so the threads count their failures here
    // and the caller's thread throws after the joins.
    std::atomic<std::size_t> failures{0};
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // A decompression context must not be used by two threads at once, so each thread has
            // its own and reuses it for all its frames.
            ZSTD_DCtx* context = ZSTD_createDCtx();
            // Holds one byte plane of a full chunk: 131072 decoded bytes make two planes of 65536.
            std::vector<std::uint8_t> plane(65536);
            for (const CodedRegion& region : file.regions) {
                if (region.transform == CodedTransform::raw) continue;
                for (std::size_t c = region.firstChunk; c < region.firstChunk + region.chunkCount; ++c) {
                    // `c` counts chunks over the whole file, not within the region: with 4
                    // threads, thread 1 takes chunks 1, 5, 9 and so on. Each chunk has one owner
                    // and its own output range, so `decoded` needs no lock.
                    if (c % static_cast<std::size_t>(threads) != static_cast<std::size_t>(t)) continue;
                    const CodedChunk& chunk = file.chunks[c];
                    // Chunks of a region lie 131072 decoded bytes apart, so a chunk's place
                    // follows from its index alone. Index 2 in a region at 8388608 starts at
                    // 8388608 + 262144 = 8650752.
                    std::uint8_t* out = decoded.data() + region.decodedOffset + (c - region.firstChunk) * 131072;
                    const std::uint8_t* frame = stored.data() + chunk.storedOffset;
                    if (region.transform == CodedTransform::bf16HighPlane) {
                        const std::size_t half = chunk.decodedBytes / 2;
                        // libzstd reports an error as a very large size, so the one comparison
                        // with the expected size catches both an error and a wrong length.
                        if (ZSTD_decompressDCtx(context, plane.data(), half, frame, chunk.frameBytes) != half)
                            ++failures;
                        // Only one plane is inside the frame. The other is stored uncompressed
                        // right behind it, at `frame + chunk.frameBytes`, and is read from there
                        // without a copy.
                        corvane_interleave_planes(out, plane.data(), frame + chunk.frameBytes, half);
                    } else if (ZSTD_decompressDCtx(context, out, chunk.decodedBytes, frame, chunk.frameBytes) !=
                               chunk.decodedBytes) {
                        ++failures;
                    }
                }
            }
            ZSTD_freeDCtx(context);
        });
    }
    for (auto& thread : pool) thread.join();
    if (failures != 0) throw std::runtime_error("the anchor failed to decode a frame");
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << "usage: coded-range-read-bench [--megabytes N] [--transform NAME] [--runs N] [--workers N] "
                     "[--readers N]\n       [--directory DIR]\n";
        return 0;
    }
    std::uint64_t megabytes = 256;
    std::string transform = "bf16";
    int runs = 5;
    std::int64_t workers = CodedStagingBudget::defaultDecodeWorkers(CodedStagingBudget::performanceCores());
    int readers = 4;
    std::string directory = std::filesystem::temp_directory_path().string();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--megabytes")
            megabytes = std::stoull(value);
        else if (flag == "--transform")
            transform = value;
        else if (flag == "--runs")
            runs = std::stoi(value);
        else if (flag == "--workers")
            workers = std::stoll(value);
        else if (flag == "--readers")
            readers = std::stoi(value);
        else if (flag == "--directory")
            directory = value;
        else {
            std::cerr << "unknown flag " << flag << "\n";
            return 2;
        }
    }
    try {
        const CodedTransform kind = transform == "bytes" ? CodedTransform::bytes : CodedTransform::bf16HighPlane;
        std::vector<CodedGroupPlan> groups;
        // Counted in MiB and shifted to bytes per group: 20 gives groups of 8, 8 and 4 MiB, each
        // with a single region.
        for (std::uint64_t done = 0; done < megabytes; done += 8) {
            groups.push_back({{{kind, std::min<std::uint64_t>(8, megabytes - done) << 20}}});
        }
        // The process id keeps two runs in the same directory from writing to the same file.
        const std::string path = directory + "/coded-range-read-bench-" + std::to_string(::getpid()) + ".coded";
        // The fixed seed gives the same content for the same size. The bytes transform is measured
        // on this BF16 content too.
        const CodedRegionFile file = writeCodedRegionFile(path, groups, syntheticBF16Content(42));
        // The whole file is held from its first byte, so a chunk's `storedOffset` indexes this
        // buffer directly.
        std::vector<std::uint8_t> stored(file.storedBytes);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // A short read counts as a failure as well, since the anchor would otherwise decode zeros
        // at the end.
        if (fd < 0 || ::pread(fd, stored.data(), stored.size(), 0) != static_cast<ssize_t>(stored.size())) {
            throw std::runtime_error("cannot read back " + path);
        }

        // The first figure follows the reader count but never drops below 4: 2 readers give 4, 6
        // readers give 6.
        CodedDecodeResources resources(CodedStagingBudget{std::max(4, readers), 3, workers}, QoSClass::userInitiated);
        CodedRangeReader reader(fd, path, resources, CodedReadPath::deterministic,
                                CodedDigestPolicy::frameChecksumsOnly);
        // Allocated and filled before any timing, then reused, so no anchor run pays for the
        // memory's first touch.
        std::vector<std::uint8_t> decoded(file.decodedBytes, 0);
        // Decimal gigabytes: 256 MiB counts as about 0.268.
        const double gigabytes = static_cast<double>(file.decodedBytes) / 1e9;
        std::vector<double> oursSingle, oursConcurrent, anchorSingle, anchorThreads;
        readAll(reader, fd, file.decodedBytes, 1);  // warm-up
        // All four figures are taken in each round, so a slow drift of the machine touches them
        // all instead of falling on one.
        for (int run = 0; run < runs; ++run) {
            oursSingle.push_back(gigabytes / secondsOf([&] { readAll(reader, fd, file.decodedBytes, 1); }));
            oursConcurrent.push_back(gigabytes / secondsOf([&] { readAll(reader, fd, file.decodedBytes, readers); }));
            anchorSingle.push_back(gigabytes / secondsOf([&] { anchorDecode(file, stored, decoded, 1); }));
            anchorThreads.push_back(gigabytes /
                                    secondsOf([&] { anchorDecode(file, stored, decoded, static_cast<int>(workers)); }));
        }
        ::close(fd);
        std::filesystem::remove(path);

        const double single = median(oursSingle), concurrent = median(oursConcurrent);
        const double anchor1 = median(anchorSingle), anchorN = median(anchorThreads);
        const nlohmann::json report = {
            {"libzstd", libzstdVersionString()},
            {"transform", transform},
            {"decoded_bytes", file.decodedBytes},
            {"stored_bytes", file.storedBytes},
            {"decode_workers", workers},
            {"readers", readers},
            {"runs", runs},
            {"ours",
             {{"one_reader_decoded_gb_per_second", single}, {"concurrent_readers_decoded_gb_per_second", concurrent}}},
            {"anchor_libzstd",
             {{"one_thread_decoded_gb_per_second", anchor1}, {"worker_threads_decoded_gb_per_second", anchorN}}},
            {"ratio",
             {{"one_reader_vs_libzstd_worker_threads", single / anchorN},
              {"concurrent_readers_vs_libzstd_worker_threads", concurrent / anchorN},
              {"one_reader_vs_libzstd_one_thread", single / anchor1}}},
        };
        // `transform` is repeated from the command line and may not be valid UTF-8. The replace
        // handler substitutes such bytes where the default would throw.
        std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "coded-range-read-bench: " << error.what() << "\n";
        return 1;
    }
}
