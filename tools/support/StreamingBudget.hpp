// The budget a decode bench may state when it measures streaming. A streaming measurement keeps its
// budget well below the model (a fraction of it) so that the run really reads its weights every
// token; a planned run (--budget alone) takes any budget its family's planner admits, uncapped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/core/ByteSize.hpp"

namespace corvane::tools {

struct StreamingBudgetCap {
    std::uint64_t modelBytes = 0;
    // A streaming measurement's budget is at most modelBytes / divisor (2 or 4).
    std::uint64_t divisor = 4;
    // What the model is to the bench: "artifact", "container", "model".
    std::string_view modelNoun = "model";
    // How the bench runs a larger budget, named in the refusal.
    std::string_view planned = "--budget alone to run it as planned";

    std::uint64_t limitBytes() const { return divisor == 0 ? 0 : modelBytes / divisor; }
};

// Why `budget` cannot be measured as streaming under `cap`, or nothing: a planned run is never
// refused here, and a streaming one only above the cap.
inline std::optional<std::string> streamingBudgetRefusal(std::uint64_t budget, bool measuresStreaming,
                                                         const StreamingBudgetCap& cap) {
    if (!measuresStreaming || budget <= cap.limitBytes()) return std::nullopt;
    const std::string share = cap.divisor == 2   ? "half"
                              : cap.divisor == 4 ? "a quarter"
                                                 : "1/" + std::to_string(cap.divisor);
    return "the budget " + formatByteCount(budget) + " is more than " + share + " of the " +
           formatByteCount(cap.modelBytes) + " " + std::string(cap.modelNoun) +
           ", too much to measure streaming; state at most " + formatByteCount(cap.limitBytes()) + ", or " +
           std::string(cap.planned);
}

}  // namespace corvane::tools
