// Test support for the planners' seeded re-derivations: a seeded draw of whole numbers, sizes that
// now and then are huge or not positive, and byte counts that now and then sit at the top of the
// 64-bit range, with each planner's own odds; and the run of the independent Python program that
// re-derives the planner's figures from the drawn cases.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

namespace corvane::testing_support {

struct SeededDrawOdds {
    // Percent of sizes drawn as 2^30 ... 2^62, and as -3 ... 0.
    int hugeSizePercent = 3;
    int nonPositiveSizePercent = 1;
    // Percent of byte counts drawn within 3 of UInt64.max; the others are below 2^bytesBits.
    int nearMaximumBytesPercent = 5;
    int bytesBits = 34;
};

class SeededDraw {
public:
    SeededDraw(std::uint64_t seed, SeededDrawOdds odds) : random_(seed), odds_(odds) {}

    std::int64_t between(std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(random_);
    }
    bool chance(int percent) { return between(1, 100) <= percent; }
    // A size in lo ... hi, or now and then one of the edge values.
    std::int64_t size(std::int64_t lo, std::int64_t hi);
    std::uint64_t bytes();

private:
    std::mt19937_64 random_;
    SeededDrawOdds odds_;
};

struct ScriptRun {
    int status = 0;
    std::string output;
};

// Runs `python3 <script> <cases>` and returns its exit status and its output (stderr included).
ScriptRun runPythonCheck(const std::string& script, const std::filesystem::path& cases);

}  // namespace corvane::testing_support
