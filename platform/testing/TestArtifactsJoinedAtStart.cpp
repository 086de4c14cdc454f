// Every test program joins the test-artifact cache's current generation as it starts, so the
// descriptor that holds that generation open exists before any test counts the process's
// descriptors (a test that counts them before and after opening something would otherwise see the
// join as a leak when its first artifact is generated in between).
#include "platform/testing/TestArtifactCache.hpp"

namespace {

[[maybe_unused]] const bool joinedAtStart = [] {
    try {
        (void)corvane::testing_support::testArtifactGeneration();
    } catch (...) {
        // A cache that cannot be joined now is joined, or refused in words, by the first test using it.
    }
    return true;
}();

}  // namespace
