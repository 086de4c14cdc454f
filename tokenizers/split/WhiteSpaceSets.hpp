// A split pattern rewritten so that ICU matches long runs of white space in constant memory: the
// class escape \s written outside a bracket expression becomes the one-class set [\s], and so
// does \S where a quantifier follows it ([\S]). Both forms stand for the same characters, but
// ICU repeats a set with a loop that keeps one backtracking entry however long the run, while it
// repeats a bare \s with one entry per character (a run of a few hundred thousand spaces then
// exhausts its backtracking stack).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The rewritten pattern, or nothing when the pattern holds no such escape or uses syntax this
// rewrite does not follow (comments, free spacing, a set that opens with a literal "]"); such a
// pattern is matched as written.
std::optional<std::string> withWhiteSpaceEscapesAsSets(std::string_view pattern);

}  // namespace corvane
