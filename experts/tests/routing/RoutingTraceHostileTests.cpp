// Hostile routing trace files: each case must end in its typed refusal, within memory and without
// blocking.
#include <gtest/gtest.h>

#include "experts/routing/RoutingTrace.hpp"
#include "platform/testing/HostileFileTable.hpp"

namespace corvane {
namespace {

TEST(RoutingTraceHostile, EveryCaseEndsInItsTypedRefusal) {
    expectHostileOutcomes(
        hostileFileCases(RoutingTrace::fileCap.maximumBytes), "trace.json",
        {{"RoutingTrace", [](const std::string&, const std::string& path) { (void)RoutingTrace::load(path); }}});
}

}  // namespace
}  // namespace corvane
