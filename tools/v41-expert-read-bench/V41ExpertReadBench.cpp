// v41-expert-read-bench --dir DIR [--routed-sets N] [--workers 1,2,4] [--rounds N] [--only chunked]
// Reads the routed experts of a seeded bench-preset V4.1 artifact (written into DIR when it holds
// none, after checking the free space) and prints JSON: each figure of ours beside fio's on the same
// files with the same read size and engine (psync, buffered), and their ratio. The page cache is
// dropped before every run (POSIX_FADV_DONTNEED on every file of the artifact).
//   chunked reads: 64 MiB ranges of an expert container at depth 1, 4 and 8 beside fio's sequential
//     read, numjobs = depth, bs = chunk (target >= 0.9x); medians of --rounds runs each, the two
//     taking turns to read first;
//   direct reader: one-expert stacks of random tiles beside fio randread, bs = tile stride,
//     iodepth 1, at tile offsets (target >= 0.9x);
//   tile pool: routed sets of the preset's experts per token over every block, read ahead one block,
//     at w workers beside fio randread with w + 1 jobs (reported), with the hit rate of a demand-only
//     pass beside the expected tile hits, the most bytes in flight, and the memory checks of every
//     routed set (entry buffers and retained host bytes within the pool's bounds; exit 1 otherwise).
//   slab pool: the same routed sets read straight into one slab per projection at w workers beside
//     the same fio job (reported), with the slabs' reservation checked against its bound.
#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deepseek-v41/artifact/DeepSeekV41BlockArtifact.hpp"
#include "deepseek-v41/artifact/DeepSeekV41ConcurrentRead.hpp"
#include "deepseek-v41/experts/DeepSeekV41ExpertReader.hpp"
#include "deepseek-v41/experts/DeepSeekV41ExpertSlabPool.hpp"
#include "deepseek-v41/experts/DeepSeekV41ExpertSlabRead.hpp"
#include "deepseek-v41/experts/DeepSeekV41ExpertStaging.hpp"
#include "deepseek-v41/experts/DeepSeekV41PooledExpertSource.hpp"
#include "deepseek-v41/experts/DeepSeekV41SlabExpertSource.hpp"
#include "deepseek-v41/generator/V41TinyArtifact.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/HelpOption.hpp"

extern char** environ;

namespace {

using namespace corvane;
namespace fs = std::filesystem;
using Projection = DeepSeekV41ExpertProjection;

constexpr double targetRatio = 0.9;
constexpr std::int64_t rangeBytes = 64LL << 20;
constexpr std::uint64_t seed = 1;
constexpr std::int64_t membersPerTile = 2;

constexpr const char* usageText =
    "usage: v41-expert-read-bench --dir DIR [--routed-sets N] [--workers 1,2,4] [--rounds N] [--only chunked]\n  "
    "--rounds N: runs of each chunked read, ours and fio alternating who goes first;\n    the medians are compared "
    "(default 3)\n  --only chunked: measure the chunked reads alone\n";

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "v41-expert-read-bench: " << problem << "\n" << usageText;
    std::exit(2);
}

std::int64_t positive(const std::string& text, const std::string& name) {
    std::int64_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || value < 1) {
        usage(name + " takes a positive integer");
    }
    return value;
}

std::vector<std::string> unitFiles(const fs::path& dir) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    return files;
}

// Drops the page cache of every file of the artifact (POSIX_FADV_DONTNEED after a sync), so that
// each run reads from the device; the rest of the machine's cache is left alone.
void dropCaches(const fs::path& dir) {
    ::sync();
    for (const std::string& file : unitFiles(dir)) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// Runs fio with JSON output and returns the group's read bandwidth in bytes per second.
double fioBytesPerSecond(const std::vector<std::string>& arguments, const fs::path& scratch) {
    const fs::path output = scratch / "fio-output.json";
    std::vector<std::string> all{
        "fio",        "--output-format=json", "--output=" + output.string(), "--group_reporting", "--ioengine=psync",
        "--direct=0", "--invalidate=1"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawnp(&child, "fio", nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("fio could not be started");
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("fio failed");
    const nlohmann::json report =
        parseBoundedJSON<nlohmann::json>(readWholeFile(output.string(), FileReadCap{"fio report", 64 << 20}));
    return report.at("jobs").at(0).at("read").at("bw_bytes").get<double>();
}

nlohmann::json comparison(double ours, double fio, std::optional<double> target) {
    nlohmann::json entry{{"oursMBps", ours / 1e6}, {"fioMBps", fio / 1e6}, {"ratio", fio > 0 ? ours / fio : 0.0}};
    if (target) {
        entry["target"] = *target;
        entry["meetsTarget"] = fio > 0 && ours / fio >= *target;
    }
    return entry;
}

ModelFileAccess rootedAccess(const fs::path& root) {
    ModelFileAccess access;
    access.identityAssurance = ModelFileAccess::IdentityAssurance::rootedDescriptorIdentity;
    access.opener = [base = root.string()](const std::string& reference) {
        const std::string path = base + "/" + reference;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) throw StorageCoreError::posix("open", reference, errno);
        return fd;
    };
    return access;
}

std::shared_ptr<DeepSeekV41BlockArtifact> openBlock(const fs::path& root, const std::string& unit) {
    return DeepSeekV41BlockArtifact::openManifestData(
        readWholeFile((root / unit / "manifest.json").string(), FileReadCap{"manifest", 64 << 20}), unit,
        rootedAccess(root));
}

// Writes the bench artifact unless DIR already holds one of this seed.
void ensureArtifact(const fs::path& dir, const v41generator::V41TinyPlan& plan) {
    if (fs::exists(dir / "generator.json")) return;
    std::uint64_t expertBytes = 0;
    for (const auto& unit : plan.units) {
        for (const auto& projection : unit.experts) {
            const auto perExpert = static_cast<std::uint64_t>(projection.rowsPerMember * projection.cols / 2 +
                                                              projection.rowsPerMember * projection.cols / 32);
            expertBytes += perExpert * unit.expertOrder.size();
        }
    }
    fs::create_directories(dir);
    struct statvfs facts {};
    if (::statvfs(dir.c_str(), &facts) != 0) throw std::runtime_error("statvfs failed for " + dir.string());
    const std::uint64_t free = static_cast<std::uint64_t>(facts.f_bavail) * facts.f_frsize;
    const std::uint64_t needed = expertBytes + (1ULL << 30);
    if (free < needed) {
        throw std::runtime_error(dir.string() + " has " + std::to_string(free) +
                                 " bytes free; the bench artifact needs " + std::to_string(needed));
    }
    (void)v41generator::writeV41TinyArtifact(plan, dir);
}

double secondsSince(std::uint64_t start) { return MonotonicClock::secondsSince(start); }

// The middle value (the mean of the middle two for an even count); 0 for none.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::vector<double> megabytesPerSecond(std::vector<double> rates) {
    for (double& rate : rates) rate /= 1e6;
    return rates;
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << usageText;
        return 0;
    }
    std::optional<fs::path> dir;
    std::int64_t routedSets = 48;
    std::vector<std::int64_t> workerCounts{1, 2, 4};
    bool chunkedOnly = false;
    std::int64_t chunkedRounds = 3;
    for (int i = 1; i < argc; i += 2) {
        const std::string key = argv[i];
        if (i + 1 >= argc) usage("missing value for " + key);
        const std::string value = argv[i + 1];
        if (key == "--dir") {
            dir = value;
        } else if (key == "--routed-sets") {
            routedSets = positive(value, key);
        } else if (key == "--workers") {
            workerCounts.clear();
            std::size_t start = 0;
            while (start <= value.size()) {
                const std::size_t comma = value.find(',', start);
                workerCounts.push_back(positive(value.substr(start, comma - start), key));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (key == "--rounds") {
            chunkedRounds = positive(value, key);
        } else if (key == "--only") {
            if (value != "chunked") usage("--only takes chunked");
            chunkedOnly = true;
        } else {
            usage("unknown option " + key);
        }
    }
    if (!dir) usage("--dir is required");
    try {
        const v41generator::V41TinyPlan plan =
            v41generator::planV41TinyArtifact({v41generator::V41TinyPreset::bench, seed, membersPerTile});
        const fs::path root = fs::absolute(*dir) / "artifact";
        const fs::path scratch = fs::absolute(*dir);
        ensureArtifact(root, plan);
        std::vector<std::string> blockIDs;
        for (const auto& unit : plan.units) {
            if (unit.id.rfind("layers", 0) == 0) blockIDs.push_back(unit.id);
        }
        std::vector<std::shared_ptr<DeepSeekV41BlockArtifact>> blocks;
        for (const std::string& id : blockIDs) blocks.push_back(openBlock(root, id));
        const auto& first = blocks.front();
        const DeepSeekV41ExpertPlacement sample = first->placement(0, Projection::gate);
        const std::string container = (root / sample.fileReference).string();
        const std::int64_t stride = sample.tileStride;
        const std::int64_t tiles = first->expertTileCount(Projection::gate);
        const std::int64_t experts = first->expertCount();
        const std::int64_t perToken = plan.inference.at("n_activated_experts").get<std::int64_t>();
        const std::uint64_t firstTile = first->expertRecord(Projection::gate).layout.firstTileOffset;
        nlohmann::json report{{"program", "v41-expert-read-bench"},
                              {"revision", std::string(BuildInfo::gitRevision())},
                              {"cpu", tools::cpuName()},
                              {"artifact", root.string()},
                              {"tileStrideBytes", stride},
                              {"experts", experts},
                              {"expertsPerToken", perToken},
                              {"blocks", blockIDs.size()}};

        // Chunked reads of 64 MiB ranges.
        const std::int64_t containerBytes = static_cast<std::int64_t>(fs::file_size(container));
        const std::int64_t ranges = std::max<std::int64_t>(1, std::min<std::int64_t>(4, containerBytes / rangeBytes));
        nlohmann::json chunked = nlohmann::json::array();
        for (const std::int64_t depth : {1, 4, 8}) {
            std::vector<std::byte> destination(static_cast<std::size_t>(rangeBytes));
            const std::int64_t chunk = DeepSeekV41ConcurrentRead::chunkBytes(rangeBytes, depth);
            const std::int64_t perJob = ranges * rangeBytes / depth;
            const auto oursOnce = [&] {
                const int fd = ::open(container.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) throw StorageCoreError::posix("open", container, errno);
                dropCaches(root);
                const std::uint64_t start = MonotonicClock::nowNanoseconds();
                for (std::int64_t r = 0; r < ranges; ++r) {
                    DeepSeekV41ConcurrentRead::read(fd, container, r * rangeBytes, rangeBytes, destination.data(),
                                                    depth);
                }
                const double rate = static_cast<double>(ranges * rangeBytes) / secondsSince(start);
                ::close(fd);
                return rate;
            };
            const auto fioOnce = [&] {
                dropCaches(root);
                return fioBytesPerSecond(
                    {"--name=chunked", "--filename=" + container, "--rw=read", "--bs=" + std::to_string(chunk),
                     "--numjobs=" + std::to_string(depth), "--size=" + std::to_string(perJob),
                     "--offset_increment=" + std::to_string(perJob)},
                    scratch);
            };
            // Rounds alternate who reads first: on a virtual disk the second reader of the same
            // bytes may find them in the host's cache.
            std::vector<double> oursRuns;
            std::vector<double> fioRuns;
            for (std::int64_t round = 0; round < chunkedRounds; ++round) {
                if (round % 2 == 0) {
                    oursRuns.push_back(oursOnce());
                    fioRuns.push_back(fioOnce());
                } else {
                    fioRuns.push_back(fioOnce());
                    oursRuns.push_back(oursOnce());
                }
            }
            const double ours = median(oursRuns);
            const double fio = median(fioRuns);
            nlohmann::json entry = comparison(ours, fio, targetRatio);
            entry["depth"] = depth;
            entry["chunkBytes"] = chunk;
            entry["bytes"] = ranges * rangeBytes;
            entry["rounds"] = chunkedRounds;
            entry["oursRunsMBps"] = megabytesPerSecond(oursRuns);
            entry["fioRunsMBps"] = megabytesPerSecond(fioRuns);
            chunked.push_back(entry);
        }
        report["chunkedReads"] = chunked;
        if (chunkedOnly) {
            report["cacheDrop"] = "posix_fadvise(POSIX_FADV_DONTNEED) on every artifact file before each run";
            std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
            return 0;
        }

        // The direct reader: one-expert stacks of random tiles, one tile read each.
        {
            const std::int64_t requests = std::min<std::int64_t>(64, tiles * 2);
            std::mt19937_64 random(seed);
            DeepSeekV41ExpertReader reader(first, rootedAccess(root), false);
            dropCaches(root);
            const std::uint64_t start = MonotonicClock::nowNanoseconds();
            for (std::int64_t i = 0; i < requests; ++i) {
                (void)reader.expertStacks({static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(experts))},
                                          Projection::gate);
            }
            const double ours = static_cast<double>(reader.tileReads() * stride) / secondsSince(start);
            // The same requests again from the page cache: what the reader costs beside the device.
            std::mt19937_64 again(seed);
            DeepSeekV41ExpertReader warm(first, rootedAccess(root), false);
            const std::uint64_t warmStart = MonotonicClock::nowNanoseconds();
            for (std::int64_t i = 0; i < requests; ++i) {
                (void)warm.expertStacks({static_cast<std::int64_t>(again() % static_cast<std::uint64_t>(experts))},
                                        Projection::gate);
            }
            const double cached = static_cast<double>(warm.tileReads() * stride) / secondsSince(warmStart);
            dropCaches(root);
            const double fio = fioBytesPerSecond(
                {"--name=direct", "--filename=" + container, "--rw=randread", "--bs=" + std::to_string(stride),
                 "--iodepth=1", "--offset=" + std::to_string(firstTile), "--size=" + std::to_string(tiles * stride),
                 "--io_size=" + std::to_string(requests * stride), "--randrepeat=1"},
                scratch);
            nlohmann::json entry = comparison(ours, fio, targetRatio);
            entry["tileReads"] = reader.tileReads();
            entry["oursCachedMBps"] = cached / 1e6;
            entry["readsPerTile"] = "ours: open, the container header, the tile (read-ahead off); fio: the tile";
            report["directReader"] = entry;
        }

        // Routed sets: perToken random experts per block and token.
        std::mt19937_64 random(seed + 1);
        std::vector<std::vector<std::int64_t>> sets;
        for (std::int64_t s = 0; s < routedSets * static_cast<std::int64_t>(blocks.size()); ++s) {
            std::vector<std::int64_t> all(static_cast<std::size_t>(experts));
            for (std::int64_t e = 0; e < experts; ++e) all[static_cast<std::size_t>(e)] = e;
            std::shuffle(all.begin(), all.end(), random);
            sets.emplace_back(all.begin(), all.begin() + perToken);
        }
        const std::int64_t setSlots = 3 * perToken;
        std::string containers;
        for (const auto& block : blocks) {
            for (const Projection projection : allDeepSeekV41ExpertProjections) {
                if (!containers.empty()) containers += ":";
                containers += (root / block->placement(0, projection).fileReference).string();
            }
        }
        const auto makePool = [&](std::int64_t slots, std::int64_t workers, bool verifies,
                                  const std::shared_ptr<DeepSeekV4ReadAccounting>& accounting,
                                  const std::shared_ptr<DeepSeekV41ExpertReadTimings>& timings) {
            DeepSeekV41ExpertTilePool::Configuration configuration;
            configuration.slots = slots;
            configuration.workers = workers;
            configuration.open = rootedAccess(root).opener;
            configuration.verifiesTileDigests = verifies;
            configuration.readAccounting = accounting;
            configuration.readTimings = timings;
            configuration.stackScratchLimitBytes = perToken * stride * 2;
            return DeepSeekV41ExpertTilePool::create(configuration);
        };

        // Demand only: hits come from experts whose tile another expert of the set brought in.
        {
            const auto pool = makePool(setSlots, 1, true, nullptr, nullptr);
            std::vector<std::shared_ptr<DeepSeekV41PooledExpertSource>> sources;
            for (const auto& block : blocks) {
                sources.push_back(std::make_shared<DeepSeekV41PooledExpertSource>(block, pool, false));
            }
            const auto count = static_cast<std::int64_t>(sets.size());
            for (std::int64_t s = 0; s < count; ++s) {
                for (const Projection projection : allDeepSeekV41ExpertProjections) {
                    (void)sources[static_cast<std::size_t>(s) % sources.size()]->expertStacks(
                        sets[static_cast<std::size_t>(s)], projection);
                }
            }
            const double leases = static_cast<double>(count * 3 * perToken);
            report["demandHitsPerRoutedSet"] = {
                {"ours", static_cast<double>(pool->tileHits()) / static_cast<double>(count * 3)},
                {"expectedTileHits", DeepSeekV41ExpertStaging::expectedTileHits(perToken, experts, 2)},
                {"hitRate", static_cast<double>(pool->tileHits()) / leases}};
            pool->shutdown();
        }

        // fio reading as many blocks as `reads` in `jobs` jobs at random tile offsets of every expert
        // container.
        const auto routedFio = [&](const std::string& name, std::int64_t block, std::int64_t jobs, double reads) {
            const std::int64_t perJob = std::max<std::int64_t>(1, static_cast<std::int64_t>(reads) / jobs);
            return fioBytesPerSecond(
                {"--name=" + name, "--filename=" + containers, "--file_service_type=random", "--rw=randread",
                 "--bs=" + std::to_string(block), "--numjobs=" + std::to_string(jobs),
                 "--offset=" + std::to_string(firstTile), "--filesize=" + std::to_string(containerBytes),
                 "--io_size=" + std::to_string(perJob * block)},
                scratch);
        };

        // Read ahead one block at w workers, whole tiles with digests and runs without.
        nlohmann::json pooled = nlohmann::json::array();
        bool memoryHeld = true;
        for (const bool verifies : {true, false}) {
            // Whole tiles, or one expert's runs; fio reads blocks of the tile, or of the packed run.
            const std::int64_t entry = verifies ? stride : sample.packedBytes + sample.scaleBytes;
            const std::int64_t fioBlock = verifies ? stride : sample.packedBytes;
            for (const std::int64_t workers : workerCounts) {
                const auto accounting = std::make_shared<DeepSeekV4ReadAccounting>();
                const auto timings = std::make_shared<DeepSeekV41ExpertReadTimings>();
                const std::int64_t slots = 2 * setSlots;
                const auto pool = makePool(slots, workers, verifies, accounting, timings);
                std::vector<std::shared_ptr<DeepSeekV41PooledExpertSource>> sources;
                for (const auto& block : blocks) {
                    sources.push_back(std::make_shared<DeepSeekV41PooledExpertSource>(block, pool, false));
                }
                const std::int64_t entryLimit = (slots + pool->readConcurrency() + pool->readConcurrency()) * entry;
                const std::int64_t retainedLimit = pool->readConcurrency() * entry + perToken * stride * 2;
                std::int64_t peakEntryBytes = 0;
                std::int64_t peakRetained = 0;
                dropCaches(root);
                const std::uint64_t start = MonotonicClock::nowNanoseconds();
                for (std::size_t s = 0; s < sets.size(); ++s) {
                    if (s + 1 < sets.size()) sources[(s + 1) % sources.size()]->prefetch(sets[s + 1]);
                    for (const Projection projection : allDeepSeekV41ExpertProjections) {
                        (void)sources[s % sources.size()]->expertStacks(sets[s], projection);
                    }
                    peakEntryBytes = std::max(peakEntryBytes, pool->liveTileBufferCount() * entry);
                    peakRetained = std::max(peakRetained, pool->retainedBytes());
                    if (pool->liveTileBufferCount() * entry > entryLimit || pool->retainedBytes() > retainedLimit) {
                        memoryHeld = false;
                    }
                }
                const double ours = static_cast<double>(accounting->snapshot().expertBytesRead) / secondsSince(start);
                const DeepSeekV41ExpertReadTimings::Summary summary = timings->summary({}, 1);
                pool->shutdown();
                dropCaches(root);
                const std::int64_t jobs = workers + 1;
                const double fio = routedFio("pool", fioBlock, jobs, summary.reads);
                nlohmann::json result = comparison(ours, fio, std::nullopt);
                result["verifiesTileDigests"] = verifies;
                result["entryBytes"] = entry;
                result["fioBlockBytes"] = fioBlock;
                result["workers"] = workers;
                result["fioJobs"] = jobs;
                result["slots"] = slots;
                result["tileReads"] = pool->tileReads();
                result["tileHits"] = pool->tileHits();
                result["demandReads"] = summary.demandReads;
                result["maxInFlightBytes"] = summary.maxInFlight * entry;
                // Where the reads' time went, summed over every read (seconds).
                result["readSeconds"] = {{"header", summary.headerSeconds},
                                         {"pread", summary.preadSeconds},
                                         {"digest", summary.digestSeconds},
                                         {"queue", summary.queueSeconds}};
                result["peakEntryBytes"] = peakEntryBytes;
                result["entryBytesLimit"] = entryLimit;
                result["peakRetainedHostBytes"] = peakRetained;
                result["retainedHostLimit"] = retainedLimit;
                pooled.push_back(result);
            }
        }
        report["tilePool"] = pooled;

        // The slab pool at w workers: experts read straight into one slab per projection, read ahead
        // one block, beside the same fio job as the tile pool's.
        nlohmann::json slabbed = nlohmann::json::array();
        for (const bool verifies : {true, false}) {
            const std::int64_t fioBlock = verifies ? stride : sample.packedBytes;
            for (const std::int64_t workers : workerCounts) {
                const auto accounting = std::make_shared<DeepSeekV4ReadAccounting>();
                const auto timings = std::make_shared<DeepSeekV41ExpertReadTimings>();
                DeepSeekV41ExpertSlabPool::Options options;
                options.slotsPerProjection = 2 * setSlots;
                options.expertsPerTile = membersPerTile;
                options.workers = workers;
                options.verifiesTileDigests = verifies;
                options.fill = DeepSeekV41ExpertSlabRead::fill(rootedAccess(root), timings);
                options.readAccounting = accounting;
                const auto pool = DeepSeekV41ExpertSlabPool::make(std::move(options));
                std::vector<std::shared_ptr<DeepSeekV41SlabExpertSource>> sources;
                for (const auto& block : blocks) {
                    sources.push_back(std::make_shared<DeepSeekV41SlabExpertSource>(
                        block->unitID(), pool, nullptr, [block](std::int64_t expert, Projection projection) {
                            return block->placement(expert, projection);
                        }));
                }
                // What the slabs may reserve: one slab per projection of slots x members experts.
                std::uint64_t reservedLimit = 0;
                for (const Projection projection : allDeepSeekV41ExpertProjections) {
                    const DeepSeekV41ExpertPlacement placed = first->placement(0, projection);
                    reservedLimit +=
                        DeepSeekV41ExpertSlabPool::reservation(pool->slotsPerProjection(), pool->membersPerSlot(),
                                                               placed.packedBytes, placed.scaleBytes, systemPageSize())
                            .value_or(0);
                }
                dropCaches(root);
                const std::uint64_t start = MonotonicClock::nowNanoseconds();
                for (std::size_t s = 0; s < sets.size(); ++s) {
                    if (s + 1 < sets.size()) sources[(s + 1) % sources.size()]->prefetch(sets[s + 1]);
                    for (const Projection projection : allDeepSeekV41ExpertProjections) {
                        (void)sources[s % sources.size()]->expertStacks(sets[s], projection);
                    }
                }
                const double ours = static_cast<double>(accounting->snapshot().expertBytesRead) / secondsSince(start);
                const DeepSeekV41ExpertReadTimings::Summary summary = timings->summary({}, 1);
                const std::uint64_t reserved = pool->reservedBytes();
                if (reserved > reservedLimit) memoryHeld = false;
                const std::int64_t tileReads = pool->tileReads();
                const std::int64_t tileHits = pool->tileHits();
                pool->shutdown();
                dropCaches(root);
                const std::int64_t jobs = workers + 1;
                const double fio = routedFio("slab", fioBlock, jobs, summary.reads);
                nlohmann::json result = comparison(ours, fio, std::nullopt);
                result["verifiesTileDigests"] = verifies;
                result["fioBlockBytes"] = fioBlock;
                result["workers"] = workers;
                result["fioJobs"] = jobs;
                result["slotsPerProjection"] = 2 * setSlots;
                result["tileReads"] = tileReads;
                result["tileHits"] = tileHits;
                result["demandReads"] = summary.demandReads;
                result["readSeconds"] = {{"pread", summary.preadSeconds}, {"queue", summary.queueSeconds}};
                result["slabReservedBytes"] = reserved;
                result["slabReservedLimit"] = reservedLimit;
                slabbed.push_back(result);
            }
        }
        report["slabPool"] = slabbed;
        report["memoryChecks"] = memoryHeld ? "passed" : "failed";
        report["cacheDrop"] = "posix_fadvise(POSIX_FADV_DONTNEED) on every artifact file before each run";
        std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        return memoryHeld ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "v41-expert-read-bench: " << error.what() << "\n";
        return 1;
    }
}
