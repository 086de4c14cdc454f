// The decode benches' budget rule: a planned run takes any budget, above the model too; a streaming
// measurement stays at most its fraction of the model and is refused in words above it.
#include "tools/support/StreamingBudget.hpp"

#include <gtest/gtest.h>

namespace corvane::tools {
namespace {

constexpr std::uint64_t MiB = 1ull << 20;
// Both units are 64-bit so that products such as 6 * GiB (6,442,450,944) do not wrap at 32 bits.
constexpr std::uint64_t GiB = 1ull << 30;

// Each bench's cap over its bench model (K3 and V4.1 at half, V4 and Qwen4 at a quarter).
const StreamingBudgetCap k3{4'500'000'000ull, 2, "model"};
// The initializers fill modelBytes, divisor and modelNoun in declaration order; planned keeps its
// default, whose "--budget alone" the wording test looks for. The limit here is 4,800,000,000 / 4
// = 1,200,000,000 bytes.
const StreamingBudgetCap v4{4'800'000'000ull, 4, "artifact"};
const StreamingBudgetCap v41{9'700'000'000ull, 2, "artifact"};
const StreamingBudgetCap qwen4{4'500'000'000ull, 4, "container"};

TEST(StreamingBudget, APlannedRunTakesAnyBudgetAndAStreamingOneStaysWithinItsCap) {
    struct Case {
        const char* name;
        StreamingBudgetCap cap;
        std::uint64_t budget;
        bool measuresStreaming;
        bool refused;
    };
    // Each model size divides evenly by its divisor, so the rows at the limit and one byte above
    // it fix the comparison as inclusive: for k3, 2,250,000,000 passes and 2,250,000,001 is
    // refused. Rows with equal budgets but different measuresStreaming show that the flag alone
    // changes the answer. For v41, 5266 MiB (5,521,801,216) is below the model yet above its half,
    // 4,850,000,000.
    const Case cases[] = {
        {"K3 planned at twice the model", k3, 2 * k3.modelBytes, false, false},
        {"K3 planned at 6 GiB", k3, 6 * GiB, false, false},
        {"K3 streaming at half the model", k3, k3.modelBytes / 2, true, false},
        {"K3 streaming a byte above half", k3, k3.modelBytes / 2 + 1, true, true},
        {"K3 streaming at 6 GiB", k3, 6 * GiB, true, true},
        {"V4 planned at twice the artifact", v4, 2 * v4.modelBytes, false, false},
        {"V4 streaming a byte above a quarter", v4, v4.modelBytes / 4 + 1, true, true},
        {"V4.1 planned at 5266 MiB", v41, 5266 * MiB, false, false},
        {"V4.1 planned at 6 GiB", v41, 6 * GiB, false, false},
        {"V4.1 planned at twice the artifact", v41, 2 * v41.modelBytes, false, false},
        {"V4.1 streaming at half the artifact", v41, v41.modelBytes / 2, true, false},
        {"V4.1 streaming at 5266 MiB", v41, 5266 * MiB, true, true},
        {"Qwen4 planned at twice the container", qwen4, 2 * qwen4.modelBytes, false, false},
        {"Qwen4 planned at 6 GiB", qwen4, 6 * GiB, false, false},
        {"Qwen4 streaming at an eighth", qwen4, qwen4.modelBytes / 8, true, false},
        {"Qwen4 streaming a byte above a quarter", qwen4, qwen4.modelBytes / 4 + 1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the presence of a refusal is compared here; EXPECT lets the remaining rows run
        // after a mismatch.
        EXPECT_EQ(streamingBudgetRefusal(c.budget, c.measuresStreaming, c.cap).has_value(), c.refused);
    }
}

TEST(StreamingBudget, TheRefusalNamesTheBudgetTheShareTheModelAndTheWayToPlanIt) {
    const struct {
        StreamingBudgetCap cap;
        const char* share;
    } cases[] = {{k3, "more than half of the "}, {qwen4, "more than a quarter of the "}};
    for (const auto& c : cases) {
        const auto refusal = streamingBudgetRefusal(6 * GiB, true, c.cap);
        // ASSERT ends the test here, since the lines below dereference the optional.
        ASSERT_TRUE(refusal.has_value());
        EXPECT_NE(refusal->find(formatByteCount(6 * GiB)), std::string::npos) << *refusal;
        // Share, size and noun are searched as one string, so their order and spacing count too.
        EXPECT_NE(refusal->find(std::string(c.share) + formatByteCount(c.cap.modelBytes) + " " +
                                std::string(c.cap.modelNoun)),
                  std::string::npos)
            << *refusal;
        EXPECT_NE(refusal->find("state at most " + formatByteCount(c.cap.limitBytes())), std::string::npos) << *refusal;
        EXPECT_NE(refusal->find("--budget alone"), std::string::npos) << *refusal;
    }
    // A copy, because k3 is const and shared by both tests.
    StreamingBudgetCap unplanned = k3;
    unplanned.planned = "the runner engine to plan it";
    const auto refusal = streamingBudgetRefusal(6 * GiB, true, unplanned);
    ASSERT_TRUE(refusal.has_value());
    // The planned text must close the message, with nothing after it.
    EXPECT_TRUE(refusal->ends_with(", or the runner engine to plan it")) << *refusal;
}

}  // namespace
}  // namespace corvane::tools
