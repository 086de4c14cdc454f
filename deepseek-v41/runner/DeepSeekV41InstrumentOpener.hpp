// What opens the V4.1 instruments a run reads from the environment: the forward trace and the index
// probe it asks for, and their part of the run's instrument record. The application builds its
// runners with instruments off and no opener; the diagnostics library that tests use provides one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "deepseek-v41/operators/DeepSeekV41AttentionTypes.hpp"
#include "deepseek-v41/runner/DeepSeekV41Instruments.hpp"
#include "deepseek-v41/trace/DeepSeekV41ForwardTrace.hpp"

namespace corvane {

class DeepSeekV41InstrumentOpener {
public:
    // The instruments one run carries; each null when not asked for.
    struct Opened {
        std::shared_ptr<DeepSeekV41ForwardTrace> trace;
        std::shared_ptr<DeepSeekV41IndexObserver> indexObserver;
        // Fills the opened instruments' fields of the run's instrument record; empty when none opened.
        std::function<void(DeepSeekV41InstrumentRecord&)> record;
    };

    virtual ~DeepSeekV41InstrumentOpener() = default;
    // The instruments `environment` asks for, the trace's header carrying `metadata`.
    virtual Opened open(const std::map<std::string, std::string>& metadata,
                        const DeepSeekV41Environment& environment) = 0;
};

}  // namespace corvane
