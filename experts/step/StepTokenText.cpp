/*
 * Writes step counts as log text and reads the median line back. countsText() words the figures
 * for both kinds of line, oneTokenStepLine() puts the pass count in front, and
 * parseOneTokenStepLine() matches that same wording, so a change to the text must be made on both
 * sides. Times are seconds in the counts and milliseconds in the text.
 */
#include "experts/step/StepTokenText.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/text/NumberText.hpp"

namespace corvane {

namespace {

// Takes its own copy to sort. An even count gives the upper of the two middle values, not their
// mean: {1, 2, 3, 10} gives 3.
template <typename T>
T medianOf(std::vector<T> values) {
    if (values.empty()) return T{};
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string countsText(const StepTokenCounts& c) {
    return std::to_string(c.replayedOperations) + " operations replayed in " + std::to_string(c.replays) + " stages (" +
           fixedText(c.replaySeconds * 1e3, 2) + " ms), " + std::to_string(c.operations) + " graph operations, " +
           std::to_string(c.evaluations) + " evaluations, " + std::to_string(c.bufferAllocations) +
           " buffer allocations, " + std::to_string(c.expertKernelCalls) + " expert kernel calls, " +
           std::to_string(c.fusedOperations) + " operations fused";
}

}  // namespace

std::string stepCountsText(const StepTokenCounts& counts) { return "step: " + countsText(counts); }

// Each median is taken on its own, so the result as a whole may match no single pass.
StepTokenCounts medianStepCounts(const std::vector<StepTokenCounts>& passes) {
    const auto field = [&](auto member) {
        // The element type follows the member, so whole counts and the seconds share this code
        // without conversion.
        std::vector<std::decay_t<decltype(StepTokenCounts{}.*member)>> values;
        for (const StepTokenCounts& pass : passes) values.push_back(pass.*member);
        return medianOf(std::move(values));
    };
    StepTokenCounts m;
    m.operations = field(&StepTokenCounts::operations);
    m.replayedOperations = field(&StepTokenCounts::replayedOperations);
    m.fusedOperations = field(&StepTokenCounts::fusedOperations);
    m.replays = field(&StepTokenCounts::replays);
    m.evaluations = field(&StepTokenCounts::evaluations);
    m.bufferAllocations = field(&StepTokenCounts::bufferAllocations);
    m.expertKernelCalls = field(&StepTokenCounts::expertKernelCalls);
    m.replaySeconds = field(&StepTokenCounts::replaySeconds);
    return m;
}

std::optional<OneTokenStepFigures> parseOneTokenStepLine(std::string_view line) {
    constexpr std::string_view prefix = "one-token step per decode token (median of ";
    if (!line.starts_with(prefix)) return std::nullopt;
    const std::string rest(line.substr(prefix.size()));
    unsigned long long passes = 0, replayed = 0, stages = 0, graph = 0, evaluations = 0, allocations = 0, calls = 0;
    double milliseconds = 0;
    // sscanf returns how many values it converted, so a line that breaks off before the eighth
    // number is refused. What follows that number is optional and read separately below.
    if (std::sscanf(rest.c_str(),
                    "%llu passes): %llu operations replayed in %llu stages (%lf ms), %llu graph operations, %llu "
                    "evaluations, %llu buffer allocations, %llu expert kernel calls",
                    &passes, &replayed, &stages, &milliseconds, &graph, &evaluations, &allocations, &calls) != 8) {
        return std::nullopt;
    }
    OneTokenStepFigures figures;
    figures.passes = static_cast<std::size_t>(passes);
    figures.medians.replayedOperations = replayed;
    figures.medians.replays = stages;
    figures.medians.replaySeconds = milliseconds / 1e3;
    figures.medians.operations = graph;
    figures.medians.evaluations = evaluations;
    figures.medians.bufferAllocations = allocations;
    figures.medians.expertKernelCalls = static_cast<std::int64_t>(calls);
    if (const auto fused = rest.find(" expert kernel calls, "); fused != std::string::npos) {
        unsigned long long count = 0;
        // 22 is the length of the text just searched for, so reading starts at the number behind
        // it.
        if (std::sscanf(rest.c_str() + fused + 22, "%llu operations fused", &count) == 1) {
            figures.medians.fusedOperations = count;
        }
    }
    // Skips the 8 characters of the marker and keeps the rest of the line as it stands.
    if (const auto arena = rest.find("; arena "); arena != std::string::npos) figures.arena = rest.substr(arena + 8);
    return figures;
}

// No passes still give a line, with a count of 0 and zero medians.
std::string oneTokenStepLine(const std::vector<StepTokenCounts>& passes) {
    return "one-token step per decode token (median of " + std::to_string(passes.size()) +
           " passes): " + countsText(medianStepCounts(passes));
}

}  // namespace corvane
