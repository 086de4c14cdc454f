/*
 * Turns each kind of census refusal into an exception that carries both a readable message and the
 * structured case, so callers can print it or compare it.
 */
#include "array-bridge/census/MLXGraphCensusError.hpp"

#include <type_traits>

namespace corvane {

// The base class is initialised first, so the message is built from the parameter and not from
// case_.
MLXGraphCensusError::MLXGraphCensusError(Case errorCase) : std::runtime_error(describe(errorCase)), case_(errorCase) {}

std::string MLXGraphCensusError::describe(const Case& errorCase) {
    using std::to_string;
    return std::visit(
        [](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, Truncated>) {
                return "mlxfn export ends inside the header at byte " + to_string(c.offset);
            } else if constexpr (std::is_same_v<T, MultipleTraces>) {
                return "mlxfn export recorded " + to_string(c.count) + " traces; the census reads exactly one";
            } else if constexpr (std::is_same_v<T, UnsupportedArity>) {
                return "graph census traces 1...8 inputs; asked for " + to_string(c.inputs);
            } else {
                // A new alternative without its own branch fails to compile here instead of
                // borrowing this message.
                static_assert(std::is_same_v<T, EmptyExport>);
                return "mlxfn export recorded no trace";
            }
        },
        errorCase);
}

}  // namespace corvane
