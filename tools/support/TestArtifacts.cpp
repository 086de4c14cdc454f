// Clears or sweeps the shared test-artifact cache of a build tree (CTest's set-up runs it before
// every test): "clear" makes a new empty generation current for the processes that start after it,
// "sweep" only removes the generations no process reads any more; neither removes files a running
// test reads. Usage: corvane-test-artifacts clear|sweep ROOT
#include <cstdio>
#include <exception>
#include <string_view>

#include "platform/testing/TestArtifactCache.hpp"

int main(int argc, char** argv) {
    const std::string_view action = argc == 3 ? argv[1] : "";
    if (action != "clear" && action != "sweep") {
        std::fprintf(stderr, "usage: corvane-test-artifacts clear|sweep ROOT\n");
        return 2;
    }
    try {
        if (action == "clear")
            corvane::testing_support::clearTestArtifacts(argv[2]);
        else
            corvane::testing_support::sweepTestArtifacts(argv[2]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "corvane-test-artifacts: %s\n", error.what());
        return 1;
    }
    return 0;
}
