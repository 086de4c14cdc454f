// v4-unit-read-bench: how fast the published V4 units stream their dense weights and output head.
// It generates a tiny V4 checkpoint and its published artifact under a work folder (free space is
// checked by the writers), then, reading through one read pipeline around the page cache:
//   - loads every dense tensor of every layer unit (no digests) and reports the deterministic-read
//     MB/s beside storage-benchmark's uncached sequential rate on the largest dense file at the same
//     read size, queue depth 1, in the same run (that file holds one block at that size, so the
//     anchor re-reads it; a second anchor reads distinct blocks of the unit's largest file);
//   - runs logits passes and reports the head-read MB/s (outputHeadRead) beside the same anchor on
//     the head file at the window's read size, and the head compute per token;
//   - loads every matrix under verifyEveryLoad and reports the tile-digest MB/s beside OpenSSL
//     SHA-256 over buffers of the same size;
//   - times reclaimAtBoundary per call.
// The artifact is flushed and dropped from the page cache before the measured reads. The JSON names
// the CPU and the read route (O_DIRECT or POSIX_FADV_DONTNEED). The artifact is deleted at the end.
// `--reuse DIR` instead reads a folder that `v4-tiny-generate --artifact --out DIR` wrote earlier
// ("config.json" and "artifact/"), and keeps it: the bench preset takes minutes to generate.
//
//   v4-unit-read-bench [--work-dir DIR] [--preset unit|chat|bench] [--passes N] [--reuse DIR]
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deepseek-v4/artifacts/DeepSeekV4ArtifactIndex.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4BoundaryReclaimPolicy.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4GlobalArtifact.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4WeightReads.hpp"
#include "deepseek-v4/generator/V4CheckpointGenerator.hpp"
#include "deepseek-v4/generator/artifact/V4ArtifactRepack.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "platform/files/UncachedFile.hpp"
#include "platform/files/WholeFile.hpp"
#include "storage/benchmark/StorageBenchmark.hpp"
#include "tensor/tensor.hpp"
#include "tools/support/DropPageCache.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/PositiveInteger.hpp"
#include "tools/support/UncachedReadAnchor.hpp"
#include "tools/support/V4TinyFolderOptions.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;
using Phase = DeepSeekV4PhaseAccounting::Phase;
using Clock = std::chrono::steady_clock;

void printUsage(std::ostream& out) {
    out << "usage: v4-unit-read-bench [--work-dir DIR] [--preset unit|chat|bench] [--passes N] [--reuse DIR]\n";
}

[[noreturn]] void usage(const std::string& problem) {
    if (!problem.empty()) std::cerr << "v4-unit-read-bench: " << problem << "\n";
    printUsage(std::cerr);
    std::exit(2);
}

std::string cpuName() {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("model name")) return line.substr(line.find(':') + 2);
    }
    return "unknown";
}

double megabytesPerSecond(std::uint64_t bytes, std::uint64_t nanoseconds) {
    return nanoseconds == 0 ? 0 : static_cast<double>(bytes) / 1e6 / (static_cast<double>(nanoseconds) / 1e9);
}

// storage-benchmark's uncached sequential pread rate on one file at one read size, queue depth 1.
nlohmann::json anchor(const fs::path& file, std::int64_t readSize) {
    return tools::uncachedReadAnchor(file, readSize, 1, AccessPattern::sequential, 2, 1);
}

double openSSLMegabytesPerSecond(std::size_t bufferBytes, std::size_t rounds) {
    std::vector<unsigned char> buffer(bufferBytes, 0x5a);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < rounds; ++i) {
        EVP_Digest(buffer.data(), buffer.size(), digest, &length, EVP_sha256(), nullptr);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(bufferBytes * rounds) / 1e6 / seconds;
}

// The floor for the loads' own access pattern: the same ranges (widened to whole 4 KiB blocks), in
// the same order, each file opened with O_DIRECT and read by one pread into a buffer reused
// throughout, timed around the preads alone. Returns MB/s of the requested bytes.
struct RawRange {
    fs::path file;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
};

double rawDirectMegabytesPerSecond(const std::vector<RawRange>& ranges) {
    constexpr std::uint64_t block = 4096;
    std::uint64_t widest = 0;
    for (const RawRange& range : ranges) widest = std::max(widest, range.bytes + 2 * block);
    void* memory = nullptr;
    if (::posix_memalign(&memory, block, widest) != 0) throw std::bad_alloc();
    const std::unique_ptr<void, decltype(&std::free)> buffer(memory, &std::free);
    std::memset(memory, 0, widest);
    std::uint64_t bytes = 0;
    std::uint64_t nanoseconds = 0;
    for (const RawRange& range : ranges) {
        const int fd = ::open(range.file.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open " + range.file.string() + " with O_DIRECT");
        const std::uint64_t first = range.offset / block * block;
        const std::uint64_t last = (range.offset + range.bytes + block - 1) / block * block;
        const auto start = Clock::now();
        const ssize_t got = ::pread(fd, memory, last - first, static_cast<off_t>(first));
        nanoseconds += static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        ::close(fd);
        if (got < 0) throw std::runtime_error("pread of " + range.file.string() + " failed");
        bytes += range.bytes;
    }
    return megabytesPerSecond(bytes, nanoseconds);
}

std::string uncachedRouteOf(const fs::path& file) {
    const UncachedFile uncached = UncachedFile::openForReading(file.string());
    return std::string(
        uncachedRouteName(uncached.alignment().supported() ? UncachedRoute::direct : UncachedRoute::cacheDropped));
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        printUsage(std::cout);
        return 0;
    }
    tools::V4TinyFolderOptions options(v4generator::V4TinyPreset::chat);
    std::int64_t passes = 3;
    for (int i = 1; i < argc; i += 2) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage(arg + " needs a value");
        const std::string value = argv[i + 1];
        if (options.take(arg, value, usage)) continue;
        if (arg == "--passes") {
            passes = tools::parsePositive(value, "--passes", usage);
        } else {
            usage("unknown option " + arg);
        }
    }
    const v4generator::V4TinyPreset preset = options.preset;
    const std::optional<fs::path>& reuse = options.reuse;
    const fs::path folder = options.folder("v4-unit-read-bench", ::getpid());
    // Only a folder this run generated is removed.
    const auto removeGenerated = [&] {
        if (!reuse) fs::remove_all(folder);
    };
    try {
        std::vector<std::string> unitIDs;
        std::string sourceRepository;
        std::string sourceRevision;
        if (!reuse) {
            v4generator::generateV4TinyCheckpoint(folder.string(), v4generator::v4TinyPresetOptions(preset, 1));
            const v4generator::WrittenV4Artifact written =
                v4generator::writeV4Artifact(folder.string(), (folder / "artifact").string(), 1);
            for (const auto& unit : written.units) unitIDs.push_back(unit.id);
            sourceRepository = written.index["source_repo"].get<std::string>();
            sourceRevision = written.index["source_revision"].get<std::string>();
        }
        const DeepSeekV4Config config = DeepSeekV4Config::fromFile((folder / "config.json").string());
        if (reuse) {
            const DeepSeekV4ArtifactIndex index = DeepSeekV4ArtifactIndex::decode(
                readWholeFile((folder / "artifact" / "index.json").string(), FileReadCap{"index", 8u << 20}), config);
            for (const auto& unit : index.units) unitIDs.push_back(unit.id);
            sourceRepository = index.sourceRepository;
            sourceRevision = index.sourceRevision;
        }
        tools::flushAndDropPageCache(folder / "artifact");
        const auto none = [] {};

        // Dense loads of every layer unit, uncached, digests skipped (a trusted open), all through one
        // pipeline as a model's units share one, one read at a time as the anchor reads.
        auto phases = std::make_shared<DeepSeekV4PhaseAccounting>(nullptr);
        ReadPipelineConfiguration readConfiguration;
        readConfiguration.arenaBytes = std::int64_t{256} << 20;
        readConfiguration.queueDepth = 1;
        readConfiguration.noCache = true;
        const auto pipeline = std::make_shared<ReadPipeline>(readConfiguration);
        const auto reads =
            std::make_shared<DeepSeekV4WeightReads>(pipeline, ModelFileAccess::defaultAccess(), config.numberOfLayers);
        const auto denseLanded = [&] { return pipeline->counters().kind(ReadKind::dense).bytesLanded; };
        fs::path largestDense;
        std::int64_t largestRead = 0;
        const auto openLayer = [&](std::int64_t layer, bool verify) {
            const fs::path unit = folder / "artifact" / unitIDs[static_cast<std::size_t>(layer)];
            DeepSeekV4LayerArtifact::OpenOptions options;
            options.unitFolder = unit.string();
            options.phaseAccounting = phases;
            options.reads = reads;
            if (!verify) {
                options.fileAccess.identityAssurance = ModelFileAccess::IdentityAssurance::rootedDescriptorIdentity;
                options.tileDigestPolicy =
                    TileDigestPolicy::trustHeldAuthority(HeldVerificationAuthority{.sourceRepository = sourceRepository,
                                                                                   .sourceRevision = sourceRevision,
                                                                                   .verifiedFileCount = 1,
                                                                                   .verifiedBytes = 1,
                                                                                   .holder = nullptr});
            }
            return DeepSeekV4LayerArtifact::open(
                readWholeFile((unit / "manifest.json").string(), FileReadCap{"manifest", 8u << 20}),
                unitIDs[static_cast<std::size_t>(layer)], options);
        };
        std::uint64_t denseBytes = 0;
        // The loads' ranges in their order, read raw before the loads and again after them (either
        // order leaves the second reader a warmer disk cache below the guest).
        std::vector<RawRange> rawRanges;
        for (std::int64_t layer = 0; layer < config.numberOfLayers; ++layer) {
            const auto unit = openLayer(layer, false);
            for (const auto& [name, record] : unit->matrices()) {
                rawRanges.push_back(RawRange{fs::path(record.reference), record.layout.firstTileOffset,
                                             static_cast<std::uint64_t>(record.layout.tileStride)});
            }
            for (const auto& [name, record] : unit->plain()) {
                if (record.dtype != DeepSeekV4LayerArtifact::PlainDType::int64) {
                    rawRanges.push_back(RawRange{fs::path(record.reference), record.offset, record.bytes});
                }
            }
        }
        const double rawDenseRateBefore = rawDirectMegabytesPerSecond(rawRanges);
        const std::uint64_t denseBefore = denseLanded();
        for (std::int64_t layer = 0; layer < config.numberOfLayers; ++layer) {
            const auto unit = openLayer(layer, false);
            for (const auto& [name, record] : unit->matrices()) {
                (void)unit->loadBlockFP8(name, record.layout.geometry.rows, record.layout.geometry.cols, none);
                if (record.layout.tileStride > largestRead) {
                    largestRead = record.layout.tileStride;
                    largestDense = record.reference;
                }
            }
            for (const auto& [name, record] : unit->plain()) {
                if (record.dtype != DeepSeekV4LayerArtifact::PlainDType::int64) {
                    (void)unit->loadPlainTensor(name, record.dtype, record.shape, none);
                }
            }
        }
        denseBytes = denseLanded() - denseBefore;
        const std::uint64_t denseNanoseconds = phases->bracket(Phase::deterministicRead).nanoseconds.value;
        const nlohmann::json denseAnchor = anchor(largestDense, largestRead);
        const double rawDenseRate = rawDirectMegabytesPerSecond(rawRanges);
        // The anchor above re-reads the one block its small file holds; the same read size over the
        // unit's largest file (an expert container) reads distinct blocks, as the loads do.
        fs::path largestFile;
        for (const auto& entry : fs::directory_iterator(folder / "artifact" / unitIDs.front())) {
            if (entry.is_regular_file() && (largestFile.empty() || entry.file_size() > fs::file_size(largestFile))) {
                largestFile = entry.path();
            }
        }
        const nlohmann::json denseSpreadAnchor = anchor(largestFile, largestRead);
        const double denseRate = megabytesPerSecond(denseBytes, denseNanoseconds);

        // Logits passes.
        const std::int64_t h = config.hiddenSize;
        const std::int64_t window =
            std::min<std::int64_t>(config.vocabularySize, std::max<std::int64_t>(1, (4 << 20) / (2 * h)));
        DeepSeekV4GlobalArtifact::OpenOptions globalOptions;
        globalOptions.unitFolder = (folder / "artifact" / "global00").string();
        auto headPhases = std::make_shared<DeepSeekV4PhaseAccounting>(nullptr);
        globalOptions.phaseAccounting = headPhases;
        globalOptions.reads = reads;
        const auto global = DeepSeekV4GlobalArtifact::open(
            readWholeFile((folder / "artifact" / "global00" / "manifest.json").string(),
                          FileReadCap{"manifest", 8u << 20}),
            "global00", DeepSeekV4GlobalArtifact::Geometry::fromConfig(config, window), globalOptions);
        const tensor::array hidden = tensor::full({1, static_cast<std::int32_t>(h)}, 0.01f, tensor::float32);
        const DeepSeekV4BoundaryReclaimPolicy keep(std::numeric_limits<std::uint64_t>::max());
        const std::uint64_t headBefore = denseLanded();
        for (std::int64_t pass = 0; pass < passes; ++pass) (void)global->logits(hidden, window, keep, none);
        const std::uint64_t headBytes = denseLanded() - headBefore;
        const auto headRead = headPhases->bracket(Phase::outputHeadRead);
        const auto headCompute = headPhases->bracket(Phase::outputHeadCompute);
        const nlohmann::json headAnchor = anchor(folder / "artifact" / "global00" / "head.weight.bin", window * h * 2);
        const nlohmann::json headSpreadAnchor = anchor(largestFile, window * h * 2);
        const double headRate = megabytesPerSecond(headBytes, headRead.nanoseconds.value);

        // Digests under verifyEveryLoad.
        phases = std::make_shared<DeepSeekV4PhaseAccounting>(nullptr);
        std::uint64_t digestBytes = 0;
        std::int64_t stride = 0;
        for (std::int64_t layer = 0; layer < config.numberOfLayers; ++layer) {
            const auto unit = openLayer(layer, true);
            for (const auto& [name, record] : unit->matrices()) {
                (void)unit->loadBlockFP8(name, record.layout.geometry.rows, record.layout.geometry.cols, none);
                digestBytes += static_cast<std::uint64_t>(record.layout.tileStride);
                stride = std::max(stride, record.layout.tileStride);
            }
        }
        const double digestRate = megabytesPerSecond(digestBytes, phases->bracket(Phase::tileDigest).nanoseconds.value);
        const double openSSLRate = openSSLMegabytesPerSecond(
            static_cast<std::size_t>(stride), std::max<std::size_t>(8, (64u << 20) / static_cast<std::size_t>(stride)));

        // Reclaim per call.
        const int reclaims = 50;
        const auto start = Clock::now();
        for (int i = 0; i < reclaims; ++i) reclaimAtBoundary(nullptr);
        const double reclaimMicroseconds =
            std::chrono::duration<double, std::micro>(Clock::now() - start).count() / reclaims;

        nlohmann::json report{{"cpu", cpuName()},
                              {"preset", reuse ? "reused " + folder.string() : std::string(v4generator::text(preset))},
                              {"read_route", uncachedRouteOf(largestDense)},
                              {"dense_loads",
                               {{"bytes", denseBytes},
                                {"mb_per_s", denseRate},
                                {"anchor", denseAnchor},
                                {"ratio", denseRate / denseAnchor["mb_per_s"].get<double>()},
                                {"anchor_distinct_blocks", denseSpreadAnchor},
                                {"ratio_distinct_blocks", denseRate / denseSpreadAnchor["mb_per_s"].get<double>()},
                                {"raw_same_ranges_before_mb_per_s", rawDenseRateBefore},
                                {"raw_same_ranges_after_mb_per_s", rawDenseRate},
                                {"ratio_raw_same_ranges_before", denseRate / rawDenseRateBefore},
                                {"ratio_raw_same_ranges_after", denseRate / rawDenseRate}}},
                              {"output_head_reads",
                               {{"window_rows", window},
                                {"passes", passes},
                                {"mb_per_s", headRate},
                                {"anchor", headAnchor},
                                {"ratio", headRate / headAnchor["mb_per_s"].get<double>()},
                                {"anchor_distinct_blocks", headSpreadAnchor},
                                {"ratio_distinct_blocks", headRate / headSpreadAnchor["mb_per_s"].get<double>()},
                                {"compute_ms_per_token", static_cast<double>(headCompute.nanoseconds.value) / 1e6 /
                                                             static_cast<double>(passes)}}},
                              {"verify_every_load_digest",
                               {{"bytes", digestBytes},
                                {"mb_per_s", digestRate},
                                {"openssl_sha256_mb_per_s", openSSLRate},
                                {"ratio", digestRate / openSSLRate}}},
                              {"reclaim_at_boundary_us_per_call", reclaimMicroseconds}};
        std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } catch (const std::exception& error) {
        std::cerr << "v4-unit-read-bench: " << error.what() << "\n";
        removeGenerated();
        return 1;
    }
    removeGenerated();
    return 0;
}
