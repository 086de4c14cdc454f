/*
 * Maps a fault to the advice category stored with the reply, by visiting the variant inside its
 * kind. Most kinds map straight to a category; a POSIX storage fault depends on whether a volume
 * went away, and a runner refusal is sorted by the RunError it carries.
 */
#include "run-control/snapshot/RunFaultCategory.hpp"

#include "platform/types/Overloaded.hpp"
#include "run-control/snapshot/RunFaultVolume.hpp"

namespace corvane {

namespace {

// There is no catch-all handler, so a RunError case added to the variant fails to compile here
// until it is given a category. Two budget cases differ on purpose: a budget below the minimum can
// be changed in the chat's settings, while an exceeded one is merely reported.
MessageFailure runErrorCategory(const RunError& error) {
    using E = RunError;
    return std::visit(Overloaded{
                          [](const E::BudgetBelowMinimum&) { return MessageFailure::adjustChatSettings; },
                          [](const E::KnobNotSupported&) { return MessageFailure::adjustChatSettings; },
                          [](const E::KnobOutOfRange&) { return MessageFailure::adjustChatSettings; },
                          [](const E::PromptNotSupported&) { return MessageFailure::adjustChatSettings; },
                          [](const E::TooManyTokens&) { return MessageFailure::adjustChatSettings; },
                          [](const E::ArtifactNotReady&) { return MessageFailure::reviewModel; },
                          [](const E::ArtifactLayoutMismatch&) { return MessageFailure::reviewModel; },
                          [](const E::ScopeRefused&) { return MessageFailure::retryAfterStorageReturns; },
                          [](const E::BudgetExceeded&) { return MessageFailure::informational; },
                          [](const E::PinPlanBudgetMismatch&) { return MessageFailure::adjustChatSettings; },
                          [](const E::PinPlanInvalid&) { return MessageFailure::adjustChatSettings; },
                          [](const E::PinPlanUnitUnsupported&) { return MessageFailure::adjustChatSettings; },
                          [](const E::RunnerUnavailable&) { return MessageFailure::reviewModel; },
                          [](const E::Underlying&) { return MessageFailure::reviewModel; },
                          [](const E::PinPlanAccountingMismatch&) { return MessageFailure::adjustChatSettings; },
                          [](const E::Cancelled&) { return MessageFailure::stopped; },
                      },
                      error.errorCase());
}

}  // namespace

MessageFailure messageFailure(const RunFault::Kind& kind) {
    return std::visit(
        Overloaded{
            [&](const RunFault::Kind::StoragePOSIX&) {
                // The lookup needs the whole kind, hence the capture. Without an unavailable
                // volume the operation's error gives no advice to act on, so the category is
                // unknown. The fault texts use the same lookup, which keeps the stored category in
                // line with the "Reconnect the drive" wording.
                return unavailableVolumeName(kind) ? MessageFailure::retryAfterStorageReturns : MessageFailure::unknown;
            },
            [](const RunFault::Kind::ShortRead&) { return MessageFailure::verifyModelFiles; },
            [](const RunFault::Kind::StorageInvalidArgument&) { return MessageFailure::reviewModel; },
            [](const RunFault::Kind::StorageEnvironmentUnavailable&) { return MessageFailure::reviewModel; },
            [](const RunFault::Kind::BudgetExceeded&) { return MessageFailure::informational; },
            [](const RunFault::Kind::Thermal&) { return MessageFailure::informational; },
            [](const RunFault::Kind::RunnerRefused& c) { return runErrorCategory(c.error); },
        },
        kind.value);
}

}  // namespace corvane
