// The failure category a halted run's reply keeps, for every fault kind and run error.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "run-control/snapshot/RunFaultCategory.hpp"

namespace corvane {
namespace {

// Wraps a run error in the RunnerRefused kind, so that run errors go through the same
// messageFailure call as the storage, budget and thermal faults.
RunFault::Kind categoryRefused(RunError::Case error) {
    return RunFault::Kind{RunFault::Kind::RunnerRefused{RunError(std::move(error))}};
}

// The table is written by hand and nothing ties it to the list of kinds, so a new fault kind or
// run error needs its own row here to be covered.
TEST(RunFaultCategory, EveryKindAndRunErrorHasItsCategory) {
    struct Case {
        const char* name;
        RunFault::Kind kind;
        MessageFailure expected;
    };
    const ModelID model{"kimi-k3"};
    // Some rows differ by one detail. The two POSIX rows share operation and path, yet ENXIO asks
    // for a retry once storage returns and EACCES is unknown, so the errno decides. A refused
    // scope also gets the retry category. An exceeded budget is informational both as a fault of
    // its own and inside a refusal, while a budget below the minimum points to the chat settings.
    // Cancelled is the one row that maps to stopped. The braced list lives until the loop ends, so
    // the reference to each row stays valid.
    for (const Case& c : {
             Case{"unavailable volume",
                  RunFault::Kind{RunFault::Kind::StoragePOSIX{"pread", "/Volumes/Archive/m", ENXIO, 1}},
                  MessageFailure::retryAfterStorageReturns},
             Case{"other POSIX", RunFault::Kind{RunFault::Kind::StoragePOSIX{"pread", "/Volumes/Archive/m", EACCES, 1}},
                  MessageFailure::unknown},
             Case{"short read", RunFault::Kind{RunFault::Kind::ShortRead{"pread", "/m", 0, 2, 1}},
                  MessageFailure::verifyModelFiles},
             Case{"invalid argument", RunFault::Kind{RunFault::Kind::StorageInvalidArgument{"x"}},
                  MessageFailure::reviewModel},
             Case{"environment", RunFault::Kind{RunFault::Kind::StorageEnvironmentUnavailable{"x"}},
                  MessageFailure::reviewModel},
             Case{"budget", RunFault::Kind{RunFault::Kind::BudgetExceeded{2, 1}}, MessageFailure::informational},
             Case{"thermal", RunFault::Kind{RunFault::Kind::Thermal{ThermalStateName::critical}},
                  MessageFailure::informational},
             Case{"budget below minimum", categoryRefused(RunError::BudgetBelowMinimum{1, 2, model}),
                  MessageFailure::adjustChatSettings},
             Case{"knob not supported", categoryRefused(RunError::KnobNotSupported{"k", model}),
                  MessageFailure::adjustChatSettings},
             Case{"knob out of range", categoryRefused(RunError::KnobOutOfRange{"k", "9", "1"}),
                  MessageFailure::adjustChatSettings},
             Case{"prompt", categoryRefused(RunError::PromptNotSupported{"r"}), MessageFailure::adjustChatSettings},
             Case{"too many tokens", categoryRefused(RunError::TooManyTokens{9, 8, model}),
                  MessageFailure::adjustChatSettings},
             Case{"artifact not ready", categoryRefused(RunError::ArtifactNotReady{"r"}), MessageFailure::reviewModel},
             Case{"layout mismatch",
                  categoryRefused(RunError::ArtifactLayoutMismatch{ArtifactLayout::unrecognized, "/"}),
                  MessageFailure::reviewModel},
             Case{"scope refused", categoryRefused(RunError::ScopeRefused{"/m"}),
                  MessageFailure::retryAfterStorageReturns},
             Case{"budget exceeded", categoryRefused(RunError::BudgetExceeded{2, 1}), MessageFailure::informational},
             Case{"plan budget", categoryRefused(RunError::PinPlanBudgetMismatch{2, 1}),
                  MessageFailure::adjustChatSettings},
             Case{"plan invalid", categoryRefused(RunError::PinPlanInvalid{"r"}), MessageFailure::adjustChatSettings},
             Case{"plan unit", categoryRefused(RunError::PinPlanUnitUnsupported{"u"}),
                  MessageFailure::adjustChatSettings},
             Case{"runner unavailable", categoryRefused(RunError::RunnerUnavailable{model, "r"}),
                  MessageFailure::reviewModel},
             Case{"underlying", categoryRefused(RunError::Underlying{"t"}), MessageFailure::reviewModel},
             Case{"plan accounting", categoryRefused(RunError::PinPlanAccountingMismatch{}),
                  MessageFailure::adjustChatSettings},
             Case{"cancelled", categoryRefused(RunError::Cancelled{}), MessageFailure::stopped},
         }) {
        // The row's name is streamed because all rows fail on this same line. EXPECT lets the
        // remaining rows run after a mismatch.
        EXPECT_EQ(messageFailure(c.kind), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace corvane
