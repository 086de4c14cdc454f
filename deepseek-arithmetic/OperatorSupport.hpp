// Small helpers every DeepSeek V4 and V4.1 operator uses: the errors' shape text, the shape and
// finite-positive tests of their argument checks, host copies of arrays,
// timed evaluations booked on the phase accounting, and the exclusive bracket charge (elapsed
// time less the growth of the gpuWait and gpuSubmit brackets, booked also when the step throws).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "experts/accounting/DeepSeekV4EvalCensus.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::deepseekV4 {

// "[3, 8, 64]".
std::string shapeText(const tensor::Shape& shape);
// The array's extents as 64-bit integers.
std::vector<std::int64_t> extents(const tensor::array& a);
// Whether tensor's dtype is float16, bfloat16, float32 or float64.
bool isRealFloating(tensor::Dtype dtype);
// Whether the array has exactly these extents.
bool hasShape(const tensor::array& a, const std::vector<std::int64_t>& extents);
// Whether v is finite and above 0.
bool isFinitePositive(float v);
// The `count` positions first, first + step, first + 2·step, …
std::vector<std::int64_t> positionRange(std::int64_t first, std::int64_t count, std::int64_t step = 1);

// Evaluates `a` and copies it to the host as float32 values in row-major order.
std::vector<float> hostFloats(const tensor::array& a);

// A blocking evaluation: with accounting, one census record at `site` (when the census is on) and
// the evaluation's time on gpuWait (also when it throws).
void timedEval(DeepSeekV4PhaseAccounting* accounting, DeepSeekV4EvalSite site,
               const std::vector<tensor::array>& arrays);
// The asynchronous form: census record as asynchronous, the submit time on gpuSubmit.
void timedAsyncEval(DeepSeekV4PhaseAccounting* accounting, DeepSeekV4EvalSite site,
                    const std::vector<tensor::array>& arrays);

// Charges its lifetime, less the gpuWait and gpuSubmit time booked meanwhile (and, with
// `lessExpertSubphases`, the expert sub-phases' time; floored at 0), to one bracket when it ends,
// whether the step returned or threw. Without accounting it does nothing.
class ExclusiveCharge {
public:
    ExclusiveCharge(DeepSeekV4PhaseAccounting* accounting, DeepSeekV4PhaseAccounting::Phase phase,
                    bool lessExpertSubphases = false);
    ~ExclusiveCharge();
    ExclusiveCharge(const ExclusiveCharge&) = delete;
    ExclusiveCharge& operator=(const ExclusiveCharge&) = delete;

private:
    std::uint64_t overlapping() const;

    DeepSeekV4PhaseAccounting* accounting_;
    DeepSeekV4PhaseAccounting::Phase phase_;
    bool lessExpertSubphases_;
    std::uint64_t baseline_ = 0;
    std::uint64_t start_ = 0;
};

// Books the time of its lifetime on one bracket as is (gpuWait and gpuSubmit readings).
class PlainCharge {
public:
    PlainCharge(DeepSeekV4PhaseAccounting* accounting, DeepSeekV4PhaseAccounting::Phase phase);
    ~PlainCharge();
    PlainCharge(const PlainCharge&) = delete;
    PlainCharge& operator=(const PlainCharge&) = delete;

private:
    DeepSeekV4PhaseAccounting* accounting_;
    DeepSeekV4PhaseAccounting::Phase phase_;
    std::uint64_t start_ = 0;
};

}  // namespace corvane::deepseekV4
