// The words of a verification that failed: the error's own text, unless the copy's folder path is
// not UTF-8, which no verification record can hold; then the path is named, escaped, with what to do.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// The path with every byte that is not part of well-formed UTF-8, every control character and
// every backslash written as "\xNN" (backslash as "\\"), so that any path can be shown as text.
std::string escapedPathText(std::string_view path);

// `errorText` for a UTF-8 `rootPath`; else "The folder <escaped path> has a name that is not valid
// UTF-8, so its verification cannot be recorded. Rename or move it to a UTF-8 name and verify
// again. (<errorText>)".
std::string verificationFailureText(std::string_view rootPath, const std::string& errorText);

}  // namespace corvane
