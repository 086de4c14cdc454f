#include "deepseek-v41/operators/DeepSeekV41ExpertSwitches.hpp"

#include "deepseek-arithmetic/DeepSeekQuantization.hpp"
#include "deepseek-arithmetic/DeepSeekV4Compile.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"

namespace corvane {

std::string_view rawValue(DeepSeekV41ExpertSchedule schedule) {
    return schedule == DeepSeekV41ExpertSchedule::expertMajor ? "expertMajor" : "tokenMajor";
}

namespace DeepSeekV41ExpertActivations {

tensor::array apply(const tensor::array& x, bool validateFiniteness, DeepSeekV4PhaseAccounting* accounting,
                    DeepSeekV41ExpertActivation activation) {
    if (activation == DeepSeekV41ExpertActivation::exact) return x;
    const deepseekV4::ExclusiveCharge charge(accounting, DeepSeekV4PhaseAccounting::Phase::expertActivationRound);
    return DeepSeekV4FP8ActivationReference::roundTrip(x, fp8BlockSize, nullptr, validateFiniteness,
                                                       DeepSeekV4Compile::isFP8Enabled());
}

}  // namespace DeepSeekV41ExpertActivations

}  // namespace corvane
