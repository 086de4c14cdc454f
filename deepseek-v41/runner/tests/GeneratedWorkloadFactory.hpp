// Test support: the workload factory of a generated tiny V4.1 artifact (its own release and Engram
// hash constants), as deepseek-v41/testing makes it.
#pragma once

#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "deepseek-v41/testing/V41GeneratedWorkloadFactory.hpp"

namespace corvane::v41runnertest {

using v41testing::generatedWorkloadFactory;

}  // namespace corvane::v41runnertest
