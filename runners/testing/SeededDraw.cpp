/*
 * Draws sizes and byte counts weighted towards edge values from a seeded generator, and runs a
 * Python script over a file of cases while collecting its output.
 */
#include "runners/testing/SeededDraw.hpp"

#include <cstdio>
#include <limits>

namespace corvane::testing_support {

std::int64_t SeededDraw::size(std::int64_t lo, std::int64_t hi) {
    // 2^62 is the largest power of two a signed 64-bit integer holds.
    if (chance(odds_.hugeSizePercent)) return std::int64_t{1} << between(30, 62);
    if (chance(odds_.nonPositiveSizePercent)) return between(-3, 0);
    return between(lo, hi);
}

std::uint64_t SeededDraw::bytes() {
    if (chance(odds_.nearMaximumBytesPercent)) {
        return std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(between(0, 3));
    }
    // The upper bound is drawn first, as a power of two, so small counts turn up often: an
    // exponent of 10 gives 0 ... 1024.
    return static_cast<std::uint64_t>(between(0, std::int64_t{1} << between(0, odds_.bytesBits)));
}

ScriptRun runPythonCheck(const std::string& script, const std::filesystem::path& cases) {
    const std::string command = "python3 '" + script + "' '" + cases.string() + "' 2>&1";
    ScriptRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        run.status = -1;
        run.output = "cannot start: " + command;
        return run;
    }
    char buffer[4096];
    while (const std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, read);
    run.status = ::pclose(pipe);
    return run;
}

}  // namespace corvane::testing_support
