// Test support: one case run in a process of its own, so that what the process reaches (the
// kernel's high-water mark of its resident memory, say) is the case's alone and not what earlier
// tests of the program touched. The test program is run again for that case alone (GoogleTest's
// threadsafe death-test style: forking a process that already runs threads may hang the child);
// the case's verdict is "ok" or what went wrong, which the test then reports. And the rows of a
// (prompt length, budget) table whose cases run so, each held to the kernel's mark of its process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>

#include "platform/testing/ResidentMark.hpp"

namespace corvane::testing_support {

inline void expectVerdictInItsOwnProcess(const std::function<std::string()>& verdict) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string text = verdict();
            std::fprintf(stderr, "%s\n", text.c_str());
            std::_Exit(text == "ok" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^ok");
}

// A row of a (prompt length, budget) table: the budget is what the turn needs (read from its own
// refusal) times `scale` plus `offset`; `refused` says whether the turn must be refused.
struct BudgetCase {
    const char* name;
    std::int64_t promptTokens;
    double scale;
    std::int64_t offset;
    bool refused;

    std::uint64_t budgetFor(std::uint64_t needBytes) const {
        return static_cast<std::uint64_t>(static_cast<double>(needBytes) * scale + static_cast<double>(offset));
    }
};

inline void PrintTo(const BudgetCase& c, std::ostream* out) { *out << c.name; }

// A budget case's verdict in a process of its own; skipped where the kernel's mark means nothing
// (a sanitizer's shadow memory) or cannot be reset.
inline void expectBudgetVerdictInItsOwnProcess(const std::function<std::string()>& verdict) {
    if (sanitizedBuild) GTEST_SKIP() << "shadow memory grows with every touched page";
    if (!resetResidentMark()) GTEST_SKIP() << "the kernel's high-water mark cannot be reset here";
    expectVerdictInItsOwnProcess(verdict);
}

}  // namespace corvane::testing_support
