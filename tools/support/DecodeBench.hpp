// What the DeepSeek decode benchmarks share: their common options (a checkpoint to reuse or the
// work folder to generate one in, runs, decode tokens, budget, queue depth, anchor seconds) read
// with the program's own usage refusal; the small file and memory facts they report (a bounded
// document's text, a SHA-256 in hex, a volume's free bytes, a folder's bytes, and the kernel's
// resident high-water mark with its reset); the decode's time and bytes between the prefill's
// telemetry and the last; the medians over runs of a figure and of every phase term's share; and
// the decode's rate figures.
#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files/WholeFile.hpp"
#include "runs/contract/RunTelemetry.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/hashing/SHA256.hpp"
#include "tools/support/Median.hpp"
#include "tools/support/PositiveInteger.hpp"

namespace corvane::tools {

struct DecodeBenchOptions {
    std::optional<std::filesystem::path> reuse;
    std::filesystem::path workDirectory;
    std::int64_t runs = 3;
    std::int64_t decodeTokens = 32;
    std::optional<std::uint64_t> budgetBytes;
    // The read pipeline's queue depth; absent: the runner's own choice.
    std::optional<std::int64_t> queueDepth;
    double anchorSeconds = 5.0;

    explicit DecodeBenchOptions(std::filesystem::path defaultWorkDirectory)
        : workDirectory(std::move(defaultWorkDirectory)) {}

    // Reads `option` when it is one of the common ones, taking its value from `value`; a bad value
    // is refused through `usage` (which does not return). Returns whether the option was one.
    template <typename Usage>
    bool read(const std::string& option, const std::function<std::string()>& value, Usage&& usage) {
        if (option == "--reuse") {
            reuse = std::filesystem::path(value());
        } else if (option == "--work-dir") {
            workDirectory = value();
        } else if (option == "--runs") {
            runs = parsePositive(value(), "--runs", usage);
        } else if (option == "--decode-tokens") {
            decodeTokens = parsePositive(value(), "--decode-tokens", usage);
            if (decodeTokens < 32) usage("--decode-tokens must be at least 32");
        } else if (option == "--budget") {
            const std::string text = value();
            try {
                budgetBytes = ByteSize::parse(text);
            } catch (const std::exception& error) {
                usage("--budget: " + std::string(error.what()));
            }
        } else if (option == "--queue-depth") {
            queueDepth = parsePositive(value(), "--queue-depth", usage);
            if (*queueDepth > 32) usage("--queue-depth must be at most 32");
        } else if (option == "--anchor-seconds") {
            anchorSeconds = static_cast<double>(parsePositive(value(), "--anchor-seconds", usage));
        } else {
            return false;
        }
        return true;
    }
};

// Reads the command line into `options`: each argument as one of the common options, else as one of
// the program's own through `own(option, value)` (true when it was one); a missing value or an
// unknown option is refused through `usage`.
template <typename Usage, typename Own>
void readDecodeBenchArguments(int argc, char** argv, DecodeBenchOptions& options, Usage&& usage, Own&& own) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const std::function<std::string()> value = [&]() -> std::string {
            if (i + 1 >= argc) usage(option + " needs a value");
            return argv[++i];
        };
        if (options.read(option, value, usage) || own(option, value)) continue;
        usage("unknown option '" + option + "'");
    }
}

inline const FileReadCap benchDocumentCap{"bench document", 64ull << 20};

inline std::string benchFileText(const std::filesystem::path& path) {
    return readWholeFile(path.string(), benchDocumentCap);
}

inline std::string sha256Hex(std::string_view bytes) {
    const SHA256::Digest digest = SHA256::digest(bytes);
    return hexString(std::span<const std::uint8_t>(digest));
}

inline std::uint64_t freeBytes(const std::filesystem::path& folder) {
    struct statvfs volume {};
    if (::statvfs(folder.c_str(), &volume) != 0) throw std::runtime_error("cannot inspect " + folder.string());
    return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

inline std::uint64_t folderBytes(const std::filesystem::path& folder) {
    std::uint64_t total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
}

// The kernel's high-water mark of this process's resident memory, in bytes (0 when unreadable).
inline std::uint64_t highWaterMarkBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// Resets the high-water mark to the current resident size; false when the kernel refused.
inline bool resetHighWaterMark() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// The decode between the prefill token's telemetry and the last one's: its seconds and the dense and
// expert bytes read over it.
struct DecodeStretch {
    double seconds = 0;
    std::uint64_t denseBytes = 0;
    std::uint64_t expertBytes = 0;
};

inline DecodeStretch decodeStretch(const RunTelemetry& prefill, const RunTelemetry& last) {
    const ByteAccounting& first = prefill.completedTokenBytes.value_or(ByteAccounting{});
    const ByteAccounting& end = last.completedTokenBytes.value_or(ByteAccounting{});
    return {last.elapsed - prefill.elapsed,
            end.deterministicBytesRead.value_or(0) - first.deterministicBytesRead.value_or(0),
            end.expertBytesRead.value_or(0) - first.expertBytesRead.value_or(0)};
}

template <typename Run>
double medianOver(const std::vector<Run>& runs, const std::function<double(const Run&)>& figure) {
    std::vector<double> values;
    for (const Run& run : runs) values.push_back(figure(run));
    return median(values);
}

// The decode's rate figures over the runs, first in a report's "ours": the bytes per second given,
// the medians of the dense and expert bytes per decode token and of the seconds per decode token,
// and the tokens per second those seconds make.
template <typename Run>
nlohmann::ordered_json decodeRateFigures(const std::vector<Run>& runs, double bytesPerSecond) {
    const auto perToken = [](double value, const Run& run) {
        return run.decodeTokens > 0 ? value / static_cast<double>(run.decodeTokens) : 0.0;
    };
    const double secondsPerToken =
        medianOver<Run>(runs, [&](const Run& run) { return perToken(run.decodeSeconds, run); });
    nlohmann::ordered_json figures = nlohmann::ordered_json::object();
    figures["decodeBytesPerSecond"] = bytesPerSecond;
    figures["denseBytesPerToken"] =
        medianOver<Run>(runs, [&](const Run& run) { return perToken(static_cast<double>(run.denseBytes), run); });
    figures["expertBytesPerToken"] =
        medianOver<Run>(runs, [&](const Run& run) { return perToken(static_cast<double>(run.expertBytes), run); });
    figures["decodeSecondsPerToken"] = secondsPerToken;
    figures["tokensPerSecond"] = secondsPerToken > 0 ? 1.0 / secondsPerToken : 0.0;
    return figures;
}

// Every phase term any run timed (`termSeconds`), with the median of the runs' shares of it
// (`share(name)`), in name order.
template <typename Run>
nlohmann::ordered_json medianTermShares(const std::vector<Run>& runs) {
    std::set<std::string> names;
    for (const Run& run : runs) {
        for (const auto& [name, seconds] : run.termSeconds) names.insert(name);
    }
    nlohmann::ordered_json shares = nlohmann::ordered_json::object();
    for (const std::string& name : names) {
        shares[name] = medianOver<Run>(runs, [&](const Run& run) { return run.share(name); });
    }
    return shares;
}

}  // namespace corvane::tools
