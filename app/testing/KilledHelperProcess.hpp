// Crash tests' child process: this test program run again with one disabled helper test selected,
// which says a word over a pipe when it reaches the chosen moment and is then killed with SIGKILL.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

struct KilledHelperRun {
    // What the helper said before it was killed; empty when it ended without saying anything.
    std::string said;
};

// Starts the helper test `helperTest` ("Suite.DISABLED_Name") of this program with `variables`
// ("NAME=value") added to its environment and its standard output discarded, waits for its word
// (or its end), then kills it with SIGKILL and reaps it. Throws std::runtime_error when it cannot
// be started.
KilledHelperRun runHelperUntilItSpeaksThenKill(const std::string& helperTest,
                                               const std::vector<std::string>& variables);

// Inside the helper: says `word` to the test that started it and waits to be killed.
[[noreturn]] void sayToParentAndAwaitKill(std::string_view word);

}  // namespace corvane::testing
