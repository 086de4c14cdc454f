/*
 * Both public switches answer from one function-local static, filled from the process environment
 * on the first call, so changing a variable later has no effect. Switching compilation off as a
 * whole switches FP8 compilation off as well.
 */
#include "deepseek-arithmetic/DeepSeekV4Compile.hpp"

#include "experts/accounting/EnvironmentSwitch.hpp"

namespace corvane {

namespace DeepSeekV4Compile {

namespace {

// A missing entry, an empty value, "00" or "false" all give false here, so they leave the switch
// on.
bool isExactlyZero(const std::map<std::string, std::string>& environment, const char* key) {
    const auto found = environment.find(key);
    return found != environment.end() && found->second == "0";
}

const Switches& processSwitches() {
    static const Switches switches = [] {
        std::map<std::string, std::string> environment = environmentSwitch::processEntry(compileVariable);
        environment.merge(environmentSwitch::processEntry(compileFP8Variable));
        return Switches::fromEnvironment(environment);
    }();
    return switches;
}

}  // namespace

Switches Switches::fromEnvironment(const std::map<std::string, std::string>& environment) {
    const bool enabled = !isExactlyZero(environment, compileVariable);
    return Switches{enabled, enabled && !isExactlyZero(environment, compileFP8Variable)};
}

bool isEnabled() { return processSwitches().isEnabled; }
bool isFP8Enabled() { return processSwitches().isFP8Enabled; }
CompiledSinkhornCache* compiledSplits(CompiledSinkhornCache& cache) { return isEnabled() ? &cache : nullptr; }

}  // namespace DeepSeekV4Compile

}  // namespace corvane
