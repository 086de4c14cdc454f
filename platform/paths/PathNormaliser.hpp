// Lexical path normalisation: removes "." pieces, repeated and trailing "/", and resolves
// ".." against the piece before it, without looking at the file system (so before any
// symbolic link is resolved).
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// "/a//b/./c/../d/" -> "/a/b/d". At the root ".." stays at the root ("/../a" -> "/a");
// a relative path keeps the ".." pieces it cannot resolve ("../a/../../b" -> "../../b").
// An empty result is "/" for an absolute path and "." for a relative one.
std::string normalisePathLexically(std::string_view path);

}  // namespace corvane
