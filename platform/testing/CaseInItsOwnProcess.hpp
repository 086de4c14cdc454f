// Test support: one case run in a process of its own, so that what the process reaches (the
// kernel's high-water mark of its resident memory, say) is the case's alone and not what earlier
// tests of the program touched. The test program is run again for that case alone (GoogleTest's
// threadsafe death-test style: forking a process that already runs threads may hang the child);
// the case's verdict is "ok" or what went wrong, which the test then reports.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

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

}  // namespace corvane::testing_support
