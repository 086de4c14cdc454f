// What the V4.1 artifact asks of the model's decode profile: the expert read timings it hands to
// the expert caches, the staged-byte figures the dense read-ahead adds to, phase waits and dense
// positional reads. The V4.1 model driver implements it; every member is safe to call from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "experts/accounting/DeepSeekV41ExpertReadTimings.hpp"

namespace corvane {

class DeepSeekV41DecodeProfile {
public:
    virtual ~DeepSeekV41DecodeProfile() = default;

    // The timings handed to the expert caches; none when the profile keeps none.
    virtual std::shared_ptr<DeepSeekV41ExpertReadTimings> readTimings() const = 0;
    // Adds to stagedBytes and stagedNanoseconds under the profile's check lock.
    virtual void addStaged(std::uint64_t bytes, std::uint64_t nanoseconds) = 0;
    // When active and nanoseconds is not 0: adds them to the phase and to the running total.
    virtual void record(std::string_view phase, std::uint64_t nanoseconds) = 0;
    // When active: one dense positional read of `bytes` (ignored when negative) taking `nanoseconds`.
    virtual void recordDensePread(std::int64_t bytes, std::uint64_t nanoseconds) = 0;
};

}  // namespace corvane
