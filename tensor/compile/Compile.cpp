/*
 * Wraps a function so that its first call for a given set of input shapes, dtypes and default
 * stream records a tape, and later matching calls replay that tape.
 */
#include "tensor/compile/Compile.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>

#include "tensor/compile/Tape.hpp"
#include "tensor/core/Device.hpp"
#include "tensor/core/Eval.hpp"

namespace tensor {
namespace {

struct CacheKey {
    std::vector<InputDescriptor> inputs;
    Stream stream;
    friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

// The traces of one compiled function, guarded by its own lock.
class TraceCache {
public:
    explicit TraceCache(CompiledFunction fun) : fun_(std::move(fun)) {}

    std::vector<array> call(const std::vector<array>& inputs) {
        // This test comes before the lock: during an outer trace the function runs directly, so
        // its operations are not replayed from a separate tape.
        if (detail::in_tracing()) return fun_(inputs);
        CacheKey key{{}, default_stream(default_device())};
        for (const array& in : inputs) key.inputs.push_back({in.shape(), in.dtype()});
        std::shared_ptr<const Tape> tape;
        {
            // Held while tracing, so concurrent first calls with equal keys record one tape. If
            // tracing throws, no entry is added.
            std::lock_guard lock(mutex_);
            for (const auto& [cached, recorded] : entries_) {
                if (cached == key) {
                    tape = recorded;
                    break;
                }
            }
            if (!tape) {
                Trace trace = traceFunction(fun_, key.inputs);
                tape = std::make_shared<const Tape>(std::move(trace.tape));
                entries_.emplace_back(key, tape);
            }
        }
        // Runs unlocked, so replays can overlap; the shared pointer keeps the tape alive.
        return replayTape(*tape, inputs);
    }

private:
    CompiledFunction fun_;
    std::mutex mutex_;
    std::vector<std::pair<CacheKey, std::shared_ptr<const Tape>>> entries_;
};

}  // namespace

CompiledFunction compile(CompiledFunction fun, bool shapeless) {
    if (shapeless) throw std::invalid_argument("[compile] Shapeless compilation is not supported.");
    // Copies of the returned function share this cache.
    auto cache = std::make_shared<TraceCache>(std::move(fun));
    return [cache](const std::vector<array>& inputs) { return cache->call(inputs); };
}

}  // namespace tensor
