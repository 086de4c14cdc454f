// Evaluation of lazy graphs: eval blocks until arrays are computed, async_eval
// only schedules them on their streams.
#pragma once

#include <vector>

#include "tensor/core/Array.hpp"

namespace tensor {

// Computes the arrays and everything they depend on and returns when they are
// done. Already computed arrays cost nothing; arrays scheduled by async_eval are
// waited for. A kernel error is rethrown here. May be called from any thread.
void eval(std::vector<array> outputs);
// Schedules the same work and returns at once (never blocks on computation).
void async_eval(std::vector<array> outputs);

template <typename... Arrays>
requires(std::is_convertible_v<Arrays, array>&&...) void eval(Arrays&&... outputs) {
    eval(std::vector<array>{array(std::forward<Arrays>(outputs))...});
}
template <typename... Arrays>
requires(std::is_convertible_v<Arrays, array>&&...) void async_eval(Arrays&&... outputs) {
    async_eval(std::vector<array>{array(std::forward<Arrays>(outputs))...});
}

namespace detail {

// Waits until a scheduled array has finished; rethrows its error.
void wait_for(const array& a);

// While a TracingScope is alive on a thread, eval/async_eval on that thread fail
// ("[eval] Attempting to eval an array during function transformations like
// compile or vmap is not allowed."). Function transformations trace under one.
class TracingScope {
public:
    TracingScope();
    ~TracingScope();
    TracingScope(const TracingScope&) = delete;
    TracingScope& operator=(const TracingScope&) = delete;
};
bool in_tracing();

}  // namespace detail
}  // namespace tensor
