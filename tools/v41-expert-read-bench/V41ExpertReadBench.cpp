// v41-expert-read-bench --dir DIR [--routed-sets N] [--depths 1,2,4,8] [--anchor-seconds S]
// Reads the routed experts of a seeded bench-preset V4.1 artifact (written into DIR when it holds
// none, after checking the free space) through the read pipeline and prints JSON: for each queue
// depth, the routed sets' reads (a token's experts per block, every set's reads handed over at once
// and taken as they land) beside the storage benchmark's uncached random reads of the widest expert
// container at the pipeline's mean read size and the same depth, measured in the same run, and
// their ratio; with the pipeline's device-busy share, its rate while reading and the arena's pages.
// The page cache is dropped before every run (POSIX_FADV_DONTNEED on every file of the artifact).
#include <fcntl.h>
#include <sys/statvfs.h>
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
#include "deepseek-v41/experts/DeepSeekV41StreamedExpertSource.hpp"
#include "deepseek-v41/experts/DeepSeekV41TileLocator.hpp"
#include "deepseek-v41/generator/V41TinyArtifact.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/UncachedReadAnchor.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;
using Projection = DeepSeekV41ExpertProjection;

// Goes into each depth's entry and decides its meetsTarget flag. A miss shows only in the JSON,
// and the exit status stays 0.
constexpr double targetRatio = 0.9;
// Feeds the artifact plan and the anchor's reads, and, as seed + 1, the shuffle that picks the
// routed sets, so the same options ask for the same experts on every run.
constexpr std::uint64_t seed = 1;
constexpr std::int64_t membersPerTile = 2;

constexpr const char* usageText =
    "usage: v41-expert-read-bench --dir DIR [--routed-sets N] [--depths 1,2,4,8] [--anchor-seconds S]\n";

// Exits with status 2, which sets a bad command line apart from the status 1 of a failed run.
// Because it never returns, callers can go on to use the value they just checked.
[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "v41-expert-read-bench: " << problem << "\n" << usageText;
    std::exit(2);
}

// The whole text must be one number: from_chars has to stop exactly at the end, so "4x" fails, as
// do an empty string, a leading space or plus sign, "0", and a value too large for 64 bits. Each
// of these ends the program through usage().
std::int64_t positive(const std::string& text, const std::string& name) {
    std::int64_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || value < 1) {
        usage(name + " takes a positive integer");
    }
    return value;
}

// Walks the subdirectories too and returns paths that still carry the dir prefix, so dropCaches
// can open them as they stand.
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
    // The sync has to come first, since DONTNEED does not discard pages still waiting to be
    // written, as those of a freshly generated artifact may be.
    for (const std::string& file : unitFiles(dir)) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        // Dropping is best effort: a file that cannot be opened is passed over and the rest are
        // still handled.
        if (fd < 0) continue;
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// Takes both rates in bytes per second and reports decimal megabytes. With ours at 1.9e9 and an
// anchor of 2.0e9 it gives 1900, 2000 and a ratio of 0.95, which meets a target of 0.9. An anchor
// of zero gives ratio 0 and a missed target instead of a division by zero.
nlohmann::json comparison(double ours, double anchor, double target) {
    return {{"oursMBps", ours / 1e6},
            {"anchorMBps", anchor / 1e6},
            {"ratio", anchor > 0 ? ours / anchor : 0.0},
            {"target", target},
            {"meetsTarget", anchor > 0 && ours / anchor >= target}};
}

// The opener keeps its own copy of the root path, so it may outlive the argument. It hands back an
// open descriptor and does not close it here.
ModelFileAccess rootedAccess(const fs::path& root) {
    ModelFileAccess access;
    access.identityAssurance = ModelFileAccess::IdentityAssurance::rootedDescriptorIdentity;
    access.opener = [base = root.string()](const std::string& reference) {
        const std::string path = base + "/" + reference;
        // References are resolved against the artifact root. O_NOFOLLOW makes the open fail if the
        // last path component is a symbolic link; links in earlier directories are still followed.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) throw StorageCoreError::posix("open", reference, errno);
        return fd;
    };
    return access;
}

// The manifest lies in the unit's own directory, but the files it refers to are opened relative to
// the artifact root. Its size is capped at 64 MiB.
std::shared_ptr<DeepSeekV41BlockArtifact> openBlock(const fs::path& root, const std::string& unit) {
    return DeepSeekV41BlockArtifact::openManifestData(
        readWholeFile((root / unit / "manifest.json").string(), FileReadCap{"manifest", 64 << 20}), unit,
        rootedAccess(root));
}

// Writes the bench artifact unless DIR already holds one of this seed.
void ensureArtifact(const fs::path& dir, const v41generator::V41TinyPlan& plan) {
    // generator.json marks a directory as already filled, and the space check is then skipped
    // along with the writing.
    if (fs::exists(dir / "generator.json")) return;
    std::uint64_t expertBytes = 0;
    for (const auto& unit : plan.units) {
        for (const auto& projection : unit.experts) {
            // Half a byte per matrix element plus one byte for every 32 elements. A 1024 by 1024
            // projection comes to 524288 + 32768 = 557056 bytes per expert.
            const auto perExpert = static_cast<std::uint64_t>(projection.rowsPerMember * projection.cols / 2 +
                                                              projection.rowsPerMember * projection.cols / 32);
            expertBytes += perExpert * unit.expertOrder.size();
        }
    }
    // statvfs needs an existing path, so the directory is created before the space is checked and
    // remains even if the check then fails.
    fs::create_directories(dir);
    struct statvfs facts {};
    if (::statvfs(dir.c_str(), &facts) != 0) throw std::runtime_error("statvfs failed for " + dir.string());
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize; the cast keeps
    // the product in 64 bits.
    const std::uint64_t free = static_cast<std::uint64_t>(facts.f_bavail) * facts.f_frsize;
    // The estimate covers expert bytes only, so 1 GiB is added for everything else.
    const std::uint64_t needed = expertBytes + (1ULL << 30);
    if (free < needed) {
        throw std::runtime_error(dir.string() + " has " + std::to_string(free) +
                                 " bytes free; the bench artifact needs " + std::to_string(needed));
    }
    (void)v41generator::writeV41TinyArtifact(plan, dir);
}

double secondsSince(std::uint64_t start) { return MonotonicClock::secondsSince(start); }

}  // namespace

// Parses the options, makes sure the artifact exists, draws the routed sets once, then measures
// every depth against the same sets. Returns 0 on success or help and 1 when an exception ends the
// run.
int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << usageText;
        return 0;
    }
    std::optional<fs::path> dir;
    std::int64_t routedSets = 48;
    std::vector<std::int64_t> depths{1, 2, 4, 8};
    double anchorSeconds = 3.0;
    // Options come in key and value pairs, hence the step of two. A repeated option replaces its
    // earlier value.
    for (int i = 1; i < argc; i += 2) {
        const std::string key = argv[i];
        if (i + 1 >= argc) usage("missing value for " + key);
        const std::string value = argv[i + 1];
        if (key == "--dir") {
            dir = value;
        } else if (key == "--routed-sets") {
            routedSets = positive(value, key);
        } else if (key == "--depths") {
            depths.clear();
            std::size_t start = 0;
            // For "1,2" the first pass takes "1" and moves start to 2, and the second finds no
            // comma, takes "2" and stops. The <= lets an empty value or a trailing comma yield an
            // empty piece, which positive() rejects.
            while (start <= value.size()) {
                const std::size_t comma = value.find(',', start);
                depths.push_back(positive(value.substr(start, comma - start), key));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (key == "--anchor-seconds") {
            anchorSeconds = static_cast<double>(positive(value, key));
        } else {
            usage("unknown option " + key);
        }
    }
    if (!dir) usage("--dir is required");
    try {
        // Planned on every run, even when the artifact is already there, because the unit names
        // and the experts per token are read from the plan.
        const v41generator::V41TinyPlan plan =
            v41generator::planV41TinyArtifact({v41generator::V41TinyPreset::bench, seed, membersPerTile});
        const fs::path root = fs::absolute(*dir) / "artifact";
        ensureArtifact(root, plan);
        std::vector<std::string> blockIDs;
        for (const auto& unit : plan.units) {
            // rfind with position 0 tests for a prefix, so only units whose id begins with
            // "layers" are opened and read.
            if (unit.id.rfind("layers", 0) == 0) blockIDs.push_back(unit.id);
        }
        std::vector<std::shared_ptr<DeepSeekV41BlockArtifact>> blocks;
        for (const std::string& id : blockIDs) blocks.push_back(openBlock(root, id));
        const auto& first = blocks.front();
        const std::int64_t experts = first->expertCount();
        const std::int64_t perToken = plan.inference.at("n_activated_experts").get<std::int64_t>();
        std::uint64_t widest = 0;
        fs::path container;
        // The anchor reads a single file, the largest expert container of the first block. On a
        // tie the first one met stays.
        for (const auto& [projection, record] : first->experts()) {
            if (record.bytes > widest) {
                widest = record.bytes;
                container = root / record.reference;
            }
        }
        nlohmann::json report{{"program", "v41-expert-read-bench"},
                              {"revision", std::string(BuildInfo::gitRevision())},
                              {"cpu", tools::cpuName()},
                              {"artifact", root.string()},
                              {"tileStrideBytes", first->expertTileStride(Projection::gate)},
                              {"experts", experts},
                              {"expertsPerToken", perToken},
                              {"blocks", blockIDs.size()},
                              {"routedSets", routedSets}};

        // Routed sets: perToken random experts per block and token.
        std::mt19937_64 random(seed + 1);
        // Entry s belongs to block s % blocks.size(), so one token's sets lie side by side: with
        // four blocks, entry 5 is the second token's set for block 1. The later loops rely on this
        // order.
        std::vector<std::vector<std::int64_t>> sets;
        for (std::int64_t s = 0; s < routedSets * static_cast<std::int64_t>(blocks.size()); ++s) {
            std::vector<std::int64_t> all(static_cast<std::size_t>(experts));
            for (std::int64_t e = 0; e < experts; ++e) all[static_cast<std::size_t>(e)] = e;
            // Taking the front of a shuffled list gives distinct experts, which needs perToken to
            // be no larger than experts.
            std::shuffle(all.begin(), all.end(), random);
            sets.emplace_back(all.begin(), all.begin() + perToken);
        }
        // An arena for two sets' reads at once, as the run's arena holds two runs.
        std::uint64_t setBytes = 0;
        for (std::size_t s = 0; s < sets.size(); ++s) {
            const DeepSeekV41TileLocator locator(blocks[s % blocks.size()], 0, {});
            std::uint64_t bytes = 0;
            // With a granule of 4096, a read of 10000 bytes gives (10000 + 8191) / 4096 = 4
            // granules, or 16384 bytes: three to hold it and one spare.
            constexpr std::uint64_t granule = ReadPipelineConfiguration{}.granuleBytes;
            // Whole granules, and one more for the widening to the direct-I/O alignment.
            for (const auto& read : locator.plan(sets[s]).reads)
                bytes += (read.range.length + 2 * granule - 1) / granule * granule;
            setBytes = std::max(setBytes, bytes);
        }
        nlohmann::json byDepth = nlohmann::json::array();
        // Each depth gets a new pipeline with its own arena and counters; queueDepth is the only
        // setting that changes between passes.
        for (const std::int64_t depth : depths) {
            ReadPipelineConfiguration configuration;
            configuration.arenaBytes = static_cast<std::int64_t>(2 * setBytes);
            configuration.readAheadBytes = 0;
            configuration.queueDepth = depth;
            configuration.noCache = true;
            auto pipeline = std::make_shared<ReadPipeline>(configuration);
            auto reads = std::make_shared<DeepSeekV41UnitReads>(pipeline, rootedAccess(root));
            std::vector<std::shared_ptr<DeepSeekV41StreamedExpertSource>> sources;
            for (const auto& block : blocks) {
                // The blocks outlive this loop, so each pass must point them at its own reads;
                // otherwise they would keep those of a pipeline already shut down.
                block->setReads(reads);
                sources.push_back(std::make_shared<DeepSeekV41StreamedExpertSource>(
                    block, DeepSeekV41StreamedExpertSource::Options{}));
            }
            dropCaches(root);
            const ReadPipelineCounters before = pipeline->counters();
            const std::uint64_t start = MonotonicClock::nowNanoseconds();
            // The sets go one after another, and the callback ignores the tiles, so no computation
            // on them enters the timing.
            for (std::size_t s = 0; s < sets.size(); ++s) {
                DeepSeekV41StreamedExpertSource& source = *sources[s % sources.size()];
                source.prefetchTiles(source.layer(), {}, sets[s]);
                for (const ExpertProjection projection :
                     {ExpertProjection::w1, ExpertProjection::w3, ExpertProjection::w2}) {
                    source.forEachLandedGroup(source.layer(), projection, sets[s], [](std::span<const LandedTile>) {});
                }
            }
            // The clock is read first, so gathering the counters is not timed. Counters and arena
            // pages are both taken before the shutdown.
            const double seconds = secondsSince(start);
            const ReadPipelineCounters stretch = pipeline->counters().since(before);
            const ReadBufferPages pages = pipeline->arenaPages();
            pipeline->shutdown();
            const std::uint64_t bytes = stretch.deviceBytes;
            // Integer division drops the remainder, and a pass without device reads gives 0.
            const std::int64_t meanRead =
                stretch.deviceReads > 0 ? static_cast<std::int64_t>(bytes / stretch.deviceReads) : 0;
            // The anchor follows the pass because it needs its mean read size, and the cache is
            // dropped again so that it starts as cold as the pass did.
            dropCaches(root);
            const nlohmann::json anchor =
                tools::uncachedReadAnchor(container, meanRead, depth, AccessPattern::random, anchorSeconds, seed);
            // Back to bytes per second, the unit comparison() expects.
            const double anchorRate = anchor.at("mb_per_s").get<double>() * 1e6;
            // Divides by the whole elapsed time, while rateWhileReadingMBps divides by the busy
            // time alone. For 6e9 bytes in 4 s with 3 s busy, that is 1500 against 2000 MB/s, and
            // a busy share of 0.75.
            const double ours = static_cast<double>(bytes) / seconds;
            nlohmann::json entry = comparison(ours, anchorRate, targetRatio);
            entry["queueDepth"] = depth;
            entry["requests"] = stretch.deviceReads;
            entry["meanReadBytes"] = meanRead;
            entry["bytes"] = bytes;
            entry["deviceBusyShare"] = stretch.busySeconds / seconds;
            entry["rateWhileReadingMBps"] =
                stretch.busySeconds > 0 ? static_cast<double>(bytes) / stretch.busySeconds / 1e6 : 0.0;
            entry["engine"] = stretch.engine;
            entry["arenaPages"] = {{"backing", pages.backing}, {"hugePageShare", pages.hugePageShare}};
            entry["routes"] = {{"directBytes", stretch.directBytes}, {"cacheDroppedBytes", stretch.cacheDroppedBytes}};
            entry["anchor"] = anchor;
            byDepth.push_back(entry);
        }
        report["routedReads"] = byDepth;
        report["cacheDrop"] = "posix_fadvise(POSIX_FADV_DONTNEED) on every artifact file before each run";
        // Printed once, after all depths, so a failure midway leaves no partial JSON on standard
        // output. The replace handler substitutes invalid UTF-8, which a directory name may
        // contain, where the default would throw.
        std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "v41-expert-read-bench: " << error.what() << "\n";
        return 1;
    }
}
