// What the one-token step cost per decode token, read back from a run's "one-token step per decode
// token (median of N passes): ..." log line, and the decode benches' "stepPerToken" object of the
// medians over their runs.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/support/Median.hpp"

namespace corvane::tools {

struct StepFigures {
    double replayedOperations = 0, stages = 0, replayMilliseconds = 0, graphOperations = 0, evaluations = 0,
           bufferAllocations = 0, expertKernelCalls = 0, fusedOperations = 0;
    std::string arena;  // what follows "; arena " on the line
};

// The figures of a run's step line; none for any other line.
inline std::optional<StepFigures> stepFiguresOfLine(const std::string& line) {
    constexpr std::string_view prefix = "one-token step per decode token (median of ";
    if (!line.starts_with(prefix)) return std::nullopt;
    unsigned long long passes = 0, replayed = 0, stages = 0, graph = 0, evaluations = 0, allocations = 0, calls = 0;
    double milliseconds = 0;
    if (std::sscanf(line.c_str() + prefix.size(),
                    "%llu passes): %llu operations replayed in %llu stages (%lf ms), %llu graph operations, %llu "
                    "evaluations, %llu buffer allocations, %llu expert kernel calls",
                    &passes, &replayed, &stages, &milliseconds, &graph, &evaluations, &allocations, &calls) != 8) {
        return std::nullopt;
    }
    StepFigures f{static_cast<double>(replayed),
                  static_cast<double>(stages),
                  milliseconds,
                  static_cast<double>(graph),
                  static_cast<double>(evaluations),
                  static_cast<double>(allocations),
                  static_cast<double>(calls),
                  0,
                  ""};
    if (const auto fused = line.find(" expert kernel calls, "); fused != std::string::npos) {
        unsigned long long count = 0;
        if (std::sscanf(line.c_str() + fused + 22, "%llu operations fused", &count) == 1) {
            f.fusedOperations = static_cast<double>(count);
        }
    }
    if (const auto arena = line.find("; arena "); arena != std::string::npos) f.arena = line.substr(arena + 8);
    return f;
}

// The medians over the runs' figures, under the benches' keys (the last run's arena).
inline nlohmann::ordered_json stepPerTokenReport(const std::vector<StepFigures>& steps) {
    if (steps.empty()) return nullptr;
    const auto medianStep = [&](double StepFigures::*field) {
        std::vector<double> values;
        for (const StepFigures& step : steps) values.push_back(step.*field);
        return median(values);
    };
    return {{"operationsReplayed", medianStep(&StepFigures::replayedOperations)},
            {"stagesReplayed", medianStep(&StepFigures::stages)},
            {"replayMilliseconds", medianStep(&StepFigures::replayMilliseconds)},
            {"graphOperations", medianStep(&StepFigures::graphOperations)},
            {"evaluations", medianStep(&StepFigures::evaluations)},
            {"bufferAllocations", medianStep(&StepFigures::bufferAllocations)},
            {"expertKernelCalls", medianStep(&StepFigures::expertKernelCalls)},
            {"fusedOperations", medianStep(&StepFigures::fusedOperations)},
            {"arena", steps.back().arena}};
}

}  // namespace corvane::tools
