// k3-expert-stream: the expert stream engine over a K3-shaped artifact on this machine's disk,
// uncached, no expert cache, one read per expert and projection, beside the storage benchmark's
// uncached rate at the same read size and queue depth, measured in the same run. The artifact is
// generated for the run (two routed layers of 64 experts at flagship tile shape, 3 + 7 + 3 tiles
// per expert, about 4.5 GB) under --folder (default /var/tmp) and deleted afterwards; a folder
// without room for it is refused before anything is written.
//
//   k3-expert-stream [--folder DIR] [--experts N] [--layers N] [--tokens N] [--runs N]
//                    [--queue-depth N] [--read-ahead N]
//
// Prints one JSON document: both rates per run, their medians and the ratio, the engine's
// configuration label, the route its uncached reads took, reader opens per token, and the CPU.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "experts/routing/RoutingTraceGenerator.hpp"
#include "kimi-k3/artifacts/FlagshipLayerLoad.hpp"
#include "kimi-k3/experts/stream/ExpertStreamEngine.hpp"
#include "model-config/digest/TileDigestPolicy.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage/benchmark/StorageBenchmark.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/ByteSize.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/Median.hpp"
#include "tools/support/PositiveInteger.hpp"

namespace corvane {
namespace {

// Exits with status 2 for anything the tool declines or cannot write, while exceptions reach main
// and give 1. Being noreturn, it lets callers go on without a fallback value.
[[noreturn]] void refuse(const std::string& message) {
    std::cerr << "k3-expert-stream: " << message << "\n";
    std::exit(2);
}

// The expert count shapes the files as well as the routing trace, and queueDepth goes to both the
// engine and the storage benchmark.
struct Options {
    std::string folder = "/var/tmp";
    std::int64_t experts = 64;
    std::int64_t layers = 2;
    std::int64_t tokens = 6;
    std::int64_t runs = 3;
    std::int64_t queueDepth = 4;
    std::int64_t readAhead = 2;
};

// Flagship tile shape: 1024-row tiles; w1 and w3 take the 7168-wide latent to 3072 (3 tiles an
// expert), w2 takes 3072 back to 7168 (7 tiles).
constexpr std::int64_t tileRows = 1024;
// Together with the tile rows this fixes the band counts passed to writeContainer: 3072 / 1024 = 3
// and 7168 / 1024 = 7. Those counts are written as literals in writeArtifact and artifactBytes, so
// a change here has to be carried into both.
constexpr std::int64_t latent = 7168;
constexpr std::int64_t intermediate = 3072;
// Width of the model side in the dense tensors. The engine's shape takes the same constant, so the
// files and the computation agree on it.
constexpr std::int64_t hidden = 1024;
constexpr std::int64_t shared = 256;
// Used for the trace, for the engine's shape and for the lower limit on --experts, which keeps the
// three consistent.
constexpr std::int64_t expertsPerToken = 8;

// Owns one descriptor for writing from start to end. Copying is deleted because two owners would
// close the same descriptor. Every failure ends the program through refuse, so callers have no
// error to check.
class File {
public:
    explicit File(const std::string& path) : path_(path) {
        // Truncates an existing file of that name, so what is written afterwards is the file's
        // whole content.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) refuse("cannot create " + path + ": " + std::strerror(errno));
    }
    ~File() {
        // The fsync pushes the data to the device before the file counts as written, and also
        // brings out write errors that the kernel reported late. Files must therefore leave scope
        // before they are measured, which they do when the two writer functions return.
        if (::fsync(fd_) != 0 || ::close(fd_) != 0) refuse("cannot finish " + path_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    // write may accept fewer bytes than offered, so the loop advances by the count it returned
    // until nothing is left. An interrupted call is repeated. A return of 0 is treated as failure,
    // since it would otherwise loop without progress.
    void write(const std::uint8_t* bytes, std::size_t length) {
        while (length > 0) {
            const ssize_t n = ::write(fd_, bytes, length);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) refuse("cannot write " + path_ + ": " + std::strerror(errno));
            bytes += n;
            length -= static_cast<std::size_t>(n);
        }
    }

private:
    std::string path_;
    int fd_ = -1;
};

// A xorshift generator. Its state must not be 0, because shifts and exclusive-ors of 0 give 0
// again and every later value would be 0. The same seed reproduces the same artifact content.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// Writes one projection's tiles for all experts and returns the manifest entry describing them.
// File and entry come from the same layout, so they cannot disagree on stride or tile count. For
// w1 with 64 experts and 3 bands that is 192 tiles and 3072 output features per expert.
nlohmann::json writeContainer(const std::string& folder, const std::string& file, const std::string& projection,
                              std::int64_t experts, std::int64_t cols, std::int64_t bands, Random& random) {
    const std::int64_t tiles = experts * bands;
    const auto layout =
        QuantizedTileContainer::validateGeometry(TileGeometry(tileRows, cols, 32, 4, TileQuantMode::mxfp4), tiles, 1,
                                                 TileContentKind::checkpointDerived, std::nullopt);
    File out(folder + "/" + file);
    const std::vector<std::uint8_t> header = QuantizedTileContainer::headerBytes(layout);
    out.write(header.data(), header.size());
    // One buffer serves all tiles. It starts zeroed, and the loops below rewrite just the packed
    // and scale bytes, so any padding up to the stride remains zero in every tile.
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(layout.tileStride), 0);
    const auto packed = static_cast<std::size_t>(layout.geometry.packedBytesPerTile());
    const auto scales = static_cast<std::size_t>(layout.geometry.scaleBytesPerTile());
    for (std::int64_t t = 0; t < tiles; ++t) {
        // Fills whole 8-byte words and stops before a word would run past the packed part. If that
        // size were not a multiple of 8, the last few bytes would not be filled by this loop.
        for (std::size_t i = 0; i + 8 <= packed; i += 8) {
            const std::uint64_t word = random.next();
            std::memcpy(tile.data() + i, &word, 8);
        }
        // The remainder by 7 is 0 to 6, so scale bytes lie between 124 and 130 instead of covering
        // the full byte range.
        for (std::size_t i = 0; i < scales; ++i) {
            tile[static_cast<std::size_t>(layout.scaleOffsetInTile) + i] =
                static_cast<std::uint8_t>(124 + random.next() % 7);
        }
        out.write(tile.data(), tile.size());
    }
    return {{"projection", projection},
            {"file", file},
            {"tiles_per_expert", bands},
            {"tile_count", tiles},
            {"tile_stride", layout.tileStride},
            {"out_features_per_expert", tileRows * bands},
            {"in_features", cols},
            {"experts_per_tile", 1}};
}

// Writes the layer's dense tensors back to back into one file and returns the manifest section
// that locates them. The order of the list is the order in the file, and the running offset is
// what ties a unit to its bytes.
nlohmann::json writeDeterministic(const std::string& folder, const std::string& file, std::int64_t layer,
                                  std::int64_t experts, Random& random) {
    struct Tensor {
        std::string suffix, role, dtype;
        std::int64_t rows, cols;
    };
    const std::vector<Tensor> tensors{
        {"self_attn.o_proj.weight", "attention", "BF16", hidden, hidden},
        {"input_layernorm.weight", "norm", "F32", 1, hidden},
        {"mlp.gate.weight", "router", "F32", experts, hidden},
        {"mlp.gate.e_score_correction_bias", "router", "F32", 1, experts},
        {"mlp.routed_expert_down_proj.weight", "latent", "BF16", latent, hidden},
        {"mlp.shared_experts.gate_proj.weight", "shared_expert", "BF16", shared, hidden},
        {"mlp.shared_experts.up_proj.weight", "shared_expert", "BF16", shared, hidden},
        {"mlp.shared_experts.down_proj.weight", "shared_expert", "BF16", hidden, shared},
        {"mlp.routed_expert_norm.weight", "latent_norm", "F32", 1, latent},
        {"mlp.routed_expert_up_proj.weight", "latent", "BF16", hidden, latent},
    };
    File out(folder + "/" + file);
    nlohmann::json units = nlohmann::json::array();
    std::map<std::string, std::int64_t> byRole;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        const Tensor& t = tensors[i];
        const std::int64_t width = t.dtype == "F32" ? 4 : 2;
        const std::int64_t payload = t.rows * t.cols * width;
        // Rounds up to a multiple of 16384, so every unit also starts on such a boundary. The 1 x
        // 1024 F32 norm has 4096 payload bytes and takes 16384, while the 1024 x 1024 BF16 tensor
        // has 2,097,152, already 128 * 16384, and gains nothing.
        const std::int64_t length = (payload + 16383) / 16384 * 16384;
        // Zero-filled at the padded length, so the tail after the payload is written as zeros.
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length), 0);
        // Shifting by 40 keeps 24 random bits. Scaled by 2^-28 they cover 0 up to just under 1/16,
        // and subtracting 2^-5 centres that on zero. The middle value 2^23 gives exactly 0.
        for (std::int64_t v = 0; v < t.rows * t.cols; ++v) {
            // Small values: x in [-1/32, 1/32), stored in the unit's type.
            const float value = static_cast<float>(static_cast<double>(random.next() >> 40) * 0x1p-28 - 0x1p-5);
            std::uint32_t bits;
            std::memcpy(&bits, &value, 4);
            if (width == 4) {
                std::memcpy(bytes.data() + v * 4, &bits, 4);
            } else {
                // BF16 is the upper half of an F32: sign, exponent and the top seven fraction
                // bits. Dropping the lower half rounds toward zero. For example, -1/32 is
                // 0xBD000000 and is stored as 0xBD00.
                const auto half = static_cast<std::uint16_t>(bits >> 16);
                std::memcpy(bytes.data() + v * 2, &half, 2);
            }
        }
        // Writes the padded length rather than the payload, which keeps the file position equal to
        // offset for the next unit.
        out.write(bytes.data(), bytes.size());
        units.push_back({{"index", i},
                         {"tensor", "model.layers." + std::to_string(layer) + "." + t.suffix},
                         {"role", t.role},
                         {"dtype", t.dtype},
                         {"row_start", 0},
                         {"rows", t.rows},
                         {"cols", t.cols},
                         {"offset", offset},
                         {"length", length},
                         {"payload_length", payload}});
        // Counts padded lengths, so the roles add up to the file's size. With 64 experts the
        // router role holds 262,144 for the gate and 16,384 for the 256-byte bias, 278,528 in all.
        byRole[t.role] += length;
        offset += static_cast<std::uint64_t>(length);
    }
    return {{"file", file}, {"bytes", offset}, {"units", units}, {"bytes_by_role", byRole}};
}

// Bytes the artifact will take.
std::uint64_t artifactBytes(const Options& o) {
    const auto w13 =
        QuantizedTileContainer::validateGeometry(TileGeometry(tileRows, latent, 32, 4, TileQuantMode::mxfp4),
                                                 o.experts * 3, 1, TileContentKind::checkpointDerived, std::nullopt);
    // Tile counts and shapes have to mirror the writeContainer calls in writeArtifact. The w13
    // layout above is counted twice because w1 and w3 have the same shape.
    const auto w2 =
        QuantizedTileContainer::validateGeometry(TileGeometry(tileRows, intermediate, 32, 4, TileQuantMode::mxfp4),
                                                 o.experts * 7, 1, TileContentKind::checkpointDerived, std::nullopt);
    // A flat 64 MiB allowance per layer instead of the exact dense size. With 64 experts the
    // padded tensors come to 33,357,824 bytes, about 32 MiB. The gate grows with --experts by 4096
    // bytes for each one.
    const std::uint64_t deterministic = 64ULL << 20;
    return static_cast<std::uint64_t>(o.layers) * (2 * w13.fileBytes() + w2.fileBytes() + deterministic);
}

void writeArtifact(const std::string& folder, const Options& o) {
    // A fixed nonzero seed, and one generator handed by reference through all files, so the
    // containers continue one sequence instead of repeating the same bytes.
    Random random{0x9E3779B97F4A7C15ULL};
    for (std::int64_t layer = 0; layer < o.layers; ++layer) {
        char name[32];
        std::snprintf(name, sizeof name, "layer%02lld", static_cast<long long>(layer));
        const std::string prefix = name;
        std::vector<std::int64_t> slots(static_cast<std::size_t>(o.experts));
        // Identity mapping: slot i holds expert i, so the containers are in expert order.
        for (std::int64_t i = 0; i < o.experts; ++i) slots[static_cast<std::size_t>(i)] = i;
        // Building the manifest is what writes the data files, since each call both writes and
        // returns its entry. Braced lists are evaluated left to right, which fixes the order in
        // which the files draw from the generator. The manifest itself goes to disk after the
        // files it names.
        const nlohmann::json manifest{
            {"layer", layer},
            {"experts", o.experts},
            {"slot_to_expert", slots},
            {"containers",
             {writeContainer(folder, prefix + "-w1.tile", "w1", o.experts, latent, 3, random),
              writeContainer(folder, prefix + "-w2.tile", "w2", o.experts, intermediate, 7, random),
              writeContainer(folder, prefix + "-w3.tile", "w3", o.experts, latent, 3, random)}},
            {"deterministic", writeDeterministic(folder, prefix + "-dense.bin", layer, o.experts, random)}};
        std::ofstream(folder + "/" + prefix + "-manifest.json")
            << manifest.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

Options parse(int argc, char** argv) {
    Options o;
    const auto positive = [](const char* text, const char* what) {
        return tools::parsePositive(text, what, [](const std::string& message) { refuse(message); });
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances the argument index, so a branch must call it exactly once. A second call would
        // swallow the next option.
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) refuse(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--folder")
            o.folder = value();
        else if (arg == "--experts")
            o.experts = positive(value(), "--experts");
        else if (arg == "--layers")
            o.layers = positive(value(), "--layers");
        else if (arg == "--tokens")
            o.tokens = positive(value(), "--tokens");
        else if (arg == "--runs")
            o.runs = positive(value(), "--runs");
        else if (arg == "--queue-depth")
            o.queueDepth = positive(value(), "--queue-depth");
        else if (arg == "--read-ahead")
            o.readAhead = positive(value(), "--read-ahead");
        else
            refuse("unknown argument " + arg);
    }
    // Strictly above: 8 experts are refused and 9 accepted, so a token's selection is always
    // smaller than the layer's set.
    if (o.experts <= expertsPerToken) refuse("--experts must be above " + std::to_string(expertsPerToken));
    return o;
}

// Checks the space, writes the artifact, then measures the reference rate and the engine in turn
// for each run, and prints the report last. Progress and warnings go to stderr, so stdout holds
// nothing but the JSON.
int run(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const std::uint64_t needed = artifactBytes(o);
    struct statvfs volume {};
    if (::statvfs(o.folder.c_str(), &volume) != 0) refuse("cannot inspect " + o.folder + ": " + std::strerror(errno));
    // f_bavail counts blocks open to unprivileged processes, in units of f_frsize. Widening before
    // the multiplication keeps the product in 64 bits.
    const std::uint64_t available = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
    const std::uint64_t margin = 512ULL << 20;
    if (available < needed + margin) {
        refuse(o.folder + " has " + ByteSize::format(available) + " free; the benchmark artifact needs " +
               ByteSize::format(needed) + " and " + ByteSize::format(margin) + " to spare. Refused before writing.");
    }

    // Declared ahead of the layers and engines that use its files, so it is destroyed after them.
    TemporaryFolder folder("corvane-k3-expert-stream-", o.folder);
    std::cerr << "writing a " << ByteSize::format(needed) << " artifact under " << folder.path() << "\n";
    writeArtifact(folder.path(), o);
    // Reads back the manifests just written, so the engine and the storage benchmark take paths
    // and sizes from the artifact and not from this tool's constants.
    const std::vector<FlagshipLayerStreams> layers = PublishedArtifactLayout::loadLayerManifests(
        folder.path(), std::nullopt, nullptr, TileDigestPolicy::verifyEveryLoad());

    ExpertStreamEngine::Configuration c;
    c.granularity = FetchGranularity::perExpert;
    c.cacheArm = CacheArm::none;
    c.queueDepth = o.queueDepth;
    c.readAhead = o.readAhead;
    c.noCache = true;
    // One slot more than the read-ahead: the default of 2 gives 3. The two settings must be
    // changed together.
    c.deterministicSlotCount = o.readAhead + 1;
    c.streamDeterministic = true;
    c.computeDeterministic = true;
    c.mlxCacheLimitBytes = 256LL << 20;
    c.windowTokens = 0;
    c.gatherProgram = GatherProgram::perExpertPerBand;
    c.maxLiveReaders = 6;
    // Hidden and latent widths must be those the dense tensors were written with, hence the shared
    // constants.
    ExpertStreamEngine::ModelShape shape;
    shape.hiddenSize = hidden;
    shape.latentSize = latent;
    shape.expertsPerToken = expertsPerToken;
    shape.situBeta = 10;
    shape.rmsNormEps = 1e-6F;
    shape.renormalize = true;
    shape.routedScalingFactor = 2.5F;

    RoutingTraceGeneratorOptions traceOptions;
    traceOptions.name = "k3-expert-stream";
    traceOptions.numExperts = o.experts;
    traceOptions.expertsPerToken = expertsPerToken;
    traceOptions.tokens = o.tokens;
    // Clears whatever the options start with, then lists 0 to layers - 1, the same numbers the
    // manifests carry.
    traceOptions.layers.clear();
    for (std::int64_t layer = 0; layer < o.layers; ++layer) traceOptions.layers.push_back(layer);
    traceOptions.distribution = "uniform";

    // The engine's largest per-expert read becomes the reference's read size. The first layer can
    // stand for the rest because writeArtifact gives all layers the same geometry.
    const std::int64_t readBytes =
        static_cast<std::int64_t>(layers.front().maximumReadBytes(FetchGranularity::perExpert));
    // Initialised by position, so the values depend on the member order of BenchmarkConfiguration.
    // It reads the first layer's w1 container at the engine's read size and queue depth, which is
    // what makes the final ratio meaningful.
    BenchmarkConfiguration storage{layers.front().container(ExpertProjection::w1).path,
                                   readBytes,
                                   o.queueDepth,
                                   4.0,
                                   1.0,
                                   AccessPattern::random,
                                   IOMode::pread,
                                   DispatchIOChannelMode::one,
                                   true,
                                   1,
                                   false,
                                   1};

    std::vector<double> engineRates, storageRates;
    nlohmann::json runs = nlohmann::json::array();
    // Overwritten on every pass, as is the opens count, so the report shows the last run's values
    // for these and medians for the rates.
    std::string label, route, storageRoute;
    double opensPerToken = 0;
    for (std::int64_t r = 0; r < o.runs; ++r) {
        // Seeds run from 1 to the number of runs and serve both the reference and the trace. Runs
        // differ from one another, yet a second invocation with the same options repeats the same
        // seeds.
        storage.seed = static_cast<std::uint64_t>(r + 1);
        const BenchmarkResult reference = StorageBenchmark::run(
            storage, [](const std::string& warning) { std::cerr << "storage benchmark: " << warning << "\n"; });
        storageRoute = reference.workload.cacheRoute;
        traceOptions.seed = static_cast<std::uint64_t>(r + 1);
        const RoutingTrace trace = generateRoutingTrace(traceOptions);
        // Built anew for each run, so its readers and their open count start afresh and the count
        // can be divided by this run's tokens alone.
        ExpertStreamEngine engine(layers, c, shape);
        const ExpertStreamMetrics report = engine.run(trace);
        label = report.run.configuration;
        // The optional holds a path when the engine made uncached reads. Without one the label is
        // page_cache, which tells a reader of the report that the rates are not comparable with
        // the uncached reference.
        route = report.expert.uncachedReads ? uncachedPathName(*report.expert.uncachedReads) : "page_cache";
        opensPerToken = static_cast<double>(engine.expertReaders().openCount()) / static_cast<double>(o.tokens);
        engineRates.push_back(report.combinedThroughputMBPerSecond);
        storageRates.push_back(reference.io.throughputMbPerSecond);
        runs.push_back({{"engineCombinedMBPerSecond", report.combinedThroughputMBPerSecond},
                        {"engineExpertMBPerSecond", report.expert.throughputMBPerSecond},
                        {"engineTokensPerSecond", report.tokensPerSecond},
                        {"engineComputeWaitedOnIOSeconds", report.stalls.computeWaitedOnIOSeconds},
                        {"engineComputeSeconds", report.stalls.computeSeconds},
                        {"engineWallSeconds", report.wallSeconds},
                        {"expertBytesBalanced", report.expert.byteAccountingBalances()},
                        {"storageBenchmarkMBPerSecond", reference.io.throughputMbPerSecond}});
    }
    const double engineMedian = tools::median(engineRates);
    const double storageMedian = tools::median(storageRates);
    // Keeps the keys in the order they are added. The entries in runs are plain json objects,
    // whose keys come out sorted.
    nlohmann::ordered_json out;
    out["tool"] = "k3-expert-stream";
    out["gitRevision"] = std::string(BuildInfo::gitRevision());
    out["cpu"] = tools::cpuName();
    out["folder"] = o.folder;
    out["artifactBytes"] = needed;
    out["layers"] = o.layers;
    out["expertsPerLayer"] = o.experts;
    out["expertsPerToken"] = expertsPerToken;
    out["tokensPerRun"] = o.tokens;
    out["readBytes"] = readBytes;
    out["queueDepth"] = o.queueDepth;
    out["engineConfiguration"] = label;
    out["engineUncachedRoute"] = route;
    out["storageBenchmarkRoute"] = storageRoute;
    out["expertReaderOpensPerToken"] = opensPerToken;
    out["runs"] = runs;
    out["engineCombinedMBPerSecondMedian"] = engineMedian;
    out["storageBenchmarkUncachedMBPerSecondMedian"] = storageMedian;
    // Quotient of the two medians, not a median of per-run quotients: 2400 and 3000 MB/s give 0.8.
    // A reference median of 0 yields 0 instead of a division by zero.
    out["ratio"] = storageMedian > 0 ? engineMedian / storageMedian : 0;
    // Printed for comparison only. A ratio below it does not change the exit status.
    out["target"] = 0.8;
    std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << "usage: k3-expert-stream [--folder DIR] [--experts N] [--layers N] [--tokens N] [--runs N] "
                     "[--queue-depth N]\n       [--read-ahead N]\n";
        return 0;
    }
    // Turns exceptions from loading, the reference or the engine into one line on stderr and
    // status 1.
    try {
        return corvane::run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "k3-expert-stream: " << error.what() << "\n";
        return 1;
    }
}
