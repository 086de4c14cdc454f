// The scenario that measures how fast the storage holding model files delivers the two read shapes
// weight streaming relies on: long sequential reads (8 MiB) and whole-expert reads (864 KiB) at
// random offsets, uncached, on the largest files of a folder, each through the storage read
// benchmark. Optionally a matrix-product load runs on a thread of its own during the reads (on
// this system the array library computes on the CPU, so the load competes for CPU, not GPU, time).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scenarios/harness/HarnessScenario.hpp"

namespace corvane {

class ReadBenchmarkScenario final : public HarnessScenario {
public:
    enum class Shape { sequential, wholeExpert };
    // "sequential" or "whole-expert".
    static std::string_view text(Shape shape);
    static std::optional<Shape> shapeFromText(std::string_view text);
    static std::int64_t readSizeBytes(Shape shape);

    struct Candidate {
        std::filesystem::path url;
        std::uint64_t size = 0;
        bool operator==(const Candidate&) const = default;
    };

    // The product load beside the reads: 512 x 512 float32 products, one in flight, until stopped.
    class MetalAgitator {
    public:
        MetalAgitator() = default;
        ~MetalAgitator();
        MetalAgitator(const MetalAgitator&) = delete;
        MetalAgitator& operator=(const MetalAgitator&) = delete;
        void start();
        // Sets the stop flag, waits 0.2 s, joins the thread and returns the product count and the
        // failure of the load, if it reported one.
        std::pair<std::int64_t, std::optional<std::string>> stop();

    private:
        void spin();
        ManagedAtomicFlag stopFlag_;
        std::mutex lock_;
        std::int64_t iterations_ = 0;
        std::optional<std::string> failure_;
        std::thread thread_;
    };

    struct Settings {
        std::string id;
        std::string title;
        std::string summary;
        std::function<std::filesystem::path()> resolveDirectory;
        std::vector<Shape> shapes;
        double secondsPerShape = 10;
        std::int64_t queueDepth = 4;
        bool concurrentMetalLoad = false;
        std::function<void()> accessBracket;
    };

    explicit ReadBenchmarkScenario(Settings settings) : settings_(std::move(settings)) {}

    std::string id() const override { return settings_.id; }
    std::string title() const override { return settings_.title; }
    std::string summary() const override { return settings_.summary; }
    ScenarioResult run(const ScenarioContext& context) override;

    // Regular files of at least `minimumBytes` in `folder` and up to `maximumDepth` folders below
    // it, largest first (equal sizes: later path first). Hidden entries are skipped and no link is
    // followed; folders that cannot be listed are passed over. Never fails.
    static std::vector<Candidate> candidates(const std::filesystem::path& folder, std::uint64_t minimumBytes,
                                             std::int64_t maximumDepth);

private:
    Settings settings_;
};

}  // namespace corvane
