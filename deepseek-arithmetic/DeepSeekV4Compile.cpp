#include "deepseek-arithmetic/DeepSeekV4Compile.hpp"

#include <bit>
#include <mutex>
#include <tuple>

#include "deepseek-arithmetic/DeepSeekV4HyperConnections.hpp"
#include "experts/accounting/EnvironmentSwitch.hpp"

namespace corvane {

namespace DeepSeekV4Compile {

namespace {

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

}  // namespace DeepSeekV4Compile

namespace DeepSeekV4CompiledSubgraphs {

namespace {

// The process-wide cache: keys (multiplicity, iterations, epsilon bits) to compiled functions.
// Entries are never removed; the lock is held while a missing entry is built.
struct SinkhornCache {
    std::mutex lock;
    std::map<std::tuple<std::int64_t, std::int64_t, std::uint32_t>, tensor::CompiledFunction> entries;
};

SinkhornCache& cache() {
    static SinkhornCache instance;
    return instance;
}

}  // namespace

tensor::CompiledFunction sinkhorn(std::int64_t multiplicity, std::int64_t iterations, float epsilon) {
    SinkhornCache& c = cache();
    // Equal keys compare epsilon as a float, so both zeros are one key.
    const float keyEpsilon = epsilon == 0.0f ? 0.0f : epsilon;
    const auto key = std::make_tuple(multiplicity, iterations, std::bit_cast<std::uint32_t>(keyEpsilon));
    const std::lock_guard guard(c.lock);
    auto found = c.entries.find(key);
    if (found == c.entries.end()) {
        tensor::CompiledFunction plain = [multiplicity, iterations, epsilon](const std::vector<tensor::array>& inputs) {
            return DeepSeekV4HyperConnections::sinkhorn(inputs.at(0), inputs.at(1), inputs.at(2), multiplicity,
                                                        iterations, epsilon);
        };
        found = c.entries.emplace(key, tensor::compile(std::move(plain), false)).first;
    }
    return found->second;
}

std::size_t sinkhornCacheSize() {
    SinkhornCache& c = cache();
    const std::lock_guard guard(c.lock);
    return c.entries.size();
}

}  // namespace DeepSeekV4CompiledSubgraphs

}  // namespace corvane
