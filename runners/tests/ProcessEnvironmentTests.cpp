// The process environment as the diagnostic switches read it: each entry split at its first "=".
#include "runners/diagnostics/ProcessEnvironment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvane {
namespace {

TEST(ProcessEnvironment, HoldsEveryEntrySplitAtItsFirstEquals) {
    constexpr const char* name = "CORVANE_PROCESS_ENVIRONMENT_TEST";
    ASSERT_EQ(::setenv(name, "a=b=c", 1), 0);
    ASSERT_EQ(::setenv("CORVANE_PROCESS_ENVIRONMENT_EMPTY", "", 1), 0);
    const std::map<std::string, std::string> entries = processEnvironment();
    ASSERT_TRUE(entries.contains(name));
    EXPECT_EQ(entries.at(name), "a=b=c");
    ASSERT_TRUE(entries.contains("CORVANE_PROCESS_ENVIRONMENT_EMPTY"));
    EXPECT_EQ(entries.at("CORVANE_PROCESS_ENVIRONMENT_EMPTY"), "");
    ASSERT_EQ(::unsetenv(name), 0);
    EXPECT_FALSE(processEnvironment().contains(name));
}

}  // namespace
}  // namespace corvane
