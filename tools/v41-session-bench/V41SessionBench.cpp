// v41-session-bench [--dir DIR] [--mib N] [--runs N]
// Builds a V4.1 session state of N MiB (1024 by default) through the session's own types (window-only
// blocks of 64 MiB bfloat16 rings filled with seeded bytes), then, in each run (3 by default, the
// order alternating from run to run), times:
//   write:   the session writer storing the state into DIR (an atomic replacement: header, tensors
//            hashed as written, header rewritten, fsync, rename, folder fsync), beside fio writing
//            the same number of bytes to a fresh file of DIR (psync, bs 1 MiB, end_fsync=1);
//   restore: the session reader restoring that file (mapped, digest checked, tensors copied out),
//            beside OpenSSL's EVP SHA-256 over the same bytes in memory;
// how fast the process fills memory it has never touched (a restore copies every tensor into new
// storage; on some virtual machines that first touch is the slowest part), and the footprint growth of the write (VmHWM after the write, reset through clear_refs "5" just
// before it, minus the resident set before it). Prints JSON with every run, the medians and the
// ratios ours / anchor (target >= 0.8x each, growth <= 32 MiB). DIR's free space is checked first;
// the files written are removed at the end. DIR defaults to a fresh folder under /var/tmp.
#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "deepseek-v41/session/DeepSeekV41SessionReader.hpp"
#include "deepseek-v41/session/DeepSeekV41SessionWriter.hpp"
#include "deepseek-v41/session/DeepSeekV41UpstreamInference.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/tensor.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/Median.hpp"
#include "tools/support/PositiveInteger.hpp"

extern char** environ;

namespace {

using namespace corvane;
namespace fs = std::filesystem;

constexpr double targetRatio = 0.8;
constexpr std::int64_t growthLimitBytes = 32LL << 20;
constexpr std::int64_t windowRows = 8192;
constexpr std::int64_t headDimension = 4096;  // one block's ring: 8192 x 4096 bfloat16 = 64 MiB
constexpr std::int64_t blockBytes = windowRows * headDimension * 2;

void printUsage(std::ostream& out) {
    out << "usage: v41-session-bench [--dir DIR] [--mib N (a multiple of 64)] [--runs N]\n";
}

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "v41-session-bench: " << problem << "\n";
    printUsage(std::cerr);
    std::exit(2);
}

// A status line of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::int64_t statusBytes(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
    }
    throw std::runtime_error("/proc/self/status has no " + key);
}

// Resets VmHWM to the current resident set.
void resetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    if (!out.flush()) throw std::runtime_error("cannot write /proc/self/clear_refs");
}

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// fio with JSON output: the job's write bandwidth (bytes per second) and its wall time.
std::pair<double, double> fioWrite(const fs::path& file, std::int64_t bytes, const fs::path& scratch) {
    const fs::path output = scratch / "fio-output.json";
    std::vector<std::string> all{"fio",
                                 "--output-format=json",
                                 "--output=" + output.string(),
                                 "--name=session-write",
                                 "--filename=" + file.string(),
                                 "--rw=write",
                                 "--ioengine=psync",
                                 "--bs=1M",
                                 "--size=" + std::to_string(bytes),
                                 "--end_fsync=1"};
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    pid_t child = 0;
    if (::posix_spawnp(&child, "fio", nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("fio could not be started");
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    const double wall = MonotonicClock::secondsSince(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("fio failed");
    const nlohmann::json report =
        parseBoundedJSON<nlohmann::json>(readWholeFile(output.string(), FileReadCap{"fio report", 64 << 20}));
    fs::remove(output);
    return {report.at("jobs").at(0).at("write").at("bw_bytes").get<double>(), wall};
}

// OpenSSL's SHA-256 over the arrays' bytes, in order; seconds taken.
double openSSLSeconds(const std::vector<tensor::array>& arrays) {
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("EVP_DigestInit_ex failed");
    }
    for (const tensor::array& array : arrays) {
        if (EVP_DigestUpdate(context.get(), array.data<std::uint8_t>(), array.nbytes()) != 1) {
            throw std::runtime_error("EVP_DigestUpdate failed");
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) throw std::runtime_error("EVP_DigestFinal_ex failed");
    return MonotonicClock::secondsSince(start);
}

// One block's ring of seeded bytes (a splitmix64 stream), in storage of its own.
tensor::array seededRing(std::uint64_t seed) {
    auto* words = static_cast<std::uint64_t*>(std::malloc(static_cast<std::size_t>(blockBytes)));
    if (words == nullptr) throw std::bad_alloc();
    std::uint64_t state = seed;
    for (std::int64_t i = 0; i < blockBytes / 8; ++i) {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        // Keep every bfloat16 finite: clear the top exponent bit of each of the four halves.
        words[i] = (z ^ (z >> 31)) & 0xBFFFBFFFBFFFBFFFull;
    }
    return tensor::array(words, {static_cast<std::int32_t>(windowRows), static_cast<std::int32_t>(headDimension)},
                         tensor::bfloat16, [](void* data) { std::free(data); });
}

// How fast memory the process has never touched is filled (a copy of `bytes` of the state into
// fresh 64 MiB blocks): what a restore, which copies every tensor into new storage, cannot beat.
double freshFillBytesPerSecond(const tensor::array& source, std::int64_t bytes) {
    std::vector<void*> blocks;
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    for (std::int64_t done = 0; done < bytes; done += blockBytes) {
        void* block = std::malloc(static_cast<std::size_t>(blockBytes));
        if (block == nullptr) throw std::bad_alloc();
        blocks.push_back(block);
        std::memcpy(block, source.data<std::uint8_t>(), static_cast<std::size_t>(blockBytes));
    }
    const double seconds = MonotonicClock::secondsSince(start);
    for (void* block : blocks) std::free(block);
    return static_cast<double>(bytes) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        printUsage(std::cout);
        return 0;
    }
    std::optional<fs::path> dir;
    std::int64_t mebibytes = 1024;
    std::int64_t runs = 3;
    for (int i = 1; i < argc; i += 2) {
        const std::string key = argv[i];
        if (i + 1 >= argc) usage("missing value for " + key);
        const std::string value = argv[i + 1];
        if (key == "--dir") {
            dir = value;
        } else if (key == "--mib") {
            mebibytes = tools::parsePositive(value, key, usage);
        } else if (key == "--runs") {
            runs = tools::parsePositive(value, key, usage);
        } else {
            usage("unknown option " + key);
        }
    }
    if (mebibytes % 64 != 0) usage("--mib must be a multiple of 64");
    bool madeFolder = false;
    try {
        if (!dir) {
            char pattern[] = "/var/tmp/v41-session-bench-XXXXXX";
            if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed under /var/tmp");
            dir = pattern;
            madeFolder = true;
        }
        fs::create_directories(*dir);
        const fs::path folder = fs::absolute(*dir);
        const std::int64_t stateBytes = mebibytes << 20;
        const std::int64_t blocks = stateBytes / blockBytes;
        struct statvfs facts {};
        if (::statvfs(folder.c_str(), &facts) != 0) throw std::runtime_error("statvfs failed for " + folder.string());
        const std::uint64_t freeBytes = static_cast<std::uint64_t>(facts.f_bavail) * facts.f_frsize;
        // The session file, its temporary while a write is under way and fio's file, and 1 GiB spare.
        const std::uint64_t needed = 3 * static_cast<std::uint64_t>(stateBytes) + (1ULL << 30);
        if (freeBytes < needed) {
            throw std::runtime_error(folder.string() + " has " + std::to_string(freeBytes) +
                                     " bytes free; the bench needs " + std::to_string(needed));
        }

        DeepSeekV41Config config;
        config.numberOfLayers = blocks;
        config.vocabularySize = 1024;
        DeepSeekV41AttentionGeometry window;
        window.windowSize = windowRows;
        window.headDimension = headDimension;
        DeepSeekV41SessionModel model;
        model.config = &config;
        model.geometries.assign(static_cast<std::size_t>(blocks), window);
        model.positionCount = 4096;
        const DeepSeekV41SessionBinding binding{"session-bench", std::string(64, '0')};
        const std::string revision(DeepSeekV41UpstreamInference::revision);

        std::vector<DeepSeekV41AttentionCaches> caches;
        std::vector<tensor::array> rings;
        for (std::int64_t b = 0; b < blocks; ++b) {
            rings.push_back(seededRing(static_cast<std::uint64_t>(b) + 1));
            caches.push_back({rings.back(), std::nullopt, std::nullopt, std::nullopt});
        }
        std::vector<std::int64_t> ids(64);
        for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(i * 7 % 1024);
        DeepSeekV41GenerationState snapshot;
        snapshot.caches = caches;
        snapshot.consumedTokenIDs = ids;
        snapshot.nextPosition = static_cast<std::int64_t>(ids.size());
        snapshot.positionLimit = 2048;
        snapshot.firstBlockTokenCount = snapshot.nextPosition;
        snapshot.prefillPassTokenCount = snapshot.nextPosition;
        const fs::path sessionFile = folder / "state.v41session";
        const fs::path fioFile = folder / "fio-write.bin";

        std::vector<double> writeRates, fioRates, restoreRates, shaRates, writeRatios, restoreRatios, writeShaRatios;
        std::vector<double> growths, freshRates;
        std::uint64_t fileBytes = 0;
        nlohmann::json runList = nlohmann::json::array();
        for (std::int64_t r = 0; r < runs; ++r) {
            nlohmann::json run{{"loadAverage", loadAverage()}};
            double ours = 0, fio = 0, fioWall = 0, restore = 0, sha = 0;
            std::int64_t growth = 0;
            const auto ourWrite = [&] {
                fs::remove(sessionFile);
                ::sync();
                const std::int64_t before = statusBytes("VmRSS");
                resetPeak();
                const std::uint64_t start = MonotonicClock::nowNanoseconds();
                const DeepSeekV41SessionSnapshotSummary summary =
                    DeepSeekV41SessionState::write(snapshot, config, binding, revision, sessionFile.string());
                const double seconds = MonotonicClock::secondsSince(start);
                growth = statusBytes("VmHWM") - before;
                fileBytes = summary.fileBytes;
                ours = static_cast<double>(summary.fileBytes) / seconds;
            };
            const auto anchorWrite = [&] {
                fs::remove(fioFile);
                ::sync();
                const auto [bandwidth, wall] = fioWrite(fioFile, static_cast<std::int64_t>(fileBytes), folder);
                fio = bandwidth;
                fioWall = wall;
                fs::remove(fioFile);
            };
            const auto ourRestore = [&] {
                const std::uint64_t start = MonotonicClock::nowNanoseconds();
                DeepSeekV41GenerationState restored = DeepSeekV41SessionState::read(
                    sessionFile.string(), model, binding, revision, snapshot.positionLimit, std::nullopt);
                restore = static_cast<double>(fileBytes) / MonotonicClock::secondsSince(start);
                if (static_cast<std::int64_t>(restored.caches.size()) != blocks) {
                    throw std::runtime_error("the restore returned the wrong number of blocks");
                }
            };
            const auto anchorHash = [&] { sha = static_cast<double>(stateBytes) / openSSLSeconds(rings); };
            const double fresh =
                freshFillBytesPerSecond(rings.front(), std::min<std::int64_t>(stateBytes, 256LL << 20));
            // The first write makes the file the restores read; later runs alternate who goes first.
            if (r % 2 == 0) {
                ourWrite();
                anchorWrite();
                ourRestore();
                anchorHash();
            } else {
                anchorWrite();
                ourWrite();
                anchorHash();
                ourRestore();
            }
            run["write"] = {{"oursMBps", ours / 1e6},
                            {"fioMBps", fio / 1e6},
                            {"fioWallSeconds", fioWall},
                            {"ratio", ours / fio},
                            {"footprintGrowthBytes", growth}};
            run["restore"] = {{"oursMBps", restore / 1e6},
                              {"sha256MBps", sha / 1e6},
                              {"ratio", restore / sha},
                              {"freshMemoryFillMBps", fresh / 1e6}};
            freshRates.push_back(fresh);
            writeRates.push_back(ours);
            fioRates.push_back(fio);
            restoreRates.push_back(restore);
            shaRates.push_back(sha);
            writeRatios.push_back(ours / fio);
            writeShaRatios.push_back(ours / sha);
            restoreRatios.push_back(restore / sha);
            growths.push_back(static_cast<double>(growth));
            runList.push_back(run);
        }
        fs::remove(sessionFile);
        fs::remove(fioFile);
        if (madeFolder) fs::remove_all(folder);

        const double writeRatio = tools::median(writeRatios);
        const double restoreRatio = tools::median(restoreRatios);
        const double growth = *std::max_element(growths.begin(), growths.end());
        const nlohmann::json report{
            {"program", "v41-session-bench"},
            {"revision", std::string(BuildInfo::gitRevision())},
            {"cpu", tools::cpuName()},
            {"loadAverageAtEnd", loadAverage()},
            {"folder", folder.string()},
            {"stateBytes", stateBytes},
            {"fileBytes", fileBytes},
            {"blocks", blocks},
            {"runs", runList},
            {"write",
             {{"what",
               "session writer (atomic replacement, hashed as written, fsync) vs fio psync write, bs 1 MiB, "
               "end_fsync=1, same bytes"},
              {"medianOursMBps", tools::median(writeRates) / 1e6},
              {"medianFioMBps", tools::median(fioRates) / 1e6},
              {"medianRatio", writeRatio},
              {"medianRatioToSHA256", tools::median(writeShaRatios)},
              {"target", targetRatio},
              {"meetsTarget", writeRatio >= targetRatio}}},
            {"restore",
             {{"what",
               "session reader from the page cache (digest checked, tensors copied) vs OpenSSL EVP SHA-256 "
               "over the same bytes in memory"},
              {"medianOursMBps", tools::median(restoreRates) / 1e6},
              {"medianSHA256MBps", tools::median(shaRates) / 1e6},
              {"medianRatio", restoreRatio},
              {"medianFreshMemoryFillMBps", tools::median(freshRates) / 1e6},
              {"target", targetRatio},
              {"meetsTarget", restoreRatio >= targetRatio}}},
            {"footprint",
             {{"what", "most VmHWM growth over VmRSS during a write (clear_refs 5 before it)"},
              {"maxGrowthBytes", growth},
              {"limitBytes", growthLimitBytes},
              {"meetsLimit", growth <= static_cast<double>(growthLimitBytes)}}}};
        std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } catch (const std::exception& error) {
        std::cerr << "v41-session-bench: " << error.what() << "\n";
        if (madeFolder && dir) {
            std::error_code ignored;
            fs::remove_all(*dir, ignored);
        }
        return 1;
    }
    return 0;
}
