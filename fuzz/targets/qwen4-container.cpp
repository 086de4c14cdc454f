// A whole Qwen4 container: "manifest.json", "config.json" and the files the manifest lists, carried
// by one input, opened and read as the model reads it. The input holds the manifest first, then
// name and content pairs (fuzz::fileSeparator); a plain name "<unit>-<rest>" is written into the
// folder "<unit>", as the container lays its files out. A listed file shorter than the manifest
// says is extended with zeros to that size (at most 64 MiB in all, sparse), so that the header and
// size checks pass on seeds that carry only a file's head, and the reads run on.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "fuzz/support/FuzzSupport.hpp"
#include "qwen4/containers/Qwen4Container.hpp"
#include "qwen4/containers/Qwen4WeightReads.hpp"

using namespace corvane;

namespace {

constexpr std::uint64_t paddingBudget = 64ull << 20;
constexpr std::size_t maximumFiles = 16;

void writeContainerFiles(const std::filesystem::path& folder, std::string_view input) {
    const auto parts = fuzz::splitInput(input, fuzz::fileSeparator, 1 + 2 * maximumFiles);
    std::filesystem::create_directories(folder);
    const auto write = [&](const std::filesystem::path& path, std::string_view bytes) {
        std::filesystem::create_directories(path.parent_path());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return;
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    };
    write(folder / "manifest.json", parts[0]);
    for (std::size_t i = 1; i + 1 < parts.size(); i += 2) {
        const std::string_view name = parts[i];
        if (!fuzz::isPlainFileName(name) || name == "manifest.json") continue;
        const std::size_t dash = name.find('-');
        const std::string unit(name.substr(0, dash));
        const bool inUnit = dash != std::string_view::npos && dash > 0 && unit != "." && unit != "..";
        write(inUnit ? folder / unit / std::string(name) : folder / std::string(name), parts[i + 1]);
    }
}

// Extends each listed file to its listed size; the decoder has already refused paths that are not
// canonical and relative.
void padListedFiles(const std::filesystem::path& folder, const Qwen4Manifest& manifest) {
    std::uint64_t budget = paddingBudget;
    for (const auto& item : manifest.files) {
        const Qwen4Manifest::File& file = item.second;
        const std::filesystem::path relative(file.path);
        if (relative.empty() || relative.is_absolute()) continue;
        bool escapes = false;
        for (const auto& part : relative.lexically_normal()) escapes = escapes || part == "..";
        if (escapes || file.bytes > budget) continue;
        budget -= file.bytes;
        const std::filesystem::path path = folder / relative;
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) continue;
        const off_t size = ::lseek(fd, 0, SEEK_END);
        if (size >= 0 && static_cast<std::uint64_t>(size) < file.bytes) {
            (void)::ftruncate(fd, static_cast<off_t>(file.bytes));
        }
        ::close(fd);
    }
}

void touch(const AffineWeights& weights) {
    tensor::array packed = weights.packed();
    packed.eval();
}

void readEverything(const std::shared_ptr<const Qwen4Container>& shared) {
    const Qwen4Container& container = *shared;
    ReadPipelineConfiguration configuration;
    configuration.arenaBytes = 16 << 20;
    configuration.engine = ReadEngine::threads;
    Qwen4WeightReads reads(shared, std::make_shared<ReadPipeline>(configuration));
    const Qwen4Manifest& manifest = container.manifest();
    for (const std::string& unit : manifest.units) {
        fuzz::refusalsAllowed([&] {
            std::vector<std::string> names;
            for (const auto& tensor : manifest.streamTensors(unit)) names.push_back(tensor.name);
            if (names.empty()) return;
            for (auto& named : reads.readTensors(names, Qwen4ReadCounter::Category::layerDense)) {
                named.second.eval();
            }
        });
    }
    const std::int64_t vocabulary = container.config().vocabularySize;
    fuzz::refusalsAllowed([&] { touch(reads.embedTokens({0, vocabulary - 1, 0})); });
    const std::int64_t tiles = container.headTileCount();
    if (tiles > 0) {
        fuzz::refusalsAllowed([&] { touch(reads.headTile(tiles - 1)); });
        fuzz::refusalsAllowed([&] {
            Qwen4ItemRead item = reads.submitHeadWindow(0, std::min<std::int64_t>(tiles, 2), 0, false);
            for (const AffineWeights& window : reads.headWindow(item)) touch(window);
        });
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const fuzz::ScratchFolder scratch;
    const std::filesystem::path folder = scratch.path() / "container";
    writeContainerFiles(folder, fuzz::asText(data, size));
    fuzz::refusalsAllowed([&] {
        padListedFiles(folder, Qwen4Manifest::load((folder / "manifest.json").string()));
        const std::shared_ptr<Qwen4Container> container = Qwen4Container::load(folder.string());
        readEverything(container);
    });
    return 0;
}
