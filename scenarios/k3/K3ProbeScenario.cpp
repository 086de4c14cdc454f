/*
 * Decides whether a published K3 artifact can be used from this machine and turns the findings
 * into a report. Each stage feeds later ones: the layer scan supplies the file for the link test,
 * the translation fills the folder from which the weight source is opened, and that source serves
 * the embedding and layer 0 reads. One list of verdicts runs through all of it and at the end
 * becomes the headline, the text lines and part of the JSON. The link helpers touch only one fixed
 * name in the working folder and clear it before and after use.
 */
#include "scenarios/k3/K3ProbeScenario.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "kimi-k3/admission/BundledK3FlagshipConfig.hpp"
#include "kimi-k3/artifacts/PublishedArtifactValidation.hpp"
#include "kimi-k3/artifacts/PublishedLayerScan.hpp"
#include "kimi-k3/source/ArtifactWeightSource.hpp"
#include "scenarios/harness/ArrayFloats.hpp"
#include "scenarios/harness/FormatText.hpp"
#include "scenarios/harness/ReportJSON.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/environment/EnvironmentReport.hpp"
#include "tensor/core/Array.hpp"
#include "tensor/memory/Allocator.hpp"

namespace corvane {

namespace fs = std::filesystem;

// An empty loadConfig is replaced by the bundled flagship configuration, so the run can call it
// without testing it. resolveArtifact gets no such default and must be callable, since the run
// invokes it first.
K3ProbeScenario::K3ProbeScenario(std::function<fs::path()> resolveArtifact, std::uint64_t declaredBudgetBytes,
                                 bool materialiseWidestLayer, std::function<void()> accessBracket,
                                 std::function<TinyK3Config()> loadConfig)
    : resolveArtifact_(std::move(resolveArtifact)),
      declaredBudgetBytes_(declaredBudgetBytes),
      materialiseWidestLayer_(materialiseWidestLayer),
      accessBracket_(std::move(accessBracket)),
      loadConfig_(loadConfig ? std::move(loadConfig)
                             : std::function<TinyK3Config()>([] { return bundledK3FlagshipConfig(); })) {}

namespace {

// Removes what is at `path` when it is a link or a file; true when nothing is left there.
bool removeLinkOrFile(const fs::path& path) {
    // lstat looks at the link itself, so a link whose target is gone is still found here. With
    // stat it would look absent and the later symlink call would fail because the name is taken.
    struct stat facts {};
    if (::lstat(path.c_str(), &facts) != 0) return errno == ENOENT;
    if (!S_ISLNK(facts.st_mode) && !S_ISREG(facts.st_mode)) return false;
    // A name that vanished between the two calls counts as removed, because the caller only needs
    // the name to be free.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// Cleans up after the test and ignores errors, since the verdict is already formed. Anything at
// the name that is not a link stays where it is.
void removeOurLink(const fs::path& path) {
    struct stat facts {};
    if (::lstat(path.c_str(), &facts) == 0 && S_ISLNK(facts.st_mode)) ::unlink(path.c_str());
}

// Goes through create, stat, open and read in that order and stops at the first failure, so the
// detail text names the exact stage that refused. It leaves the link behind; the caller removes
// it.
std::pair<bool, std::string> probeThroughLink(const fs::path& link, const fs::path& target) {
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        return {false, std::string("could not create the link: ") + std::strerror(errno)};
    }
    struct stat facts {};
    if (::stat(link.c_str(), &facts) != 0) {
        return {false, "stat through the link failed: errno " + std::to_string(errno)};
    }
    const long long size = static_cast<long long>(facts.st_size);
    // O_NONBLOCK keeps the open from waiting for a writer should the target be a FIFO, and
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    const int descriptor = ::open(link.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        return {false, "stat saw " + std::to_string(size) + " B but open(2) refused: errno " + std::to_string(errno) +
                           " \u2014 the sandbox does not follow a link into the scoped volume"};
    }
    unsigned char byte = 0;
    const ssize_t count = ::pread(descriptor, &byte, 1, 0);
    // The error is saved before close, which may overwrite errno.
    const int readErrno = errno;
    ::close(descriptor);
    // Only a full byte counts as success. An empty target gives a count of 0 and fails with errno
    // shown as 0, because pread sets errno only when it returns -1.
    if (count == 1) return {true, "stat " + std::to_string(size) + " B, open and read through the link both succeeded"};
    return {false, "opened but pread returned " + std::to_string(count) + ", errno " +
                       std::to_string(count < 0 ? readErrno : 0)};
}

}  // namespace

std::pair<bool, std::string> K3ProbeScenario::probeSymlink(const fs::path& workingDirectory, const fs::path& target) {
    const fs::path link = workingDirectory / "k3-symlink-probe";
    if (!removeLinkOrFile(link)) {
        return {false, link.string() + " is in the way and is neither a link nor a file; it was left in place"};
    }
    auto verdict = probeThroughLink(link, target);
    removeOurLink(link);
    return verdict;
}

ScenarioResult K3ProbeScenario::run(const ScenarioContext& context) {
    const fs::path root = resolveArtifact_();
    // Built only after the resolver has returned, so a resolver that throws does not trigger the
    // bracket. From here on it runs on a normal return and on an exception alike.
    const CallOnExit bracket{accessBracket_};
    const std::string rootPath = root.string();
    std::vector<Check> checks;
    // Records a verdict without ever stopping the run on a false one. The log line has to come
    // first, because the name and detail are moved into the list afterwards.
    const auto check = [&](std::string name, bool ok, std::string detail) {
        context.log(std::string(ok ? "ok  " : "FAIL") + " " + name + ": " + detail);
        checks.push_back({std::move(name), ok, std::move(detail)});
    };
    const auto progress = [&](const std::string& detail) {
        context.report({"probing", std::nullopt, detail, std::nullopt, 0, std::nullopt, std::nullopt});
    };

    context.log("artifact: " + rootPath);
    progress("scope");
    // With an error code passed in, an unreachable path gives false instead of an exception, so
    // the check below is logged before the run is ended.
    std::error_code error;
    const bool isDirectory = fs::is_directory(root, error);
    check("artifact root", isDirectory, rootPath);
    if (!isDirectory) {
        throw ScenarioError::notReady(rootPath + " is not a directory \u2014 is the drive mounted and powered?");
    }
    const StorageInfo volume = StorageInfo::capture(rootPath);
    const std::string removable =
        volume.volumeIsRemovable ? (*volume.volumeIsRemovable ? "true" : "false") : std::string("?");
    // Passes in every case, since it only records facts about the volume. Missing values print as
    // "?", and a negative free size is raised to 0 before the unsigned cast, where -1 would
    // otherwise turn into an enormous number.
    check("volume", true,
          volume.filesystemType.value_or("?") + ", removable " + removable + ", " +
              ByteSize::format(
                  static_cast<std::uint64_t>(std::max<std::int64_t>(volume.volumeAvailableBytes.value_or(0), 0))) +
              " free");

    progress("census");
    const auto sources = PublishedArtifactLayout::layerSources(rootPath);
    std::int64_t routed = 0;
    for (const auto& source : sources) routed += source.hasExpertContainers() ? 1 : 0;
    const auto layerCount = static_cast<std::int64_t>(sources.size());
    // Expects 93 layers of which 92 have expert containers, which leaves 1 dense. Other counts are
    // recorded as a failure and the run carries on.
    check("layer census", layerCount == 93 && routed == 92,
          std::to_string(layerCount) + " layers, " + std::to_string(routed) + " route, " +
              std::to_string(layerCount - routed) + " dense");

    progress("symlink");
    const auto [symlinkResolves, symlinkDetail] =
        probeSymlink(context.workingDirectory, sources.front().directory / sources.front().deterministicFile);
    check("symlink into scoped volume", symlinkResolves, symlinkDetail);

    progress("translating");
    const TinyK3Config config = loadConfig_();
    const fs::path translated = context.workingDirectory / "k3-translated";
    fs::create_directories(translated);
    const std::uint64_t translateStart = MonotonicClock::nowNanoseconds();
    const auto report = PublishedArtifactLayout::validate(
        rootPath, translated.string(), config, PublishedArtifactLayout::BlobReference::absolutePath, std::nullopt);
    const double translateSeconds = MonotonicClock::secondsSince(translateStart);
    // The blobs are referenced by absolute path in this mode, so the check also demands that the
    // translation reports no links at all.
    check("translate (absolutePath)", report.layers == 93 && report.experts == 896 && report.symlinks == 0,
          std::to_string(report.layers) + " layers, " + std::to_string(report.experts) + " experts, " +
              std::to_string(report.symlinks) + " links, " + formatText("%.2f s", translateSeconds));

    progress("opening");
    // Caps the MLX buffer cache at 64 MiB and empties it before the source is opened, so buffers
    // left from earlier work do not add to the footprint measured below.
    tensor::set_cache_limit(67108864);
    tensor::clear_cache();
    ArtifactWeightSource::Opening opening;
    // The layers come from the translated folder, while the globals are read from the artifact
    // itself.
    opening.layersDirectory = translated.string();
    opening.globalsDirectory = (root / "global").string();
    opening.config = config;
    std::unique_ptr<ArtifactWeightSource> source = ArtifactWeightSource::open(std::move(opening));
    // Declared after the source, so it is destroyed first and its raw pointer is still valid when
    // shutdown runs. Exceptions are swallowed because one leaving a destructor would terminate the
    // program.
    struct Shutdown {
        ArtifactWeightSource* source;
        ~Shutdown() {
            try {
                source->shutdown();
            } catch (...) {}
        }
    } shutdown{source.get()};
    const auto streams = static_cast<std::int64_t>(source->streams().size());
    check("open 93 streams", streams == 93, std::to_string(streams) + " streams");

    {
        const tensor::array rows = source->embeddingRows({8448, 1997, 1924});
        const std::vector<float> values = arrayFloats(rows);
        // A single NaN or infinity among the values turns this false for good.
        bool finite = true;
        for (const float value : values) finite = finite && std::isfinite(value);
        const auto shape = rows.shape();
        std::string shapeText = "[";
        for (std::size_t i = 0; i < shape.size(); ++i) shapeText += (i > 0 ? ", " : "") + std::to_string(shape[i]);
        shapeText += "]";
        // Three ids must give three rows, each as wide as the configured hidden size.
        const bool shapeOK = shape.size() == 2 && shape[0] == 3 && shape[1] == config.hiddenSize;
        check("embedding rows", shapeOK && finite, shapeText + " finite=" + (finite ? "true" : "false"));
    }

    // These stay 0 when layer 0 is not requested, and the report then carries the zeros.
    double layerZeroSeconds = 0;
    std::uint64_t layerZeroBytes = 0;
    std::uint64_t layerZeroPeak = 0;
    if (materialiseWidestLayer_) {
        progress("layer 0 \u2014 2.34 GB read, 4.68 GB live");
        // The counter covers everything read since opening, so the difference taken afterwards
        // leaves only layer 0's bytes.
        const std::uint64_t before = source->deterministicBytesRead();
        const std::uint64_t start = MonotonicClock::nowNanoseconds();
        {
            // Both weight groups are held in one named object so that they are alive together
            // until the block ends, which is the load the budget has to bear.
            TinyK3LayerWeights weights{source->attentionWeights(0), source->feedForwardWeights(0)};
            (void)weights;
        }
        layerZeroSeconds = MonotonicClock::secondsSince(start);
        layerZeroBytes = source->deterministicBytesRead() - before;
        // Sampled after the weights have gone out of scope, so the check below relies on the peak
        // and not on the current footprint.
        const HarnessTelemetry sample = HarnessTelemetry::sample(declaredBudgetBytes_);
        layerZeroPeak = sample.peakFootprintBytes;
        const auto mlxPeak = static_cast<std::uint64_t>(tensor::get_peak_memory());
        // A peak of 0 means it could not be read and fails whatever the budget is. A peak exactly
        // equal to the budget passes.
        check("layer 0 within budget", layerZeroPeak > 0 && declaredBudgetBytes_ >= layerZeroPeak,
              "read " + ByteSize::format(layerZeroBytes) + " in " + formatText("%.1f s", layerZeroSeconds) + ", peak " +
                  (layerZeroPeak > 0 ? ByteSize::format(layerZeroPeak) : std::string("unreadable")) + " of " +
                  ByteSize::format(declaredBudgetBytes_) + " declared, available " +
                  ByteSize::format(sample.availableBytes.value_or(0)) + ", MLX peak " + ByteSize::format(mlxPeak));
        source->releaseLayer(0);
    }

    const HarnessTelemetry closing = HarnessTelemetry::sample(declaredBudgetBytes_);
    // Takes the larger of the two samples; without the layer 0 step the closing one decides alone.
    const std::uint64_t peak = std::max(layerZeroPeak, closing.peakFootprintBytes);
    nlohmann::json checkList = nlohmann::json::array();
    for (const Check& item : checks)
        checkList.push_back({{"name", item.name}, {"ok", item.ok}, {"detail", item.detail}});
    nlohmann::json payload{{"scenario", id()},
                           {"revision", std::string(BuildInfo::gitRevision())},
                           {"environment", EnvironmentReport::capture(rootPath)},
                           {"artifactDirectory", rootPath},
                           {"checks", checkList},
                           {"symlinkResolves", symlinkResolves},
                           {"symlinkDetail", symlinkDetail},
                           {"layerZeroSeconds", layerZeroSeconds},
                           {"layerZeroBytesRead", layerZeroBytes},
                           {"declaredBudgetBytes", declaredBudgetBytes_},
                           {"peakFootprintBytes", peak},
                           {"mlxPeakBytes", static_cast<std::int64_t>(tensor::get_peak_memory())},
                           {"telemetry", closing}};

    ScenarioResult result;
    std::vector<std::string> failed;
    for (const Check& item : checks) {
        if (!item.ok) failed.push_back(item.name);
        result.lines.push_back(std::string(item.ok ? "ok" : "FAIL") + " " + item.name + ": " + item.detail);
    }
    // A clean run reads "7/7 ok", or "8/8 ok" when layer 0 was included. Otherwise the headline
    // lists the failed names, as in "2 of 8 FAILED: volume, layer census" in form.
    if (failed.empty()) {
        result.headline =
            std::to_string(checks.size()) + "/" + std::to_string(checks.size()) + " ok, peak " + ByteSize::format(peak);
    } else {
        std::string names;
        for (std::size_t i = 0; i < failed.size(); ++i) names += (i > 0 ? ", " : "") + failed[i];
        result.headline = std::to_string(failed.size()) + " of " + std::to_string(checks.size()) + " FAILED: " + names;
    }
    attachDocument(result, std::move(payload), id() + ".json", context.log);
    return result;
}

}  // namespace corvane
