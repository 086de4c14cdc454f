/*
 * Runs requests through the scoped validation and compares the sentence each one ends with. A
 * request without a scope or with a held one passes, and one with a released scope is refused with
 * the root's path. When a request breaks a budget rule as well, the budget's sentence must come
 * out, which fixes the order of the two checks.
 */
#include "runners/admission/ScopedRunRequest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "model-folders/SecurityScopedURLCoding.hpp"
#include "runners/testing/RunEventWords.hpp"
#include "runs/contract/RunError.hpp"
#include "storage-locations/manager/StorageScope.hpp"

namespace corvane {
namespace {

const RunnerCapabilities capabilities(ModelID::deepseekV4Flash, ArtifactLayout::v4FlashUnitBundle, {}, 1'000, 64,
                                      std::nullopt, false, true, false, TokenEventGranularity::perPass);

// The refusal's sentence, or "accepted".
std::string outcome(const RunRequest& request) {
    // Only a RunError becomes text; another exception leaves this function and fails the test.
    try {
        validateScopedRunRequest(request, capabilities);
        return "accepted";
    } catch (const RunError& error) {
        return error.what();
    }
}

TEST(ScopedRunRequest, AReleasedScopeIsRefusedNamingTheRootAfterTheRequestRules) {
    const std::filesystem::path root = std::filesystem::temp_directory_path();
    const auto scope = [&root](bool released) {
        auto made = std::make_shared<StorageScope>(root.string(), std::make_shared<SystemSecurityScopedURLCoding>());
        if (released) made->release();
        return made;
    };
    const std::string refused = RunError(RunError::ScopeRefused{root.string()}).what();
    RunRequest base = testing_support::idsRequest(ModelID::deepseekV4Flash, root.string(), {1, 2}, 2'000, 8);
    // The budget rule's own sentence, taken from a request that differs from the base only in its
    // budget of 10. The last case expects exactly this text although its scope is released too.
    const std::string belowMinimum = [&] {
        RunRequest small = base;
        small.memoryBudgetBytes = 10;
        return outcome(small);
    }();
    // If a budget of 10 were accepted, the case about the order of the checks would prove nothing,
    // so the test stops here.
    ASSERT_NE(belowMinimum, "accepted");

    struct Case {
        const char* name;
        std::shared_ptr<StorageScope> scope;
        std::uint64_t budget;
        std::string expected;
    };
    const Case cases[] = {
        {"no scope", nullptr, 2'000, "accepted"},
        {"a scope still held", scope(false), 2'000, "accepted"},
        {"a released scope", scope(true), 2'000, refused},
        {"the request rules before the scope", scope(true), 10, belowMinimum},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy, so one case's scope and budget do not reach the next.
        RunRequest request = base;
        request.artifact.scope = c.scope;
        request.memoryBudgetBytes = c.budget;
        EXPECT_EQ(outcome(request), c.expected);
    }
}

}  // namespace
}  // namespace corvane
