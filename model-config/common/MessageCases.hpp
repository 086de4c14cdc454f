// Shared plumbing of the model families' error types, whose every case carries one message and
// reads as a fixed prefix followed by it.
#pragma once

#include <string>
#include <variant>

namespace corvane {

// The message of whichever case a variant holds (every case struct has a `message`).
template <typename Variant>
const std::string& caseMessage(const Variant& errorCase) {
    return std::visit([](const auto& c) -> const std::string& { return c.message; }, errorCase);
}

}  // namespace corvane
